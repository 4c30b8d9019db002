#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine/output_stage.h"
#include "engine_fixture.h"
#include "framework/float_control.h"

using namespace vexlo;
using fixture::neutralControls;

namespace {

const float kStepRandoms[16] = {0.1f, 0.7f, 0.3f, 0.9f,  0.5f,  0.2f,  0.8f,  0.4f,
                                0.6f, 0.0f, 1.0f, 0.35f, 0.65f, 0.15f, 0.85f, 0.45f};

std::vector<float> noise(uint32_t seed, int length, float amplitude) {
    std::vector<float> out(static_cast<size_t>(length));
    for (float& v : out) {
        seed = lcgNext(seed);
        v = amplitude * (2.0f * lcgUniform(seed) - 1.0f);
    }
    return out;
}

// Every control somewhere in 0..1, drawn from a seed.
EngineControls randomControls(uint32_t seed) {
    EngineControls c;
    for (int j = 0; j < kControlCount; ++j) {
        seed = lcgNext(seed);
        c[j] = lcgUniform(seed);
    }
    return c;
}

void processSlice(EngineState& state, const float* left, const float* right, float* outLeft,
                  float* outRight, int n, double position, double tempo,
                  const EngineControls& targets) {
    const float* in[2] = {left, right};
    float* out[2] = {outLeft, outRight};
    state.process(in, out, n, position, tempo, targets, kStepRandoms, 11);
}

} // namespace

TEST(SignalFlow, WetAmountZeroPassesInputExactly) {
    const std::vector<float> left = noise(1, 4096, 0.9f);
    const std::vector<float> right = noise(2, 4096, 0.9f);
    for (uint32_t seed : {3u, 4u, 5u}) {
        EngineControls c = randomControls(seed);
        c[control::wetAmount] = 0.0f;
        EngineState state;
        state.setSampleRate(44100.0);
        const fixture::StereoBuffers out = fixture::runEngine(state, left, right, c);
        for (size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(out.left[i], left[i]) << seed << " @" << i;
            ASSERT_EQ(out.right[i], right[i]) << seed << " @" << i;
        }
    }
}

TEST(SignalFlow, NeutralChainKeepsQuietInput) {
    EngineState state;
    state.setSampleRate(48000.0);
    const std::vector<float> left = fixture::sine(440.0, 48000.0, 4800, 0.1f);
    const std::vector<float> right = fixture::sine(1000.0, 48000.0, 4800, 0.1f);
    const fixture::StereoBuffers out = fixture::runEngine(state, left, right, neutralControls());
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_NEAR(out.left[i], left[i], 2e-4f) << i;
        ASSERT_NEAR(out.right[i], right[i], 2e-4f) << i;
    }
}

// The tempo reaches the engine only through its clamp: 30..300 BPM, not-a-number as 300.
TEST(SignalFlow, TempoIsClamped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double tempo, equivalent;
        bool same;
    };
    // clang-format off
    const Row rows[] = {
        {   0.0,  30.0, true},
        { -50.0,  30.0, true},
        {1000.0, 300.0, true},
        {   inf, 300.0, true},
        {   nan, 300.0, true},
        {  31.0,  30.0, false},
        { 299.0, 300.0, false},
    };
    // clang-format on
    // A sine LFO on the filter cutoff at a sixty-fourth note makes the sound follow the tempo.
    EngineControls c = neutralControls();
    c[control::filterCutoff] = 0.5f;
    c[control::filterLfoDepth] = 1.0f;
    c[control::filterLfoRate] = 1.0f;
    const std::vector<float> input = noise(7, 1024, 0.5f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tempo);
        EngineState a, b;
        a.setSampleRate(44100.0);
        b.setSampleRate(44100.0);
        std::vector<float> outA(input.size()), outB(input.size()), spare(input.size());
        double position = 0.25;
        bool identical = true;
        for (size_t offset = 0; offset < input.size(); offset += 128) {
            processSlice(a, &input[offset], &input[offset], &outA[offset], &spare[offset], 128,
                         position, row.tempo, c);
            processSlice(b, &input[offset], &input[offset], &outB[offset], &spare[offset], 128,
                         position, row.equivalent, c);
            for (size_t i = offset; i < offset + 128; ++i)
                identical &= outA[i] == outB[i];
            position += 128.0 * row.equivalent / (60.0 * 44100.0);
        }
        EXPECT_EQ(identical, row.same);
    }
}

