#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/engine_state.h"
#include "engine/saturation.h"
#include "engine_fixture.h"

using namespace vexlo;

namespace {

// An engine whose smoothed controls are set directly, with the saturation constants prepared.
struct SaturationUnit {
    EngineState state;
    SliceConstants slice;

    explicit SaturationUnit(std::initializer_list<std::pair<int, float>> settings) {
        state.setSampleRate(44100.0);
        for (const auto& [index, value] : settings)
            state.controls[index] = value;
        prepareSaturation(state, slice);
    }
};

} // namespace

// Multiplying by a sine makes sum and difference tones and removes the input tone.
TEST(RingModulator, ProducesSumAndDifferenceFrequencies) {
    struct Row {
        float mix, randomize, stepRandom;
        double carrier;
    };
    // ringModFreq 0.5 sets 30 + 2400 * 0.25 = 630 Hz
    // clang-format off
    const Row rows[] = {
        {1.0f, 0.0f, 0.9f,  630.0},
        {0.5f, 0.0f, 0.9f,  630.0},
        {1.0f, 1.0f, 1.0f, 1575.0},
        {1.0f, 1.0f, 0.0f,  315.0},
    };
    // clang-format on
    const double rate = 44100.0;
    const std::vector<float> input = fixture::sine(1000.0, rate, 8192, 0.5f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.carrier);
        SaturationUnit unit({{control::ringModMix, row.mix},
                             {control::ringModFreq, 0.5f},
                             {control::stepRandomize, row.randomize}});
        std::vector<float> out(input.size());
        for (size_t i = 0; i < input.size(); ++i) {
            float left = input[i], right = input[i];
            processRingModulator(unit.state, unit.slice, row.stepRandom, left, right);
            out[i] = left;
        }
        const double sideband = 0.25 * row.mix;
        EXPECT_NEAR(fixture::toneAmplitude(out, 1000.0 + row.carrier, rate), sideband, 0.01);
        EXPECT_NEAR(fixture::toneAmplitude(out, 1000.0 - row.carrier, rate), sideband, 0.01);
        EXPECT_NEAR(fixture::toneAmplitude(out, 1000.0, rate), 0.5 * (1.0 - row.mix), 0.01);
    }
}

TEST(BitCrush, QuantisesToTheLevelCount) {
    struct Row {
        float crush, input, expected, tolerance;
    };
    // clang-format off
    const Row rows[] = {
        {1.0f,     0.3f,     0.25f,   0.0f},   // 8 steps
        {1.0f,    -0.3f,    -0.25f,   0.0f},
        {1.0f,     0.0625f,  0.125f,  0.0f},   // halves round away from zero
        {1.0f,    -0.0625f, -0.125f,  0.0f},
        {0.5f,     0.3f,     0.299692f, 1e-6f}, // 2^9.5 steps: 217 / 724.08
        {0.0011f,  0.3f,     0.3f,    1e-5f},  // about 65000 steps
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.crush << " " << row.input);
        SaturationUnit unit({{control::bitCrush, row.crush}});
        float left = row.input, right = -row.input;
        processCrush(unit.state, unit.slice, left, right);
        EXPECT_NEAR(left, row.expected, row.tolerance);
        EXPECT_NEAR(right, -row.expected, row.tolerance);
    }
    EXPECT_NEAR(SaturationUnit({{control::bitCrush, 0.0011f}}).slice.saturation.levels, 65000.0f,
                1000.0f);
}

TEST(SampleAndHold, HoldsEachValueForThePeriod) {
    for (const auto& [downsample, period] : {std::pair{1.0f, 41}, std::pair{0.5f, 11}}) {
        SCOPED_TRACE(period);
        SaturationUnit unit({{control::downsample, downsample}});
        std::vector<float> out;
        for (int i = 0; i < 10 * period; ++i) {
            float left = 0.001f * static_cast<float>(i + 1), right = -left;
            processCrush(unit.state, unit.slice, left, right);
            EXPECT_EQ(right, -left);
            out.push_back(left);
        }
        // The first value is taken when the counter first reaches the period.
        for (int i = 0; i < period - 1; ++i)
            EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f) << i;
        for (int i = period - 1; i < 10 * period; ++i) {
            const int taken = period - 1 + ((i - (period - 1)) / period) * period;
            EXPECT_FLOAT_EQ(out[static_cast<size_t>(i)], 0.001f * static_cast<float>(taken + 1))
                << i;
        }
    }
}

