// The engine's unit-by-unit slice loops against the per-sample chain they were made from: all
// 72 modes at three settings, driven the way the block frame drives the engine.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effect/mapping.h"
#include "effect/mode_table.h"
#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "framework/float_control.h"
#include "mode_render.h"

namespace vexlo {
namespace {

#if defined(__arm__) || defined(__aarch64__)
constexpr size_t kFrames = 24000; // emulated: about 25 times slower
#else
constexpr size_t kFrames = 48000;
#endif
constexpr int kBlock = 512;
constexpr int kSlice = 128;

// Units whose slice form computes with other arithmetic than the per-sample kernel (a series or
// table instead of a library call, a different order of sums). While one of them is active a
// mode is held to the tolerance below; every other mode must render bit for bit alike.
// The filter LFO's cutoff power comes from a series while its shape moves every sample.
constexpr int kApproximatingUnits[] = {control::filterLfoDepth};

bool approximated(const EngineControls& c) {
    for (int level : kApproximatingUnits)
        if (level >= 0 && isActive(c[level])) return true;
    return false;
}

struct Stereo {
    std::vector<float> left, right;
};

// Blocks of 512 cut into slices of 128 with the frame's positions; the host position starts
// at beat 2.5 when playing, the frame's own clock at 0 when stopped.
Stereo renderMode(const Mode& mode, const fixture::RenderSetting& setting, bool reference,
                  EngineControls& controls) {
    const float macros[4] = {0.5f, 0.5f, 0.5f, 0.3f};
    computeEngineControls(mode, macros, setting.flip, setting.effect, controls);
    float stepRandoms[16];
    seedStepRandoms(mode.seed, stepRandoms);

    auto engine = std::make_unique<EngineState>();
    engine->setSampleRate(setting.sampleRate);
    const std::vector<float> inL = fixture::programme(kFrames, setting.sampleRate, 0.0);
    const std::vector<float> inR = fixture::programme(kFrames, setting.sampleRate, 0.7);
    Stereo out{std::vector<float>(kFrames), std::vector<float>(kFrames)};

    qel::FlushToZeroScope flush; // as during every host block
    const double rate = setting.sampleRate;
    double hostPosition = 2.5, ownPosition = 0.0;
    for (size_t block = 0; block < kFrames; block += kBlock) {
        const int frames = static_cast<int>(std::min<size_t>(kBlock, kFrames - block));
        const double start = setting.playing ? hostPosition : ownPosition;
        ownPosition = start + setting.tempo * frames / (rate * 60.0);
        hostPosition += setting.tempo * frames / (rate * 60.0);
        for (int offset = 0; offset < frames; offset += kSlice) {
            const int n = std::min(frames - offset, kSlice);
            const size_t at = block + static_cast<size_t>(offset);
            const float* in[2] = {inL.data() + at, inR.data() + at};
            float* outs[2] = {out.left.data() + at, out.right.data() + at};
            const double position = start + setting.tempo * offset / (rate * 60.0);
            if (reference)
                engine->processReference(in, outs, n, position, setting.tempo, controls,
                                         stepRandoms, static_cast<uint32_t>(mode.seed));
            else
                engine->process(in, outs, n, position, setting.tempo, controls, stepRandoms,
                                static_cast<uint32_t>(mode.seed));
        }
    }
    return out;
}

bool bitIdentical(const std::vector<float>& a, const std::vector<float>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(EngineReference, EveryModeRendersAsThePerSampleChain) {
    int exact = 0, withinTolerance = 0;
    for (const fixture::RenderSetting& setting : fixture::kRenderSettings) {
        for (int e = 0; e < kEngineCount; ++e) {
            for (int m = 0; m < kModesPerEngine; ++m) {
                const Mode& mode = modeAt(e, m);
                EngineControls controls;
                const Stereo fast = renderMode(mode, setting, false, controls);
                const Stereo slow = renderMode(mode, setting, true, controls);
                const std::string where =
                    std::string(kEngineNames[e]) + " " + mode.name + " at " + setting.name;
                if (!approximated(controls)) {
                    EXPECT_TRUE(bitIdentical(fast.left, slow.left) &&
                                bitIdentical(fast.right, slow.right))
                        << where << " differs from the per-sample chain";
                    ++exact;
                    continue;
                }
                double signal = 0.0, difference = 0.0, worst = 0.0;
                bool finite = true;
                for (const auto* pair : {&fast.left, &fast.right}) {
                    const std::vector<float>& a = *pair;
                    const std::vector<float>& b = pair == &fast.left ? slow.left : slow.right;
                    for (size_t i = 0; i < a.size(); ++i) {
                        finite &= std::isfinite(a[i]);
                        const double d = static_cast<double>(a[i]) - b[i];
                        signal += static_cast<double>(b[i]) * b[i];
                        difference += d * d;
                        worst = std::max(worst, std::fabs(d));
                    }
                }
                ASSERT_TRUE(finite) << where;
                EXPECT_LT(std::sqrt(difference), 1e-5 * std::sqrt(signal)) << where;
                EXPECT_LT(worst, 1e-4) << where;
                ++withinTolerance;
            }
        }
    }
    std::printf("%d renderings bit for bit alike, %d within the tolerance\n", exact,
                withinTolerance);
}

} // namespace
} // namespace vexlo
