/*
 * Checks how a mode's mapping list, an effect amount, four macros and a flip switch become engine
 * control values, and how a seed becomes sixteen step fractions. Most mapping tests build a
 * Settings with withEffect, pass it with a Mode through compute, and compare single controls with
 * hand-worked sums. The modes are either built in place or taken from the table by engine and mode
 * index, so changing a table entry can mean changing the numbers here. The closing tests run over
 * the whole mode table and check general rules instead of exact values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "effect/mapping.h"
#include "effect/mode_table.h"
#include "engine/engine_controls.h"

namespace vexlo {
namespace {

// Inputs of one computation apart from the mode. The defaults are the neutral state: no effect,
// all macros at zero, flip off.
struct Settings {
    float effect = 0.0f;
    float macros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool flip = false;
};

EngineControls compute(const Mode& mode, const Settings& s) {
    EngineControls out;
    // The filler lies outside 0..1, so a control left unwritten fails a range or value check. A
    // comparison of two results alone would miss it, because both would hold -123.
    for (float& v : out.values)
        v = -123.0f; // every control must be written
    computeEngineControls(mode, s.macros, s.flip, s.effect, out);
    return out;
}

// m1 to m4 land in macros[0] to macros[3], so a mapping with macro index 1 reads m2. Effect comes
// first here but last in computeEngineControls.
Settings withEffect(float effect, float m1 = 0.0f, float m2 = 0.0f, float m3 = 0.0f,
                    float m4 = 0.0f, bool flip = false) {
    Settings s;
    s.effect = effect;
    s.macros[0] = m1;
    s.macros[1] = m2;
    s.macros[2] = m3;
    s.macros[3] = m4;
    s.flip = flip;
    return s;
}

// Absorbs float rounding in sums and powers. Tests use EXPECT_EQ instead where the result should
// be exact, such as a default or a clamped limit.
constexpr float kTolerance = 1e-6f;

TEST(Mapping, EmptyModeGivesDefaultsAndFullWet) {
    Mode empty{};
    // A control of -1 ends the list at its first entry, leaving the effect, macros and flip passed
    // below nothing to act on.
    empty.mappings[0] = {-1, 0.0f, 0.0f, -1, 0.0f, 1.0f};
    const EngineControls c = compute(empty, withEffect(0.7f, 1, 1, 1, 1, true));

    // clang-format off
    struct { int control; float value; } defaults[] = {
        {control::filterCutoff,  1.0f}, {control::filterLfoRate, 0.4f}, {control::pitchShift,  0.5f},
        {control::modRate,       0.3f}, {control::gateRate,      0.6f}, {control::delayTime,   0.5f},
        {control::delayTone,     0.6f}, {control::reverbSize,    0.5f}, {control::reverbDecay, 0.5f},
        {control::reverbDamping, 0.4f}, {control::stereoWidth,   0.5f}, {control::lowShelf,    0.5f},
        {control::tilt,          0.5f}, {control::ringModFreq,   0.4f}, {control::wetAmount,   1.0f},
    };
    // clang-format on
    float expected[kControlCount] = {};
    // The array starts zeroed, so a control missing from the defaults list is expected to be
    // exactly 0.
    for (const auto& d : defaults)
        expected[d.control] = d.value;
    for (int i = 0; i < kControlCount; ++i)
        EXPECT_EQ(c[i], expected[i]) << "control " << i;
}

TEST(Mapping, ListStopsAtEndMarkerAndLaterMappingReplacesEarlier) {
    Mode mode{};
    mode.mappings[0] = {control::tilt, 0.9f, 0.0f, -1, 0.0f, 1.0f};
    // Same control as the entry before, with base 0.2, effect depth 0.5 and depth 0.1 on m2. At
    // effect 0.5 and m2 = 1 that gives 0.2 + 0.25 + 0.1 = 0.55; adding the earlier 0.9 would give
    // a different result.
    mode.mappings[1] = {control::tilt, 0.2f, 0.5f, 1, 0.1f, 1.0f};
    mode.mappings[2] = {-1, 0.0f, 0.0f, -1, 0.0f, 1.0f};
    // Sits behind the end marker. If the list were read past the marker, reverbMix would become 1
    // instead of its default 0.
    mode.mappings[3] = {control::reverbMix, 1.0f, 0.0f, -1, 0.0f, 1.0f};
    const EngineControls c = compute(mode, withEffect(0.5f, 0, 1));
    EXPECT_NEAR(c[control::tilt], 0.2f + 0.25f + 0.1f, kTolerance);
    EXPECT_EQ(c[control::reverbMix], 0.0f);
}

// Once drive is above zero, the expected wet amount is four times the effect, capped at 1: effect
// 0.1 gives 0.4 and 0.25 already gives 1. Drive is 0.85 * effect^1.2 plus 0.15 * macro 1, so macro
// 1 at 0.5 alone yields 0.075.
TEST(Mapping, NeonGritCrossfadesOverFirstQuarterOfEffect) {
    const Mode& neonGrit = modeAt(0, 3);
    struct Case {
        float effect, macro1, wet, drive;
    } cases[] = {
        {0.0f, 0.0f, 1.0f, 0.0f},   // nothing reshapes the signal: fully wet
        {0.0f, 0.5f, 0.0f, 0.075f}, // drive without effect: dry
        {0.001f, 0.0f, 0.004f, 0.85f * powf(0.001f, 1.2f)}, // a trace of drive already counts
        {0.1f, 0.0f, 0.4f, 0.85f * powf(0.1f, 1.2f)},
        {0.25f, 0.0f, 1.0f, 0.85f * powf(0.25f, 1.2f)},
        {0.8f, 0.0f, 1.0f, 0.85f * powf(0.8f, 1.2f)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("effect " + std::to_string(k.effect) + " macro1 " + std::to_string(k.macro1));
        const EngineControls c = compute(neonGrit, withEffect(k.effect, k.macro1));
        EXPECT_NEAR(c[control::wetAmount], k.wet, kTolerance);
        EXPECT_NEAR(c[control::driveAmount], k.drive, kTolerance);
    }
}

TEST(Mapping, GlassCloud) {
    const Mode& glassCloud = modeAt(0, 1);
    const EngineControls c = compute(glassCloud, withEffect(0.0f));
    // clang-format off
    struct { int control; float value; } expected[] = {
        {control::reverbMix,     0.0f}, {control::reverbSize,    0.4f},  {control::reverbDecay,   0.5f},
        {control::shimmer,       0.0f}, {control::reverbDamping, 0.7f},  {control::delayMix,      0.0f},
        {control::delayTime,     0.6f}, {control::delayFeedback, 0.45f}, {control::delayPingPong, 1.0f},
        {control::stereoWidth,   0.5f}, {control::wetAmount,     1.0f},
    };
    // clang-format on
    for (const auto& e : expected)
        EXPECT_NEAR(c[e.control], e.value, kTolerance) << "control " << e.control;

    // Only m2 is raised here, which takes damping from 0.7 down to 0.1, a macro depth of -0.6.
    EXPECT_NEAR(compute(glassCloud, withEffect(0.0f, 0, 1))[control::reverbDamping], 0.1f,
                kTolerance);
    // Only reverb, delay and width: fully wet whatever the settings.
    for (float effect : {0.0f, 0.1f, 0.5f, 1.0f})
        for (float macro : {0.0f, 0.5f, 1.0f})
            EXPECT_EQ(compute(glassCloud, withEffect(effect, macro, macro, macro, macro,
                                                     macro > 0.7f))[control::wetAmount],
                      1.0f);
}

TEST(Mapping, BitMeltCurvesAndOwnWetAmount) {
    const Mode& bitMelt = modeAt(0, 2);
    for (float m1 : {0.0f, 0.4f}) {
        const EngineControls c = compute(bitMelt, withEffect(0.5f, m1));
        // The looser tolerance is needed because 0.3046 is a curve value rounded to four decimals.
        EXPECT_NEAR(c[control::bitCrush], 0.3046f + 0.25f * m1, 1e-4f);
        EXPECT_NEAR(c[control::downsample], 0.45f * powf(0.5f, 1.5f), kTolerance);
        EXPECT_NEAR(c[control::wetAmount], 0.8f, kTolerance);
    }
    // filterCutoff = 1 - 0.35 E - 0.4 M3 reaches 0 at most.
    EXPECT_NEAR(compute(bitMelt, withEffect(1.0f, 0, 0, 1))[control::filterCutoff], 0.25f,
                kTolerance);
}

// For example, effect 0.04 must give 0.2 and 0.25 must give 0.5.
TEST(Mapping, LaserSweepWetAmountIsSquareRootOfEffect) {
    const Mode& laserSweep = modeAt(0, 6);
    for (float effect : {0.0f, 0.04f, 0.25f, 0.5f, 1.0f})
        EXPECT_NEAR(compute(laserSweep, withEffect(effect))[control::wetAmount], sqrtf(effect),
                    kTolerance)
            << effect;
}

TEST(Mapping, SpinCycleFlipTurnsOnlyTheEffectTerm) {
    const Mode& spinCycle = modeAt(0, 4);
    const Settings plain = withEffect(0.5f, 0.3f, 0.2f, 0.6f, 0.4f);
    Settings flipped = plain;
    flipped.flip = true;
    const EngineControls a = compute(spinCycle, plain);
    const EngineControls b = compute(spinCycle, flipped);
    // Base 0.25, effect 0.5 * 0.3 and macro 1 0.3 * 0.5 add up to 0.55. Flip negates only the
    // middle term, giving 0.25 below.
    EXPECT_NEAR(a[control::modRate], 0.25f + 0.15f + 0.15f, kTolerance);
    EXPECT_NEAR(b[control::modRate], 0.25f - 0.15f + 0.15f, kTolerance);
    for (int i = 0; i < kControlCount; ++i)
        if (i != control::modRate) {
            EXPECT_EQ(a[i], b[i]) << "control " << i;
        }
}

// Each label carries the sum before clamping, such as 0.25 + 0.3 + 0.5 = 1.05 for the first case.
// Clamping must land on the limit itself, so the comparison is exact.
TEST(Mapping, ResultsAreClampedToUnitRange) {
    struct Case {
        const char* what;
        int engine, mode, control;
        Settings settings;
        float expected;
    } cases[] = {
        {"Spin Cycle modRate 1.05", 0, 4, control::modRate, withEffect(1, 1), 1.0f},
        {"Spin Cycle flipped modRate -0.05", 0, 4, control::modRate,
         withEffect(1, 0, 0, 0, 0, true), 0.0f},
        {"Tilt tilt -0.1", 5, 10, control::tilt, withEffect(0, 1), 0.0f},
        {"Delay Build delayFeedback 1.1", 4, 4, control::delayFeedback, withEffect(1, 1), 1.0f},
    };
    for (const Case& k : cases)
        EXPECT_EQ(compute(modeAt(k.engine, k.mode), k.settings)[k.control], k.expected) << k.what;
}

TEST(Mapping, DownsweepWithAndWithoutFlip) {
    const Mode& downsweep = modeAt(4, 6);
    // Without flip, m2 lowers the cutoff from 0.15 to 0.05. With flip the cutoff is exactly 1 for
    // both m2 values, while pitchShift mirrors around 0.5, from 0.25 to 0.75.
    for (float m2 : {0.0f, 1.0f}) {
        const EngineControls down = compute(downsweep, withEffect(1, 0, m2));
        EXPECT_NEAR(down[control::filterCutoff], 0.15f - 0.1f * m2, kTolerance);
        EXPECT_NEAR(down[control::pitchShift], 0.25f, kTolerance);

        const EngineControls up = compute(downsweep, withEffect(1, 0, m2, 0, 0, true));
        EXPECT_EQ(up[control::filterCutoff], 1.0f);
        EXPECT_NEAR(up[control::pitchShift], 0.75f, kTolerance);
    }
}

// Over every mode and a grid of settings: all controls in 0..1, and Flip changes nothing
// but the five flip controls (and wetAmount, which may follow filterCutoff).
TEST(Mapping, AllModesStayInRangeAndFlipTouchesOnlyFlipControls) {
    bool isFlip[kControlCount] = {};
    for (int32_t c : kFlipControls)
        isFlip[c] = true;
    const float grid[] = {0.0f, 0.3f, 1.0f};
    for (const Mode& mode : kModeTable) {
        SCOPED_TRACE(mode.name);
        for (float effect : grid)
            for (float macro : grid) {
                // Neighbouring macros run in opposite directions, so nine settings per mode still
                // mix high and low macros: grid value 0.3 gives 0.3, 0.7, 0.3, 0.7.
                const Settings plain = withEffect(effect, macro, 1 - macro, macro, 1 - macro);
                Settings flipped = plain;
                flipped.flip = true;
                const EngineControls a = compute(mode, plain);
                const EngineControls b = compute(mode, flipped);
                for (int i = 0; i < kControlCount; ++i) {
                    EXPECT_GE(a[i], 0.0f) << i;
                    EXPECT_LE(a[i], 1.0f) << i;
                    EXPECT_GE(b[i], 0.0f) << i;
                    EXPECT_LE(b[i], 1.0f) << i;
                    if (!isFlip[i] && i != control::wetAmount) {
                        EXPECT_EQ(a[i], b[i]) << i;
                    }
                }
            }
    }
}

TEST(StepRandoms, KnownSeeds) {
    // This is 2^-24. Integers below 2^24 fit a float exactly and scaling by a power of two loses
    // nothing, so the products can be compared with EXPECT_EQ.
    const float unit = 1.0f / 16777216.0f;
    float r[16];
    seedStepRandoms(11, r);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 14854934 * unit); // about 0.8854231
    EXPECT_EQ(r[2], 1275243 * unit);  // about 0.0760104
    EXPECT_EQ(r[15], 493087 * unit);  // about 0.0293903
    EXPECT_NEAR(r[1], 0.8854231f, 1e-7f);

    seedStepRandoms(122, r);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 8577523 * unit); // about 0.5112602
}

TEST(StepRandoms, EveryModeSeedGivesFractionsOnTheTwentyFourBitGrid) {
    for (const Mode& mode : kModeTable) {
        float r[16];
        seedStepRandoms(mode.seed, r);
        EXPECT_EQ(r[0], 0.0f);
        for (int i = 1; i < 16; ++i) {
            EXPECT_GE(r[i], 0.0f);
            EXPECT_LT(r[i], 1.0f);
            // Multiplying by 2^24 is exact for these fractions, so any part left after the point
            // means the value was off the grid.
            const float scaled = r[i] * 16777216.0f;
            EXPECT_EQ(scaled, std::floor(scaled)) << mode.name << " " << i;
        }
    }
}

} // namespace
} // namespace vexlo
