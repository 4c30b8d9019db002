#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>
#include <typeinfo>

#include "checks.h"

namespace vexlo::validate {

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const char* signalName(int number) {
    switch (number) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGKILL:
        return "SIGKILL";
    case SIGTRAP:
        return "SIGTRAP";
    default:
        return "a signal";
    }
}

// "SIGSEGV" when a sanitizer reported "...Sanitizer: SEGV on unknown address", and so on.
std::string sanitizerSignal(const std::string& errorOutput) {
    static const char* const kSignals[][2] = {{"Sanitizer: SEGV", "SIGSEGV"},
                                              {"Sanitizer: BUS", "SIGBUS"},
                                              {"Sanitizer: FPE", "SIGFPE"},
                                              {"Sanitizer: ILL", "SIGILL"},
                                              {"Sanitizer: ABRT", "SIGABRT"}};
    for (const auto& entry : kSignals)
        if (errorOutput.find(entry[0]) != std::string::npos) return entry[1];
    return {};
}

// Shared with the child (and its own children): which calls into the plug-in are under
// way. Plain atomics, written around every call, so nothing here allocates or locks.
constexpr int kDepth = 8;
constexpr int kCallKinds = static_cast<int>(vsthost::Call::Unload) + 1;
struct TracePage {
    std::atomic<int32_t> depth;         // calls under way on the check's thread
    std::atomic<int32_t> calls[kDepth]; // innermost last
    std::atomic<int32_t> opcodes[kDepth];
    std::atomic<int32_t> otherInside[kCallKinds]; // calls under way on other threads, by kind
    std::atomic<int32_t> otherOpcode;             // of the latest request on one of them
    std::atomic<int32_t> processing;              // processReplacing calls under way, any thread
    std::atomic<int32_t> late;                    // callbacks naming a closed instance
    std::atomic<int32_t> lateOpcode;
    std::atomic<int32_t> lateOther;
    std::atomic<int32_t> stopAtProcess;
    std::atomic<int32_t> stoppedAtProcess;
};

TracePage* page = nullptr;     // in the child
thread_local bool checkThread; // the check's own thread (and its forked copies)

class ChildObserver final : public vsthost::CallObserver {
public:
    void enter(vsthost::Call call, int32_t opcode) override {
        const auto kind = static_cast<int32_t>(call);
        if (call == vsthost::Call::Process) {
            if (page->stopAtProcess.load(std::memory_order_relaxed) != 0) {
                page->stoppedAtProcess.store(1);
                kill(0, SIGKILL); // the whole group: this check and what it started
            }
            page->processing.fetch_add(1, std::memory_order_relaxed);
        }
        if (checkThread) {
            const int32_t at = page->depth.load(std::memory_order_relaxed);
            if (at >= 0 && at < kDepth) {
                page->calls[at].store(kind, std::memory_order_relaxed);
                page->opcodes[at].store(opcode, std::memory_order_relaxed);
            }
            page->depth.store(at + 1, std::memory_order_release);
        } else {
            if (call == vsthost::Call::Dispatcher)
                page->otherOpcode.store(opcode, std::memory_order_relaxed);
            page->otherInside[kind].fetch_add(1, std::memory_order_release);
        }
    }
    void leave(vsthost::Call call) override {
        if (call == vsthost::Call::Process)
            page->processing.fetch_sub(1, std::memory_order_relaxed);
        if (checkThread) {
            const int32_t at = page->depth.load(std::memory_order_relaxed);
            if (at > 0) page->depth.store(at - 1, std::memory_order_release);
        } else {
            page->otherInside[static_cast<int32_t>(call)].fetch_sub(1, std::memory_order_release);
        }
    }
    void calledAfterClose(int32_t opcode) override {
        page->lateOpcode.store(opcode, std::memory_order_relaxed);
        page->lateOther.store(checkThread ? 0 : 1, std::memory_order_relaxed);
        page->late.fetch_add(1, std::memory_order_release);
    }
};
ChildObserver observer;

PluginCall innermost(const TracePage& trace) {
    PluginCall found;
    const int32_t depth = trace.depth.load();
    if (depth > 0) {
        const int at = std::min<int32_t>(depth, kDepth) - 1;
        found.known = true;
        found.call = static_cast<vsthost::Call>(trace.calls[at].load());
        found.opcode = trace.opcodes[at].load();
    } else {
        // Other threads: the call that takes longest is the likeliest place.
        using vsthost::Call;
        for (Call call : {Call::Process, Call::Load, Call::EntryPoint, Call::Unload,
                          Call::Dispatcher, Call::SetParameter, Call::GetParameter}) {
            if (trace.otherInside[static_cast<int>(call)].load() <= 0) continue;
            found.known = true;
            found.otherThread = true;
            found.call = call;
            found.opcode = call == Call::Dispatcher ? trace.otherOpcode.load() : 0;
            break;
        }
    }
    return found;
}

constexpr size_t kKeptOutput = 65536;

enum class Read { Data, Nothing, End };

