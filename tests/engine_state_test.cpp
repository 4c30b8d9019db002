/*
 * Checks the engine's state object from outside by calling it and then reading its fields. The
 * smoothing tests pass blocks of zero frames, so each call takes one step of control smoothing and
 * no audio enters the result. The pending-reset flag ties the calls together: construction, set-up
 * and reset leave it set, and the next process call copies its targets outright and clears it,
 * after which calls glide. Other tests cover which fields a reset clears or keeps, how buffer
 * lengths follow the sample rate, and the wrapping reads of the delay line on its own.
 */
#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine_fixture.h"

using namespace vexlo;

namespace {

// Runs one smoothing step without rendering. Input and output may share the one-element array
// because the frame count is 0, which also lets this run on an engine whose delay buffers are
// still empty.
void processEmpty(EngineState& state, const EngineControls& targets) {
    const float stepRandoms[16] = {};
    float silent[1] = {};
    const float* in[2] = {silent, silent};
    float* out[2] = {silent, silent};
    state.process(in, out, 0, 0.0, 120.0, targets, stepRandoms, 11);
}

// Gives neighbouring controls different values, so a mixed-up index shows. The pattern repeats
// after 40 entries and spans offset to offset + 0.39: with 0.1, control 3 gets 0.13 and control 43
// would get the same.
EngineControls rampControls(float offset) {
    EngineControls c;
    for (int j = 0; j < kControlCount; ++j)
        c[j] = offset + 0.01f * static_cast<float>(j % 40);
    return c;
}

// These controls pick one of several choices, so a value part of the way between two of them has
// no meaning. They are therefore expected to jump to the target.
bool isSelector(int j) {
    return j == control::driveType || j == control::filterType || j == control::filterLfoShape ||
           j == control::modType || j == control::gatePattern;
}

} // namespace

// The object has usable defaults before any sample rate is set, but its delay line has no storage
// yet. The shifter window of 2048 is a default of its own: setting 44100 explicitly gives 2205, as
// the next test shows.
TEST(EngineState, ConstructorState) {
    EngineState state;
    EXPECT_EQ(state.sampleRate, 44100.0f);
    EXPECT_TRUE(state.resetPending);
    EXPECT_TRUE(state.delayLine[0].buffer.empty());
    EXPECT_EQ(state.pitchShifter[1].windowLength, 2048);
    EXPECT_EQ(state.shimmerShifter.windowLength, 2048);
    EXPECT_EQ(state.reverb.sampleRate, 44100.0f);
    EXPECT_EQ(state.reverb.sizeFactor, 1.0f);
    EXPECT_EQ(state.reverb.damping, 0.4f);
    EXPECT_EQ(state.noiseLowPass[1].b0, 1.0f);
    EXPECT_EQ(state.autoGain, 1.0f);
    EXPECT_EQ(state.autoGainTarget, 1.0f);
    EXPECT_EQ(state.gateEnvelope, 1.0f);
    EXPECT_EQ(state.lastStep, -1);
    EXPECT_EQ(state.noiseState, 0x1234567u);
    EXPECT_EQ(state.controls[control::wetAmount], 0.0f);
}

TEST(EngineState, BufferSizesFollowTheSampleRate) {
    struct Row {
        double rate;
        size_t chorusAndTape, delayAndHistory, shifter;
        // One twentieth of a second in samples, for example 48000 / 20 = 2400.
        int window;
    };
    // clang-format off
    const Row rows[] = {
        { 44100.0,  4096, 262144,  8192, 2205},
        { 48000.0,  4096, 262144,  8192, 2400},
        { 96000.0,  8192, 524288, 16384, 4800},
    };
    // clang-format on
    EngineState state;
    // One engine goes through all the rates in turn, so moving to a new rate must resize buffers
    // that are already allocated.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        state.setSampleRate(row.rate);
        EXPECT_EQ(state.sampleRate, static_cast<float>(row.rate));
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(state.chorusLine[ch].buffer.size(), row.chorusAndTape);
            EXPECT_EQ(state.tapeLine[ch].buffer.size(), row.chorusAndTape);
            EXPECT_EQ(state.delayLine[ch].buffer.size(), row.delayAndHistory);
            EXPECT_EQ(state.historyLine[ch].buffer.size(), row.delayAndHistory);
            EXPECT_EQ(state.pitchShifter[ch].line.buffer.size(), row.shifter);
            // Wrapping an index with a bit mask works only when the length is a power of two: 8192
            // slots give the mask 8191.
            EXPECT_EQ(state.pitchShifter[ch].line.mask, static_cast<int>(row.shifter) - 1);
            EXPECT_EQ(state.pitchShifter[ch].windowLength, row.window);
        }
        EXPECT_EQ(state.shimmerShifter.line.buffer.size(), row.shifter);
        EXPECT_EQ(state.shimmerShifter.windowLength, row.window);
        EXPECT_EQ(state.reverb.sampleRate, static_cast<float>(row.rate));
        EXPECT_TRUE(state.resetPending);
    }
}

