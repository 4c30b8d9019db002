// The loudness compensation through the built plug-in, in every mode: a steady input comes out
// at its settled level from its first moments, after a reset and after a pause.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "effect/mapping.h"
#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "engine/kernels.h"
#include "vst_host.h"

namespace vexlo {
namespace {

constexpr double kRate = 44100.0;
constexpr size_t kSecond = 44100;
constexpr size_t kTenMs = kSecond / 100;

struct Stereo {
    std::vector<float> left, right;
};

std::unique_ptr<vsthost::Instance> makeInstance() {
    std::string error;
    auto instance = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    EXPECT_TRUE(instance) << error;
    if (instance) {
        instance->setSampleRate(kRate);
        instance->setBlockSize(512);
        instance->transport().playing = true;
    }
    return instance;
}

// The mode at Effect 80 % and the default macros, on a cleared engine at beat 0.
Stereo render(vsthost::Instance& fx, int engine, int mode, const std::vector<float>& input) {
    fx.setParameter(param::engine, engine / 5.0f);
    fx.setParameter(param::mode, mode / 11.0f);
    fx.setParameter(param::effect, 0.8f);
    fx.transport().ppqPosition = 0.0;
    fx.suspend();
    fx.resume();
    Stereo out;
    fx.processStereo(input, input, out.left, out.right, 512);
    return out;
}

// Level in dB of both channels' mean power over [from, from + length).
double level(const Stereo& x, size_t from, size_t length) {
    double sum = 0.0;
    for (size_t i = from; i < from + length; ++i)
        sum += static_cast<double>(x.left[i]) * x.left[i] +
               static_cast<double>(x.right[i]) * x.right[i];
    return 10.0 * std::log10(sum / (2.0 * static_cast<double>(length)) + 1e-30);
}

std::vector<float> sine(double seconds, double amplitude) {
    std::vector<float> x(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 220.0 * i / kRate));
    return x;
}

TEST(LoudnessStart, ASteadyInputIsAtItsSettledLevelFromTheStart) {
    auto fx = makeInstance();
    ASSERT_TRUE(fx);
    const std::vector<float> input = sine(2.5, std::pow(10.0, -12.0 / 20.0));
    std::ostringstream hot;
    double worst = -100.0;
    for (int e = 0; e < kEngineCount; ++e) {
        for (int m = 0; m < kModesPerEngine; ++m) {
            const Stereo out = render(*fx, e, m, input);
            const double settled = level(out, 2 * kSecond, kSecond / 2);
            double loudest = -300.0, quietest = 300.0;
            for (size_t w = 0; w < 5; ++w) {
                loudest = std::max(loudest, level(out, w * kTenMs, kTenMs));
                quietest = std::min(quietest, level(out, w * kTenMs, kTenMs));
            }
            worst = std::max(worst, loudest - settled);
            std::printf("%-8s %-16s settled %7.2f first 50 ms %+6.2f .. %+6.2f\n", kEngineNames[e],
                        modeAt(e, m).name, settled, quietest - settled, loudest - settled);
            if (loudest > settled + 3.0)
                hot << " " << kEngineNames[e] << " " << modeAt(e, m).name << " +"
                    << loudest - settled << " dB;";
        }
    }
    EXPECT_EQ(hot.str(), "") << "louder in a 10 ms window of the first 50 ms than after 2 s";
    std::printf("loudest start above the settled level: %+.2f dB\n", worst);
}

// Plucks of 440 Hz at -3 dBFS peak, each fading over 60 ms, at the given times in seconds.
std::vector<float> plucks(const std::vector<double>& at, double seconds) {
    std::vector<float> x(static_cast<size_t>(seconds * kRate), 0.0f);
    const double peak = std::pow(10.0, -3.0 / 20.0);
    for (double start : at) {
        const size_t first = static_cast<size_t>(start * kRate);
        for (size_t i = 0; i < kSecond / 4 && first + i < x.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            x[first + i] +=
                static_cast<float>(peak * std::exp(-t / 0.06) * std::sin(2.0 * M_PI * 440.0 * t));
        }
    }
    return x;
}

// Whether a mode runs a unit whose own state outlasts a pluck (a compressor's envelope, a
// phaser's feedback, a delay line, a rhythm, a stutter's buffer) or whose sound follows the
// song position (a stepped filter, whose steps the meters then average over other bars): such
// modes may answer a pluck after a pause otherwise, as they should. The others leave it to
// the loudness compensation.
bool onlyUnitsWithoutMemory(const Mode& mode) {
    EngineControls c;
    const float macros[4] = {0.5f, 0.5f, 0.5f, 0.3f};
    computeEngineControls(mode, macros, false, 0.8f, c);
    using namespace control;
    for (int index : {compressAmount, modMix, delayMix, reverbMix, wowFlutter, gateDepth, pumpDepth,
                      autoPanDepth, stutterChance, reverseChance, tapeStop, tempoWarp, pitchMix,
                      crackle, tapeHiss, noiseAmount, filterLfoDepth, stepRandomize, formantMix})
        if (isActive(c[index])) return false;
    return true;
}

// A pluck after a pause of four seconds, and one after six seconds of silence from a reset,
// against the same pluck at the same song position in a phrase that goes on, in every mode
// whose units keep no memory of a pluck: within 1 dB after the pause, and within the 3 dB a
// start is allowed after the reset (the meters learn the first pluck from its first 46 ms).
TEST(LoudnessStart, APluckAfterAPauseIsAsLoudAsInThePhrase) {
    auto fx = makeInstance();
    ASSERT_TRUE(fx);
    std::vector<double> phrase, paused;
    for (int k = 1; k <= 12; ++k) {
        phrase.push_back(0.5 * k);
        if (k <= 4 || k == 12) paused.push_back(0.5 * k);
    }
    const std::vector<float> inPhrase = plucks(phrase, 6.5), afterPause = plucks(paused, 6.5),
                             alone = plucks({6.0}, 6.5);
    std::ostringstream hot;
    double worst = -100.0;
    int heard = 0;
    for (int e = 0; e < kEngineCount; ++e) {
        for (int m = 0; m < kModesPerEngine; ++m) {
            if (!onlyUnitsWithoutMemory(modeAt(e, m))) continue;
            ++heard;
            const Stereo a = render(*fx, e, m, inPhrase);
            const size_t at = 6 * kSecond;
            const double reference = level(a, at, 5 * kTenMs);
            for (const std::vector<float>* input : {&afterPause, &alone}) {
                const double difference =
                    level(render(*fx, e, m, *input), at, 5 * kTenMs) - reference;
                worst = std::max(worst, std::fabs(difference));
                if (std::fabs(difference) > (input == &alone ? 3.0 : 1.0))
                    hot << " " << kEngineNames[e] << " " << modeAt(e, m).name
                        << (input == &alone ? " (first pluck) " : " (after the pause) ")
                        << difference << " dB;";
            }
        }
    }
    EXPECT_EQ(hot.str(), "") << "louder or quieter after a pause than in the phrase";
    EXPECT_GE(heard, 5);
    std::printf("%d modes; the largest difference after a pause: %.2f dB\n", heard, worst);
}

} // namespace
} // namespace vexlo
