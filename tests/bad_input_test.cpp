// Input no real signal has, through the built plug-in: samples that are not finite numbers,
// samples of absurd size, sample rates the engine cannot run at.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "vst_host.h"

namespace vexlo {
namespace {

// The emulated ARM build runs about 25 times slower: shorter renders there.
#if defined(__arm__)
constexpr size_t kFrames = 8192;
#else
constexpr size_t kFrames = 32768;
#endif
constexpr size_t kBadSample = 3000;

std::unique_ptr<vsthost::Instance> makeInstance() {
    std::string error;
    auto instance = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    EXPECT_TRUE(instance) << error;
    if (instance) {
        instance->setSampleRate(44100.0);
        instance->setBlockSize(512);
        instance->transport().playing = true;
    }
    return instance;
}

// A chord with a little noise, so every kind of unit has work.
std::vector<float> programme(size_t frames, double phase) {
    std::vector<float> signal(frames);
    uint32_t noise = 5u;
    for (size_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 44100.0;
        signal[i] = static_cast<float>(
            0.25 * (std::sin(2.0 * M_PI * 196.0 * t + phase) + std::sin(2.0 * M_PI * 293.7 * t)) +
            0.05 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0));
    }
    return signal;
}

struct Render {
    std::vector<float> left, right;
};

// Every render starts from a cleared engine at beat 0.
Render render(vsthost::Instance& instance, int engine, int mode, float bad) {
    instance.setParameter(param::engine, engine / 5.0f);
    instance.setParameter(param::mode, mode / 11.0f);
    instance.setParameter(param::effect, 1.0f);
    instance.transport().ppqPosition = 0.0;
    instance.suspend();
    instance.resume();
    std::vector<float> left = programme(kFrames, 0.0), right = programme(kFrames, 0.9);
    left[kBadSample] = bad;
    right[kBadSample + 1] = bad;
    Render out;
    instance.processStereo(left, right, out.left, out.right, 512);
    return out;
}

std::string where(int engine, int mode, float bad) {
    std::ostringstream text;
    text << kEngineNames[engine] << " " << modeAt(engine, mode).name << " with " << bad;
    return text.str();
}

// A NaN or an infinity counts as a silent sample, in the dry path and in the engine alike.
// Oscillator phases run on across a reset, so the reference is a second instance that goes
// through the same renders with 0 in place of the bad sample.
TEST(BadInput, NonFiniteSamplesSoundAsZeroInEveryMode) {
    auto instance = makeInstance();
    auto reference = makeInstance();
    ASSERT_TRUE(instance && reference);
    const float kBad[] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
    for (int engine = 0; engine < kEngineCount; ++engine) {
        for (int mode = 0; mode < kModesPerEngine; ++mode) {
            for (float bad : kBad) {
                const Render zero = render(*reference, engine, mode, 0.0f);
                const Render out = render(*instance, engine, mode, bad);
                ASSERT_EQ(out.left, zero.left) << where(engine, mode, bad);
                ASSERT_EQ(out.right, zero.right) << where(engine, mode, bad);
            }
        }
    }
}

// One absurdly loud but finite sample: the output stays finite and inside the limiter's range
// (+-2, widened at most to +-4 by the width stage), before it and long after it.
TEST(BadInput, AHugeSampleLeavesEveryModeFiniteAndBounded) {
    auto instance = makeInstance();
    ASSERT_TRUE(instance);
    for (int engine = 0; engine < kEngineCount; ++engine) {
        for (int mode = 0; mode < kModesPerEngine; ++mode) {
            for (float huge : {1e30f, -3e38f}) {
                const Render out = render(*instance, engine, mode, huge);
                for (size_t i = 0; i < kFrames; ++i) {
                    ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]) &&
                                std::fabs(out.left[i]) <= 4.0f && std::fabs(out.right[i]) <= 4.0f)
                        << where(engine, mode, huge) << ", sample " << i;
                }
            }
        }
    }
}

// A rate below 8 kHz (a file that claims 1 Hz) or above 768 kHz is ignored like a rate of 0:
// the plug-in keeps running at the last good rate instead of sizing its windows to nothing.
TEST(BadInput, SampleRatesOutsideTheEngineRangeAreIgnored) {
    auto instance = makeInstance();
    auto reference = makeInstance();
    ASSERT_TRUE(instance && reference);
    // The host's own clock would follow the rate it was given; the plug-in's runs on alone.
    instance->transport().playing = reference->transport().playing = false;
    for (double rate : {1.0, 19.0, 7999.0, 768001.0, 1e7}) {
        instance->setSampleRate(rate);
        const Render out = render(*instance, 4, 9, 0.0f);
        const Render expected = render(*reference, 4, 9, 0.0f);
        EXPECT_EQ(out.left, expected.left) << rate;
    }
}

} // namespace
} // namespace vexlo