TEST(SignalFlow, EmptySliceSmoothsAndRefreshesCoefficients) {
    EngineState state;
    state.setSampleRate(44100.0);
    EngineControls c = neutralControls();
    c[control::lowShelf] = 1.0f;
    c[control::delayMix] = 0.5f;
    float sentinel[2][4] = {{7.0f, 7.0f, 7.0f, 7.0f}, {7.0f, 7.0f, 7.0f, 7.0f}};
    processSlice(state, sentinel[0], sentinel[1], sentinel[0], sentinel[1], 0, 0.0, 120.0, c);
    EXPECT_EQ(state.controls[control::lowShelf], 1.0f);
    EXPECT_NE(state.bassShelf[0].b0, 1.0f);
    EXPECT_EQ(state.bassShelf[1].b0, state.bassShelf[0].b0);
    EXPECT_EQ(state.bassShelf[1].a2, state.bassShelf[0].a2);
    EXPECT_NE(state.delayHighPass[0].b1, 0.0f);
    EXPECT_NE(state.delayLowPass[1].a1, 0.0f);
    const float boosted = state.bassShelf[0].b0;

    c[control::lowShelf] = 0.0f;
    processSlice(state, sentinel[0], sentinel[1], sentinel[0], sentinel[1], 0, 0.0, 120.0, c);
    EXPECT_NEAR(state.controls[control::lowShelf], 0.65f, 1e-6f);
    EXPECT_NE(state.bassShelf[0].b0, boosted);
    for (auto& channel : sentinel)
        for (float v : channel)
            EXPECT_EQ(v, 7.0f);
}

// Drive makes the processed signal louder than the dry one. With the input silent up to
// sample `loudFrom`, the loudness target leaves 1 only once an index 0, 32, 64 or 96 of the
// slice sees the loud part, wherever the slice lies in the song.
TEST(SignalFlow, LoudnessTargetRefreshesEveryThirtyTwoSamples) {
    struct Row {
        int loudFrom, n;
        double position;
        bool refreshed;
    };
    // clang-format off
    const Row rows[] = {
        { 1,  32, 0.0,  false},
        { 1,  33, 0.0,  true},
        {32,  32, 0.7,  false},
        {32,  33, 0.7,  true},
        {65,  96, 3.1,  false},
        {64,  65, 3.1,  true},
        {97, 128, 0.3,  false},
        {96, 128, 0.3,  true},
        {31,  32, 0.013, false},
    };
    // clang-format on
    EngineControls c = neutralControls();
    c[control::driveAmount] = 0.2f;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.loudFrom << " " << row.n);
        EngineState state;
        state.setSampleRate(44100.0);
        // Meters that have learnt a level already, so the slice is measured by the refreshes.
        state.dryPower = 2.0f * kDryPowerFloor;
        state.loudnessIdle = false;
        std::vector<float> input(128, 0.0f), out(128);
        for (int i = row.loudFrom; i < 128; ++i)
            input[static_cast<size_t>(i)] = 0.3f;
        processSlice(state, input.data(), input.data(), out.data(), out.data(), row.n, row.position,
                     120.0, c);
        if (row.refreshed)
            EXPECT_LT(state.autoGainTarget, 0.9f);
        else
            EXPECT_EQ(state.autoGainTarget, 1.0f);
    }
}

