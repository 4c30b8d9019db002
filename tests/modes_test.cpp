// Every mode acts on a signal, through the built plug-in, and stays sane across
// sample rates, tempos and transport states.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "mode_render.h"
#include "vst_host.h"

namespace vexlo {
namespace {

// The emulated ARM build runs about 25 times slower: shorter renders there.
#if defined(__arm__) || defined(__aarch64__)
constexpr size_t kAudibleFrames = 22050;
// Four blocks of 512 frames, a third of the length used on other targets.
constexpr size_t kBoundedFrames = 2048;
#else
// One second at 44100 Hz, which is two beats at the 120 BPM of the audibility test.
constexpr size_t kAudibleFrames = 44100;
// Twelve blocks of 512 frames: about 139 ms at 44100 Hz and 64 ms at 96000 Hz.
constexpr size_t kBoundedFrames = 6144;
#endif

// Returns null after recording a failure if the plug-in cannot be created, so callers assert on
// the result before using it. The block size equals the one render passes to processStereo.
std::unique_ptr<vsthost::Instance> makeInstance(double rate) {
    std::string error;
    auto instance = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    EXPECT_TRUE(instance) << error;
    if (instance) {
        instance->setSampleRate(rate);
        instance->setBlockSize(512);
    }
    return instance;
}

struct Render {
    std::vector<float> left, right;
};

// Renders one mode from a fresh start, so an instance can be reused for many modes. Macros and
// Flip are not touched: they keep what the instance holds, which the low-rate test uses to set its
// macros beforehand.
Render render(vsthost::Instance& instance, int engine, int mode, float effect, size_t frames,
              double tempo, bool playing) {
    // Parameters are fractions from 0 to 1, so an index is divided by the highest one: engine 3
    // becomes 0.6 and mode 11 becomes 1.
    instance.setParameter(param::engine, engine / 5.0f);
    instance.setParameter(param::mode, mode / 11.0f);
    instance.setParameter(param::effect, effect);
    instance.transport().tempo = tempo;
    instance.transport().playing = playing;
    instance.transport().ppqPosition = 0.0;
    instance.suspend();
    instance.resume(); // every render starts from a cleared engine at beat 0
    const double rate = instance.sampleRate();
    Render out;
    instance.processStereo(fixture::programme(frames, rate, 0.0),
                           fixture::programme(frames, rate, 0.7), out.left, out.right, 512);
    return out;
}

// Root mean square over both channels, hence the division by twice the frame count; a constant
// difference of 0.003 on both gives 0.003. Both renders must have the same, non-zero length.
double differenceRms(const Render& a, const Render& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.left.size(); ++i) {
        const double l = a.left[i] - b.left[i], r = a.right[i] - b.right[i];
        sum += l * l + r * r;
    }
    return std::sqrt(sum / (2.0 * static_cast<double>(a.left.size())));
}

// True if at least one mapping before the end marker depends on Effect. The comparison with zero
// is exact, so even a scale of 0.004 counts.
bool recipeFollowsEffect(const Mode& mode) {
    for (const ModeMapping& mapping : mode.mappings) {
        if (mapping.control < 0) break;
        if (mapping.effectScale != 0.0f) return true;
    }
    return false;
}

TEST(Modes, EveryModeActsAudiblyAtFullEffect) {
    auto instance = makeInstance(44100.0);
    ASSERT_TRUE(instance);
    const size_t frames = kAudibleFrames;
    for (int engine = 0; engine < kEngineCount; ++engine) {
        for (int mode = 0; mode < kModesPerEngine; ++mode) {
            const Mode& m = modeAt(engine, mode);
            // Without such a mapping the recipe gives the same controls at Effect 0 and 1, and
            // there would be no difference to demand.
            if (!recipeFollowsEffect(m)) continue;
            // The reference is the same mode at Effect 0 and not the raw input, so whatever the
            // plug-in does alike at both settings drops out of the difference.
            const Render dry = render(*instance, engine, mode, 0.0f, frames, 120.0, true);
            const Render full = render(*instance, engine, mode, 1.0f, frames, 120.0, true);
            // -50 dB below a programme around -10 dB RMS: clearly more than rounding.
            EXPECT_GT(differenceRms(dry, full), 0.003) << kEngineNames[engine] << " " << m.name;
        }
    }
}

// Each rate gets one instance for 6 * 12 modes, 3 tempos and 2 transport states, 432 renders in
// all.
TEST(Modes, EveryModeStaysFiniteAndBoundedAcrossRatesTemposAndTransport) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        auto instance = makeInstance(rate);
        ASSERT_TRUE(instance);
        for (int engine = 0; engine < kEngineCount; ++engine) {
            for (int mode = 0; mode < kModesPerEngine; ++mode) {
                for (double tempo : {30.0, 120.0, 300.0}) {
                    for (bool playing : {true, false}) {
                        const Render out =
                            render(*instance, engine, mode, 1.0f, kBoundedFrames, tempo, playing);
                        float peak = 0.0f;
                        bool finite = true;
                        for (size_t i = 0; i < out.left.size(); ++i) {
                            finite &= std::isfinite(out.left[i]) && std::isfinite(out.right[i]);
                            // A NaN loses each comparison inside std::max and would leave the peak
                            // unchanged. That is why finiteness is tracked separately and asserted
                            // before the peak.
                            peak =
                                std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
                        }
                        const std::string where =
                            std::string(kEngineNames[engine]) + " " + modeAt(engine, mode).name +
                            " at " + std::to_string(rate) + " Hz, " + std::to_string(tempo) +
                            " BPM" + (playing ? ", playing" : ", stopped");
                        // A fatal failure ends the test at the first bad render, so the message
                        // has to name the full combination.
                        ASSERT_TRUE(finite) << where;
                        // The limiter's +-2, widened at most to +-4 by the width stage.
                        ASSERT_LE(peak, 4.0f) << where;
                    }
                }
            }
        }
    }
}

TEST(Modes, EveryModeStaysFiniteAndBoundedAtLowSampleRates) {
    // Rates where some of the designs' frequencies lie above Nyquist.
    for (double rate : {8000.0, 16000.0, 22050.0, 32000.0}) {
        auto instance = makeInstance(rate);
        ASSERT_TRUE(instance);
        for (int engine = 0; engine < kEngineCount; ++engine) {
            for (int mode = 0; mode < kModesPerEngine; ++mode) {
                // All four macros at their maximum, unlike the test above, which leaves them
                // alone. The loop relies on m1 to m4 being consecutive parameter indices.
                for (int m = param::m1; m <= param::m4; ++m)
                    instance->setParameter(m, 1.0f);
                const Render out =
                    render(*instance, engine, mode, 1.0f, kBoundedFrames, 120.0, true);
                // Checked sample by sample, so that a failure names the first bad frame. The frame
                // count is fixed, so the time covered varies: 6144 frames last 768 ms at 8000 Hz
                // but 192 ms at 32000 Hz.
                for (size_t i = 0; i < out.left.size(); ++i) {
                    ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]) &&
                                std::fabs(out.left[i]) <= 4.0f && std::fabs(out.right[i]) <= 4.0f)
                        << kEngineNames[engine] << " " << modeAt(engine, mode).name << " at "
                        << rate << " Hz, sample " << i;
                }
            }
        }
    }
}

} // namespace
} // namespace vexlo
