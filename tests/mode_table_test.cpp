/*
 * Checks the constant table of 72 mode records against literal copies and range rules, without
 * loading the plug-in or rendering audio. One group of tests pins what users see: engine names,
 * mode names, macro names and keyword strings. Another pins the structure: the index formula,
 * seeds, value ranges and the end marker that closes each mapping list. mappingCount finds that
 * marker, and the tests that scan a record's mappings go through it. The tests share no mutable
 * state and can run in any order, but an intended change to the table means changing the literals
 * here too.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "effect/mode_table.h"
#include "engine/engine_controls.h"

namespace vexlo {
namespace {

// The number of used mappings: those before the first slot with a negative control, which is the
// end marker.
int mappingCount(const Mode& mode) {
    int n = 0;
    // The bound is tested before the slot is read, so a record without a marker yields
    // kMaxMappings and not a read past the array. Callers that want to read the marker itself must
    // first rule that result out.
    while (n < kMaxMappings && mode.mappings[n].control >= 0)
        ++n;
    return n;
}

TEST(ModeTable, EngineNamesInOrder) {
    const char* expected[] = {"ZAI", "KAVRO", "TESSIL", "QUORB", "MIRVA", "PENTU"};
    // The list above has to grow with kEngineCount, because the loop reads one expected entry per
    // engine index.
    for (int e = 0; e < kEngineCount; ++e)
        EXPECT_STREQ(kEngineNames[e], expected[e]) << e;
}

TEST(ModeTable, LookupIsEngineTimesTwelvePlusMode) {
    // Addresses are compared, so the lookup must hand out the table's own record. The expected
    // indices follow from twelve modes per engine: 3 * 12 + 7 = 43 and 5 * 12 + 11 = 71, the last
    // record.
    EXPECT_EQ(&modeAt(0, 0), &kModeTable[0]);
    EXPECT_EQ(&modeAt(3, 7), &kModeTable[43]);
    EXPECT_EQ(&modeAt(5, 11), &kModeTable[71]);
    EXPECT_STREQ(modeAt(0, 0).name, "Wide Halo");
    EXPECT_EQ(modeAt(0, 0).seed, 11);
    EXPECT_STREQ(modeAt(3, 7).name, "Formant Talk");
    EXPECT_STREQ(modeAt(5, 11).name, "Grit");
    EXPECT_EQ(modeAt(5, 11).seed, 122);
}

// The shape every record must have: the mapping loop, the display and the matcher
// rely on it.
TEST(ModeTable, EveryRecordIsWellFormed) {
    for (int e = 0; e < kEngineCount; ++e) {
        for (int m = 0; m < kModesPerEngine; ++m) {
            const Mode& mode = modeAt(e, m);
            SCOPED_TRACE(mode.name);
            // Engines are 20 seeds apart but have only twelve modes, so no two records share a
            // seed: engine 0 uses 11 to 22, engine 1 starts at 31, and the last record has 100 +
            // 11 + 11 = 122.
            EXPECT_EQ(mode.seed, 20 * e + 11 + m);

            const int n = mappingCount(mode);
            EXPECT_GE(n, 3);
            EXPECT_LE(n, 10);
            for (int i = 0; i < n; ++i) {
                const ModeMapping& p = mode.mappings[i];
                SCOPED_TRACE(i);
                EXPECT_LE(p.control, kControlCount - 1);
                // Macros are numbered 0 to 3 here, and -1 stands for a mapping that no macro
                // moves. Such a mapping must also have a depth of zero, which the condition below
                // enforces.
                EXPECT_GE(p.macro, -1);
                EXPECT_LE(p.macro, 3);
                if (p.macro < 0) {
                    EXPECT_EQ(p.macroDepth, 0.0f);
                }
                EXPECT_GE(p.base, 0.0f);
                EXPECT_LE(p.base, 1.0f);
                // The limits are inclusive, and the table reaches them: the spot checks below
                // contain an effectScale of -0.85, a macroDepth of -0.9 and effectCurve values of
                // 0.5 and 2.
                EXPECT_GE(p.effectScale, -0.85f);
                EXPECT_LE(p.effectScale, 1.0f);
                EXPECT_GE(p.macroDepth, -0.9f);
                EXPECT_LE(p.macroDepth, 1.0f);
                EXPECT_GE(p.effectCurve, 0.5f);
                EXPECT_LE(p.effectCurve, 2.0f);
            }

            // This has to be fatal. The earlier limit of 10 only records a failure and carries on,
            // while the next line reads slot n, which exists only if a marker was found inside the
            // array. A failure here ends the whole test, so later records stay unchecked until it
            // is resolved.
            ASSERT_LT(n, kMaxMappings);
            const ModeMapping& end = mode.mappings[n];
            // mappingCount stops at any negative control; this narrows the marker to exactly -1.
            // Its other fields are fixed as well: no macro, an effectCurve of 1 and zeros
            // elsewhere.
            EXPECT_EQ(end.control, -1);
            EXPECT_EQ(end.base, 0.0f);
            EXPECT_EQ(end.effectScale, 0.0f);
            EXPECT_EQ(end.macro, -1);
            EXPECT_EQ(end.macroDepth, 0.0f);
            EXPECT_EQ(end.effectCurve, 1.0f);
            // With n = 3, slot 3 is the marker and slots 4 onwards must be all zero. A zero slot
            // is not recognisable as empty by itself, since 0 is a valid control and a valid
            // macro, so a loop over the mappings has to stop at the marker.
            for (int i = n + 1; i < kMaxMappings; ++i) {
                const ModeMapping& p = mode.mappings[i];
                EXPECT_TRUE(p.control == 0 && p.base == 0.0f && p.effectScale == 0.0f &&
                            p.macro == 0 && p.macroDepth == 0.0f && p.effectCurve == 0.0f)
                    << "slot " << i << " behind the end marker is not zero";
            }
        }
    }
}

TEST(ModeTable, EveryControlIsWrittenBySomeMode) {
    // Marks each control that occurs before an end marker in some record. The indices cannot be
    // negative, because mappingCount stops at the first negative one; their upper limit is checked
    // by EveryRecordIsWellFormed. A control added to the engine without a mode that uses it fails
    // here.
    bool written[kControlCount] = {};
    for (const Mode& mode : kModeTable)
        for (int i = 0; i < mappingCount(mode); ++i)
            written[mode.mappings[i].control] = true;
    for (int c = 0; c < kControlCount; ++c)
        EXPECT_TRUE(written[c]) << "control " << c;
}

// Lower-case words separated by single blanks; the matcher splits on blanks.
TEST(ModeTable, KeywordsAreSingleBlankSeparatedLowerCase) {
    for (const Mode& mode : kModeTable) {
        const std::string k = mode.keywords;
        SCOPED_TRACE(mode.name);
        // Fatal because front() and back() must not be called on an empty string.
        ASSERT_FALSE(k.empty());
        EXPECT_NE(k.front(), ' ');
        EXPECT_NE(k.back(), ' ');
        // Two blanks in a row would give an empty word when the string is split at each blank.
        EXPECT_EQ(k.find("  "), std::string::npos);
        // Only capitals are refused, so digits and signs pass, as in "16ths" or a lone "&". The
        // cast is needed because isupper is undefined for negative values, which a plain char can
        // hold.
        for (char c : k)
            EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << k;
    }
    // Repetitions and short words are kept as written.
    EXPECT_STREQ(modeAt(5, 5).keywords, "room small room drum room had room");
    EXPECT_STREQ(modeAt(4, 8).keywords,
                 "tape start tape stop power down vinyl break stop & start time freeze");
    EXPECT_STREQ(modeAt(0, 0).keywords,
                 "spread wide huge halo big hair inflat infinity sweet lead widen 10 mile");
    EXPECT_STREQ(modeAt(2, 0).keywords,
                 "chop cut mutes 16ths 16 vs 32 friendly 32nds hihat cautious mild chops");
}

// The expected texts of one mode. Row i belongs to kModeTable[i], so the rows are grouped by
// engine, twelve at a time: Formant Talk, engine 3 mode 7, is row 43. A row missing at the end
// would leave null pointers, which EXPECT_STREQ reports as different from any text.
struct NamesRow {
    const char* name;
    const char* macros[4];
};

// clang-format off
const NamesRow kExpectedNames[kModeCount] = {
    {"Wide Halo",      {"Width",    "Shine",    "Space",     "Detune"}},
    {"Glass Cloud",    {"Shimmer",  "Tone",     "Size",      "Echo"}},
    {"Bit Melt",       {"Bits",     "Rate",     "Filter",    "Wet"}},
    {"Neon Grit",      {"Drive",    "Tone",     "Character", "Low Cut"}},
    {"Spin Cycle",     {"Speed",    "Depth",    "Drive",     "Space"}},
    {"Prism Phase",    {"Rate",     "Feedback", "Echo",      "Width"}},
    {"Laser Sweep",    {"Rate",     "Reso",     "Range",     "Drive"}},
    {"Comb Space",     {"Tune",     "Feedback", "Space",     "Motion"}},
    {"Octave Bloom",   {"Interval", "Blend",    "Space",     "Tone"}},
    {"Polish",         {"Punch",    "Air",      "Low",       "Width"}},
    {"Tape Glow",      {"Wow",      "Saturate", "Age",       "Hiss"}},
    {"Freq Drift",     {"Detune",   "Speed",    "Space",     "Width"}},
    {"Jazz Combo",     {"Drive",    "Tone",     "Spring",    "Body"}},
    {"Found Tape",     {"Wow",      "Age",      "Hiss",      "Drive"}},
    {"Phone Line",     {"Band",     "Crush",    "Drive",     "Wet"}},
    {"Fuzz Box",       {"Fuzz",     "Tone",     "Gate",      "Level"}},
    {"Plate 1974",     {"Decay",    "Tone",     "Predelay",  "Width"}},
    {"Echo Chamber",   {"Time",     "Repeats",  "Wobble",    "Room"}},
    {"Vibe Pedal",     {"Speed",    "Depth",    "Feedback",  "Mix"}},
    {"Dawn Chorus",    {"Speed",    "Depth",    "Tone",      "Width"}},
    {"Vinyl Dust",     {"Crackle",  "Wow",      "Tone",      "Hiss"}},
    {"8-Bit Echo",     {"Bits",     "Time",     "Repeats",   "Rate"}},
    {"Tremolo Amp",    {"Speed",    "Depth",    "Drive",     "Spring"}},
    {"Wah Pedal",      {"Sweep",    "Reso",     "Speed",     "Drive"}},
    {"Chop 16",        {"Pattern",  "Rate",     "Smooth",    "Space"}},
    {"Triplet Cuts",   {"Pattern",  "Rate",     "Filter",    "Space"}},
    {"Glitch Repeat",  {"Chance",   "Reverse",  "Filter",    "Crush"}},
    {"Reverse Slices", {"Chance",   "Space",    "Tone",      "Echo"}},
    {"Step Filter",    {"Steps",    "Reso",     "Rate",      "Drive"}},
    {"Pump",           {"Depth",    "Shape",    "Rate",      "Low"}},
    {"Tape Stop",      {"Length",   "Wobble",   "Filter",    "Space"}},
    {"Octave Steps",   {"Steps",    "Blend",    "Rate",      "Space"}},
    {"Dub Echo",       {"Time",     "Feedback", "Tone",      "Space"}},
    {"Gated Verb",     {"Pattern",  "Size",     "Rate",      "Tone"}},
    {"Scratch",        {"Amount",   "Rate",     "Filter",    "Crush"}},
    {"Rhythm Pan",     {"Depth",    "Rate",     "Gate",      "Width"}},
    {"Lab Sequence",   {"Steps",    "Reso",     "Rate",      "Echo"}},
    {"Pitch Lattice",  {"Steps",    "Blend",    "Rate",      "Space"}},
    {"Ring Lab",       {"Freq",     "Steps",    "Tone",      "Space"}},
    {"SID Chirp",      {"Bits",     "Steps",    "Rate",      "Echo"}},
    {"Growl Seq",      {"Growl",    "Drive",    "Rate",      "Reso"}},
    {"Rotor Seq",      {"Speed",    "Depth",    "Steps",     "Drive"}},
    {"Echo Matrix",    {"Time",     "Feedback", "Steps",     "Tone"}},
    {"Formant Talk",   {"Vowel",    "Steps",    "Rate",      "Drive"}},
    {"Gate Lattice",   {"Pattern",  "Filter",   "Rate",      "Space"}},
    {"Theremin",       {"Depth",    "Speed",    "Pitch",     "Space"}},
    {"Particle Arp",   {"Steps",    "Shimmer",  "Rate",      "Size"}},
    {"Mutation",       {"Chaos",    "Rate",     "Crush",     "Space"}},
    {"Riser Verb",     {"Size",     "Rise",     "Shimmer",   "Tone"}},
    {"Filter Rise",    {"Reso",     "Range",    "Drive",     "Space"}},
    {"Pitch Rise",     {"Range",    "Blend",    "Space",     "Echo"}},
    {"Noise Rise",     {"Noise",    "Sweep",    "Space",     "Filter"}},
    {"Delay Build",    {"Feedback", "Speed",    "Filter",    "Space"}},
    {"Spin Up",        {"Speed",    "Depth",    "Drive",     "Space"}},
    {"Downsweep",      {"Depth",    "Drop",     "Space",     "Reso"}},
    {"Impact Bomb",    {"Size",     "Low",      "Crush",     "Tone"}},
    {"Tape Stop Down", {"Length",   "Wobble",   "Filter",    "Space"}},
    {"Washout",        {"Size",     "Echo",     "Shimmer",   "Tone"}},
    {"Gate Rush",      {"Pattern",  "Start",    "Filter",    "Space"}},
    {"Crush Down",     {"Bits",     "Rate",     "Filter",    "Space"}},
    {"Air",            {"Air",      "Sparkle",  "Width",     "Tone"}},
    {"Body",           {"Low",      "Warmth",   "Punch",     "Tone"}},
    {"Glue",           {"Squeeze",  "Drive",    "Air",       "Low"}},
    {"Wide",           {"Width",    "Depth",    "Mono Lows", "Air"}},
    {"Warm",           {"Saturate", "Wow",      "Age",       "Low"}},
    {"Room",           {"Size",     "Decay",    "Tone",      "Width"}},
    {"Slap",           {"Time",     "Repeats",  "Tone",      "Width"}},
    {"Shine",          {"Speed",    "Depth",    "Air",       "Width"}},
    {"Thump",          {"Punch",    "Low",      "Drive",     "Tone"}},
    {"Mono Bass",      {"Focus",    "Low",      "Drive",     "Air"}},
    {"Tilt",           {"Tilt",     "Low",      "Air",       "Drive"}},
    {"Grit",           {"Bits",     "Rate",     "Drive",     "Tone"}},
};
// clang-format on

TEST(ModeTable, NamesAndMacroNamesAreShownAsListed) {
    // Mismatches are not fatal, so one run lists them all. A row inserted or dropped in the middle
    // shows up as a long series of failures from that index on.
    for (int i = 0; i < kModeCount; ++i) {
        EXPECT_STREQ(kModeTable[i].name, kExpectedNames[i].name) << i;
        for (int k = 0; k < 4; ++k)
            EXPECT_STREQ(kModeTable[i].macroNames[k], kExpectedNames[i].macros[k])
                << kExpectedNames[i].name << " macro " << k + 1;
    }
}

// One mapping expected at an exact place. The slot counts from 0 within the record, so reordering
// a mode's mappings fails the check even if the set of mappings stays the same.
struct RecipeRow {
    int engine;
    int mode;
    int slot;
    // The initialisers run control, base, effectScale, macro, macroDepth, effectCurve. A macro of
    // -1 therefore comes with 0.0f right behind it.
    ModeMapping mapping;
};

// Spot checks across the engines: negative terms, curves, lone E and unit macro depths,
// a macro used twice, a constant wetAmount.
// clang-format off
const RecipeRow kSpotChecks[] = {
    {0,  0, 0, {control::stereoWidth,     0.5f,   0.35f,  0,     0.15f,  1.0f}},
    {0,  2, 0, {control::bitCrush,        0.0f,   0.75f,  0,     0.25f,  1.3f}},
    {0,  2, 2, {control::filterCutoff,    1.0f,  -0.35f,  2,    -0.4f,   1.0f}},
    {0,  3, 4, {control::lowShelf,        0.5f,   0.0f,   3,    -0.4f,   1.0f}},
    {0,  6, 7, {control::wetAmount,       0.0f,   1.0f,  -1,     0.0f,   0.5f}},
    {0, 11, 1, {control::pitchShift,      0.5f,   0.004f, 0,     0.01f,  1.0f}},
    {1,  3, 0, {control::driveAmount,     0.0f,   0.9f,   0,     0.1f,   0.8f}},
    {1,  5, 3, {control::delayTone,       0.35f,  0.0f,  -1,     0.0f,   1.0f}},
    {1, 11, 4, {control::filterLfoShape,  0.9f,   0.0f,   2,    -0.9f,   1.0f}},
    {2,  0, 0, {control::gateDepth,       0.0f,   1.0f,  -1,     0.0f,   1.0f}},
    {2,  8, 2, {control::delayFeedback,   0.3f,   0.35f,  1,     0.3f,   1.0f}},
    {3,  2, 2, {control::stepRandomize,   0.0f,   0.0f,   1,     1.0f,   1.0f}},
    {3,  9, 5, {control::pitchShift,      0.5f,   0.0f,   2,     0.25f,  1.0f}},
    {3, 11, 4, {control::stutterChance,   0.0f,   0.3f,   0,     0.3f,   1.0f}},
    {4,  0, 4, {control::filterCutoff,    0.0f,   0.7f,   1,     0.2f,   2.0f}},
    {4,  4, 2, {control::delayTime,       0.55f,  0.3f,   1,     0.15f,  1.5f}},
    {4,  6, 0, {control::filterCutoff,    1.0f,  -0.85f,  1,    -0.1f,   0.8f}},
    {4,  6, 3, {control::pitchShift,      0.5f,  -0.25f, -1,     0.0f,   1.5f}},
    {4,  8, 0, {control::tapeStop,        0.0f,   1.0f,  -1,     0.0f,   0.8f}},
    {4,  9, 7, {control::wetAmount,       1.0f,   0.0f,  -1,     0.0f,   1.0f}},
    {5,  6, 4, {control::delayPingPong,   0.0f,   0.0f,   3,     1.0f,   1.0f}},
    {5,  9, 0, {control::stereoWidth,     0.5f,  -0.35f,  0,    -0.15f,  1.0f}},
    {5, 10, 0, {control::tilt,            0.5f,   0.3f,   0,    -0.6f,   1.0f}},
};
// clang-format on

TEST(ModeTable, SpotCheckedRecipes) {
    for (const RecipeRow& row : kSpotChecks) {
        const Mode& mode = modeAt(row.engine, row.mode);
        const ModeMapping& got = mode.mappings[row.slot];
        const ModeMapping& want = row.mapping;
        SCOPED_TRACE(std::string(mode.name) + " slot " + std::to_string(row.slot));
        EXPECT_EQ(got.control, want.control);
        // Floats are compared exactly, with no tolerance. That works for values written as the
        // same float literal on both sides; a table value that was computed instead could differ
        // in its last bit and fail.
        EXPECT_EQ(got.base, want.base);
        EXPECT_EQ(got.effectScale, want.effectScale);
        EXPECT_EQ(got.macro, want.macro);
        EXPECT_EQ(got.macroDepth, want.macroDepth);
        EXPECT_EQ(got.effectCurve, want.effectCurve);
    }
}

// Some modes show a macro that nothing follows; turning it must change nothing.
TEST(ModeTable, UnmappedMacrosStayUnmapped) {
    // The macro counts from 0, so the cases are Smooth of Chop 16, Rate of Pump and Length of Tape
    // Stop Down.
    struct Case {
        int engine, mode, macro;
    } cases[] = {{2, 0, 2}, {2, 5, 2}, {4, 8, 0}};
    for (const Case& c : cases) {
        const Mode& mode = modeAt(c.engine, c.mode);
        // The scan must end at the marker. The zeroed slots behind it hold macro 0, so running
        // over all slots would wrongly fail the third case, which looks for macro 0.
        for (int i = 0; i < mappingCount(mode); ++i)
            EXPECT_NE(mode.mappings[i].macro, c.macro) << mode.name << " slot " << i;
    }
}

} // namespace
} // namespace vexlo
