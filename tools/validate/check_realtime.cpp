// Real-time safety and cost. The C library's allocation, locking and blocking functions
// are interposed in this process: a plug-in reaches them through the dynamic linker,
// which finds ours first, so every call it makes inside processReplacing is counted.
// Only the thread that is inside processReplacing counts; the rest pass straight on.

// Both the plain and the 64-bit-offset names are interposed, whatever this file's default.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "apart.h"
#include "checks.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer brings its own versions of malloc, free and many of the lock functions, and
// definitions here would take their place. checkRealtime tests this value and then returns a
// warning without measuring.
#define VEXLO_VALIDATE_INTERPOSE 0
#else
#define VEXLO_VALIDATE_INTERPOSE 1
#endif

namespace vexlo::validate {

namespace {

// The values index the counters, so kKinds stays last: it is the number of kinds and the size of
// the array.
enum Kind { kAllocation, kFree, kLock, kSystemCall, kKinds };

// The initial-exec model reaches the flag at a fixed offset from the thread pointer. Other models
// may allocate a thread's storage on first use, and since malloc itself reads this flag, that
// would lead back into malloc.
__attribute__((tls_model("initial-exec"))) thread_local bool countingThisThread = false;
std::atomic<long> counted[kKinds];
std::atomic<const char*> firstCall{nullptr};
char firstCase[256];

// Every interposed call in the process passes through here, so the flag is tested first and other
// callers leave at once. Relaxed order is enough because the counters are plain totals that guard
// no other data.
inline void note(Kind kind, const char* function) {
    if (!countingThisThread) return;
    counted[kind].fetch_add(1, std::memory_order_relaxed);
    const char* none = nullptr;
    // The exchange succeeds only while firstCall is null, so the first call recorded keeps its
    // name and its case. A failed exchange overwrites its expected value, which is why that is a
    // local variable and not a constant.
    if (firstCall.compare_exchange_strong(none, function))
        std::snprintf(firstCase, sizeof firstCase, "%s", currentCase());
}

// RTLD_NEXT searches the objects after this one, so it finds the library's function and not the
// interposer that is asking. Each caller passes its own static pointer, whose type also gives the
// cast, and the lookup is not repeated once that pointer is filled.
template <typename Function> Function real(Function& cache, const char* name) {
    if (cache == nullptr) cache = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    return cache;
}

} // namespace

} // namespace vexlo::validate

#if VEXLO_VALIDATE_INTERPOSE
using vexlo::validate::kAllocation;
using vexlo::validate::kFree;
using vexlo::validate::kLock;
using vexlo::validate::kSystemCall;
using vexlo::validate::note;
using vexlo::validate::real;

extern "C" {
// glibc's own entry points to its allocator. The allocation functions call them directly and not
// through real(), because dlsym may itself allocate and would then re-enter malloc before the
// pointer was known.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    note(kAllocation, "malloc");
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    note(kAllocation, "calloc");
    return __libc_calloc(count, size);
}
// Counted as one allocation whatever the library does with the old block: growing, moving or
// shrinking it adds nothing to the frees.
void* realloc(void* pointer, size_t size) {
    note(kAllocation, "realloc");
    return __libc_realloc(pointer, size);
}
void free(void* pointer) {
    // free(nullptr) does nothing by definition, so it is not held against the plug-in.
    if (pointer != nullptr) note(kFree, "free");
    __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) {
    note(kAllocation, "memalign");
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    note(kAllocation, "aligned_alloc");
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    note(kAllocation, "posix_memalign");
    *out = __libc_memalign(alignment, size);
    // posix_memalign hands back its error as the return value and not through errno; 12 is ENOMEM
    // on Linux.
    return *out ? 0 : 12;
}

