/*
 * Measures the frequency responses of the biquad designs, equaliser, multimode filter and formant
 * filter, and checks their LFO, bypass and state rules. Most response tests feed a steady sine
 * through a small callable and compare its gain in dB with a tolerance band in a table row. The
 * tests either build a state and slice constants directly and call one filter stage sample by
 * sample, or run the whole engine over a buffer and look at the output and the filter state left
 * behind. Filters carry state from sample to sample, so tables build a fresh unit for each row,
 * and each measurement drops its settling time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include "engine/biquad_design.h"
#include "engine/engine_state.h"
#include "engine/filters.h"
#include "engine_fixture.h"

using namespace vexlo;

namespace {

// Gain in dB of a steady sine at `frequency` through `step`, a callable float -> float.
template <typename Step>
double gainAt(double frequency, double rate, Step&& step, int length = 6144, int skip = 2048) {
    // The input level divides out in the final ratio, so it matters only to stages that are not
    // linear. One call of step per sample, in order, lets a stateful filter run as it would on a
    // stream.
    const std::vector<float> input = fixture::sine(frequency, rate, length, 0.1f);
    std::vector<float> out(input.size());
    for (size_t i = 0; i < input.size(); ++i)
        out[i] = step(input[i]);
    // Input and output are measured over the same window, after the first skip samples, so the
    // start-up transient is left out and an error of the measuring method common to both largely
    // cancels.
    return fixture::toDecibels(fixture::toneAmplitude(out, frequency, rate, skip) /
                               fixture::toneAmplitude(input, frequency, rate, skip));
}

// One filter setup for direct calls of the stages: the engine state that holds the running filters
// and the slice constants derived from its controls.
struct FilterUnit {
    EngineState state;
    SliceConstants slice;

    // Each pair is a control index and its value, laid over the neutral controls. The rate and the
    // controls must be in the state before prepareFilters derives the slice from them; a control
    // changed after construction does not reach the slice by itself.
    FilterUnit(std::initializer_list<std::pair<int, float>> settings, double rate = 44100.0) {
        state.setSampleRate(rate);
        EngineControls c = fixture::neutralControls();
        for (const auto& [index, value] : settings)
            c[index] = value;
        for (int j = 0; j < kControlCount; ++j)
            state.controls[j] = c[j];
        prepareFilters(state, slice);
    }
};

// Cutoff position that puts the multimode filter at fc.
float positionFor(double fc) {
    // Inverse of fc = 30 * 600^position: 30 Hz gives 0, 18000 Hz gives 1, and 1000 Hz gives
    // ln(33.3) / ln(600), about 0.548. Frequencies outside that range give positions outside 0 to
    // 1.
    return static_cast<float>(std::log(fc / 30.0) / std::log(600.0));
}

} // namespace

TEST(BiquadDesign, MagnitudeResponses) {
    enum Kind { lowPass, highPass, lowShelf, highShelf };
    // The passes are expected about 3 dB down at their own frequency, the shelves at half their
    // gain there: 6 of 12 dB, 2 of 4 dB. gainDb is read for the shelves alone.
    struct Row {
        Kind kind;
        double rate, frequency, gainDb, probe, lowestDb, highestDb;
    };
    // clang-format off
    const Row rows[] = {
        {lowPass,   44100.0, 1000.0,   0.0,   100.0,  -0.1,   0.05},
        {lowPass,   44100.0, 1000.0,   0.0,  1000.0,  -3.15, -2.85},
        {lowPass,   44100.0, 1000.0,   0.0,  8000.0, -60.0, -34.0},
        {lowPass,   96000.0,  400.0,   0.0,   400.0,  -3.15, -2.85},
        {highPass,  44100.0, 3500.0,   0.0, 15000.0,  -0.3,   0.05},
        {highPass,  44100.0, 3500.0,   0.0,  3500.0,  -3.15, -2.85},
        {highPass,  44100.0, 3500.0,   0.0,   350.0, -60.0, -38.0},
        {highPass,  48000.0,   80.0,   0.0,    80.0,  -3.15, -2.85},
        {lowShelf,  44100.0,  120.0,  12.0,    20.0,  11.0,  12.05},
        {lowShelf,  44100.0,  120.0,  12.0,   120.0,   5.7,   6.3},
        {lowShelf,  44100.0,  120.0,  12.0,  5000.0,  -0.05,  0.1},
        {lowShelf,  44100.0,  120.0, -12.0,    20.0, -12.05, -11.0},
        {highShelf, 44100.0,  900.0,   4.0, 15000.0,   3.8,   4.05},
        {highShelf, 44100.0,  900.0,   4.0,   900.0,   1.8,   2.2},
        {highShelf, 44100.0,  900.0,   4.0,    50.0,  -0.05,  0.05},
        {highShelf, 96000.0,  900.0,  -8.0, 30000.0,  -8.05, -7.6},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.kind << " " << row.frequency << " @" << row.probe);
        Biquad section;
        switch (row.kind) {
        case lowPass:
            designLowPass(section, row.frequency, row.rate);
            break;
        case highPass:
            designHighPass(section, row.frequency, row.rate);
            break;
        case lowShelf:
            designLowShelf(section, row.frequency, row.gainDb, row.rate);
            break;
        case highShelf:
            designHighShelf(section, row.frequency, row.gainDb, row.rate);
            break;
        }
        // Low probes need a few periods to settle and to measure.
        const int length = row.probe < 100.0 ? 32768 : 8192;
        // Half the run settles and half is measured. A 20 Hz probe at 44100 Hz has 2205 samples
        // per period, so 16384 samples hold about 7.4 periods; 8192 samples in all would leave
        // fewer than two.
        const double db = gainAt(
            row.probe, row.rate, [&](float x) { return section.process(x); }, length, length / 2);
        EXPECT_GE(db, row.lowestDb);
        EXPECT_LE(db, row.highestDb);
    }
}

// A design asked for a frequency at or above Nyquist (the delay tone and the lo-fi
// low-pass at low sample rates) stays stable: an impulse response dies away.
TEST(BiquadDesign, FrequenciesAboveNyquistStayStable) {
    for (double rate : {8000.0, 16000.0, 22050.0}) {
        // Of these, 0.45 * rate is the one below Nyquist and 0.5 * rate sits exactly on it. The
        // two fixed frequencies lie above Nyquist at all three rates, the highest Nyquist here
        // being 11025 Hz.
        for (double frequency : {0.45 * rate, 0.5 * rate, 15400.0, 18000.0}) {
            for (int design = 0; design < 4; ++design) {
                Biquad section;
                if (design == 0) designLowPass(section, frequency, rate);
                if (design == 1) designHighPass(section, frequency, rate);
                if (design == 2) designLowShelf(section, frequency, 12.0, rate);
                if (design == 3) designHighShelf(section, frequency, 12.0, rate);
                float last = section.process(1.0f);
                for (int i = 0; i < 20000; ++i)
                    last = section.process(0.0f);
                // A NaN fails as well as a slow decay or a blow-up, since a comparison with NaN is
                // false.
                EXPECT_LT(std::fabs(last), 1e-6f)
                    << "design " << design << " at " << frequency << " Hz, rate " << rate;
            }
        }
    }
}

TEST(BiquadDesign, RedesignKeepsStateAndRightKeepsItsOwn) {
    Biquad pair[2];
    designLowShelf(pair[0], 120.0, 6.0, 44100.0);
    shareCoefficients(pair);
    // Only the left section runs. Its state must survive the redesign from +6 to -6 dB, while the
    // right one, which has processed nothing, must still hold zeros: sharing may copy the five
    // coefficients but not z1 and z2.
    pair[0].process(0.5f);
    const float z1 = pair[0].z1, z2 = pair[0].z2;
    designLowShelf(pair[0], 120.0, -6.0, 44100.0);
    shareCoefficients(pair);
    EXPECT_EQ(pair[0].z1, z1);
    EXPECT_EQ(pair[0].z2, z2);
    EXPECT_EQ(pair[1].z1, 0.0f);
    EXPECT_EQ(pair[1].z2, 0.0f);
    EXPECT_EQ(pair[1].b0, pair[0].b0);
    EXPECT_EQ(pair[1].b1, pair[0].b1);
    EXPECT_EQ(pair[1].b2, pair[0].b2);
    EXPECT_EQ(pair[1].a1, pair[0].a1);
    EXPECT_EQ(pair[1].a2, pair[0].a2);
}

// A silent right channel stays exactly silent while the equaliser works on the left, since
// each channel's sections keep their own state across the per-slice redesign.
TEST(Equaliser, ChannelsKeepSeparateState) {
    EngineState state;
    state.setSampleRate(44100.0);
    EngineControls c = fixture::neutralControls();
    // Both settings lift the 200 Hz tone: a shelf position above 0.5 boosts the lows, and so does
    // a tilt below 0.5.
    c[control::lowShelf] = 0.9f;
    c[control::tilt] = 0.2f;
    c[control::exciterAmount] = 1.0f;
    const std::vector<float> left = fixture::sine(200.0, 44100.0, 2048, 0.3f);
    const std::vector<float> right(left.size(), 0.0f);
    const fixture::StereoBuffers out = fixture::runEngine(state, left, right, c);
    for (float v : out.right)
        ASSERT_EQ(v, 0.0f);
    // The shelf lifts the tone above its input before the loudness compensation scales it.
    EXPECT_GT(fixture::toneAmplitude(out.left, 200.0, 44100.0) / state.autoGain, 0.3);
}

TEST(Equaliser, ShelfTiltAndExciterResponses) {
    struct Row {
        // The shelf and the tilt are neutral at 0.5, and the exciter at 0. The ends of the shelf
        // control stand for about +12 and -12 dB, those of the tilt for about 4 dB of opposite
        // sign at the two ends of the spectrum.
        float lowShelf, tilt, exciter;
        double probe, lowestDb, highestDb;
    };
    // clang-format off
    const Row rows[] = {
        {1.0f,  0.5f, 0.0f,    20.0,  11.0, 12.05},
        {0.0f,  0.5f, 0.0f,    20.0, -12.05, -11.0},
        {1.0f,  0.5f, 0.0f,  3000.0,  -0.1,  0.1},
        {0.5f,  1.0f, 0.0f,    30.0,  -4.05, -3.8},
        {0.5f,  1.0f, 0.0f, 16000.0,   3.7,  4.05},
        {0.5f,  0.0f, 0.0f,    30.0,   3.8,  4.05},
        {0.5f,  0.0f, 0.0f, 16000.0,  -4.05, -3.7},
        {0.5f,  0.5f, 1.0f,  8000.0,   4.0,  7.0},
        {0.5f,  0.5f, 1.0f,   200.0,  -0.1,  0.2},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << row.lowShelf << " " << row.tilt << " " << row.exciter << " @" << row.probe);
        FilterUnit unit({{control::lowShelf, row.lowShelf},
                         {control::tilt, row.tilt},
                         {control::exciterAmount, row.exciter}});
        // The stage is called directly here, so the test sets the switches itself, each on when
        // its control is off neutral. They must be set before refreshEqualiser, which takes the
        // slice.
        unit.slice.bassShelfOn = row.lowShelf != 0.5f;
        unit.slice.tiltOn = row.tilt != 0.5f;
        unit.slice.exciterOn = row.exciter > 0.0f;
        refreshEqualiser(unit.state, unit.slice);
        const int length = row.probe < 100.0 ? 32768 : 8192;
        const double db = gainAt(
            row.probe, 44100.0,
            [&](float x) {
                // The stage works in place on both channels. The right one gets a copy of the
                // input and is then dropped; only the left is measured.
                float right = x;
                processEqualiser(unit.state, unit.slice, x, right);
                return x;
            },
            length, length / 2);
        EXPECT_GE(db, row.lowestDb);
        EXPECT_LE(db, row.highestDb);
    }
}

TEST(Equaliser, NeutralSettingsLeaveSectionsUntouched) {
    EngineState state;
    state.setSampleRate(44100.0);
    // Marker values planted in sections that should stay idle: a section that ran would change its
    // marker, and 0.25 leaking into the sound would far exceed the 1e-4 tolerance on the output.
    state.bassShelf[0].z1 = 0.25f;
    state.tiltHigh[1].z2 = -0.25f;
    state.exciterHighPass[0].z1 = 0.125f;
    const std::vector<float> input = fixture::sine(100.0, 44100.0, 512, 0.1f);
    const fixture::StereoBuffers out =
        fixture::runEngine(state, input, input, fixture::neutralControls());
    EXPECT_EQ(state.bassShelf[0].z1, 0.25f);
    EXPECT_EQ(state.tiltHigh[1].z2, -0.25f);
    EXPECT_EQ(state.exciterHighPass[0].z1, 0.125f);
    EXPECT_EQ(state.bassShelf[0].b0, 1.0f);
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR(out.left[i], input[i], 1e-4f);
}

TEST(MultimodeFilter, MagnitudeResponses) {
    enum Type { lowPass, bandPass, highPass, notch };
    // At the cutoff the low-pass and band-pass gain is 1 / (2 - 1.92 * resonance): 0.5 or -6.0 dB
    // at resonance 0, and 1 / 0.848 or about +1.4 dB at 0.6, the highest resonance that is not
    // soft clipped.
    struct Row {
        double rate;
        Type type;
        double fc;
        float resonance;
        double probe, lowestDb, highestDb;
    };
    // clang-format off
    const Row rows[] = {
        {44100.0, lowPass,  1000.0, 0.0f,   100.0,  -0.3,  0.05},
        {44100.0, lowPass,  1000.0, 0.0f,  1000.0,  -6.3, -5.7},
        {44100.0, lowPass,  1000.0, 0.0f, 10000.0, -60.0, -36.0},
        {44100.0, lowPass,  2000.0, 0.6f,  2000.0,   1.1,  1.8},
        {44100.0, bandPass, 1000.0, 0.0f,  1000.0,  -6.3, -5.7},
        {44100.0, bandPass, 1000.0, 0.0f,   100.0, -30.0, -19.0},
        {44100.0, highPass, 1000.0, 0.0f, 10000.0,  -0.3,  0.05},
        {44100.0, highPass, 1000.0, 0.0f,   100.0, -60.0, -36.0},
        {44100.0, notch,    1000.0, 0.0f,  1000.0, -300.0, -30.0},
        {44100.0, notch,    1000.0, 0.0f,   100.0,  -0.5,  0.05},
        {96000.0, lowPass,  9000.0, 0.0f,  9000.0,  -6.3, -5.7},
        {44100.0, bandPass, 9000.0, 0.0f,  9000.0,  -6.3, -5.7},
        // 32 kHz: the top of the range, 18 kHz, is held at 14.4 kHz below Nyquist.
        {32000.0, bandPass, 18000.0, 0.0f, 14400.0, -6.3, -5.7},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << row.rate << " type " << row.type << " " << row.fc << " @" << row.probe);
        // The type control is split into quarters in the order of the enum, and the 0.1 puts the
        // value inside its quarter: notch, number 3, becomes 0.85. The min stops 18000 Hz, the
        // very top of the control, from rounding past 1.
        FilterUnit unit({{control::filterCutoff, std::min(positionFor(row.fc), 1.0f)},
                         {control::filterType, 0.25f * static_cast<float>(row.type) + 0.1f},
                         {control::filterResonance, row.resonance}},
                        row.rate);
        const double db = gainAt(row.probe, row.rate, [&](float x) {
            float right = x;
            processMultimodeFilter(unit.state, unit.slice, 0.0, 0.5f, x, right);
            return x;
        });
        EXPECT_GE(db, row.lowestDb);
        EXPECT_LE(db, row.highestDb);
    }
}

// Cutoff 1 with type low-pass and no LFO bypasses the filter: it does not run at 18 kHz.
TEST(MultimodeFilter, RunsOnlyWhenItShapesTheSound) {
    // The rows bracket the limits: cutoff 0.995 with LFO depth 0.001 still bypasses, while 0.994
    // or 0.002 alone makes the filter run. Type 0.3 is the band-pass, which shapes the sound even
    // at cutoff 1.
    struct Row {
        float cutoff, type, lfoDepth;
        bool runs;
    };
    // clang-format off
    const Row rows[] = {
        {1.0f,   0.0f, 0.0f,   false},
        {0.995f, 0.0f, 0.001f, false},
        {0.994f, 0.0f, 0.0f,   true},
        {1.0f,   0.3f, 0.0f,   true},
        {1.0f,   0.0f, 0.002f, true},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.cutoff << " " << row.type << " " << row.lfoDepth);
        EngineControls c = fixture::neutralControls();
        c[control::filterCutoff] = row.cutoff;
        c[control::filterType] = row.type;
        c[control::filterLfoDepth] = row.lfoDepth;
        EngineState state;
        state.setSampleRate(44100.0);
        const std::vector<float> input = fixture::sine(5000.0, 44100.0, 256, 0.5f);
        fixture::runEngine(state, input, input, c);
        // A new state starts with both values at zero and the filter is what moves them, so a
        // nonzero value tells that it ran, without judging the sound.
        EXPECT_EQ(state.envelope[0] != 0.0f, row.runs);
        EXPECT_EQ(state.svfState[1][1] != 0.0f, row.runs);
    }
}

TEST(MultimodeFilter, LfoShapes) {
    // Position counts beats, so with a one-beat cycle its fraction is the phase. Shape 2 is 2 *
    // phase - 1: position -0.25 wraps to phase 0.75 and gives 0.5. Shape 5 maps the step random
    // the same way, 0.8 to 0.6. Shape 4, random per cycle, has its own test.
    struct Row {
        int shape;
        double position;
        float stepRandom, expected;
    };
    // One-beat cycle (quarter division).
    // clang-format off
    const Row rows[] = {
        {0, 0.25, 0.0f,  1.0f},  {0, 0.75, 0.0f, -1.0f}, {0, 2.0, 0.0f, 0.0f},
        {1, 0.0,  0.0f, -1.0f},  {1, 0.5,  0.0f,  1.0f}, {1, 1.25, 0.0f, 0.0f},
        {2, 0.0,  0.0f, -1.0f},  {2, 0.75, 0.0f,  0.5f}, {2, -0.25, 0.0f, 0.5f},
        {3, 0.25, 0.0f,  1.0f},  {3, 0.75, 0.0f, -1.0f},
        {5, 0.3,  0.8f,  0.6f},  {5, 0.3,  0.0f, -1.0f},
        {6, 0.3,  0.0f,  0.6f},  // followers 0.1 + 0.1
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.shape << " @" << row.position);
        // Adding a half aims at the middle of the shape's seventh of the control range, so
        // rounding cannot pick a neighbour: shape 5 becomes 5.5 / 7, about 0.786.
        FilterUnit unit({{control::filterLfoDepth, 1.0f},
                         {control::filterLfoRate, 4.0f / 12.0f},
                         {control::filterLfoShape, (static_cast<float>(row.shape) + 0.5f) / 7.0f}});
        unit.state.envelope[0] = unit.state.envelope[1] = 0.1f;
        EXPECT_NEAR(filterLfoValue(unit.state, unit.slice, row.position, row.stepRandom),
                    row.expected, 2e-3f);
    }
}

// Random per cycle: one value for a whole cycle, the same sequence for the same seed.
TEST(MultimodeFilter, RandomPerCycleFollowsCycleAndSeed) {
    FilterUnit unit({{control::filterLfoDepth, 1.0f},
                     {control::filterLfoRate, 6.0f / 12.0f}, // eighth: half-beat cycles
                     {control::filterLfoShape, 4.5f / 7.0f}});
    // The seed is read from the slice on each call, so one unit serves both seeds. The value must
    // depend on cycle and seed alone, not on earlier calls, as the repeated queries below require.
    auto valueAt = [&](double position, uint32_t seed) {
        unit.slice.seed = seed;
        return filterLfoValue(unit.state, unit.slice, position, 0.0f);
    };
    std::set<float> distinct;
    // Sixteen half-beat cycles from beat -2 to beat 6. The negative ones show that cycles are
    // numbered by rounding down: rounding towards zero would merge the cycle before beat 0 with
    // the one after it.
    for (int cycle = -4; cycle < 12; ++cycle) {
        const double start = 0.5 * cycle;
        const float value = valueAt(start, 31);
        EXPECT_GE(value, -1.0f);
        EXPECT_LE(value, 1.0f);
        EXPECT_EQ(valueAt(start + 0.2, 31), value) << cycle;
        EXPECT_EQ(valueAt(start + 0.4999, 31), value) << cycle;
        distinct.insert(value);
    }
    // The bounds leave room for chance repeats: 12 distinct values out of 16 here, and 6
    // differences out of 8 between the seeds.
    EXPECT_GE(distinct.size(), 12u);
    int differences = 0;
    for (int cycle = 0; cycle < 8; ++cycle)
        differences += valueAt(0.5 * cycle, 31) != valueAt(0.5 * cycle, 32);
    EXPECT_GE(differences, 6);
}

// The two strongest resonances of the vowel filter sit at the vowel's formants.
TEST(FormantFilter, PeaksAtTheVowelFormants) {
    // The last row reaches the vowel at 0.75 with its own position at 0: full randomize puts the
    // step random in place of the vowel control.
    struct Row {
        const char* vowel;
        float position, randomize, stepRandom;
        double f1, f2;
    };
    // clang-format off
    const Row rows[] = {
        {"a", 0.0f,  0.0f, 0.0f, 800.0, 1150.0},
        {"e", 0.25f, 0.0f, 0.0f, 400.0, 1900.0},
        {"i", 0.5f,  0.0f, 0.0f, 270.0, 2300.0},
        {"u", 1.0f,  0.0f, 0.0f, 325.0,  700.0},
        {"o from the step random", 0.0f, 1.0f, 0.75f, 450.0, 800.0},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.vowel);
        FilterUnit unit({{control::formantMix, 1.0f},
                         {control::formantVowel, row.position},
                         {control::stepRandomize, row.randomize}});
        std::vector<double> frequencies, gains;
        // Steps of 1.5 percent give about 220 probes and keep the grid error well inside the 4
        // percent allowed below. One unit serves the whole sweep, so the skipped 2048 samples also
        // let the ringing of the previous tone die away.
        for (double f = 150.0; f < 4000.0; f *= 1.015) {
            frequencies.push_back(f);
            gains.push_back(gainAt(
                f, 44100.0,
                [&](float x) {
                    float right = 0.0f;
                    processFormantFilter(unit.state, unit.slice, row.stepRandom, x, right);
                    return x;
                },
                4096, 2048));
        }
        std::vector<std::pair<double, double>> peaks; // gain, frequency
        // A strict rise on the left and a non-strict fall on the right count a top of two equal
        // gains once, at its first point. The ends of the sweep are never peaks.
        for (size_t i = 1; i + 1 < gains.size(); ++i)
            if (gains[i] > gains[i - 1] && gains[i] >= gains[i + 1])
                peaks.emplace_back(gains[i], frequencies[i]);
        ASSERT_GE(peaks.size(), 2u);
        // Strongest first, as pairs compare by gain before frequency. Either formant may be the
        // louder, so the two are put in order of frequency before they are compared with the row.
        std::sort(peaks.rbegin(), peaks.rend());
        const double low = std::min(peaks[0].second, peaks[1].second);
        const double high = std::max(peaks[0].second, peaks[1].second);
        EXPECT_NEAR(low / row.f1, 1.0, 0.04) << low;
        EXPECT_NEAR(high / row.f2, 1.0, 0.04) << high;
    }
}

// Above resonance 0.6 the filter output is soft clipped, so a loud tone at a sharp peak
// stays within +-1.
TEST(MultimodeFilter, HighResonanceIsSoftClipped) {
    // Unclipped peaks would be about 1.06 at 0.6, 1.09 at 0.61 and 11.25 at 1.0. All exceed 1, so
    // the limit can hold only through the clipping, and 0.6 itself shows that the clipping is
    // still off there.
    for (float resonance : {0.6f, 0.61f, 1.0f}) {
        SCOPED_TRACE(resonance);
        FilterUnit unit({{control::filterCutoff, positionFor(1000.0)},
                         {control::filterType, 0.3f},
                         {control::filterResonance, resonance}});
        const std::vector<float> input = fixture::sine(1000.0, 44100.0, 4096, 0.9f);
        float peak = 0.0f;
        for (float x : input) {
            float right = x;
            processMultimodeFilter(unit.state, unit.slice, 0.0, 0.5f, x, right);
            peak = std::max(peak, std::fabs(x));
        }
        // Unclipped, the band-pass peak is 0.9 / (2 - 1.92 * resonance).
        if (resonance > 0.6f)
            EXPECT_LE(peak, 1.0f);
        else
            EXPECT_GT(peak, 1.0f);
    }
}