// Loudness compensation pulls a loud processed signal down by at most 8 and lifts a quiet
// one by at most 1.41, and never lifts a near-silent input.
TEST(SignalFlow, LoudnessCompensationIsBounded) {
    struct Row {
        const char* name;
        float amplitude;
        double frequency;
        float drive, cutoff;
        float expectedTarget;
    };
    // clang-format off
    const Row rows[] = {
        {"driven quiet input",       0.01f,  1000.0, 1.0f, 1.0f, 0.125f},
        {"low-passed loud input",    0.5f,  12000.0, 0.0f, 0.8283f, 1.41f},
        {"low-passed silent input",  2e-4f, 12000.0, 0.0f, 0.8283f, 1.0f},
    };
    // clang-format on
    // Cutoff position 0.8283 is about 6 kHz: the 12 kHz tone comes out at a fifth.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EngineControls c = neutralControls();
        c[control::driveAmount] = row.drive;
        c[control::filterCutoff] = row.cutoff;
        EngineState state;
        state.setSampleRate(44100.0);
        const std::vector<float> input =
            fixture::sine(row.frequency, 44100.0, 44100, row.amplitude);
        fixture::runEngine(state, input, input, c);
        EXPECT_FLOAT_EQ(state.autoGainTarget, row.expectedTarget);
        EXPECT_NEAR(state.autoGain, row.expectedTarget, 0.02f * row.expectedTarget);
    }
}

// When the input stops, the meters fade together and the compensation holds its gain: a tail
// whose wet meter runs below its floor is not lifted back to unity, and the next input after
// the silence is measured afresh from its first slice.
TEST(SignalFlow, LoudnessCompensationHoldsThroughSilence) {
    EngineControls c = neutralControls();
    c[control::driveAmount] = 1.0f;
    c[control::reverbMix] = 0.5f;
    c[control::reverbDecay] = 0.6f;
    EngineState state;
    state.setSampleRate(44100.0);
    std::vector<float> input = fixture::sine(1000.0, 44100.0, 44100, 0.3f);
    fixture::runEngine(state, input, input, c);
    const float settled = state.autoGain;
    ASSERT_LT(settled, 0.5f); // the drive's loudness is pulled down
    // Twenty seconds of silence, slice by slice: long enough for both meters to run dry.
    const std::vector<float> silence(128, 0.0f);
    float highest = 0.0f;
    for (int k = 0; k < 20 * 44100 / 128; ++k) {
        fixture::runEngine(state, silence, silence, c);
        highest = std::max(highest, state.autoGain);
    }
    EXPECT_LT(state.wetPower, kWetPowerFloor);
    EXPECT_LE(highest, settled * 1.01f) << "the compensation let go during the silence";
    // The same tone again is measured from its first slices, within 2 dB of the gain it had
    // (which had the reverb's build-up in it), not from unity.
    input.resize(4096);
    fixture::runEngine(state, input, input, c);
    EXPECT_NEAR(state.autoGain, settled, 0.26f * settled);
}

TEST(SignalFlow, LimiterBoundsOutputForAnyControls) {
    const std::vector<float> left = noise(21, 2048, 4.0f);
    const std::vector<float> right = noise(22, 2048, 4.0f);
    for (uint32_t seed = 100; seed < 116; ++seed) {
        EngineControls c = randomControls(seed);
        c[control::wetAmount] = 1.0f;
        c[control::stereoWidth] = 0.5f;
        EngineState state;
        state.setSampleRate(44100.0);
        const fixture::StereoBuffers out = fixture::runEngine(state, left, right, c);
        for (size_t i = 0; i < left.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << seed;
            ASSERT_LE(std::fabs(out.left[i]), 2.0f) << seed << " @" << i;
            ASSERT_LE(std::fabs(out.right[i]), 2.0f) << seed << " @" << i;
        }
    }
}