TEST(Drive, CurvesStayWithinTheirBounds) {
    struct Row {
        const char* name;
        float type, lowest, highest, atZero;
    };
    // clang-format off
    const Row rows[] = {
        {"soft clip",            0.0f, -1.0f,   1.0f,   0.0f},
        {"asymmetric soft clip", 0.3f, -1.291f, 0.709f, 0.0012f},
        {"hard clip",            0.6f, -0.9f,   0.9f,   0.0f},
        {"sine fold",            0.9f, -1.0f,   1.0f,   0.0f},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SaturationUnit unit({{control::driveAmount, 1.0f}, {control::driveType, row.type}});
        const float makeup = 2.5f; // 1 + 1.5 * driveAmount
        float lowest = 10.0f, highest = -10.0f;
        for (int i = -4000; i <= 4000; ++i) {
            float left = 0.0025f * static_cast<float>(i), right = 0.0f;
            processDrive(unit.slice, left, right);
            lowest = std::min(lowest, left * makeup);
            highest = std::max(highest, left * makeup);
            if (i == 0) {
                EXPECT_NEAR(left * makeup, row.atZero, 1e-4f);
            }
        }
        EXPECT_NEAR(lowest, row.lowest, 1e-4f);
        EXPECT_NEAR(highest, row.highest, 1e-4f);
    }
}

TEST(Drive, QuietSignalIsAmplifiedByDriveOverMakeup) {
    SaturationUnit unit({{control::driveAmount, 0.2f}, {control::driveType, 0.0f}});
    float left = 0.001f, right = -0.001f;
    processDrive(unit.slice, left, right);
    EXPECT_NEAR(left, 0.001f * 2.2f / 1.3f, 1e-6f);
    EXPECT_NEAR(right, -left, 1e-9f);
}

// The asymmetric curves turn any signal into an offset; the blocker right after the drive
// takes it out, and a reset clears it with the rest of the engine.
TEST(Drive, LeavesNoOffsetOnAZeroMeanTone) {
    const double rate = 44100.0;
    const std::vector<float> tone = fixture::sine(220.0, rate, 66150, 0.5f);
    for (float type : {0.0f, 0.3f, 0.6f, 0.9f}) {
        SCOPED_TRACE(type);
        EngineState state;
        state.setSampleRate(rate);
        EngineControls t = fixture::neutralControls();
        t[control::driveAmount] = 1.0f;
        t[control::driveType] = type;
        const auto first = fixture::runEngine(state, tone, tone, t);
        double offset = 0.0; // after a second of settling, over a whole number of periods
        for (size_t i = 44100; i < 66150; ++i)
            offset += first.left[i] + first.right[i];
        offset /= 2.0 * (66150 - 44100);
        EXPECT_LT(std::fabs(offset), 1e-3); // -60 dBFS
        state.reset();
        const auto second = fixture::runEngine(state, tone, tone, t);
        EXPECT_EQ(first.left, second.left);
    }
}

// A steady level above the threshold comes out at about 0.3 of its distance above it in dB
// (a 3.3:1 ratio); below it only the make-up gain applies.
TEST(Compressor, StaticCurve) {
    struct Row {
        float amount, level;
    };
    // clang-format off
    const Row rows[] = {
        {1.0f, 0.05f}, {1.0f, 0.2f}, {1.0f, 0.8f},
        {0.5f, 0.3f},  {0.5f, 1.0f}, {0.2f, 0.9f},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.amount << " " << row.level);
        SaturationUnit unit({{control::compressAmount, row.amount}});
        const float threshold = 1.0f - 0.9f * row.amount;
        const float makeup = 1.0f + 1.2f * row.amount;
        float left = 0.0f, right = 0.0f;
        for (int i = 0; i < 20000; ++i) {
            left = row.level;
            right = -0.5f * row.level;
            processCompressor(unit.state, unit.slice, left, right);
        }
        EXPECT_NEAR(right, -0.5f * left, 1e-6f); // one gain for both channels
        const double gainDb = fixture::toDecibels(left / row.level / makeup);
        if (row.level <= threshold) {
            EXPECT_FLOAT_EQ(left, row.level * makeup);
        } else {
            const double overDb = fixture::toDecibels(row.level / threshold);
            EXPECT_NEAR(gainDb, -0.7 * overDb, 0.05);
        }
    }
}

TEST(Compressor, FastAttackSlowRelease) {
    SaturationUnit unit({{control::compressAmount, 1.0f}}); // threshold 0.1
    auto samplesUntil = [&](float level, bool compressing) {
        for (int i = 1; i < 20000; ++i) {
            float left = level, right = level;
            processCompressor(unit.state, unit.slice, left, right);
            if ((unit.state.compEnvelope > 0.1f) == compressing) return i;
        }
        return -1;
    };
    // Envelope from 0 to 0.1 at 1 % per sample towards 0.8: about 13 samples.
    const int attack = samplesUntil(0.8f, true);
    EXPECT_GE(attack, 10);
    EXPECT_LE(attack, 18);
    samplesUntil(0.8f, false); // settle at 0.8
    // From 0.8 back to 0.1 at 0.04 % per sample: about 5200 samples.
    const int release = samplesUntil(0.0f, false);
    EXPECT_GE(release, 4800);
    EXPECT_LE(release, 5600);
}
