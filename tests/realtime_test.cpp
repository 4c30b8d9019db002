// The audio path takes no lock, allocates nothing and makes no blocking call.
// This program interposes the C library's allocation, locking and sleeping
// functions; the plug-in (which carries its own C++ runtime) still reaches them
// through the C library, so every call made on the audio thread is counted.

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "effect/vexlo.h"
#include "lv2_host.h"
#include "vst3_host.h"
#include "vst_host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// With the address or thread sanitizer, the replacement functions below are compiled out and the
// counters would stay at zero, so each test skips itself.
#define VEXLO_SANITIZER_BUILD 1
#else
#define VEXLO_SANITIZER_BUILD 0
#endif

namespace {
// Only the thread that runs the audio callback counts.
thread_local bool countingThisThread = false;
// Counts frees as well as allocations, because both enter the C library's allocator.
std::atomic<int> allocations{0};
std::atomic<int> locks{0};
// Sleeps and write() add up here; a lock counts in its own total.
std::atomic<int> blockingCalls{0};

// RTLD_NEXT starts the search after the object that holds this code, so a replacement finds the C
// library's function and not itself, which would recurse without end.
template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
} // namespace

#if !VEXLO_SANITIZER_BUILD
extern "C" {
// The allocator is reached through glibc's internal names and not through next(), since dlsym may
// allocate and would then call back into malloc while the pointer is still being looked up.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    if (countingThisThread) ++allocations;
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (countingThisThread) ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    if (countingThisThread) ++allocations;
    return __libc_realloc(pointer, size);
}
void free(void* pointer) {
    // Freeing a null pointer does nothing, so it is not counted; any other free on the audio
    // thread counts against it.
    if (countingThisThread && pointer != nullptr) ++allocations;
    __libc_free(pointer);
}
void* aligned_alloc(size_t alignment, size_t size) {
    if (countingThisThread) ++allocations;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    if (countingThisThread) ++allocations;
    *out = __libc_memalign(alignment, size);
    // posix_memalign reports failure by its return value, so a null block becomes a non-zero
    // result.
    return *out ? 0 : 12;
}
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    // The lookup runs once, on the first call; later calls reuse the pointer.
    static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    if (countingThisThread) ++locks;
    return real(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    // An attempt counts even when it fails or returns at once, so a try-lock in the audio path is
    // reported too.
    if (countingThisThread) ++locks;
    return real(mutex);
}
int nanosleep(const struct timespec* request, struct timespec* remaining) {
    static auto real = next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    if (countingThisThread) ++blockingCalls;
    return real(request, remaining);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
    static auto real =
        next<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
    if (countingThisThread) ++blockingCalls;
    return real(clock, flags, request, remaining);
}
// Output to a descriptor can wait for the receiver, so a write from the callback, such as logging,
// counts as blocking.
ssize_t write(int fd, const void* data, size_t size) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (countingThisThread) ++blockingCalls;
    return real(fd, data, size);
}
}
#endif

namespace {

// A plain copy of the totals, so that the assertions can run after counting has stopped.
struct Counts {
    int allocations, locks, blockingCalls;
};

// Runs body on the calling thread, since the flag is per thread, and reads the totals once the
// flag is down. Calls must not be nested: an inner one would zero the outer one's totals and
// switch its counting off.
template <typename Body> Counts countDuring(Body body) {
    allocations = locks = blockingCalls = 0;
    countingThisThread = true;
    body();
    countingThisThread = false;
    return {allocations.load(), locks.load(), blockingCalls.load()};
}

TEST(RealTime, TheCountingHooksSeeWhatTheyShould) {
    if (VEXLO_SANITIZER_BUILD) GTEST_SKIP() << "sanitizers own the allocator";
    // The hooks must catch an allocation and a lock, or the next test proves nothing.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    const Counts seen = countDuring([&] {
        std::vector<float>* v = new std::vector<float>(100);
        delete v;
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    });
    // The vector object and its buffer are two allocations, and deleting them adds frees to the
    // same counter, hence a lower bound. The lock count is exact because unlocking is not hooked.
    EXPECT_GE(seen.allocations, 2);
    EXPECT_EQ(seen.locks, 1);
}

