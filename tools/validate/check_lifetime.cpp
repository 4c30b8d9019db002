// What an instance leaves behind when it is closed: memory that grows with every
// open and close, and threads still running after effClose. The library stays loaded
// through each check, as in a host, so what is measured is the instances' own.

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "checks.h"

namespace vexlo::validate {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

std::shared_ptr<vsthost::Library> loadOnce(Context& context) {
    std::string error;
    auto library = vsthost::Library::open(context.settings.pluginPath, error);
    if (!library) throw CheckError(error);
    return library;
}

// Opened, switched on and `blocks` blocks processed; the caller switches it off and closes it.
std::unique_ptr<vsthost::Instance> openAndProcess(const std::shared_ptr<vsthost::Library>& library,
                                                  int blocks) {
    std::string error;
    auto instance = vsthost::Instance::create(library, error);
    if (!instance) throw CheckError(error);
    instance->setSampleRate(44100.0);
    instance->setBlockSize(512);
    instance->resume();
    Buffers buffers(*instance, 512);
    Signal signal;
    for (int n = 0; n < blocks; ++n) {
        signal.fill(buffers, 512, 44100.0);
        processBlock(*instance, buffers, 512);
    }
    return instance;
}

// Opened, switched on, a few blocks processed, switched off and closed.
void cycle(const std::shared_ptr<vsthost::Library>& library) {
    openAndProcess(library, 4)->suspend();
}

// Bytes the C library's allocator has handed out, on the heap and in mapped blocks.
long long heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

std::set<long> threads() {
    std::set<long> ids;
    if (DIR* folder = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
        closedir(folder);
    }
    return ids;
}

std::string threadName(long id) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? std::to_string(id) : "\"" + name + "\"";
}

} // namespace

Outcome checkMemory(Context& context) {
    // A sanitizer's allocator holds freed memory back in quarantine and is not the C
    // library's, so the figure says nothing there.
    if (kSanitizerAllocator)
        return warn("not measured: a sanitizer's allocator keeps freed memory");
    // A leak shows as the same growth in both halves; a cache filled once does not.
    constexpr long long kBytesPerCycle = 1024;
    const int warmUp = 4;
    const int half = context.settings.quick ? 8 : 24;
    auto library = loadOnce(context);
    context.now("open and close cycles to warm up");
    for (int n = 0; n < warmUp; ++n)
        cycle(library);
    long long heap[3];
    heap[0] = heapInUse();
    for (int part = 1; part <= 2; ++part) {
        for (int n = 0; n < half; ++n) {
            context.now(format("open and close cycle %d of %d after the warm-up",
                               (part - 1) * half + n + 1, 2 * half));
            cycle(library);
        }
        heap[part] = heapInUse();
    }
    const std::string detail = format(
        "%d open/close cycles after %d to warm up: heap in use %+.0f bytes a cycle (bound "
        "%lld bytes a cycle, in both halves)",
        2 * half, warmUp, static_cast<double>(heap[2] - heap[0]) / (2 * half), kBytesPerCycle);
    // Resident memory is not judged: under emulation it grows with the translated code.
    if (heap[1] - heap[0] > kBytesPerCycle * half && heap[2] - heap[1] > kBytesPerCycle * half)
        return fail("memory grows with every instance: " + detail);
    return pass(detail);
}

Outcome checkThreadsAfterClose(Context& context) {
    // Threads a plug-in stops at effClose may take a moment to end.
    const double grace = 1.0;
    auto library = loadOnce(context);
    // A thread of our own first: a runtime that starts a helper with the first thread of a
    // process (a sanitizer's) has it counted before the plug-in's.
    std::thread([] {}).join();
    const std::set<long> before = threads();
    size_t most = before.size();
    for (int n = 0; n < 2; ++n) {
        context.now(format("instance %d opened, processed and closed", n + 1));
        auto instance = openAndProcess(library, 8);
        most = std::max(most, threads().size());
        instance->suspend();
        instance.reset();
        context.now(format("waiting for the threads of instance %d to end after effClose", n + 1));
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
        std::set<long> left;
        do {
            left.clear();
            for (long id : threads())
                if (before.count(id) == 0) left.insert(id);
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        if (!left.empty()) {
            std::string names;
            for (long id : left)
                names += (names.empty() ? "" : ", ") + threadName(id);
            return fail(format("%zu thread%s still running %.1f s after effClose of instance %d: ",
                               left.size(), left.size() == 1 ? "" : "s", grace, n + 1) +
                        names);
        }
    }
    return pass(format("2 instances opened and closed: up to %zu thread%s while open, none left "
                       "%.1f s after effClose",
                       most - before.size(), most - before.size() == 1 ? "" : "s", grace));
}

} // namespace vexlo::validate