TEST(SignalFlow, StereoWidth) {
    const std::vector<float> left = fixture::sine(300.0, 44100.0, 1024, 0.2f);
    const std::vector<float> right = fixture::sine(700.0, 44100.0, 1024, 0.2f);
    EngineControls mono = neutralControls();
    mono[control::stereoWidth] = 0.0f;
    EngineControls wide = neutralControls();
    wide[control::stereoWidth] = 1.0f;
    EngineState a, b;
    a.setSampleRate(44100.0);
    b.setSampleRate(44100.0);
    const fixture::StereoBuffers outMono = fixture::runEngine(a, left, right, mono);
    const fixture::StereoBuffers outWide = fixture::runEngine(b, left, right, wide);
    for (size_t i = 0; i < left.size(); ++i)
        ASSERT_NEAR(outMono.left[i], outMono.right[i], 1e-6f);
    // Doubling the side gives each channel 1.5 times its own tone and -0.5 times the other.
    const double own = fixture::toneAmplitude(outWide.left, 300.0, 44100.0);
    const double other = fixture::toneAmplitude(outWide.left, 700.0, 44100.0);
    EXPECT_NEAR(own, 0.3, 0.01);
    EXPECT_NEAR(other, 0.1, 0.01);
}

// The shared kernels against the functions they stand for.
// A value that is not finite inside the engine would stay in its filters and lines: the
// slice it reaches the output in is silent, and from the next slice on the engine sounds
// exactly as a freshly set-up one.
TEST(SignalFlow, NonFiniteOutputClearsTheEngineAndGoesOn) {
    EngineControls t = neutralControls();
    t[control::filterCutoff] = 0.4f;
    t[control::filterResonance] = 0.7f;
    t[control::delayMix] = 0.5f;
    t[control::delayFeedback] = 0.8f;
    t[control::reverbMix] = 0.6f;
    t[control::reverbDecay] = 0.8f;
    t[control::shimmer] = 0.5f;
    t[control::modMix] = 0.5f;
    t[control::modType] = 0.5f; // phaser, whose feedback survives a reset
    const std::vector<float> signal = noise(3u, 128 * 40, 0.5f);
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        EngineState state;
        state.setSampleRate(44100.0);
        std::vector<float> outLeft(signal.size()), outRight(signal.size());
        std::vector<float> in = signal;
        in[128 * 20 + 5] = bad;
        double position = 0.0;
        for (size_t offset = 0; offset < in.size(); offset += 128, position += 0.01) {
            processSlice(state, in.data() + offset, in.data() + offset, outLeft.data() + offset,
                         outRight.data() + offset, 128, position, 120.0, t);
        }
        for (size_t i = 128 * 20; i < 128 * 21; ++i)
            ASSERT_EQ(outLeft[i], 0.0f) << i;

        EngineState fresh;
        fresh.setSampleRate(44100.0);
        std::vector<float> freshLeft(128), freshRight(128);
        position = 0.21;
        for (size_t offset = 128 * 21; offset < in.size(); offset += 128, position += 0.01) {
            processSlice(fresh, in.data() + offset, in.data() + offset, freshLeft.data(),
                         freshRight.data(), 128, position, 120.0, t);
            for (size_t i = 0; i < 128; ++i) {
                ASSERT_EQ(outLeft[offset + i], freshLeft[i]) << offset + i;
                ASSERT_EQ(outRight[offset + i], freshRight[i]) << offset + i;
            }
        }
    }
}