// The first call after construction, set-up or reset copies the targets; later calls glide
// 35 % of the remaining distance, except the selectors, which jump.
TEST(EngineState, SmoothingCopiesThenGlides) {
    enum Start { constructed, afterSetUp, afterReset };
    for (Start start : {constructed, afterSetUp, afterReset}) {
        SCOPED_TRACE(start);
        EngineState state;
        if (start != constructed) state.setSampleRate(48000.0);
        if (start == afterReset) {
            // Uses up the copy that set-up left pending and moves the controls away from zero.
            // Without this call the flag would still be set, and the case could not tell whether
            // reset sets it again.
            processEmpty(state, rampControls(0.5f));
            state.reset();
        }
        // The two ramps lie 0.5 apart. Control 0, if it is no selector, starts at 0.1 and after
        // one glide stands at 0.1 + 0.5 * 0.35 = 0.275, while a selector would already be at 0.6.
        const EngineControls first = rampControls(0.1f);
        const EngineControls second = rampControls(0.6f);
        processEmpty(state, first);
        for (int j = 0; j < kControlCount; ++j)
            EXPECT_EQ(state.controls[j], first[j]) << j;
        EXPECT_FALSE(state.resetPending);

        processEmpty(state, second);
        for (int j = 0; j < kControlCount; ++j) {
            const float expected =
                isSelector(j) ? second[j] : first[j] + (second[j] - first[j]) * 0.35f;
            EXPECT_NEAR(state.controls[j], expected, 1e-6f) << j;
        }
    }
}

TEST(EngineState, GlideCoversOneMinusPowerOfRemainingDistance) {
    EngineState state;
    state.setSampleRate(44100.0);
    // Spends the initial copy on the default controls, so that the glide starts from 0. Otherwise
    // the first call with the target would land on 1 at once.
    processEmpty(state, EngineControls{});
    EngineControls target;
    target[control::delayMix] = 1.0f;
    // Each call leaves 65 % of the distance, so the value runs 0.35, 0.5775, 0.7254 and reaches
    // about 0.925 at the sixth call.
    for (int k = 1; k <= 6; ++k) {
        processEmpty(state, target);
        EXPECT_NEAR(state.controls[control::delayMix], 1.0 - std::pow(0.65, k), 1e-5) << k;
    }
}

