/*
 * Pins down the preset reader with hand-written cases: how objects are cut out of loose text, how
 * their keys become effect, macros, levels, flip and name, and how a mode is chosen from the name
 * and folder. Most tests walk a table and start each row with a new result. The file tests work in
 * a temporary folder and separate files that cannot be read, which leave the result alone, from
 * readable ones without values, which reset it. The last two tests change the locale of the whole
 * process and must set it back before their first check.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "presets/preset_reader.h"
#include "temp_tree.h"

namespace vexlo {
namespace {

// The value goes in without quotes or escapes, so a caller can pass something that is no number,
// such as nan or text with its own quotes.
std::string valueObject(const std::string& key, const std::string& value) {
    return "{\"key\": \"" + key + "\", \"value\": " + value + "}";
}

// One preset text and the fields expected from it. What the text does not set keeps its default:
// 0.5 for effect and macros, 0 dB for both levels, flip off and an empty name.
struct PresetCase {
    const char* what;
    std::string text;
    // False when the scan yields no object with a usable key; the remaining fields must then hold
    // the defaults.
    bool ok;
    // Comes from "effect", else "effect_lin", else "amount", wherever they stand in the text. A
    // key without a value does not count, and the first value of a repeated key wins.
    float effect;
    // Normally var1 to var4 in order. Once variation or ambience appears, another layout holds:
    // variation or else var1, then var1 or else var2, then var4 or else var3, then ambience, which
    // defaults to 0.3. So ambience 0.8 with var1..var4 at 0.1, 0.2, 0.3 and 0.4 gives 0.1, 0.1,
    // 0.4, 0.8, and var2 and var3 go unused.
    float macros[4];
    // Already in decibels, while the text holds a level; see LevelToDb for the conversion.
    float inputDb;
    float outputDb;
    // Set from 0.5 upwards, that value included.
    bool flip;
    // The last preset object decides, even if it has no valueName and so empties the name. A
    // backslash is dropped and the character after it kept, so \n turns into the letter n.
    const char* presetName;
};

// clang-format off
const PresetCase kPresetCases[] = {
    {"defaults when only unknown keys", valueObject("colour", "1"),
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"effect wins over effect_lin and amount",
     valueObject("amount", "0.1") + valueObject("effect_lin", "0.2") + valueObject("effect", "0.3"),
     true, 0.3f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"effect_lin over amount; effect without a value does not count",
     "{\"key\":\"effect\",\"value\"}" + valueObject("amount", "0.1") + valueObject("effect_lin", "0.2"),
     true, 0.2f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"amount alone, not clamped", valueObject("amount", "2.5"),
     true, 2.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"first value of a repeated key", valueObject("effect", "0.7") + valueObject("effect", "0.1"),
     true, 0.7f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"var1..var4 straight",
     valueObject("var4", "0.4") + valueObject("var3", "0.3") + valueObject("var2", "0.2") + valueObject("var1", "0.1"),
     true, 0.5f, {0.1f, 0.2f, 0.3f, 0.4f}, 0.0f, 0.0f, false, ""},
    {"only var2", valueObject("var2", "0.9"),
     true, 0.5f, {0.5f, 0.9f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"variation and var1 without ambience", valueObject("variation", "0.2") + valueObject("var1", "0.7"),
     true, 0.5f, {0.2f, 0.7f, 0.5f, 0.3f}, 0.0f, 0.0f, false, ""},
    {"ambience alone switches the scheme; var4 before var3",
     valueObject("ambience", "0.8") + valueObject("var1", "0.1") + valueObject("var2", "0.2") +
         valueObject("var3", "0.3") + valueObject("var4", "0.4"),
     true, 0.5f, {0.1f, 0.1f, 0.4f, 0.8f}, 0.0f, 0.0f, false, ""},
    {"alternative scheme falls back to var2 and var3",
     valueObject("ambience", "0.6") + valueObject("var2", "0.2") + valueObject("var3", "0.3"),
     true, 0.5f, {0.5f, 0.2f, 0.3f, 0.6f}, 0.0f, 0.0f, false, ""},
    {"input and output levels", valueObject("input", "0.631") + valueObject("output", "1.0"),
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 8.0f, false, ""},
    {"level limits", valueObject("input", "0") + valueObject("output", "100"),
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, -24.0f, 12.0f, false, ""},
    {"flip at one half", valueObject("flip", "0.5"),
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, true, ""},
    {"flip below one half", valueObject("flip", "0.49"),
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"keys differing in case are ignored", valueObject("Effect", "0.9") + valueObject("Flip", "1"),
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"the last preset object names the preset",
     "{\"key\":\"preset\",\"valueName\":\"First\"} {\"key\":\"preset\",\"valueName\":\"Second\",\"value\":1}",
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, "Second"},
    {"a preset object without valueName empties the name",
     "{\"key\":\"preset\",\"valueName\":\"First\"} {\"key\":\"preset\"}",
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"escapes are taken literally",
     R"({"key":"preset","valueName":"A \"big\" one\n\\"})",
     true, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, "A \"big\" onen\\"},
    {"an unclosed string runs to the end of the object",
     R"({"key":"preset","valueName":"Open} {"key":"var1","value":0.1})",
     true, 0.5f, {0.1f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, "Open}"},
    {"members in any order, blanks and exponent",
     "{ \"value\" :\n  2.5e-1 , \"valueName\": \"x\", \"key\" : \"var3\" }",
     true, 0.5f, {0.5f, 0.5f, 0.25f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"a quoted number or a word reads as 0 and counts",
     valueObject("var1", "\"0.9\"") + valueObject("var1", "0.8") + valueObject("var2", "nan") +
         valueObject("flip", "yes"),
     true, 0.5f, {0.0f, 0.0f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"objects nested in an outside document",
     "{\"format\": 3, \"params\": [{\"key\": \"effect\", \"value\": 0.25, \"meta\": {\"unit\": \"%\"}},"
     " {\"key\": \"preset\", \"valueName\": \"Huge Halo Lead\"}], \"tail\": \"}\"}",
     true, 0.25f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, "Huge Halo Lead"},
    {"no value objects", "just some text with value: 1 and {braces}",
     false, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"empty keys are dropped", "{\"key\":\"\",\"value\":1} {\"value\":1,\"key\":3}",
     false, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"a key without an opening brace stops the scan",
     "\"key\":\"effect\",\"value\":0.1} " + valueObject("var1", "0.2"),
     false, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
    {"a key without a closing brace stops the scan",
     valueObject("var1", "0.2") + " {\"key\":\"var2\",\"value\":0.3",
     true, 0.5f, {0.2f, 0.5f, 0.5f, 0.5f}, 0.0f, 0.0f, false, ""},
};
// clang-format on

TEST(PresetReader, ParsesValueObjects) {
    // Engine and folder are the same for every row and the mode is only checked for its range;
    // which mode a name gets is the matter of MatchModeExamples.
    for (const PresetCase& c : kPresetCases) {
        SCOPED_TRACE(c.what);
        // A new object per row, so a value left by an earlier row cannot pass for a default.
        ParsedPreset out;
        EXPECT_EQ(parsePreset(c.text, 3, "", out), c.ok);
        EXPECT_EQ(out.valid, c.ok);
        // Filled in even where the parse fails.
        EXPECT_EQ(out.engine, 3);
        EXPECT_FLOAT_EQ(out.effect, c.effect);
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(out.macros[i], c.macros[i]) << "macro " << i;
        EXPECT_NEAR(out.inputDb, c.inputDb, 0.01f);
        EXPECT_NEAR(out.outputDb, c.outputDb, 0.01f);
        EXPECT_EQ(out.flip, c.flip);
        EXPECT_EQ(out.presetName, c.presetName);
        EXPECT_GE(out.mode, 0);
        EXPECT_LT(out.mode, 12);
    }
}

// The lookup finds the name together with its quotes, goes on to the next colon and expects a
// quoted string there. The quotes keep "key" from matching "keys" and "value" from matching
// "valueName". In the second row the next colon is the one after "b", so the result is "c".
TEST(PresetReader, StringFieldRules) {
    struct Case {
        const char* object;
        const char* name;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"key": "var1"})",               "key",       "var1"},
        {R"({"key" "a", "b": "c"})",         "key",       "c"},   // the first colon after the name
        {R"({"key": 5})",                    "key",       ""},    // no opening quote
        {R"({"key"})",                       "key",       ""},    // no colon
        {R"({"keys": "x"})",                 "key",       ""},
        {R"({"key": "a\"b"})",               "key",       "a\"b"},
        {R"({"key": "trail\)",               "key",       "trail\\"}, // a final backslash is kept
        {R"({"valueName": "n", "value": 1})", "value",    ""},
        {R"({"valueName": "n", "value": 1})", "valueName", "n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(readStringField(c.object, c.name), c.expected) << c.object;
    }
}

// The rows follow 40 * log10(level / 0.631), limited to -24..12. For 0.2 that is 40 * -0.499, or
// -19.96 dB; 0.1 would give -32 and stops at -24. Zero and negative levels have no logarithm and
// NaN no order, so these must end at the lower limit.
TEST(PresetReader, LevelToDb) {
    struct Case {
        float level;
        float db;
    };
    // clang-format off
    const Case cases[] = {
        {0.0f,    -24.0f},
        {-1.0f,   -24.0f},
        {0.0001f, -24.0f},
        {0.631f,    0.0f},
        {1.0f,      8.0f},
        {2.5f,     12.0f},
        {0.2f,    -19.96f},
        {0.1f,    -24.0f},
        {std::numeric_limits<float>::quiet_NaN(), -24.0f},
        {std::numeric_limits<float>::infinity(),   12.0f},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_NEAR(levelToDb(c.level), c.db, 0.02f) << c.level;
}

// Matches in the name and folder earn points and the highest score wins, with the lower index
// taken on a tie. The numbers in the row comments are those scores. A name that scores nowhere
// gets its mode from a hash.
TEST(PresetReader, MatchModeExamples) {
    struct Case {
        int engine;
        const char* name;
        const char* folder;
        // An index into the modes of that engine, so reordering an engine's modes or editing its
        // keywords can change what is expected here.
        int mode;
    };
    // clang-format off
    const Case cases[] = {
        {0, "Wide Halo",      "",       0},  // name 100 + "wide", "halo" 24
        {0, "Huge Halo Lead", "Leads",  0},  // 40
        {0, "Orbit",          "",       2},  // "bit" inside the name
        {1, "Tape Echo Slap", "Delays", 5},  // 41 over Found Tape 12 and 8-Bit Echo 5
        {5, "Room",           "",       5},  // 100 + four times "room"
        {0, "",               "",       9},  // hash of two blanks
        {2, "PUMP it",        "",       5},  // names are lower-cased
        {2, "Pumping",        "",       5},  // keywords are substrings, the name is a whole word
        {5, "",               "Body",   1},  // the folder alone can decide
        {0, "Synth",          "",       6},  // 15 for Laser Sweep and Freq Drift: the earlier wins
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(matchMode(c.engine, c.name, c.folder), c.mode)
            << c.engine << " '" << c.name << "' '" << c.folder << "'";
    }
}

// The hash must not depend on letter case. Its value for a made-up name is not fixed, only that it
// repeats.
TEST(PresetReader, UnmatchedNamesHashOverTheModes) {
    // The same name always lands on the same mode, and an engine outside the table is safe.
    const int first = matchMode(0, "Zzq Xxv", "");
    EXPECT_EQ(matchMode(0, "zzq xxv", ""), first);
    EXPECT_EQ(matchMode(4, "Zzq Xxv", ""), matchMode(4, "ZZQ XXV", ""));
    // -1 and 6 lie just outside the engines 0 to 5; only the range of the result is checked for
    // them.
    for (int engine : {-1, 6, 1000}) {
        const int mode = matchMode(engine, "Wide Halo", "");
        EXPECT_GE(mode, 0);
        EXPECT_LT(mode, 12);
    }
    // The same 9 that engine 0 gives for two blanks in MatchModeExamples.
    EXPECT_EQ(matchMode(-1, "", ""), 9);
}

TEST(PresetReader, ReadsFilesAndMatchesWithTheFolder) {
    fixture::TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    // The object straddles the first 16384-byte read.
    const std::string padding(16380, ' ');
    // With 16380 blanks in front, the first read ends four bytes into the object, in the middle of
    // "key". A reader that parsed block by block would lose the name.
    const std::string path =
        dir.write("lead.patch", padding + "{\"key\":\"preset\",\"valueName\":\"Huge Halo Lead\"}" +
                                    valueObject("var3", "0.75"));
    ParsedPreset out;
    ASSERT_TRUE(readPreset(path, 0, "Leads", out));
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.engine, 0);
    // Name and folder are a row of MatchModeExamples, so reading from a file has to lead to the
    // same mode.
    EXPECT_EQ(out.mode, 0);
    EXPECT_EQ(out.presetName, "Huge Halo Lead");
    EXPECT_FLOAT_EQ(out.macros[2], 0.75f);

    ParsedPreset slap;
    ASSERT_TRUE(readPreset(dir.write("slap.patch", "{\"key\":\"preset\",\"valueName\":\"Tape "
                                                   "Echo Slap\"}"),
                           1, "Delays", slap));
    // A different engine with its own folder, which shows that both arguments reach the matcher.
    EXPECT_EQ(slap.engine, 1);
    EXPECT_EQ(slap.mode, 5);
}

// On failure readWholeFile empties its buffer while readPreset does not touch its result, so a
// caller can keep the preset it already had. The paths cover a missing file, a folder, a FIFO, a
// file that is too large and a device.
TEST(PresetReader, UnreadableFilesLeaveTheResultAlone) {
    fixture::TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    // Nobody opens the other end, so an ordinary blocking open for reading would wait here for
    // good.
    const std::string fifo = dir.path() + "/pipe.patch";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir.path() + "/large.patch";
    const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // One byte above the limit. ftruncate sets the size without writing the data.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxPresetFileBytes + 1)), 0);
    ::close(fd);

    // A FIFO must not block the reader, a device must not feed it forever.
    const std::string paths[] = {dir.path() + "/missing.patch", dir.path(), fifo, large,
                                 "/dev/zero"};
    for (const std::string& path : paths) {
        ParsedPreset out;
        // Name and mode are set to values a reset would wipe out, so clearing the result before
        // failing would be noticed.
        out.presetName = "untouched";
        out.mode = 7;
        // Starts with one byte, otherwise the check for an empty buffer would prove nothing.
        std::vector<char> bytes{'x'};
        EXPECT_FALSE(readWholeFile(path, bytes)) << path;
        EXPECT_TRUE(bytes.empty()) << path;
        EXPECT_FALSE(readPreset(path, 2, "", out)) << path;
        EXPECT_EQ(out.presetName, "untouched") << path;
        EXPECT_EQ(out.mode, 7) << path;
    }
}

// An empty file is a successful read for readWholeFile. readPreset still returns false, as it does
// for an unreadable file, but here it resets the result and fills in the engine, so the return
// value alone does not tell the two apart.
TEST(PresetReader, FilesWithoutValueObjectsGiveDefaults) {
    fixture::TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    std::vector<char> bytes{'x'};
    EXPECT_TRUE(readWholeFile(dir.write("empty.patch", ""), bytes));
    EXPECT_TRUE(bytes.empty());

    // The length is given because the text starts with a NUL, where building from a plain C string
    // would stop and leave it empty.
    for (const std::string& text : {std::string(), std::string("\0\x01\xff{\"key\"", 8)}) {
        ParsedPreset out;
        // Old values that differ from the defaults, to show that they are overwritten.
        out.presetName = "old";
        out.flip = true;
        EXPECT_FALSE(readPreset(dir.write("plain.patch", text), 4, "", out));
        EXPECT_FALSE(out.valid);
        EXPECT_EQ(out.engine, 4);
        EXPECT_EQ(out.presetName, "");
        EXPECT_FALSE(out.flip);
        EXPECT_FLOAT_EQ(out.effect, 0.5f);
    }
}

TEST(PresetReader, OverlappingObjectsStayCheap) {
    // Every "key" after the first reaches back to the one opening brace, so each object spans
    // the whole text read so far; the scan must still finish promptly.
    std::string text = "{\"key\":\"var1\",\"value\":0.25";
    // Each round adds six bytes, 240000 in all. Reading every object in full would mean 40000
    // passes over 120000 bytes on average, close to five billion.
    for (int i = 0; i < 40000; ++i)
        text += "\"key\"}";
    ParsedPreset out;
    ASSERT_TRUE(parsePreset(text, 0, "", out));
    // The objects all hold the same var1, and the first value found is the one that counts.
    EXPECT_FLOAT_EQ(out.macros[0], 0.25f);
    // Only a lower bound, so the test does not fix how many overlapping objects the scan returns.
    EXPECT_GT(scanValueObjects(text).size(), 10u);
}

// Sets the first installed locale of the list for the whole process; false if none is.
bool useLocale(std::initializer_list<const char*> names) {
    // Names are tried in order of preference. setlocale returns null for one that is not installed
    // and leaves the current locale as it was.
    for (const char* name : names) {
        if (std::setlocale(LC_ALL, name)) return true;
    }
    return false;
}

// Under a decimal comma, C functions such as strtof stop at the point, and 0.75 would come out as
// 0.
TEST(PresetReader, DecimalPointIgnoresTheHostLocale) {
    if (!useLocale({"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    ParsedPreset out;
    const bool ok = parsePreset(valueObject("effect", "0.75"), 0, "", out);
    // Restored before the ASSERT below, which leaves the test at once on failure and would pass
    // the comma on to the tests that follow.
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(ok);
    EXPECT_FLOAT_EQ(out.effect, 0.75f);
}

TEST(PresetReader, LetterCaseIgnoresTheHostLocale) {
    // Where "I" does not lower-case to "i", these would miss their names and keywords.
    if (!useLocale({"tr_TR.UTF-8", "tr_TR.utf8", "az_AZ.UTF-8"})) {
        GTEST_SKIP() << "no locale with a dotted capital I installed";
    }
    // Each name contains a capital I. The three results are gathered first so that the locale is
    // back to "C" before anything is checked.
    const int riser = matchMode(4, "RISER", "");
    const int spin = matchMode(0, "SPIN CYCLE", "");
    const int glitch = matchMode(2, "GLITCH", "");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(riser, 0);
    EXPECT_EQ(spin, 4);
    EXPECT_EQ(glitch, 2);
}

} // namespace
} // namespace vexlo