TEST(RealTime, ProcessingAllocatesNothingAndTakesNoLockInAnyMode) {
    if (VEXLO_SANITIZER_BUILD) GTEST_SKIP() << "sanitizers own the allocator";
    std::string error;
    auto instance = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(instance) << error;
    instance->setSampleRate(48000.0);
    // Equals the largest block processed below, so no later call exceeds what was announced.
    instance->setBlockSize(4096);
    instance->transport().playing = true;
    // Resuming after the rate and block size are set keeps preparation out of the counted blocks.
    // The end of this test changes the rate without resuming, and the work then falls into
    // process().
    instance->resume();

    std::vector<float> left(4096), right(4096), outLeft(4096), outRight(4096);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.8f * std::sin(0.05f * static_cast<float>(i));
        right[i] = 0.5f * std::sin(0.031f * static_cast<float>(i));
    }
    float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {outLeft.data(), outRight.data()};
    // A single frame, a length that is not a power of two and the announced maximum are all
    // covered: 4589 frames for each mode.
    const int blockSizes[] = {1, 64, 128, 300, 4096};

    for (int engine = 0; engine < 6; ++engine) {
        for (int mode = 0; mode < 12; ++mode) {
            // Parameter changes arrive between blocks, as from a host's automation.
            instance->setParameter(vexlo::param::engine, engine / 5.0f);
            // Parameters are normalised: engine 2 of 0 to 5 is sent as 0.4, and mode 11 of 0 to 11
            // as 1.0.
            instance->setParameter(vexlo::param::mode, mode / 11.0f);
            instance->setParameter(vexlo::param::effect, 0.5f + 0.04f * mode);
            // The parameters were set outside the count, but the first block that runs with them
            // is inside it, so work put off until a mode change is seen.
            const Counts seen = countDuring([&] {
                for (int frames : blockSizes)
                    instance->process(inputs, outputs, frames);
            });
            EXPECT_EQ(seen.allocations, 0) << "engine " << engine << " mode " << mode;
            EXPECT_EQ(seen.locks, 0) << "engine " << engine << " mode " << mode;
            EXPECT_EQ(seen.blockingCalls, 0) << "engine " << engine << " mode " << mode;
        }
    }

    // The hooks reach into the plug-in: a block right after a sample-rate change
    // prepares inside the callback, and those buffer allocations are seen.
    instance->setSampleRate(96000.0); // larger buffers than at 48 kHz
    const Counts preparing = countDuring([&] { instance->process(inputs, outputs, 64); });
    EXPECT_GT(preparing.allocations, 0);
}

