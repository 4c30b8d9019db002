// Pitch shifter and modulation effects, measured on tones and impulses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/engine_state.h"
#include "engine_fixture.h"

namespace vexlo {
namespace {

using fixture::neutralControls;

constexpr double kRate = 44100.0;

// Goertzel magnitude of one frequency over the whole signal.
double magnitudeAt(const std::vector<float>& x, double frequency, double rate) {
    const double coefficient = 2.0 * std::cos(2.0 * fixture::kTestPi * frequency / rate);
    double s1 = 0.0, s2 = 0.0;
    for (float v : x) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - coefficient * s1 * s2) / static_cast<double>(x.size());
}

double dominantFrequency(const std::vector<float>& x, double low, double high, double rate) {
    double best = low, bestMagnitude = -1.0;
    for (double f = low; f <= high; f += 2.0) {
        const double m = magnitudeAt(x, f, rate);
        if (m > bestMagnitude) {
            bestMagnitude = m;
            best = f;
        }
    }
    return best;
}

// Runs the engine with chosen step randoms and returns the left output after a settling time.
std::vector<float> renderLeft(const EngineControls& targets, const std::vector<float>& in,
                              const float (&stepRandoms)[16], size_t settle) {
    EngineState state;
    state.setSampleRate(kRate);
    std::vector<float> outL(in.size()), outR(in.size());
    const double beatsPerSample = 120.0 / (60.0 * kRate);
    for (size_t offset = 0; offset < in.size(); offset += 128) {
        const int n = static_cast<int>(std::min<size_t>(128, in.size() - offset));
        const float* inputs[2] = {in.data() + offset, in.data() + offset};
        float* outputs[2] = {outL.data() + offset, outR.data() + offset};
        state.process(inputs, outputs, n, beatsPerSample * static_cast<double>(offset), 120.0,
                      targets, stepRandoms, 7);
    }
    return std::vector<float>(outL.begin() + static_cast<long>(settle), outL.end());
}

TEST(PitchShifter, TranspositionMovesTheTone) {
    struct Case {
        float pitchShift;
        double input;
        double expected;
    };
    // clang-format off
    const Case cases[] = {
        {0.75f, 440.0, 880.0}, // +12
        {0.25f, 440.0, 220.0}, // -12
        {1.00f, 200.0, 800.0}, // +24
        {0.00f, 880.0, 220.0}, // -24
        {0.5f + 7.0f / 48.0f, 440.0, 659.3}, // +7
    };
    // clang-format on
    // Input tones are multiples of 40 Hz, so the two taps half a 50 ms window apart add in
    // phase; elsewhere the crossfade's sidebands can outweigh the shifted tone.
    const float steady[16] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitchShift);
        EngineControls t = neutralControls();
        t[control::pitchShift] = c.pitchShift;
        t[control::pitchMix] = 1.0f;
        const auto out = renderLeft(t, fixture::sine(c.input, kRate, 16384, 0.3f), steady, 4096);
        EXPECT_NEAR(dominantFrequency(out, 150.0, 1000.0, kRate), c.expected, 0.02 * c.expected);
    }
}

// A step random of 0.15 picks the +12 interval; the ring modulator and the formant filter
// take the step randoms for themselves.
TEST(PitchShifter, StepRandomIntervalUnlessRingOrFormantRun) {
    struct Case {
        int otherUnit; // -1 none
        double expected;
    };
    const Case cases[] = {{-1, 880.0}, {control::ringModMix, 440.0}, {control::formantMix, 440.0}};
    float randoms[16];
    std::fill(std::begin(randoms), std::end(randoms), 0.15f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.otherUnit);
        EngineControls t = neutralControls();
        t[control::pitchMix] = 1.0f;
        t[control::stepRandomize] = 1.0f;
        if (c.otherUnit >= 0) t[c.otherUnit] = 0.002f; // active but barely audible
        const auto out = renderLeft(t, fixture::sine(440.0, kRate, 16384, 0.3f), randoms, 4096);
        EXPECT_NEAR(dominantFrequency(out, 150.0, 1000.0, kRate), c.expected, 0.02 * c.expected);
    }
}

int peakAfter(const std::vector<float>& x, int from) {
    int best = from;
    for (int i = from; i < static_cast<int>(x.size()); ++i)
        if (fabsf(x[static_cast<size_t>(i)]) > fabsf(x[static_cast<size_t>(best)])) best = i;
    return best;
}

