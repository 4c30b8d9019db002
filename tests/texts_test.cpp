// Value texts of the effect object: mode and macro names, library names with the pick rule
// and the length limit, and the texts before the scan.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "effect/vexlo.h"
#include "preset_fixture.h"

namespace vexlo {
namespace {

std::string shortened(const char* name) {
    return std::string(name, 30) + "~"; // fits the host's 31-character display
}

class TextsTest : public ::testing::Test {
protected:
    // One plug-in folder per process: every object in this program sees the same library.
    static void SetUpTestSuite() { fixture::usePresetLibrary(); }

    void SetUp() override { fx = std::make_unique<Vexlo>(); }

    void waitForScan() {
        ASSERT_TRUE(fixture::waitUntil([&] { return fx->scanComplete.load(); }));
    }

    std::string text(int32_t index, float plain) {
        std::string t;
        EXPECT_TRUE(fx->formatValue(index, t, plain)) << index;
        return t;
    }

    std::unique_ptr<Vexlo> fx;
};

TEST_F(TextsTest, FreshObject) {
    // clang-format off
    const struct { int32_t index; const char* expected; } rows[] = {
        {param::mode,     "Wide Halo"},
        {param::modename, "Wide Halo"},
        {param::l1,       "Width"},
        {param::l2,       "Shine"},
        {param::l3,       "Space"},
        {param::l4,       "Detune"},
        {param::loaded,   "no preset loaded"},
    };
    // clang-format on
    for (const auto& row : rows)
        EXPECT_EQ(text(row.index, 0.0f), row.expected) << row.index;

    std::string unused;
    for (int32_t index : {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11})
        EXPECT_FALSE(fx->formatValue(index, unused, 0.0f)) << index;
    fx->setPlain(param::engine, 2.0f);
    EXPECT_EQ(fx->displayText(param::engine), "TESSIL");
    EXPECT_EQ(fx->displayText(param::mode), "Chop 16");
}

TEST_F(TextsTest, ModeAndMacroNamesFollowEngineAndMode) {
    // clang-format off
    const struct { float engine, mode; int32_t index; float plain; const char* expected; } rows[] = {
        {1, 1, param::modename,  0.0f, "Found Tape"},
        {1, 1, param::l1,        0.0f, "Wow"},
        {1, 1, param::l4,        0.0f, "Drive"},
        {1, 1, param::mode,      0.0f, "Jazz Combo"},  // Mode shows the value asked about
        {1, 1, param::mode,     -0.4f, "Jazz Combo"},
        {0, 0, param::mode,     11.6f, "Freq Drift"},  // pulled back to the twelfth mode
        {2, 5, param::mode,      1.0f, "Triplet Cuts"},
    };
    // clang-format on
    for (const auto& row : rows) {
        fx->setPlain(param::engine, row.engine);
        fx->setPlain(param::mode, row.mode);
        EXPECT_EQ(text(row.index, row.plain), row.expected)
            << "engine " << row.engine << ", mode " << row.mode << ", index " << row.index;
    }
}

TEST_F(TextsTest, LibraryNamesUseThePickRuleAndTheLengthLimit) {
    waitForScan();
    // clang-format off
    const struct { float bank, folderCell; int32_t index; float plain; std::string expected; } rows[] = {
        // ZAI: Alpha, Beta and the long folder name; the Folder text follows the value shown.
        {0, 0.0f, param::folder, 0.0f,  "Alpha"},
        {0, 0.0f, param::folder, 0.5f,  "Beta"},
        {0, 0.0f, param::folder, 0.74f, "Beta"},
        {0, 0.0f, param::folder, 0.76f, shortened(fixture::kLongFolder)},
        {0, 0.9f, param::folder, 1.0f,  shortened(fixture::kLongFolder)},
        // The Preset text picks its folder with the Folder cell.
        {0, 0.0f, param::preset, 0.0f,  "Amber"},
        {0, 0.0f, param::preset, 0.34f, "Broken"},
        {0, 0.0f, param::preset, 0.66f, "Grit"},
        {0, 0.0f, param::preset, 1.0f,  shortened(fixture::kLongPreset)},
        {0, 0.5f, param::preset, 0.0f,  "Solo"},                       // one preset takes all
        {0, 0.5f, param::preset, 0.9f,  "Solo"},
        {0, 1.0f, param::preset, 0.0f,  shortened(fixture::kPreset32)}, // 32 characters
        {0, 1.0f, param::preset, 1.0f,  shortened(fixture::kPreset33)}, // 33 characters
        // KAVRO: one folder takes every Folder value.
        {1, 0.9f, param::folder, 0.9f,  "Keys"},
        {1, 0.9f, param::preset, 0.4f,  "k1"},
        {1, 0.9f, param::preset, 0.6f,  "k2"},
        // Bank slots without folders.
        {2, 0.0f, param::folder, 0.0f,  "(no presets found)"},
        {5, 0.5f, param::preset, 0.5f,  "(no presets found)"},
    };
    // clang-format on
    for (const auto& row : rows) {
        fx->setPlain(param::bank, row.bank);
        fx->setPlain(param::folder, row.folderCell);
        EXPECT_EQ(text(row.index, row.plain), row.expected)
            << "bank " << row.bank << ", folder cell " << row.folderCell << ", index " << row.index
            << " at " << row.plain;
    }
}

TEST_F(TextsTest, ScanningUntilTheLibraryIsPublished) {
    // Before a library is published the texts say so: an effect without a loader thread never
    // publishes one, so it shows the state for certain.
    {
        const auto unscanned = std::make_unique<Vexlo>(PresetLoading::None);
        std::string folderText, presetText;
        unscanned->formatValue(param::folder, folderText, 0.0f);
        unscanned->formatValue(param::preset, presetText, 0.0f);
        EXPECT_EQ(folderText, "scanning...");
        EXPECT_EQ(presetText, "scanning...");
    }
    // With the loader, the scan races the first texts: whenever the flag is still unset after
    // a text was made, that text was made before the scan. (Which side wins depends on the
    // machine; two busy emulated cores let the scan win every time.)
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto fresh = std::make_unique<Vexlo>();
        std::string folderText, presetText;
        fresh->formatValue(param::folder, folderText, 0.0f);
        fresh->formatValue(param::preset, presetText, 0.0f);
        if (fresh->scanComplete.load()) continue;
        EXPECT_EQ(folderText, "scanning...");
        EXPECT_EQ(presetText, "scanning...");
    }
    waitForScan();
    EXPECT_EQ(text(param::folder, 0.0f), "Alpha");
}

} // namespace
} // namespace vexlo