TEST(SharedKernels, SoftClipParabolicWaveAndTangent) {
    struct ClipRow {
        float x, expected;
    };
    // clang-format off
    const ClipRow clipRows[] = {
        { 0.0f,  0.0f},      { 1.0f,  28.0f / 36.0f}, {-1.0f, -28.0f / 36.0f},
        { 2.0f,  62.0f / 63.0f}, { 3.0f,  1.0f},      {-3.0f, -1.0f},
        { 3.001f, 1.0f},     {-40.0f, -1.0f},
    };
    // clang-format on
    for (const ClipRow& row : clipRows)
        EXPECT_NEAR(softClip(row.x), row.expected, 1e-6f) << row.x;
    EXPECT_NEAR(softClip(2.9999f), 1.0f, 1e-6f); // continuous at the clamp

    // parabolicWave is -sin(2 pi phase) within about a thousandth, for any phase.
    double worst = 0.0;
    for (int i = -400; i <= 1600; ++i) {
        const double phase = i / 800.0;
        worst = std::max(worst, std::fabs(parabolicWave(static_cast<float>(phase)) +
                                          std::sin(2.0 * fixture::kTestPi * phase)));
    }
    EXPECT_LT(worst, 0.0015);
    EXPECT_EQ(parabolicWave(0.25f), -1.0f);
    EXPECT_EQ(parabolicWave(0.75f), 1.0f);

    // fastTan: a series below 0.6; from 0.6 to 1.5 the tangent rounded to the nearest float
    // (within half a unit in the last place of the double tangent), on every target alike.
    for (float w : {0.01f, 0.2f, 0.4f, 0.5999f})
        EXPECT_NEAR(fastTan(w) / tanf(w), 1.0f, 3e-3f) << w;
    EXPECT_NE(fastTan(0.5999f), tanf(0.5999f));
    for (float w = 0.6f; w <= 1.5f; w = std::nextafter(w + 3e-5f, 2.0f)) {
        const float result = fastTan(w);
        const double exact = std::tan(static_cast<double>(w));
        const double halfUlp = 0.5 * (std::nextafter(result, 1e30f) - result);
        ASSERT_LE(std::fabs(result - exact), halfUlp * (1.0 + 1e-6)) << w;
    }
}