// Appends one read's worth; keep > 0 bounds what is kept to about its last keep bytes.
Read drain(int fd, std::string& into, size_t keep) {
    char chunk[65536];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got == 0) return Read::End;
    if (got < 0) return errno == EINTR || errno == EAGAIN ? Read::Nothing : Read::End;
    into.append(chunk, static_cast<size_t>(got));
    // Only the end explains a crash; trimmed in steps, so a chatty child costs little.
    if (keep > 0 && into.size() > 2 * keep) into.erase(0, into.size() - keep);
    return Read::Data;
}

int openProcessHandle(pid_t child) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
#else
    (void)child;
    return -1;
#endif
}

// Whether the child has ended, without reaping it: until then its number cannot be taken
// by another process, so its group can still be killed safely.
bool ended(pid_t child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

// Threads of this process (0 when it cannot be told).
int threadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

} // namespace

PluginCall callUnderWay() {
    if (page == nullptr) return {};
    PluginCall found = innermost(*page);
    return found.otherThread ? PluginCall{} : found;
}

void forgetCalls() {
    if (page != nullptr) page->depth.store(0);
}

ChildRun runInChild(const std::function<void(int)>& body, const ChildOptions& options) {
    ChildRun run;
    void* shared =
        mmap(nullptr, sizeof(TracePage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int report[2] = {-1, -1}, output[2] = {-1, -1};
    if (shared == MAP_FAILED || pipe(report) != 0 || pipe(output) != 0) {
        run.ending = std::string("could not start a child process: ") + std::strerror(errno);
        for (int fd : {report[0], report[1], output[0], output[1]})
            if (fd >= 0) close(fd);
        if (shared != MAP_FAILED) munmap(shared, sizeof(TracePage));
        return run;
    }
    auto* trace = new (shared) TracePage();
    trace->stopAtProcess.store(options.stopAtProcess ? 1 : 0);
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        // Ends with the validator, as it is no longer in the terminal's process group.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(report[0]);
        close(output[0]);
        const int nothing = open("/dev/null", O_RDONLY);
        if (nothing >= 0) {
            dup2(nothing, STDIN_FILENO);
            close(nothing);
        }
        // The plug-in's own output goes to the capture, never into the report.
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        close(output[1]);
        // A crashing plug-in should not leave core files behind.
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        page = trace;
        checkThread = true;
        vsthost::observeCalls(&observer);
        body(report[1]);
        // Threads the plug-in left running get a moment to show a late callback.
        if (threadCount() > 1) usleep(30000);
        std::fflush(nullptr);
        _exit(0);
    }
    close(report[1]);
    close(output[1]);
    if (child < 0) {
        close(report[0]);
        close(output[0]);
        munmap(shared, sizeof(TracePage));
        run.ending = std::string("could not start a child process: ") + std::strerror(errno);
        return run;
    }
    setpgid(child, child); // also here, so the group exists before either side goes on

    std::string reported;
    const double deadline = now() + options.timeoutSeconds;
    const int handle = openProcessHandle(child);
    // Without a process handle (old kernels, emulators) the end is looked for often.
    const int step = handle >= 0 ? -1 : 20;
    pollfd fds[3] = {{report[0], POLLIN, 0}, {output[0], POLLIN, 0}, {handle, POLLIN, 0}};
    while (!ended(child)) {
        const double left = deadline - now();
        if (left <= 0) {
            run.hung = true;
            break;
        }
        int wait = static_cast<int>(left * 1000.0) + 1;
        if (step > 0) wait = std::min(wait, step);
        const int ready = poll(fds, 3, wait);
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (drain(fds[i].fd, i == 0 ? reported : run.errorOutput, i == 0 ? 0 : kKeptOutput) ==
                Read::End)
                fds[i].fd = -1; // ended; the descriptor is closed below
        }
    }
    // What the child wrote before it ended is in the pipes; helpers may still hold them.
    for (int fd : {report[0], output[0]}) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string& into = fd == report[0] ? reported : run.errorOutput;
        while (drain(fd, into, fd == report[0] ? 0 : kKeptOutput) == Read::Data) {
        }
    }
    if (run.errorOutput.size() > kKeptOutput)
        run.errorOutput.erase(0, run.errorOutput.size() - kKeptOutput);
    // The child, stuck or ended, and whatever it started: nothing outlives the check.
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (int fd : {report[0], output[0], handle})
        if (fd >= 0) close(fd);

    run.lastCall = innermost(*trace);
    run.hungInProcess = run.hung && trace->processing.load() > 0;
    // Another thread's latest call may be a quick one that returned many times over.
    if (run.hungInProcess && run.lastCall.call != vsthost::Call::Process) {
        run.lastCall.known = true;
        run.lastCall.call = vsthost::Call::Process;
        run.lastCall.otherThread = true;
    }
    run.stoppedAtProcess = trace->stoppedAtProcess.load() != 0;
    run.lateCallbacks = trace->late.load();
    run.lateOpcode = trace->lateOpcode.load();
    run.lateFromOtherThread = trace->lateOther.load() != 0;
    trace->~TracePage();
    munmap(shared, sizeof(TracePage));

    std::istringstream lines(reported);
    for (std::string line; std::getline(lines, line);)
        run.lines.push_back(line);
    char text[160];
    if (run.hung) {
        std::snprintf(text, sizeof text, "hung (no end within %g s)", options.timeoutSeconds);
        run.ending = text;
    } else if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "crashed (%s)", signalName(WTERMSIG(status)));
        run.ending = text;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
               !sanitizerSignal(run.errorOutput).empty()) {
        // A sanitizer caught the signal, reported it and ended the process itself.
        run.ending = "crashed (" + sanitizerSignal(run.errorOutput) + ")";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::snprintf(text, sizeof text, "ended the process with exit status %d",
                      WEXITSTATUS(status));
        run.ending = text;
    } else {
        run.exitedNormally = true;
    }
    return run;
}

