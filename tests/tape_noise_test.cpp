// Tape colour and noise: wow and flutter, lo-fi low-pass with clicks, hiss, noise.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/engine_state.h"
#include "engine_fixture.h"

namespace vexlo {
namespace {

using fixture::neutralControls;

constexpr double kRate = 48000.0;

struct TapeRig {
    EngineState state;
    SliceConstants slice;

    TapeRig() { state.setSampleRate(kRate); }
    void prepare() { prepareTape(state, slice); }
};

// A ramp input names the slot each output was read from, so the output gives the delay.
TEST(Tape, WowAndFlutterDelayRange) {
    struct Case {
        float wowPhase;
        float flutterPhase;
        double delayMs; // beyond the fixed 1.5 samples
    };
    // parabolicWave is 1 at phase 0.75 and -1 at 0.25.
    const Case cases[] = {
        {0.75f, 0.75f, 0.0}, {0.25f, 0.25f, 5.8}, {0.25f, 0.75f, 5.0}, {0.75f, 0.25f, 0.8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wowPhase << " " << c.flutterPhase);
        TapeRig rig;
        rig.state.controls[control::wowFlutter] = 1.0f;
        rig.prepare();
        // Park the phases one increment early; the unit advances them before reading.
        const int warmUp = 1000;
        rig.state.wowPhase = c.wowPhase - (warmUp + 1) * rig.slice.tape.wowIncrement;
        rig.state.flutterPhase = c.flutterPhase - (warmUp + 1) * rig.slice.tape.flutterIncrement;
        float left = 0.0f, right = 0.0f;
        for (int i = 0; i <= warmUp; ++i) {
            left = right = static_cast<float>(i);
            processTape(rig.state, rig.slice, left, right);
        }
        const double delay = warmUp + 1 - left;
        EXPECT_NEAR(delay, 1.5 + c.delayMs * kRate / 1000.0, 0.5);
        EXPECT_EQ(left, right);
    }
}

TEST(Tape, HissAloneDoesNotDelayTheSignal) {
    TapeRig rig;
    rig.state.controls[control::tapeHiss] = 1.0f;
    rig.prepare();
    double hiss = 0.0;
    for (int i = 0; i < 4800; ++i) {
        const float x = 0.5f * sinf(0.05f * static_cast<float>(i));
        float left = x, right = x;
        processTape(rig.state, rig.slice, left, right);
        ASSERT_LE(fabsf(left - x), 0.03f);
        hiss += fabsf(left - x);
    }
    EXPECT_GT(hiss, 0.0);
}

// Silence in: the low-pass gives silence, so every non-zero sample is a click.
TEST(Tape, CrackleClickRateAndSize) {
    for (const float crackle : {1.0f, 0.4f}) {
        SCOPED_TRACE(crackle);
        TapeRig rig;
        rig.state.controls[control::crackle] = crackle;
        rig.prepare();
        const int length = 10 * static_cast<int>(kRate);
        int clicks = 0;
        float largest = 0.0f;
        for (int i = 0; i < length; ++i) {
            float left = 0.0f, right = 0.0f;
            processTape(rig.state, rig.slice, left, right);
            clicks += (left != 0.0f) + (right != 0.0f);
            largest = std::max(largest, std::max(fabsf(left), fabsf(right)));
        }
        const double expected = 2.0 * length * 0.0006 * crackle;
        EXPECT_NEAR(clicks, expected, 0.2 * expected);
        EXPECT_LE(largest, 0.3f * crackle);
        EXPECT_GT(largest, 0.2f * crackle);
    }
}

TEST(Tape, CrackleLowPassesTheSignal) {
    EngineState state;
    state.setSampleRate(kRate);
    EngineControls t = neutralControls();
    t[control::crackle] = 1.0f; // low-pass at 3 kHz
    for (const double frequency : {200.0, 10000.0}) {
        SCOPED_TRACE(frequency);
        state.reset();
        const std::vector<float> in = fixture::sine(frequency, kRate, 9600, 0.25f);
        const auto out = fixture::runEngine(state, in, in, t);
        const double gain = fixture::toneAmplitude(out.left, frequency, kRate, 2400) / 0.25;
        if (frequency < 1000.0)
            EXPECT_NEAR(gain, 1.0, 0.1);
        else
            EXPECT_LT(gain, 0.15);
    }
}

TEST(Noise, LevelAndIndependentChannels) {
    TapeRig rig;
    rig.state.controls[control::noiseAmount] = 1.0f;
    rig.prepare();
    for (Biquad& section : rig.state.noiseLowPass)
        section = Biquad(); // unfiltered: the level alone
    double sumL = 0.0, sumR = 0.0, sumLR = 0.0;
    const int length = 48000;
    for (int i = 0; i < length; ++i) {
        float left = 0.0f, right = 0.0f;
        processNoise(rig.state, rig.slice, left, right);
        sumL += left * left;
        sumR += right * right;
        sumLR += left * right;
    }
    // Uniform noise in -1..1 has an RMS of 1/sqrt(3); the level is 0.25 at full amount.
    EXPECT_NEAR(std::sqrt(sumL / length), 0.25 / std::sqrt(3.0), 0.01);
    EXPECT_NEAR(std::sqrt(sumR / length), 0.25 / std::sqrt(3.0), 0.01);
    EXPECT_LT(fabs(sumLR / std::sqrt(sumL * sumR)), 0.05);
}

// Clicks, hiss and noise all come from the engine's own generator, so two fresh engines
// agree sample for sample; a third that runs the noise alone draws a different sequence.
TEST(Noise, FreshEnginesGiveIdenticalClicksAndNoise) {
    EngineControls all = neutralControls();
    all[control::crackle] = 1.0f;
    all[control::tapeHiss] = 1.0f;
    all[control::wowFlutter] = 0.5f;
    all[control::noiseAmount] = 0.5f;
    EngineControls noiseOnly = neutralControls();
    noiseOnly[control::noiseAmount] = 0.5f;
    const std::vector<float> in = fixture::sine(300.0, kRate, 24000, 0.2f);
    fixture::StereoBuffers runs[3];
    for (int k = 0; k < 3; ++k) {
        EngineState state;
        state.setSampleRate(kRate);
        runs[k] = fixture::runEngine(state, in, in, k < 2 ? all : noiseOnly);
    }
    EXPECT_EQ(runs[0].left, runs[1].left);
    EXPECT_EQ(runs[0].right, runs[1].right);
    EXPECT_NE(runs[0].left, in);
    EXPECT_NE(runs[0].left, runs[0].right);
    EXPECT_NE(runs[0].left, runs[2].left);
}

} // namespace
} // namespace vexlo