// Every field checked below is first moved off its resting value, so that both clearing and
// keeping can be seen.
TEST(EngineState, ResetClearsSignalMemoryAndKeepsPhases) {
    EngineState state;
    state.setSampleRate(44100.0);
    // Makes the controls non-zero and clears the pending flag, which the checks on both after the
    // reset depend on.
    processEmpty(state, rampControls(0.2f));
    state.delayLine[0].write(0.5f);
    state.historyLine[1].write(0.5f);
    state.pitchShifter[0].phase = 0.3f;
    state.svfState[1][0] = 0.2f;
    state.formantState[1][1][1] = 0.2f;
    state.bassShelf[1].z1 = 0.2f;
    state.bassShelf[1].b0 = 1.5f;
    state.phaserStages[1][5] = 0.2f;
    state.heldSample[0] = 0.2f;
    state.compEnvelope = 0.2f;
    state.autoGain = 0.5f;
    state.gateEnvelope = 0.5f;
    state.tapeStopLag = 3.0f;
    state.holdCounter = 7;
    state.stutterOn = true;
    state.ringPhase = 0.1f;
    state.modPhase = 0.2f;
    state.wowPhase = 0.3f;
    state.flutterPhase = 0.4f;
    state.phaserFeedback[0] = 0.25f;
    state.lastStep = 9;
    state.reverseOn = true;
    state.stutterLength = 100.0f;
    state.noiseState = 42u;

    state.reset();

    EXPECT_EQ(state.delayLine[0].buffer[0], 0.0f);
    EXPECT_EQ(state.delayLine[0].index, 0);
    EXPECT_EQ(state.historyLine[1].index, 0);
    EXPECT_EQ(state.pitchShifter[0].phase, 0.0f);
    EXPECT_EQ(state.svfState[1][0], 0.0f);
    EXPECT_EQ(state.formantState[1][1][1], 0.0f);
    EXPECT_EQ(state.bassShelf[1].z1, 0.0f);
    EXPECT_EQ(state.bassShelf[1].b0, 1.5f); // coefficients stay
    EXPECT_EQ(state.phaserStages[1][5], 0.0f);
    EXPECT_EQ(state.heldSample[0], 0.0f);
    EXPECT_EQ(state.compEnvelope, 0.0f);
    // These two rest at 1 instead of 0, the same values the constructor gives them.
    EXPECT_EQ(state.autoGain, 1.0f);
    EXPECT_EQ(state.gateEnvelope, 1.0f);
    EXPECT_EQ(state.tapeStopLag, 0.0f);
    EXPECT_EQ(state.holdCounter, 0);
    EXPECT_FALSE(state.stutterOn);
    EXPECT_EQ(state.controls[control::tilt], 0.0f);
    EXPECT_TRUE(state.resetPending);

    // What follows survives the reset: the running phases, the phaser's feedback value although
    // its stages are cleared, the step and reverse state, the stutter length although the stutter
    // is switched off, and the noise generator's state.
    EXPECT_EQ(state.ringPhase, 0.1f);
    EXPECT_EQ(state.modPhase, 0.2f);
    EXPECT_EQ(state.wowPhase, 0.3f);
    EXPECT_EQ(state.flutterPhase, 0.4f);
    EXPECT_EQ(state.phaserFeedback[0], 0.25f);
    EXPECT_EQ(state.lastStep, 9);
    EXPECT_TRUE(state.reverseOn);
    EXPECT_EQ(state.stutterLength, 100.0f);
    EXPECT_EQ(state.noiseState, 42u);
}

// The ring modulator's oscillator carries on across a reset instead of restarting.
TEST(EngineState, RingPhaseRunsOnAcrossReset) {
    EngineState state;
    state.setSampleRate(44100.0);
    EngineControls c = fixture::neutralControls();
    c[control::ringModMix] = 1.0f;
    const std::vector<float> input = fixture::sine(440.0, 44100.0, 100);
    fixture::runEngine(state, input, input, c);
    const float phase = state.ringPhase;
    // Proves that the oscillator moved during the 100 samples. If the phase were still 0, the
    // comparison after the reset would hold even if reset cleared it.
    EXPECT_GT(phase, 0.0f);
    state.reset();
    EXPECT_EQ(state.ringPhase, phase);
}

TEST(DelayLine, PowerOfTwoLengthsAndInterpolatedReads) {
    // clang-format off
    const int sizes[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4096, 4096}, {4097, 8192}};
    // clang-format on
    for (const auto& row : sizes)
        EXPECT_EQ(nextPowerOfTwo(row[0]), row[1]) << row[0];

    // Ten writes into eight slots overwrite the two oldest values, which puts the seam between old
    // and new samples in the middle of the buffer.
    DelayLine line;
    line.allocate(8);
    for (int i = 1; i <= 10; ++i)
        line.write(static_cast<float>(i)); // slots hold 9 10 3 4 5 6 7 8, index 2
    EXPECT_EQ(line.index, 2);
    // A position is a slot number in the buffer, not a distance back from the index. The fraction
    // blends a slot with the next one: 4.25 gives 5 + 0.25 * (6 - 5) = 5.25. Positions outside the
    // buffer wrap by its length, so -0.5 and -16.5 both become 7.5, halfway between the 8 in the
    // last slot and the 9 in the first.
    struct Row {
        float position, expected;
    };
    // clang-format off
    const Row rows[] = {
        { 1.0f,  10.0f},  // the newest sample, one behind the index
        { 0.5f,   9.5f},
        { 4.25f,  5.25f},
        {-0.5f,   8.5f},  // wraps from the last slot to the first
        {-16.5f,  8.5f},  // two whole lengths behind
        { 7.5f,   8.5f},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_FLOAT_EQ(line.readInterpolated(row.position), row.expected) << row.position;
}