std::string describeException() {
    const PluginCall call = callUnderWay();
    forgetCalls();
    std::string type, text;
    try {
        throw;
    } catch (const CheckError& error) {
        return error.what(); // the check's own
    } catch (const std::exception& error) {
        type = typeid(error).name();
        text = error.what();
    } catch (...) {
        const std::type_info* thrown = abi::__cxa_current_exception_type();
        type = thrown != nullptr ? thrown->name() : "an unknown type";
    }
    int status = -1;
    char* readable = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status);
    if (status == 0 && readable != nullptr) type = readable;
    std::free(readable);
    const std::string thrown = type + (text.empty() ? "" : " (\"" + text + "\")");
    if (!call.known) return "exception " + thrown;
    const std::string where = currentCase();
    return "the plug-in threw " + thrown + " out of " + describeCall(call) +
           (where == "the start of the check" ? "" : " on " + where);
}

std::string describeCall(const PluginCall& call) {
    std::string text;
    switch (call.call) {
    case vsthost::Call::Load:
        text = "dlopen (the library's constructors)";
        break;
    case vsthost::Call::EntryPoint:
        text = "the entry point VSTPluginMain";
        break;
    case vsthost::Call::Dispatcher:
        text = opcodeName(call.opcode);
        break;
    case vsthost::Call::Process:
        text = "processReplacing";
        break;
    case vsthost::Call::SetParameter:
        text = "setParameter";
        break;
    case vsthost::Call::GetParameter:
        text = "getParameter";
        break;
    case vsthost::Call::Unload:
        text = "dlclose (the library's destructors)";
        break;
    }
    return call.otherThread ? text + " (another thread)" : text;
}

std::string hostOpcodeName(int32_t opcode) {
    struct Name {
        int32_t opcode;
        const char* name;
    };
    static const Name kNames[] = {{0, "audioMasterAutomate"},
                                  {1, "audioMasterVersion"},
                                  {2, "audioMasterCurrentId"},
                                  {3, "audioMasterIdle"},
                                  {7, "audioMasterGetTime"},
                                  {8, "audioMasterProcessEvents"},
                                  {13, "audioMasterIOChanged"},
                                  {15, "audioMasterSizeWindow"},
                                  {16, "audioMasterGetSampleRate"},
                                  {17, "audioMasterGetBlockSize"},
                                  {23, "audioMasterGetCurrentProcessLevel"},
                                  {24, "audioMasterGetAutomationState"},
                                  {32, "audioMasterGetVendorString"},
                                  {33, "audioMasterGetProductString"},
                                  {34, "audioMasterGetVendorVersion"},
                                  {37, "audioMasterCanDo"},
                                  {38, "audioMasterGetLanguage"},
                                  {42, "audioMasterUpdateDisplay"},
                                  {43, "audioMasterBeginEdit"},
                                  {44, "audioMasterEndEdit"}};
    for (const Name& entry : kNames)
        if (entry.opcode == opcode) return format("%s (%d)", entry.name, opcode);
    return format("host opcode %d", opcode);
}

std::string explanation(const std::string& errorOutput) {
    std::istringstream lines(errorOutput);
    std::string best;
    for (std::string line; std::getline(lines, line);) {
        // "terminate called after throwing an instance of 'T'" and, next, "  what():  text".
        if (line.find("terminate called") != std::string::npos) {
            best = line;
            std::string next;
            if (std::getline(lines, next) && next.find("what():") != std::string::npos)
                best += ": " + next.substr(next.find_first_not_of(' '));
            break;
        }
        // A caught signal is already named by the ending; the report's own lines say more.
        if (line.find("DEADLYSIGNAL") != std::string::npos || !sanitizerSignal(line).empty())
            continue;
        if (line.find("Sanitizer") != std::string::npos ||
            line.find("Assertion") != std::string::npos) {
            best = line;
            break;
        }
    }
    while (!best.empty() && (best.back() == '\r' || best.back() == ' '))
        best.pop_back();
    if (best.size() > 160) best = best.substr(0, 157) + "...";
    return best;
}

} // namespace vexlo::validate