// With the slowest LFO frozen at a chosen phase, an impulse shows the effect's delay; the
// right channel runs a quarter cycle ahead of the left.
TEST(Modulation, DelayRangesOfTheDelayEffects) {
    struct Case {
        const char* name;
        float modType;
        float phase;
        double leftMs;
        double rightMs;
        bool writeFirst; // the vibratos read after writing, one sample closer
    };
    // clang-format off
    const Case cases[] = {
        {"chorus",  0.0f, 0.75f, 8.0,  14.0, false},
        {"chorus",  0.0f, 0.0f,  14.0, 20.0, false},
        {"flanger", 0.3f, 0.75f, 0.3,  3.8,  false},
        {"flanger", 0.3f, 0.0f,  3.8,  7.3,  false},
        {"vibrato", 0.7f, 0.75f, 1.0,  5.0,  true},
        {"vibrato", 0.7f, 0.0f,  5.0,  9.0,  true},
        {"wobble",  0.9f, 0.75f, 1.0,  3.5,  true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " at phase " << c.phase);
        EngineState state;
        state.setSampleRate(kRate);
        state.modPhase = c.phase;
        EngineControls t = neutralControls();
        t[control::modType] = c.modType;
        t[control::modDepth] = 1.0f;
        t[control::modMix] = 1.0f;
        std::vector<float> in(2048, 0.0f);
        in[0] = 0.5f;
        const auto out = fixture::runEngine(state, in, in, t);
        const double shift = c.writeFirst ? -1.0 : 0.0;
        // Past the dry impulse, which the chorus and flanger keep; the tolerance allows for the
        // LFO's drift during the echo's flight.
        EXPECT_NEAR(peakAfter(out.left, 8), c.leftMs * kRate / 1000.0 + shift, 3.0);
        EXPECT_NEAR(peakAfter(out.right, 8), c.rightMs * kRate / 1000.0 + shift, 3.0);
    }
}

// At 0 Hz the six all-passes pass unchanged, so the feedback shows in the DC gain:
// 0.7 * (1 + 1 / (1 - 0.7 * feedback)).
TEST(Modulation, PhaserFeedsBackItsLastOutput) {
    struct Case {
        float feedback;
        float gain;
    };
    const Case cases[] = {{0.0f, 1.4f}, {0.5f, 1.777f}, {1.0f, 3.033f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feedback);
        EngineState state;
        state.setSampleRate(kRate);
        state.controls[control::modType] = 0.5f;
        state.controls[control::modDepth] = 1.0f;
        state.controls[control::modRate] = 0.0f;
        state.controls[control::modFeedback] = c.feedback;
        state.controls[control::modMix] = 1.0f;
        SliceConstants slice;
        prepareModulation(state, slice);
        float left = 0.0f, right = 0.0f;
        for (int i = 0; i < 8000; ++i) {
            left = right = 0.1f;
            processModulation(state, slice, left, right);
        }
        EXPECT_NEAR(left / 0.1f, c.gain, 0.02f);
        EXPECT_NEAR(right / 0.1f, c.gain, 0.02f);
    }
}

// On a constant input the delay is invisible, leaving the amplitude wobble: 1 - 0.35 * w
// over the LFO cycle at full depth; the plain vibrato keeps the level.
TEST(Modulation, VibratoWobbleSwingsTheLevel) {
    struct Case {
        float modType;
        float lowest;
        float highest;
    };
    const Case cases[] = {{0.7f, 1.0f, 1.0f}, {0.9f, 0.65f, 1.35f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modType);
        EngineState state;
        state.setSampleRate(kRate);
        state.controls[control::modType] = c.modType;
        state.controls[control::modDepth] = 1.0f;
        state.controls[control::modRate] = 1.0f; // 9.05 Hz
        state.controls[control::modMix] = 1.0f;
        SliceConstants slice;
        prepareModulation(state, slice);
        float lowest = 10.0f, highest = -10.0f;
        for (int i = 0; i < 22050; ++i) {
            float left = 0.2f, right = 0.2f;
            processModulation(state, slice, left, right);
            if (i < 1000) continue; // the line fills first
            lowest = std::min(lowest, std::min(left, right) / 0.2f);
            highest = std::max(highest, std::max(left, right) / 0.2f);
        }
        EXPECT_NEAR(lowest, c.lowest, 0.01f);
        EXPECT_NEAR(highest, c.highest, 0.01f);
    }
}

} // namespace
} // namespace vexlo
