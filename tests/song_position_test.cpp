// Song positions far beyond any session, through the built plug-in: a position and the same
// position plus any multiple of the engine's 2^29-quarter range sound alike, and positions up
// to 1e300 quarter notes give finite, bounded output in every mode (the address-sanitizer
// build also checks every conversion on the way).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "vst_host.h"

namespace vexlo {
namespace {

// 90 BPM at 48 kHz in blocks of 500 frames moves the host's position by exactly 1/64 of a
// quarter note a block, so far positions advance without rounding.
constexpr double kRate = 48000.0;
constexpr int kBlock = 500;
#if defined(__arm__) || defined(__aarch64__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kFrames = 6000; // emulated or sanitized: shorter renders
#else
constexpr size_t kFrames = 24000;
#endif

struct Stereo {
    std::vector<float> left, right;
};

std::vector<float> chord(double phase) {
    std::vector<float> x(kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * t + phase) +
                                  0.2 * std::sin(2.0 * M_PI * 331.0 * t));
    }
    return x;
}

Stereo render(vsthost::Instance& fx, int engine, int mode, double position) {
    static const std::vector<float> left = chord(0.0), right = chord(0.9);
    fx.setParameter(param::engine, engine / 5.0f);
    fx.setParameter(param::mode, mode / 11.0f);
    fx.setParameter(param::effect, 0.9f);
    fx.transport().playing = true;
    fx.transport().tempo = 90.0;
    fx.transport().ppqPosition = position;
    fx.suspend();
    fx.resume();
    Stereo out;
    fx.processStereo(left, right, out.left, out.right, kBlock);
    return out;
}

std::unique_ptr<vsthost::Instance> makeInstance() {
    std::string error;
    auto fx = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    EXPECT_TRUE(fx) << error;
    if (fx) {
        fx->setSampleRate(kRate);
        fx->setBlockSize(kBlock);
    }
    return fx;
}

// Each instance renders every mode in turn (a host's reset keeps a mode's oscillator phases,
// so each render hears the ones before): one at the base position, others at the base plus
// multiples of the range, each on an instance of its own.
TEST(SongPosition, APositionBeyondTheRangeSoundsAsItsReducedPosition) {
    constexpr double kRange = 536870912.0; // 2^29 quarter notes
    const double base = 3.5;
    std::vector<Stereo> near;
    {
        auto fx = makeInstance();
        ASSERT_TRUE(fx);
        for (int e = 0; e < kEngineCount; ++e)
            for (int m = 0; m < kModesPerEngine; ++m)
                near.push_back(render(*fx, e, m, base));
    }
    std::ostringstream differ;
    for (double k : {1.0, 3.0, 65536.0, -2.0}) {
        auto fx = makeInstance();
        ASSERT_TRUE(fx);
        for (int e = 0; e < kEngineCount; ++e) {
            for (int m = 0; m < kModesPerEngine; ++m) {
                const Stereo far = render(*fx, e, m, base + k * kRange);
                const Stereo& expected = near[static_cast<size_t>(e * kModesPerEngine + m)];
                if (far.left != expected.left || far.right != expected.right)
                    differ << " " << kEngineNames[e] << " " << modeAt(e, m).name << " at "
                           << base + k * kRange << ";";
            }
        }
    }
    EXPECT_EQ(differ.str(), "");
}

TEST(SongPosition, FarPositionsGiveFiniteBoundedOutputInEveryMode) {
    auto fx = makeInstance();
    ASSERT_TRUE(fx);
    std::ostringstream bad;
    for (double position : {5.4e8, 1e9, 1e12, 1e15, 1e300, -1e12, -1e300}) {
        for (int e = 0; e < kEngineCount; ++e) {
            for (int m = 0; m < kModesPerEngine; ++m) {
                const Stereo out = render(*fx, e, m, position);
                for (size_t i = 0; i < kFrames; ++i) {
                    if (!(std::fabs(out.left[i]) <= 2.0f && std::fabs(out.right[i]) <= 2.0f)) {
                        bad << " " << kEngineNames[e] << " " << modeAt(e, m).name << " at "
                            << position << ": sample " << i << ";";
                        break;
                    }
                }
            }
        }
    }
    EXPECT_EQ(bad.str(), "");
}

} // namespace
} // namespace vexlo
