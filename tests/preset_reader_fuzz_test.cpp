/*
 * Feeds randomly damaged preset texts to the reader and checks that its results stay within their
 * limits. mutate() edits one of the seeds, and checkParse() passes the text through the parser,
 * the object scan, the string field lookup and the mode match. A second test checks that reading a
 * file agrees with parsing the same bytes in memory. Both generators start from fixed numbers, so
 * a failing round can be repeated, but adding or removing a single random() call changes the texts
 * that follow.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "presets/preset_reader.h"

namespace vexlo {
namespace {

// clang-format off
const char* const kSeeds[] = {
    R"({"name": "x", "params": [{"key": "effect", "value": 0.25}, {"key": "var1", "value": 1e-3},
        {"key": "variation", "value": -2}, {"key": "ambience", "value": 0.9, "valueName": "a"},
        {"key": "input", "value": 0.7}, {"key": "output", "value": 0.2}, {"key": "flip", "value": 1},
        {"key": "preset", "valueName": "Huge \"Halo\" Lead\\"}]})",
    R"({"key":"var2","value":"0.5"}{"key":"var3"  :  "valueName":"v",  "value" : .5e1}{"key":"preset","valueName":"Room)",
    "\"key\"{\"key\"}\"value\":}{\"valueName\":\\\"",
};

// Fragments that steer mutations towards the reader's own syntax; "" stands for a NUL byte.
const char* const kTokens[] = {
    "{", "}", "\"", "\\", ":", " ", "\"key\"", "\"value\"", "\"valueName\"", "\"preset\"",
    "\"effect\"", "\"var4\"", "\"flip\"", "\"input\"", "nan", "inf", "-1e39", "1e400", "0x1p3",
    "\xff", "",
};
// clang-format on

std::string mutate(const std::string& input, std::mt19937& random) {
    // Applies one to eight edits, each to the result of the one before, so damage can pile up in
    // one text.
    std::string text = input;
    const int steps = 1 + static_cast<int>(random() % 8);
    for (int s = 0; s < steps; ++s) {
        // May equal the size, one past the last byte, which insert, erase, substr and resize
        // accept.
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 6) {
        case 0: // flip a byte
            // The modulo turns the end position into 0, as there is no byte to overwrite there.
            if (!text.empty()) text[at % text.size()] = static_cast<char>(random());
            break;
        case 1: { // insert a token
            const char* token = kTokens[random() % (sizeof kTokens / sizeof kTokens[0])];
            // Building from a C string would add nothing for the empty entry, so its single NUL is
            // made by count.
            text.insert(at, token[0] == '\0' ? std::string(1, '\0') : std::string(token));
            break;
        }
        case 2: // erase a range
            // erase shortens the count at the end of the text, so a range reaching past it is
            // fine.
            text.erase(at, random() % 16);
            break;
        case 3: { // duplicate a range
            // Copied out first, because the insert moves the bytes it came from; up to 63 bytes,
            // fewer near the end.
            const std::string piece = text.substr(at, random() % 64);
            text.insert(random() % (text.size() + 1), piece);
            break;
        }
        case 4: // truncate
            text.resize(at);
            break;
        default: // insert random bytes
            // Counting down from 0..3 to 0 inserts one to four bytes.
            for (int i = static_cast<int>(random() % 4); i >= 0; --i) {
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at % (text.size() + 1)),
                            static_cast<char>(random()));
            }
            break;
        }
        if (text.size() > 4096) text.resize(4096);
    }
    return text;
}

// The ASSERT macros return from this helper only, so a caller in a loop must look at
// HasFatalFailure() itself.
void checkParse(const std::string& text, int32_t engine) {
    // An exactly sized copy, so a read past the end is caught by AddressSanitizer.
    std::unique_ptr<char[]> bytes(new char[text.size() + 1]);
    std::copy(text.begin(), text.end(), bytes.get());
    const std::string_view view(bytes.get(), text.size());

    ParsedPreset out;
    // The folder is the first 0 to 39 bytes of the same text, so it can be as damaged as the
    // preset.
    const bool ok = parsePreset(view, engine, text.substr(0, text.size() % 40), out);
    ASSERT_EQ(out.valid, ok);
    ASSERT_EQ(out.engine, engine);
    // Checked whether or not the parse succeeded, since a failed one also has to leave usable
    // values.
    ASSERT_GE(out.mode, 0);
    ASSERT_LT(out.mode, 12);
    ASSERT_GE(out.inputDb, -24.0f);
    ASSERT_LE(out.inputDb, 12.0f);
    ASSERT_GE(out.outputDb, -24.0f);
    ASSERT_LE(out.outputDb, 12.0f);
    // Only NaN is ruled out; effect is not clamped, so no range is checked.
    ASSERT_FALSE(std::isnan(out.effect));
    for (float m : out.macros)
        ASSERT_FALSE(std::isnan(m));
    // Removing escapes can only shorten a name.
    ASSERT_LE(out.presetName.size(), text.size());

    for (const PresetValue& v : scanValueObjects(view))
        ASSERT_FALSE(v.key.empty());
    for (const char* name : {"key", "valueName", ""}) {
        ASSERT_LE(readStringField(view, name).size(), text.size());
    }
    // Raw bytes serve as the name and their second half as the folder, so the matcher also meets
    // control and non-ASCII characters.
    const int mode =
        matchMode(engine, std::string(view), std::string(view.substr(view.size() / 2)));
    ASSERT_GE(mode, 0);
    ASSERT_LT(mode, 12);
}

TEST(PresetReaderFuzz, MutatedTextsNeverMisbehave) {
    std::mt19937 random(20240607u);
    for (int i = 0; i < 4000; ++i) {
        const std::string seed = kSeeds[i % (sizeof kSeeds / sizeof kSeeds[0])];
        const std::string text = mutate(seed, random);
        SCOPED_TRACE(i);
        checkParse(text, static_cast<int32_t>(i % 6));
        // Stops at the first bad text instead of reporting every later round as well.
        if (HasFatalFailure()) return;
    }
}

TEST(PresetReaderFuzz, FileReadsAgreeWithTextParsing) {
    char pattern[] = "/tmp/vexlo-fuzz-XXXXXX";
    // mkstemp writes the chosen name into the array, which is why pattern is not a pointer to a
    // literal. Only the name is needed from here on.
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::mt19937 random(7u);
    for (int i = 0; i < 200; ++i) {
        // The 3 is the number of seeds written out, so a new seed is used here only once this is
        // raised.
        const std::string text = mutate(kSeeds[i % 3], random);
        std::FILE* f = std::fopen(pattern, "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the buffered bytes, which must be in the file before it is read back.
        std::fclose(f);

        ParsedPreset fromFile;
        ParsedPreset fromText;
        const bool fileOk = readPreset(pattern, 2, "Folder", fromFile);
        // Success and failure must agree too; the fields are compared only after a success.
        ASSERT_EQ(fileOk, parsePreset(text, 2, "Folder", fromText)) << i;
        if (!fileOk) continue;
        EXPECT_EQ(fromFile.mode, fromText.mode) << i;
        EXPECT_EQ(fromFile.presetName, fromText.presetName) << i;
        // Equal bytes must give the very same float, so there is no tolerance.
        EXPECT_EQ(fromFile.effect, fromText.effect) << i;
    }
    std::remove(pattern);
}

} // namespace
} // namespace vexlo