// Locks and waits. A try-lock never blocks, so it is not among them.
#define VEXLO_PASS_ON(result, name, kind, parameters, arguments)                                   \
    result name parameters {                                                                       \
        static result(*cached) parameters = nullptr;                                               \
        note(kind, #name);                                                                         \
        return real(cached, #name) arguments;                                                      \
    }
// Each use defines a complete function under the library's name, with its own cached pointer. The
// first one becomes a pthread_mutex_lock that notes kLock and then returns what the real
// pthread_mutex_lock returns for m. The parameter list also forms the pointer type, so it has to
// match the library's declaration exactly.
VEXLO_PASS_ON(int, pthread_mutex_lock, kLock, (pthread_mutex_t * m), (m))
VEXLO_PASS_ON(int, pthread_mutex_timedlock, kLock, (pthread_mutex_t * m, const struct timespec* t),
              (m, t))
VEXLO_PASS_ON(int, pthread_rwlock_rdlock, kLock, (pthread_rwlock_t * l), (l))
VEXLO_PASS_ON(int, pthread_rwlock_wrlock, kLock, (pthread_rwlock_t * l), (l))
VEXLO_PASS_ON(int, pthread_spin_lock, kLock, (pthread_spinlock_t * l), (l))
VEXLO_PASS_ON(int, pthread_cond_wait, kLock, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
VEXLO_PASS_ON(int, pthread_cond_timedwait, kLock,
              (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
VEXLO_PASS_ON(int, sem_wait, kLock, (sem_t * s), (s))
VEXLO_PASS_ON(int, sem_timedwait, kLock, (sem_t * s, const struct timespec* t), (s, t))

// System calls and the C library's stream output, which ends in one.
VEXLO_PASS_ON(ssize_t, write, kSystemCall, (int fd, const void* data, size_t size),
              (fd, data, size))
VEXLO_PASS_ON(ssize_t, read, kSystemCall, (int fd, void* data, size_t size), (fd, data, size))
VEXLO_PASS_ON(int, close, kSystemCall, (int fd), (fd))
VEXLO_PASS_ON(int, nanosleep, kSystemCall, (const struct timespec* r, struct timespec* left),
              (r, left))
VEXLO_PASS_ON(int, clock_nanosleep, kSystemCall,
              (clockid_t c, int f, const struct timespec* r, struct timespec* left),
              (c, f, r, left))
VEXLO_PASS_ON(int, usleep, kSystemCall, (useconds_t t), (t))
VEXLO_PASS_ON(unsigned, sleep, kSystemCall, (unsigned t), (t))
VEXLO_PASS_ON(int, sched_yield, kSystemCall, (), ())
VEXLO_PASS_ON(int, poll, kSystemCall, (struct pollfd * f, nfds_t n, int t), (f, n, t))
VEXLO_PASS_ON(int, select, kSystemCall, (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t),
              (n, r, w, e, t))
VEXLO_PASS_ON(int, fsync, kSystemCall, (int fd), (fd))
VEXLO_PASS_ON(int, pthread_join, kLock, (pthread_t t, void** result), (t, result))
VEXLO_PASS_ON(void*, mmap, kSystemCall, (void* a, size_t l, int p, int f, int fd, off_t o),
              (a, l, p, f, fd, o))
VEXLO_PASS_ON(void*, mmap64, kSystemCall, (void* a, size_t l, int p, int f, int fd, off64_t o),
              (a, l, p, f, fd, o))
VEXLO_PASS_ON(int, munmap, kSystemCall, (void* a, size_t l), (a, l))
VEXLO_PASS_ON(int, pthread_cond_signal, kSystemCall, (pthread_cond_t * c), (c))
VEXLO_PASS_ON(int, pthread_cond_broadcast, kSystemCall, (pthread_cond_t * c), (c))
VEXLO_PASS_ON(int, sem_post, kSystemCall, (sem_t * s), (s))
VEXLO_PASS_ON(int, pthread_create, kSystemCall,
              (pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* p), (t, a, f, p))
VEXLO_PASS_ON(FILE*, fopen, kSystemCall, (const char* path, const char* mode), (path, mode))
VEXLO_PASS_ON(FILE*, fopen64, kSystemCall, (const char* path, const char* mode), (path, mode))
VEXLO_PASS_ON(size_t, fwrite, kSystemCall, (const void* d, size_t s, size_t n, FILE* f),
              (d, s, n, f))
VEXLO_PASS_ON(int, fputs, kSystemCall, (const char* s, FILE* f), (s, f))
VEXLO_PASS_ON(int, puts, kSystemCall, (const char* s), (s))
VEXLO_PASS_ON(int, fflush, kSystemCall, (FILE * f), (f))
VEXLO_PASS_ON(int, vfprintf, kSystemCall, (FILE * f, const char* format, va_list list),
              (f, format, list))
VEXLO_PASS_ON(int, vprintf, kSystemCall, (const char* format, va_list list), (format, list))
VEXLO_PASS_ON(int, __vfprintf_chk, kSystemCall, (FILE * f, int flag, const char* format, va_list l),
              (f, flag, format, l))

int open(const char* path, int flags, ...) {
    static int (*cached)(const char*, int, ...) = nullptr;
    note(kSystemCall, "open");
    va_list list;
    va_start(list, flags);
    // A caller passes a mode only with certain flags, and reading an argument that was not passed
    // is undefined. Without O_CREAT a zero goes on in its place.
    const mode_t mode = (flags & O_CREAT) ? va_arg(list, mode_t) : 0;
    va_end(list);
    return real(cached, "open")(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    static int (*cached)(const char*, int, ...) = nullptr;
    note(kSystemCall, "open64");
    va_list list;
    va_start(list, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(list, mode_t) : 0;
    va_end(list);
    return real(cached, "open64")(path, flags, mode);
}
int ioctl(int fd, unsigned long request, ...) {
    static int (*cached)(int, unsigned long, ...) = nullptr;
    note(kSystemCall, "ioctl");
    va_list list;
    va_start(list, request);
    // The type of the third argument depends on the request, so it is taken as pointer-sized and
    // handed on unread.
    void* argument = va_arg(list, void*);
    va_end(list);
    return real(cached, "ioctl")(fd, request, argument);
}
// Futex waits and wakes (C++ atomic waits, semaphores) come this way.
long syscall(long number, ...) {
    static long (*cached)(long, ...) = nullptr;
    note(kSystemCall, "syscall");
    va_list list;
    va_start(list, number);
    // A Linux system call takes at most six arguments, and how many depends on the number. All six
    // places are forwarded, and the kernel looks at those the call uses.
    long a[6];
    for (long& argument : a)
        argument = va_arg(list, long);
    va_end(list);
    return real(cached, "syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
int fprintf(FILE* f, const char* format, ...) {
    static int (*cached)(FILE*, const char*, va_list) = nullptr;
    note(kSystemCall, "fprintf");
    va_list list;
    va_start(list, format);
    // A variable argument list cannot be passed on to another variadic function, so the va_list
    // form is called. real() goes straight to the library's vfprintf and not to the interposer
    // above, so one fprintf counts once.
    const int result = real(cached, "vfprintf")(f, format, list);
    va_end(list);
    return result;
}
int printf(const char* format, ...) {
    static int (*cached)(const char*, va_list) = nullptr;
    note(kSystemCall, "printf");
    va_list list;
    va_start(list, format);
    const int result = real(cached, "vprintf")(format, list);
    va_end(list);
    return result;
}
int __fprintf_chk(FILE* f, int flag, const char* format, ...) {
    static int (*cached)(FILE*, int, const char*, va_list) = nullptr;
    // Fortified builds turn fprintf into this function. It is noted under the plain name, which is
    // the one a plug-in's source shows.
    note(kSystemCall, "fprintf");
    va_list list;
    va_start(list, format);
    const int result = real(cached, "__vfprintf_chk")(f, flag, format, list);
    va_end(list);
    return result;
}
int __printf_chk(int flag, const char* format, ...) {
    static int (*cached)(FILE*, int, const char*, va_list) = nullptr;
    note(kSystemCall, "printf");
    va_list list;
    va_start(list, format);
    // printf writes to stdout, so the checked vfprintf with that stream serves here as well.
    const int result = real(cached, "__vfprintf_chk")(stdout, flag, format, list);
    va_end(list);
    return result;
}
}
#endif

namespace vexlo::validate {

namespace {

// One call of processReplacing with the counting on.
void countedProcess(vsthost::Instance& instance, Buffers& buffers, int frames) {
    // The flag is up for the plug-in's call alone. Marking the outputs comes before it and
    // checking them after it, so the validator's own allocations are not charged to the plug-in.
    buffers.markOutputs(frames);
    countingThisThread = true;
    instance.process(buffers.in(), buffers.out(), frames);
    countingThisThread = false;
}

std::string plural(long count, const char* word) {
    return format("%ld %s%s", count, word, count == 1 ? "" : "s");
}

} // namespace

// Every change to the plug-in is made with counting off, followed by a counted block. What
// setParameter, setProgram, setChunk or sendMidi allocates is therefore not counted, but work they
// leave for the next block is.
Outcome checkRealtime(Context& context) {
    if (!VEXLO_VALIDATE_INTERPOSE)
        return warn("not measured: this validator is a sanitizer build, and the sanitizer owns "
                    "the C library's allocator");
    const int block = 512;
    auto instance = context.instance(48000.0, block, true);
    Buffers buffers(*instance, block);
    Signal signal;
    // The counters and the first call are global and outlive a run, so they start again from zero
    // here.
    for (auto& count : counted)
        count = 0;
    firstCall = nullptr;
    int blocks = 0;
    std::string problem;
    float peak = 0.0f;
    auto run = [&](int frames) {
        signal.fill(buffers, frames, 48000.0);
        countedProcess(*instance, buffers, frames);
        // With 10 parameters, one program and chunks the total comes to 148: 100 steady, 8 odd
        // sizes, 10, 1 and 1 after changes, 8 with MIDI and 20 at the end. Only the first output
        // problem is kept; later blocks are still counted but their output is no longer examined.
        ++blocks;
        // Any finite level: loudness is not this check's business.
        if (problem.empty()) problem = outputProblem(buffers, frames, kAnyLevel, &peak);
    };
    for (int n = 0; n < 100; ++n) {
        context.now(format("block %d of steady processing after resume", n + 1));
        run(block);
    }
    // None of these exceeds the 512 frames announced, which is also the size of the buffers. The
    // jumps between neighbours matter: a plug-in that resizes its scratch memory to fit the block
    // allocates here.
    for (int frames : {1, 7, 100, 333, 511, 512, 64, 2}) {
        context.now(format("a block of %d frames", frames));
        run(frames);
    }
    // The random values stay in place for the following blocks, so each step adds to the changes
    // before it. The limit of 256 bounds the run for plug-ins with very long parameter lists.
    for (int i = 0; i < instance->numParameters() && i < 256; ++i) {
        context.now(format("the block after parameter %d changed", i));
        instance->setParameter(i, static_cast<float>(context.uniform()));
        run(block);
    }
    for (int p = 0; p < instance->numPrograms() && p < 16; ++p) {
        context.now(format("the block after a change to program %d", p));
        instance->setProgram(p);
        run(block);
    }
    if (context.settings.hasChunks()) {
        // The plug-in gets its own current state back, so the data should be acceptable to it. An
        // empty chunk is not loaded, but the block runs all the same.
        const std::vector<uint8_t> chunk = instance->getChunk();
        context.now("the block after a state chunk was loaded");
        if (!chunk.empty()) instance->setChunk(chunk);
        run(block);
    }
    std::vector<vst2::VstMidiEvent> notes(2);
    for (size_t i = 0; i < notes.size(); ++i) {
        notes[i] = {};
        notes[i].type = vst2::kVstMidiType;
        notes[i].byteSize = sizeof(vst2::VstMidiEvent);
        // The first event is a note-on at frame 0 and the second a note-off at frame 100, both
        // inside the 512-frame block that follows. Both carry note 60 and velocity 100 on the
        // first MIDI channel.
        notes[i].deltaFrames = static_cast<int32_t>(100 * i);
        notes[i].midiData[0] = static_cast<char>(i == 0 ? 0x90 : 0x80);
        notes[i].midiData[1] = 60;
        notes[i].midiData[2] = 100;
    }
    for (int n = 0; n < 8; ++n) {
        context.now("the block after MIDI notes");
        // The events go in before the block they belong to, since their frame offsets count from
        // its start.
        instance->sendMidi(notes);
        run(block);
    }
    for (int n = 0; n < 20; ++n) {
        context.now("steady processing at the end");
        run(block);
    }
    const long allocations = counted[kAllocation], frees = counted[kFree], locks = counted[kLock],
               calls = counted[kSystemCall];
    const std::string counts = plural(allocations, "allocation") + ", " + plural(frees, "free") +
                               ", " + plural(locks, "lock") + ", " + plural(calls, "system call");
    // A single call of any kind fails the check, and this comes ahead of an output problem, so the
    // message about the output appears only when all four counts are zero.
    if (allocations + frees + locks + calls > 0)
        return fail(counts +
                    format(" inside processReplacing in %d blocks (first: %s in ", blocks,
                           firstCall.load()) +
                    firstCase + ")");
    if (!problem.empty()) return fail("output: " + problem);
    return pass(counts + format(" inside processReplacing in %d blocks (steady, odd sizes, "
                                "after parameter, program, chunk and MIDI changes; peak %s)",
                                blocks, levelText(peak).c_str()));
}

Outcome checkCost(Context& context) {
    const double rate = 48000.0;
    const int block = 512;
    auto instance = context.instance(rate, block, true);
    Buffers buffers(*instance, block);
    Signal signal;
    // With costSeconds at 10 this is 937 blocks, the fraction dropped, and the limit below is 7
    // seconds. A plug-in that needs longer is stopped early and judged on the blocks it finished.
    const int wanted = static_cast<int>(context.scale.costSeconds * rate / block);
    const double wallLimit = context.scale.costSeconds * 0.5 + 2.0;
    std::vector<double> times;
    double spent = 0.0;
    context.now("timing blocks");
    auto clock = [] {
        timespec t{};
        // The monotonic clock does not jump when the system time is set, so a difference of two
        // readings cannot come out negative.
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    // A few blocks first, so the first touches of memory are not timed.
    for (int n = 0; n < 8; ++n) {
        signal.fill(buffers, block, rate);
        processBlock(*instance, buffers, block);
    }
    while (static_cast<int>(times.size()) < wanted && spent < wallLimit) {
        signal.fill(buffers, block, rate);
        buffers.markOutputs(block);
        // Only the plug-in's call lies between the two readings. Filling the signal, marking the
        // outputs and storing the result are left out of both the block times and the wall limit.
        const double start = clock();
        instance->process(buffers.in(), buffers.out(), block);
        const double took = clock() - start;
        times.push_back(took);
        spent += took;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    // For 937 times the index is 927, and for exactly 100 it is 99, the slowest block itself. The
    // median of an even count is the upper of the two middle values.
    const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    const double slowest = sorted.back();
    const double audio = static_cast<double>(times.size()) * block / rate;
    // Above 1 the plug-in is faster than playback: 10 seconds of audio processed in 2 give 5. The
    // small lower bound keeps a clock too coarse to see any time pass from causing a division by
    // zero.
    const double factor = audio / std::max(spent, 1e-9);
    const std::string detail =
        format("realtime factor %.1f (%.1f s of audio at %g Hz in %d-frame blocks of %.2f ms); "
               "per block median %.3f ms, 99th percentile %.3f ms, max %.3f ms",
               factor, audio, rate, block, 1000.0 * block / rate, 1000.0 * median, 1000.0 * p99,
               1000.0 * slowest);
    // The factor depends on the machine and its load as much as on the plug-in, so a slow result
    // is a warning and not a failure.
    if (factor < 1.0) return warn("slower than real time on this machine: " + detail);
    return pass(detail);
}

} // namespace vexlo::validate
