// Time effects on the input history, and the pattern gate, pump and auto-pan.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/engine_state.h"
#include "engine_fixture.h"

namespace vexlo {
namespace {

constexpr double kRate = 48000.0;
constexpr double kTempo = 120.0;
constexpr int kSixteenth = 6000; // samples at 48 kHz and 120 BPM
// 24000 samples, which makes one sample 1/24000 of a beat.
constexpr int kBeat = 4 * kSixteenth;

// The units called directly on a prepared state. The input is a ramp whose value is the
// sample's own index, so every time-effect output names the history slot it was read from.
struct Rig {
    EngineState state;
    SliceConstants slice;
    double beatsPerSample = kTempo / (60.0 * kRate);

    // Tests set their controls between construction and prepare(), so that the prepare functions
    // run with them in place.
    explicit Rig(uint32_t seed = 3) {
        state.setSampleRate(kRate);
        slice.secondsPerBeat = static_cast<float>(60.0 / kTempo);
        slice.beatsPerSample = beatsPerSample;
        slice.seed = seed;
    }
    void prepare() {
        prepareTimeEffects(state, slice);
        prepareRhythm(state, slice);
    }
    // Half a sample off the grid so that step boundaries fall between samples.
    double position(int i, double start = 0.0) const { return start + (i + 0.5) * beatsPerSample; }
    // The sample is written before it is processed, so the history already holds index i when the
    // effect reads it. Floats hold whole numbers exactly up to 2^24, so the index survives the
    // round trip.
    float timeEffects(int i, double start = 0.0) {
        float left = static_cast<float>(i), right = left;
        writeHistory(state, left, right);
        processTimeEffects(state, slice, position(i, start), left, right);
        return left;
    }
};

TEST(TimeEffects, StutterRepeatsTheSamplesBeforeTheStep) {
    Rig rig;
    // A chance of one half gives both kinds of step in a single run; the counts at the end make
    // sure that both were seen.
    rig.state.controls[control::stutterChance] = 0.5f;
    rig.prepare();
    int stepStart = 0, stuttered = 0, passed = 0;
    for (int i = 0; i < 16 * kSixteenth; ++i) {
        // Comparing the unit's own step number before and after the call finds the first sample of
        // a step without repeating its arithmetic here.
        const int lastStep = rig.state.lastStep;
        const float out = rig.timeEffects(i);
        if (rig.state.lastStep != lastStep) stepStart = i;
        if (i < kSixteenth) continue; // no history before the first step
        if (!rig.state.stutterOn) {
            ASSERT_EQ(out, static_cast<float>(i)) << i;
            // Adds 1 on the first sample of a step alone, so this counts steps, not samples.
            passed += i == stepStart;
            continue;
        }
        stuttered += i == stepStart;
        const float len = rig.state.stutterLength;
        ASSERT_TRUE(len == 3000.0f || len == 6000.0f) << len;
        // Starts at 1 on the step's first sample. With a step at 12000 and a length of 3000, the
        // output begins at 9001, reaches 11999, then returns to 9000 and repeats.
        const float t = static_cast<float>(i - stepStart + 1);
        ASSERT_NEAR(out, static_cast<float>(stepStart) - len + fmodf(t, len), 0.02f) << i;
    }
    EXPECT_GT(stuttered, 3);
    EXPECT_GT(passed, 3);
}

// Reverse wins when both decisions are true.
TEST(TimeEffects, ReversePlaysBackwardsFromTheStepStart) {
    Rig rig;
    rig.state.controls[control::stutterChance] = 1.0f;
    rig.state.controls[control::reverseChance] = 1.0f;
    rig.prepare();
    int stepStart = 0;
    for (int i = 0; i < 6 * kSixteenth; ++i) {
        const int lastStep = rig.state.lastStep;
        const float out = rig.timeEffects(i);
        if (rig.state.lastStep != lastStep) stepStart = i;
        if (i < kSixteenth) continue;
        ASSERT_TRUE(rig.state.reverseOn);
        // For a step at 12000 the output runs from 11999 down to 6000, exactly the sixteenth
        // before it.
        ASSERT_NEAR(out, static_cast<float>(stepStart - (i - stepStart + 1)), 0.02f) << i;
    }
}

// A host that keeps reporting the same position never ends the step; the repeat then
// stays at the far end of the history instead of wrapping round into recent input.
TEST(TimeEffects, AStepThatNeverEndsReadsWithinTheHistory) {
    for (const float reverse : {0.0f, 1.0f}) {
        SCOPED_TRACE(reverse);
        Rig rig;
        rig.state.controls[control::stutterChance] = 1.0f;
        rig.state.controls[control::reverseChance] = reverse;
        rig.prepare();
        // The run is two sixteenths longer than the mask, so the history has been overwritten past
        // its start by the end and a read that wrapped would return a recent index.
        const int mask = rig.state.historyLine[0].mask;
        const int length = mask + 2 * kSixteenth;
        float out = 0.0f;
        for (int i = 0; i < length; ++i) {
            float left = static_cast<float>(i), right = left;
            writeHistory(rig.state, left, right);
            // The position stays at beat 0.3 while the history keeps filling, so the step entered
            // on the first call goes on to the end.
            processTimeEffects(rig.state, rig.slice, 0.3, left, right);
            out = left;
        }
        // Holds for both values of reverse: the stutter decision stays set even where reverse
        // takes precedence.
        ASSERT_TRUE(rig.state.stutterOn);
        // The distance is held at mask - 4, so with length = mask + 12000 the expected value is
        // 12004 whatever the size of the history.
        EXPECT_NEAR(out, static_cast<float>(length - (mask - 4)), 0.05f);
    }
}

struct Decision {
    bool stutter;
    bool reverse;
    float length;
    // The lengths are compared exactly, since the same step and seed must give the same value, not
    // a close one.
    bool operator==(const Decision& o) const {
        return stutter == o.stutter && reverse == o.reverse && length == o.length;
    }
};

// Makes one call in the middle of each listed step on a fresh Rig, so nothing carries over between
// two lists. The audio is silent and ignored; what counts is the state left after each call. Step
// -8 is sent as beat -1.875.
std::vector<Decision> decisions(uint32_t seed, const std::vector<int>& steps) {
    Rig rig(seed);
    rig.state.controls[control::stutterChance] = 0.6f;
    rig.state.controls[control::reverseChance] = 0.3f;
    rig.prepare();
    std::vector<Decision> out;
    for (int step : steps) {
        float left = 0.0f, right = 0.0f;
        processTimeEffects(rig.state, rig.slice, (step + 0.5) / 4.0, left, right);
        out.push_back({rig.state.stutterOn, rig.state.reverseOn, rig.state.stutterLength});
    }
    return out;
}

TEST(TimeEffects, SameStepAndSeedMakeTheSameDecisions) {
    // Both lists hold steps -8 to 23 once each. As 13 and 32 share no factor, k * 13 % 32 visits
    // every remainder: -8, 5, 18, -1 and so on.
    std::vector<int> forward, jumping;
    for (int step = -8; step < 24; ++step)
        forward.push_back(step);
    // The same steps visited out of order, as when a host loops or jumps.
    for (int k = 0; k < 32; ++k)
        jumping.push_back((k * 13) % 32 - 8);
    const std::vector<Decision> a = decisions(41, forward);
    const std::vector<Decision> b = decisions(41, jumping);
    for (int k = 0; k < 32; ++k)
        EXPECT_TRUE(b[static_cast<size_t>(k)] ==
                    a[static_cast<size_t>(jumping[static_cast<size_t>(k)] + 8)])
            << "step " << jumping[static_cast<size_t>(k)];
    // Another seed must change at least one decision, which rules out a choice made from the step
    // alone.
    EXPECT_FALSE(decisions(42, forward) == a);
    // Without these counts, a unit that decided nothing at all would pass the comparison of the
    // two orders.
    int stutters = 0, reverses = 0;
    for (const Decision& d : a) {
        stutters += d.stutter;
        reverses += d.reverse;
    }
    EXPECT_GT(stutters, 0);
    EXPECT_GT(reverses, 0);
}

// With the ramp input, the read distance is the index minus the output.
TEST(TimeEffects, TapeStopLagGrowsToTheBarEndThenDecays) {
    Rig rig;
    rig.state.controls[control::tapeStop] = 1.0f; // slows down from beat 2 of each bar
    rig.prepare();
    // Six beats: one whole bar and two beats of the next, enough to see the lag build up and die
    // away.
    std::vector<float> distance(static_cast<size_t>(6 * kBeat));
    for (int i = 0; i < 6 * kBeat; ++i)
        distance[static_cast<size_t>(i)] = static_cast<float>(i + 1) - rig.timeEffects(i);
    // Reads the distance at a beat, cut down to a whole sample: 3.9999 gives index 95997, just
    // before the bar ends. An undelayed sample has distance 1, not 0, because of the i + 1 above.
    auto at = [&](double beats) { return distance[static_cast<size_t>(beats * kBeat)]; };
    EXPECT_NEAR(at(1.0), 1.0f, 0.02f);
    EXPECT_NEAR(at(1.99), 1.0f, 0.02f);
    // The lag may stand still but must not shrink while the tape slows down, from beat 2 to the
    // end of the bar.
    for (int i = 2 * kBeat + 1; i < 4 * kBeat; ++i)
        ASSERT_GE(distance[static_cast<size_t>(i)], distance[static_cast<size_t>(i - 1)]) << i;
    // The speed falls linearly to 0 over two beats: the lag adds up to one beat.
    EXPECT_NEAR(at(3.9999), kBeat, 0.02 * kBeat);
    // Taking off the resting distance of 1 leaves the excess, which shrinks by 0.5 % per sample.
    // From about 24000 it is still above 3000 after 400 samples, so rounding hardly touches the
    // ratio.
    for (int i = 4 * kBeat + 1; i < 4 * kBeat + 400; ++i) {
        const float ratio = (distance[static_cast<size_t>(i)] - 1.0f) /
                            (distance[static_cast<size_t>(i - 1)] - 1.0f);
        ASSERT_NEAR(ratio, 0.995f, 1e-3f) << i;
    }
    EXPECT_NEAR(at(5.0), 1.0f, 0.02f);
}

TEST(TimeEffects, WarpBendsTwicePerBeatAndPassesAtTheHalfBeats) {
    Rig rig;
    rig.state.controls[control::tempoWarp] = 1.0f;
    rig.prepare();
    // A beat lasts 0.5 s, so this is 0.5 * 0.12 * 48000 = 2880 samples.
    const float deepest = 0.5f * 0.12f * static_cast<float>(kRate); // 0.12 beats of extra delay
    for (int i = 0; i < 3 * kBeat; ++i) {
        const float d = static_cast<float>(i + 1) - rig.timeEffects(i);
        // The first beat is left out because the deepest read goes back further than the input
        // written by then.
        if (i < kBeat) continue;
        // The bend has a period of 12000 samples: no extra delay at its multiples, and the deepest
        // point 6000 samples after each.
        if (i % (kBeat / 2) == 0) {
            ASSERT_NEAR(d, 1.0f, 0.05f) << i;
        } else if (i % (kBeat / 2) == kBeat / 4) {
            ASSERT_NEAR(d, 1.0f + deepest, 1.0f) << i;
        }
    }
}

// clang-format off
const char* const kPatternSteps[16] = {
    "xxxxxxxxxxxxxxxx", "x.x.x.x.x.x.x.x.", "xxx.xxx.xxx.xxx.", "xx.xxx.xxx.xxx.x",
    "x.xx.xx.xx.xx.xx", "x..x..x..x..x..x", "xxxx....xxxx....", "xx..xx..xx..xx..",
    "xxx.x.x.xxx.x.x.", "x.xxxx.xx.xxxx.x", "x...x...x...x...", "xxxxx.x.xxxxx.x.",
    ".xx.xx.xx.xx.xx.", "xxx..xx.xxx..xx.", "xxxx.xx.xxxx.xx.", "x.x..x.xx.x..x.x",
};
// clang-format on

// Sixteenth gate steps, before and after zero: a closed step falls silent, an open one is
// open until the last 15 % of the step, where it dips to 0.25.
TEST(Gate, OpensExactlyThePatternSteps) {
    for (int pattern = 0; pattern < 16; ++pattern) {
        SCOPED_TRACE(kPatternSteps[pattern]);
        Rig rig;
        rig.state.controls[control::gateDepth] = 1.0f;
        rig.state.controls[control::gateRate] = 8.0f / 12.0f; // sixteenth
        // The half step aims at the middle of the pattern's range, so rounding cannot select a
        // neighbour: pattern 5 is sent as 0.34375.
        rig.state.controls[control::gatePattern] = (pattern + 0.5f) / 16.0f;
        rig.prepare();
        for (int step = -16; step < 16; ++step) {
            // The mask wraps negative steps onto the pattern as well: step -1 reads character 15
            // and step -16 character 0.
            const bool open = kPatternSteps[pattern][step & 15] == 'x';
            for (int j = 0; j < kSixteenth; ++j) {
                // A constant input of 1 makes the output the gate's gain itself.
                float left = 1.0f, right = 1.0f;
                processGate(rig.state, rig.slice, rig.position(j, step / 4.0), left, right);
                ASSERT_EQ(left, right);
                // Sample 4800 lies after the gate has settled and before the dip, which starts at
                // 85 % of the step, sample 5100.
                if (j == kSixteenth * 8 / 10) {
                    ASSERT_NEAR(left, open ? 1.0f : 0.0f, 0.05f) << step;
                } else if (j == kSixteenth - 1) {
                    ASSERT_NEAR(left, open ? 0.25f : 0.0f, 0.05f) << step;
                }
            }
        }
    }
}

// Covers from up to but not including to, which must be greater, as the sum is divided by their
// difference.
double rms(const std::vector<float>& x, int from, int to) {
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += static_cast<double>(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
    return std::sqrt(sum / (to - from));
}

TEST(Gate, PatternShapesTheChainOutput) {
    EngineState state;
    state.setSampleRate(kRate);
    EngineControls t = fixture::neutralControls();
    t[control::gateDepth] = 1.0f;
    t[control::gateRate] = 8.0f / 12.0f;
    t[control::gatePattern] = 5.5f / 16.0f; // x..x..x..x..x..x
    // Where the gate is open, a sine of amplitude 0.25 has an RMS of about 0.177, well above the
    // limit of 0.1 below.
    const std::vector<float> in = fixture::sine(1000.0, kRate, 16 * kSixteenth, 0.25f);
    const auto out = fixture::runEngine(state, in, in, t, kTempo);
    for (int step = 0; step < 16; ++step) {
        // The window leaves out the first 1000 samples, where the gate is still moving, and stops
        // before the closing dip at 5100.
        const double level = rms(out.left, step * kSixteenth + 1000, step * kSixteenth + 5000);
        if (kPatternSteps[5][step] == 'x')
            EXPECT_GT(level, 0.1) << step;
        else
            EXPECT_LT(level, 0.01) << step;
    }
}

TEST(Pump, DipsWithinTheFirstTwoPercentOfEachBeat) {
    struct Case {
        double tempo;
        float depth;
    };
    const Case cases[] = {{120.0, 1.0f}, {90.0, 1.0f}, {120.0, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tempo << " BPM, depth " << c.depth);
        EngineState state;
        state.setSampleRate(kRate);
        state.controls[control::pumpDepth] = c.depth;
        // Left at its defaults and not prepared: tempo enters this test through the position
        // passed on each call.
        SliceConstants slice;
        const int beat = static_cast<int>(kRate * 60.0 / c.tempo);
        for (int b = 0; b < 3; ++b) {
            int lowest = 0;
            // Starting above any expected gain lets the first sample set the minimum; the strict
            // comparison below then keeps the earliest one.
            float lowestGain = 2.0f, lastGain = 0.0f;
            for (int j = 0; j < beat; ++j) {
                float left = 1.0f, right = 1.0f;
                processPump(state, slice, b + (j + 0.5) / beat, left, right);
                if (left < lowestGain) {
                    lowestGain = left;
                    lowest = j;
                }
                // The minimum is taken from the left channel and the recovery from the right, so
                // both are checked.
                lastGain = right;
            }
            EXPECT_LE(lowest, 0.02 * beat);
            // At full depth the floor is 1 - 0.887 = 0.113, and at half depth 0.557. By the last
            // sample of the beat the gain must be back within 1 % of the depth.
            EXPECT_NEAR(lowestGain, 1.0f - c.depth * expf(-0.12f), 0.01f);
            EXPECT_GT(lastGain, 1.0f - 0.01f * c.depth);
        }
    }
}

TEST(AutoPan, SwingsOneGateDivisionPerCycle) {
    struct Case {
        double phase; // of the quarter-note cycle
        float left;
        float right;
    };
    // One side dips while the other stays at 1: left in the first half of the cycle, right in the
    // second. At phase 0.125 the left gain is 1 - sin(45°), about 0.29.
    const Case cases[] = {{0.0, 1.0f, 1.0f},
                          {0.25, 0.0f, 1.0f},
                          {0.5, 1.0f, 1.0f},
                          {0.75, 1.0f, 0.0f},
                          {0.125, 0.29f, 1.0f}};
    Rig rig;
    rig.state.controls[control::autoPanDepth] = 1.0f;
    rig.state.controls[control::gateRate] = 4.0f / 12.0f; // quarter
    rig.prepare();
    for (const Case& c : cases)
        for (double beat : {0.0, 3.0, -2.0}) {
            SCOPED_TRACE(testing::Message() << "phase " << c.phase << " beat " << beat);
            float left = 1.0f, right = 1.0f;
            processAutoPan(rig.state, rig.slice, beat + c.phase, left, right);
            EXPECT_NEAR(left, c.left, 0.02f);
            EXPECT_NEAR(right, c.right, 0.02f);
        }
}

} // namespace
} // namespace vexlo
