// Library names with letters beyond ASCII, through the built plug-in: every text the host
// receives is valid UTF-8, however the length limits fall on the names' characters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "effect/vexlo.h"
#include "preset_fixture.h"
#include "temp_tree.h"
#include "vst_host.h"

namespace vexlo {
namespace {

// True when text is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<size_t>(extra) >= text.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const uint32_t smallest[4] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Names whose 30th and 31st bytes fall on every position inside 2-, 3- and 4-byte characters.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const char* letter : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5"}) { // é € 🎵
        const size_t width = std::string(letter).size();
        for (size_t offset = 0; offset < width; ++offset) {
            std::string name(offset, 'a');
            while (name.size() < 40)
                name += letter;
            out.push_back(name);
        }
    }
    return out;
}

const char* const kFolder = "F\xC3\xB6lder mit \xC3\xBC"
                            "berl\xC3\xA4ngen Namen \xE2\x99\xAB\xE2\x99\xAB\xE2\x99\xAB";

// Folder and Preset texts longer than 31 bytes end in "~" after the longest whole-character
// prefix of at most 30 bytes; Loaded is cut by the host copy to at most 31 bytes.
void expectShortened(const std::string& text, const std::string& name, size_t limit, bool tilde) {
    EXPECT_TRUE(isValidUtf8(text)) << text;
    std::string kept = text;
    if (tilde) {
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back(), '~') << text;
        kept.pop_back();
    }
    EXPECT_TRUE(startsWith(name, kept)) << text;
    EXPECT_LE(kept.size(), limit) << text;
    EXPECT_GE(kept.size() + 3, limit) << text; // cut no further back than one character
}

TEST(Utf8Texts, EveryTextTheHostReceivesIsValid) {
    fixture::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string bank = folder.path() + "/Content/Quav/MIRVA/presets/" + kFolder + "/";
    for (const std::string& name : names())
        fixture::writeFile(bank + name + ".patch", fixture::patchText({{"effect", 0.5f}}, ""));
    ASSERT_EQ(setenv("QEL_PLUGIN_FOLDER", folder.path().c_str(), 1), 0);

    std::string error;
    auto instance = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(instance) << error;
    ASSERT_TRUE(fixture::waitUntil(
        [&] { return instance->parameterDisplay(param::folder) != "scanning..."; }));
    instance->setParameter(param::bank, 4.0f / 5.0f);
    expectShortened(instance->parameterDisplay(param::folder), kFolder, 30, true);

    // The loader adopts the selection it finds in its first passes without loading it: once it
    // has followed two moves of Engine and Mode, every later move of Preset is a load.
    for (float engine : {1.0f, 0.6f}) {
        instance->setParameter(param::engine, engine);
        instance->setParameter(param::mode, 1.0f);
        const float textValue = (11.0f + 12.0f * std::round(engine * 5.0f)) / 71.0f;
        ASSERT_TRUE(fixture::waitUntil([&] {
            return std::fabs(instance->getParameter(param::modename) - textValue) < 1e-5f;
        }));
    }
    // The first preset is selected already, so it comes last.
    const std::vector<std::string> all = names();
    for (size_t step = 1; step <= all.size(); ++step) {
        const size_t j = step % all.size();
        instance->setParameter(param::preset,
                               static_cast<float>(j) / static_cast<float>(all.size() - 1));
        const std::string shown = instance->parameterDisplay(param::preset);
        SCOPED_TRACE(shown);
        const std::string* name = nullptr;
        for (const std::string& candidate : all)
            if (startsWith(candidate, shown.substr(0, shown.size() - 1))) name = &candidate;
        ASSERT_NE(name, nullptr);
        expectShortened(shown, *name, 30, true);

        // No two names share their first 28 bytes.
        std::string loaded;
        ASSERT_TRUE(fixture::waitUntil([&] {
            loaded = instance->parameterDisplay(param::loaded);
            return loaded.size() >= 28 && startsWith(*name, loaded.substr(0, 28));
        })) << "the preset was not loaded: "
            << loaded;
        expectShortened(loaded, *name, 31, false);
    }
    for (int index = 0; index < instance->numParameters(); ++index) {
        EXPECT_TRUE(isValidUtf8(instance->parameterName(index))) << index;
        EXPECT_TRUE(isValidUtf8(instance->parameterDisplay(index))) << index;
    }
    unsetenv("QEL_PLUGIN_FOLDER");
}

} // namespace
} // namespace vexlo