TEST(SharedKernels, RandomGeneratorAndNoteDivisions) {
    EXPECT_EQ(lcgNext(0u), 1013904223u);
    EXPECT_EQ(lcgNext(1u), 1015568748u);
    EXPECT_EQ(lcgNext(0xFFFFFFFFu), 1012239698u); // wraps modulo 2^32
    EXPECT_EQ(lcgUniform(0u), 0.0f);
    EXPECT_EQ(lcgUniform(0x100u), 1.0f / 16777216.0f);
    EXPECT_EQ(lcgUniform(0xFFFFFFFFu), 16777215.0f / 16777216.0f);

    struct Row {
        float x, beats;
    };
    // clang-format off
    const Row rows[] = {
        {-0.5f,        16.0f},  {0.0f, 16.0f}, {0.04f, 16.0f}, {0.05f, 8.0f}, // nearest
        {4.0f / 12.0f,  1.0f},  {5.0f / 12.0f, 0.75f},
        {7.0f / 12.0f,  1.0f / 3.0f}, {9.0f / 12.0f, 1.0f / 6.0f},
        {11.0f / 12.0f, 1.0f / 12.0f}, {1.0f, 0.0625f}, {1.5f, 0.0625f},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(kNoteDivisions[divisionIndex(row.x)], row.beats) << row.x;
}

// The inline roundings stand in for library calls on the audio path: the same value for every
// input, the sign of zero included, or a render would change.
TEST(SharedKernels, InlineRoundingsMatchTheLibrary) {
    auto same = [](auto a, auto b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // clang-format off
    const float floats[] = {
        0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f,
        1e-40f, -1e-40f, 0.99999994f, -0.99999994f, 4194303.5f, 8388607.5f, -8388607.5f,
        8388608.0f, -8388609.0f, 3e9f, -3e9f, inf, -inf, std::nanf(""),
    };
    const double doubles[] = {
        0.0, -0.0, -1e-300, 0.5, -0.5, 2147483647.5, 2147483648.0, -2147483648.0,
        -2147483648.5, -2147483647.5, 4294967296.5, -1e10, 1e300, 12345.000000001,
    };
    // clang-format on
    for (float v : floats) {
        EXPECT_TRUE(same(fastFloor(v), floorf(v))) << v;
        EXPECT_TRUE(same(fastRound(v), roundf(v))) << v;
        EXPECT_TRUE(same(frac(v), v - floorf(v))) << v;
    }
    for (double v : doubles) {
        EXPECT_TRUE(same(fastFloor(v), std::floor(v))) << v;
        if (std::fabs(v) < 9e18) {
            EXPECT_EQ(wrappedFloor(v), static_cast<int32_t>(static_cast<int64_t>(std::floor(v))))
                << v;
        }
    }
    // And a sweep over bit patterns of every exponent.
    uint32_t bits = 12345u;
    for (int i = 0; i < 2000000; ++i) {
        bits = lcgNext(bits);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        ASSERT_TRUE(same(fastFloor(v), floorf(v))) << v;
        ASSERT_TRUE(same(fastRound(v), roundf(v))) << v;
        const double d = static_cast<double>(v) * 1.25e-3;
        ASSERT_TRUE(same(fastFloor(d), std::floor(d))) << d;
        if (std::fabs(d) < 9e18) {
            ASSERT_EQ(wrappedFloor(d), static_cast<int32_t>(static_cast<int64_t>(std::floor(d))))
                << d;
        }
    }
}

namespace {

// The output stage's shapes: no unit (no DC blocker), a unit with the blocker behind it, and
// that with width and a part-wet mix.
EngineControls outputStageCase(int which) {
    EngineControls t = neutralControls();
    if (which >= 1) t[control::driveAmount] = 0.4f;
    if (which >= 2) {
        t[control::stereoWidth] = 0.85f;
        t[control::wetAmount] = 0.6f;
    }
    return t;
}

// Slices of every remainder modulo four, short and long.
constexpr int kSliceLengths[] = {1, 3, 4, 7, 33, 64, 128, 5, 126, 2, 96};

} // namespace

// The fast output stage runs the recurrences in lanes and the rest four samples at a time,
// with a scalar tail: at any slice length it must render the per-sample chain's bits.
TEST(SignalFlow, OutputStageRendersThePerSampleChainAtAnySliceLength) {
    qel::FlushToZeroScope flush; // as during every host block
    const std::vector<float> left = noise(21u, 6000, 0.4f), right = noise(22u, 6000, 0.3f);
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        const EngineControls t = outputStageCase(which);
        EngineState fast, slow;
        fast.setSampleRate(48000.0);
        slow.setSampleRate(48000.0);
        std::vector<float> fastL(left.size()), fastR(left.size());
        std::vector<float> slowL(left.size()), slowR(left.size());
        size_t offset = 0;
        for (int k = 0; offset < left.size(); ++k) {
            const int n = std::min<int>(kSliceLengths[k % std::size(kSliceLengths)],
                                        static_cast<int>(left.size() - offset));
            const float* in[2] = {left.data() + offset, right.data() + offset};
            float* fastOut[2] = {fastL.data() + offset, fastR.data() + offset};
            float* slowOut[2] = {slowL.data() + offset, slowR.data() + offset};
            fast.process(in, fastOut, n, 0.0, 120.0, t, kStepRandoms, 11);
            slow.processReference(in, slowOut, n, 0.0, 120.0, t, kStepRandoms, 11);
            offset += static_cast<size_t>(n);
        }
        ASSERT_EQ(std::memcmp(fastL.data(), slowL.data(), left.size() * sizeof(float)), 0);
        ASSERT_EQ(std::memcmp(fastR.data(), slowR.data(), left.size() * sizeof(float)), 0);
    }
}

namespace {

struct UnitCase {
    const char* name;
    EngineControls controls;
    double start; // song position of the first sample, in beats
};

// The units whose slice loops run several samples or channels at once: every drive curve, bit
// crushing held every sample and longer, the tape colours with and without the noise unit and
// wow, and the time effects, one of them across the lowest step index (-2^31 quarters).
std::vector<UnitCase> unitCases() {
    std::vector<UnitCase> cases;
    const auto add = [&](const char* name, std::initializer_list<std::pair<int, float>> levels,
                         double start = 2.5) {
        EngineControls c = neutralControls();
        for (const auto& [control, level] : levels)
            c[control] = level;
        cases.push_back({name, c, start});
    };
    using namespace control;
    for (float type : {0.1f, 0.3f, 0.6f, 0.9f})
        add("drive", {{driveAmount, 0.7f}, {driveType, type}});
    add("crush", {{bitCrush, 0.8f}});
    add("crush held", {{bitCrush, 0.5f}, {downsample, 0.4f}});
    add("crackle", {{crackle, 1.0f}});
    add("hiss", {{tapeHiss, 0.8f}});
    add("hiss and noise", {{tapeHiss, 0.6f}, {noiseAmount, 0.7f}});
    add("crackle, hiss and noise", {{crackle, 0.9f}, {tapeHiss, 0.5f}, {noiseAmount, 0.4f}});
    add("wow, crackle and hiss", {{wowFlutter, 0.7f}, {crackle, 1.0f}, {tapeHiss, 0.5f}});
    add("reverse", {{reverseChance, 0.9f}});
    add("stutter", {{stutterChance, 1.0f}});
    add("tape stop and warp", {{tapeStop, 0.8f}, {tempoWarp, 0.6f}, {stutterChance, 0.5f}});
    add("lowest step", {{reverseChance, 0.5f}, {tapeStop, 0.8f}, {tempoWarp, 0.6f}}, -536870911.99);
    return cases;
}

} // namespace

// The drive, the crusher, the tape colours and the time effects go several samples or both
// channels at a time: at any slice length and across step and bar changes they must render
// the per-sample chain's bits.
TEST(SignalFlow, UnitSlicesRenderThePerSampleChain) {
    qel::FlushToZeroScope flush; // as during every host block
    const std::vector<float> left = noise(51u, 9000, 0.6f), right = noise(52u, 9000, 0.5f);
    constexpr double kTempo = 140.0, kRate = 48000.0;
    for (const UnitCase& unit : unitCases()) {
        SCOPED_TRACE(unit.name);
        EngineState fast, slow;
        fast.setSampleRate(kRate);
        slow.setSampleRate(kRate);
        std::vector<float> fastL(left.size()), fastR(left.size());
        std::vector<float> slowL(left.size()), slowR(left.size());
        size_t offset = 0;
        for (int k = 0; offset < left.size(); ++k) {
            const int n = std::min<int>(kSliceLengths[k % std::size(kSliceLengths)],
                                        static_cast<int>(left.size() - offset));
            const double position =
                unit.start + kTempo * static_cast<double>(offset) / (kRate * 60.0);
            const float* in[2] = {left.data() + offset, right.data() + offset};
            float* fastOut[2] = {fastL.data() + offset, fastR.data() + offset};
            float* slowOut[2] = {slowL.data() + offset, slowR.data() + offset};
            fast.process(in, fastOut, n, position, kTempo, unit.controls, kStepRandoms, 11);
            slow.processReference(in, slowOut, n, position, kTempo, unit.controls, kStepRandoms,
                                  11);
            offset += static_cast<size_t>(n);
        }
        ASSERT_EQ(std::memcmp(fastL.data(), slowL.data(), left.size() * sizeof(float)), 0);
        ASSERT_EQ(std::memcmp(fastR.data(), slowR.data(), left.size() * sizeof(float)), 0);
    }
}

// With a final mix the engine writes (dry + (wet - dry) * mix) * gain itself: the same bits as
// the mix applied to its output afterwards, into one output (right last) as into two.
TEST(SignalFlow, FinalMixIsTheMixOfTheEngineOutput) {
    qel::FlushToZeroScope flush; // as during every host block
    const std::vector<float> left = noise(31u, 3000, 0.5f), right = noise(32u, 3000, 0.2f);
    const std::vector<float> dryL = noise(33u, 3000, 0.6f), dryR = noise(34u, 3000, 0.6f);
    for (int which = 0; which < 3; ++which) {
        for (bool single : {false, true}) {
            SCOPED_TRACE(which * 2 + (single ? 1 : 0));
            const EngineControls t = outputStageCase(which);
            EngineState plain, mixed;
            plain.setSampleRate(44100.0);
            mixed.setSampleRate(44100.0);
            std::vector<float> wetL(128), wetR(128), scratchL(128), scratchR(128);
            std::vector<float> finalL(left.size()), finalR(left.size());
            size_t offset = 0;
            for (int k = 0; offset < left.size(); ++k) {
                const int n = std::min<int>(kSliceLengths[k % std::size(kSliceLengths)],
                                            static_cast<int>(left.size() - offset));
                const float* in[2] = {left.data() + offset, right.data() + offset};
                float* wet[2] = {wetL.data(), wetR.data()};
                plain.process(in, wet, n, 0.0, 120.0, t, kStepRandoms, 11);
                float* scratch[2] = {scratchL.data(), scratchR.data()};
                float* outR = single ? finalL.data() + offset : finalR.data() + offset;
                const FinalMix mix{{dryL.data() + offset, dryR.data() + offset},
                                   {finalL.data() + offset, outR},
                                   0.7f,
                                   1.3f};
                ASSERT_EQ(mixed.process(in, scratch, n, 0.0, 120.0, t, kStepRandoms, 11, mix),
                          0.0f);
                for (int i = 0; i < n; ++i) {
                    const size_t at = offset + static_cast<size_t>(i);
                    const float l = (dryL[at] + (wetL[i] - dryL[at]) * 0.7f) * 1.3f;
                    const float r = (dryR[at] + (wetR[i] - dryR[at]) * 0.7f) * 1.3f;
                    ASSERT_EQ(finalL[at], single ? r : l) << at;
                    if (!single) {
                        ASSERT_EQ(finalR[at], r) << at;
                    }
                }
                offset += static_cast<size_t>(n);
            }
        }
    }
}

// A fault in the engine clears it and mixes silence in its place; a final output beyond the
// float range is reported, the engine going on untouched.
TEST(SignalFlow, FinalMixAfterAFaultAndBeyondTheRange) {
    qel::FlushToZeroScope flush; // as during every host block
    const EngineControls t = outputStageCase(1);
    for (int n : {128, 37}) {
        SCOPED_TRACE(n);
        EngineState state;
        state.setSampleRate(44100.0);
        std::vector<float> in = noise(41u, 128, 0.5f), dry = noise(42u, 128, 0.5f);
        std::vector<float> scratchL(128), scratchR(128), outL(128), outR(128);
        const float* input[2] = {in.data(), in.data()};
        float* scratch[2] = {scratchL.data(), scratchR.data()};
        const FinalMix mix{{dry.data(), dry.data()}, {outL.data(), outR.data()}, 0.5f, 2.0f};
        EXPECT_EQ(state.process(input, scratch, n, 0.0, 120.0, t, kStepRandoms, 11, mix), 0.0f);

        in[n / 2] = std::numeric_limits<float>::infinity();
        EXPECT_EQ(state.process(input, scratch, n, 0.0, 120.0, t, kStepRandoms, 11, mix), 0.0f);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(scratchL[i], 0.0f) << i;
            ASSERT_EQ(outL[i], (dry[i] + (0.0f - dry[i]) * 0.5f) * 2.0f) << i;
        }
        EXPECT_EQ(state.wetPower, 0.0f); // cleared

        in[n / 2] = 0.1f;
        dry[n - 1] = std::numeric_limits<float>::max();
        const FinalMix loud{{dry.data(), dry.data()}, {outL.data(), outR.data()}, 0.5f, 8.0f};
        const float check = state.process(input, scratch, n, 0.0, 120.0, t, kStepRandoms, 11, loud);
        EXPECT_TRUE(std::isnan(check));
        EXPECT_TRUE(std::isinf(outL[n - 1]));
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(std::isfinite(scratchL[i]) && std::isfinite(scratchR[i])) << i;
    }
}