// Also with sample-accurate changes inside each block, the transport and the bypass.
TEST(RealTime, Vst3ProcessAllocatesNothingAndTakesNoLockInAnyMode) {
    if (VEXLO_SANITIZER_BUILD) GTEST_SKIP() << "sanitizers own the allocator";
    // Set before the plug-in is created, so that it is in place while loading; the last argument
    // replaces a value inherited from the environment.
    setenv("QEL_PLUGIN_FOLDER", VEXLO_NO_PRESETS_PATH, 1);
    std::string error;
    auto plugin = vst3host::Plugin::create(VEXLO_VST3_PLUGIN_PATH, error);
    ASSERT_TRUE(plugin) << error;
    ASSERT_TRUE(plugin->start(48000.0, 4096));
    plugin->transport.playing = true;
    std::vector<float> left(4096), right(4096), outLeft(4096), outRight(4096);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.8f * std::sin(0.05f * static_cast<float>(i));
        right[i] = 0.5f * std::sin(0.031f * static_cast<float>(i));
    }
    float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {outLeft.data(), outRight.data()};
    const int32_t blockSizes[] = {1, 64, 128, 300, 4096};
    for (int record = 0; record < 72; ++record) {
        const Counts seen = countDuring([&] {
            for (int32_t frames : blockSizes) {
                // Queued before the call: the host's own bookkeeping is not the plug-in's.
                countingThisThread = false;
                // One record number covers both choices: record 30 gives engine 30 / 12 = 2 and
                // mode 30 % 12 = 6.
                plugin->change(vexlo::param::engine, (record / 12) / 5.0);
                plugin->change(vexlo::param::mode, (record % 12) / 11.0);
                plugin->change(vexlo::param::effect, 0.3 + 0.05 * (record % 12), frames / 2);
                // On for records 0, 5, 10 and so on. In a block of 300 this lands at frame 100 and
                // the effect change at 150; in a block of 1 both fall on frame 0.
                plugin->change(1000, record % 5 == 0 ? 1.0 : 0.0, frames / 3);
                countingThisThread = true;
                plugin->process(inputs, outputs, frames);
            }
        });
        EXPECT_EQ(seen.allocations, 0) << "mode " << record;
        EXPECT_EQ(seen.locks, 0) << "mode " << record;
        EXPECT_EQ(seen.blockingCalls, 0) << "mode " << record;
    }
}

TEST(RealTime, Lv2RunAllocatesNothingAndTakesNoLockInAnyMode) {
    if (VEXLO_SANITIZER_BUILD) GTEST_SKIP() << "sanitizers own the allocator";
    std::string error;
    auto instance = lv2host::Instance::open(VEXLO_LV2_BUNDLE_PATH, 48000.0, error);
    ASSERT_TRUE(instance) << error;
    // Activation allocates, as the end of this test checks, so it must come before the first
    // counted run.
    instance->activate();

    std::vector<float> left(4096), right(4096), outLeft(4096), outRight(4096);
    for (size_t i = 0; i < left.size(); ++i) {
        left[i] = 0.8f * std::sin(0.05f * static_cast<float>(i));
        right[i] = 0.5f * std::sin(0.031f * static_cast<float>(i));
    }
    const uint32_t blockSizes[] = {1, 64, 128, 300, 4096};
    double beat = 0.0;
    // The first run resets with the port values in: it is counted as well.
    for (int record = 0; record < 72; ++record) {
        // This port takes the record number itself, 0 to 71, not a normalised value; the effect
        // runs from 50 to 94.
        instance->setControl("mode", static_cast<float>(record));
        instance->setControl("effect", 50.0f + 4.0f * static_cast<float>(record % 12));
        const Counts seen = countDuring([&] {
            for (uint32_t frames : blockSizes) {
                lv2host::Position position;
                position.bpm = 100.0 + record;
                position.beat = beat;
                position.frame = frames / 2; // run() splits the block there
                // Unlike the VST 3 test, counting stays on while the position is queued, so this
                // helper must not allocate either.
                instance->queuePosition(position);
                instance->run(left.data(), right.data(), outLeft.data(), outRight.data(), frames);
                // Half a beat is longer than any of these blocks, even at the top tempo of 171 BPM
                // (about 8400 frames), so each new position is a jump ahead of what was rendered.
                beat += 0.5;
            }
        });
        EXPECT_EQ(seen.allocations, 0) << "mode " << record;
        EXPECT_EQ(seen.locks, 0) << "mode " << record;
        EXPECT_EQ(seen.blockingCalls, 0) << "mode " << record;
    }

    // The hooks reach into the LV2 object too: activating a fresh instance
    // sizes the engine's buffers inside it, and those allocations are seen.
    auto fresh = lv2host::Instance::open(VEXLO_LV2_BUNDLE_PATH, 96000.0, error);
    ASSERT_TRUE(fresh) << error;
    const Counts preparing = countDuring([&] { fresh->activate(); });
    EXPECT_GT(preparing.allocations, 0);
}

} // namespace
