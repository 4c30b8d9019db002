// The starter library as it ships in presets/: the plug-in's own scan lists every file,
// its own reader takes each with all its values, and each names a mode of its bank's engine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "presets/library_scan.h"
#include "presets/preset_reader.h"
#include "temp_tree.h"

namespace vexlo {
namespace {

namespace fs = std::filesystem;

const fs::path kShippedLibrary = fs::path(VEXLO_SOURCE_DIR) / "presets";

// Every file below presets/, relative to it, sorted.
std::vector<std::string> shippedFiles() {
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kShippedLibrary)) {
        if (!entry.is_directory())
            files.push_back(entry.path().lexically_relative(kShippedLibrary));
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct ScannedPreset {
    int32_t bank;
    std::string folder;
    PresetEntry entry;
};

// The shipped library as the plug-in scans it, from a plug-in folder whose Content/Quav is
// the source folder itself.
class StarterLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(plugin.path().empty());
        ASSERT_EQ(mkdir((plugin.path() + "/Content").c_str(), 0755), 0);
        ASSERT_EQ(symlink(kShippedLibrary.c_str(), (plugin.path() + "/Content/Quav").c_str()), 0);
        scanLibrary(library, plugin.path());
        for (int32_t bank = 0; bank < kEngineCount; ++bank) {
            for (const PresetFolder& folder : library.banks[static_cast<size_t>(bank)].folders) {
                for (const PresetEntry& entry : folder.presets)
                    presets.push_back({bank, folder.name, entry});
            }
        }
    }

    fixture::TempFolder plugin;
    PresetLibrary library;
    std::vector<ScannedPreset> presets;
};

TEST_F(StarterLibraryTest, TheScanListsEveryShippedFileInTheBankItsFolderNames) {
    const std::vector<std::string> files = shippedFiles();
    ASSERT_FALSE(files.empty());

    // Nothing is shipped that the plug-in would not list: a file in the wrong place, with
    // another suffix or hidden would reach users' disks without ever showing up.
    std::vector<std::string> listed;
    for (const ScannedPreset& p : presets) {
        const std::string relative = fs::path(p.entry.path).lexically_relative(library.root);
        listed.push_back(relative);
        SCOPED_TRACE(relative);
        // Bank folder / folder / name.patch: no "(loose)" files and no sub-folder entries.
        const fs::path parts(relative);
        EXPECT_EQ(std::distance(parts.begin(), parts.end()), 3);
        EXPECT_EQ(bankIndexForFolder(parts.begin()->string()), p.bank);
        EXPECT_EQ(p.folder, std::next(parts.begin())->string());
        EXPECT_EQ(parts.extension(), ".patch");
        // A longer name is cut in the host's display.
        EXPECT_LE(p.entry.name.size(), 31u);
        EXPECT_LE(p.folder.size(), 31u);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, files);
    EXPECT_EQ(library.fileCount, static_cast<int32_t>(files.size()));

    std::array<int, kEngineCount> perBank{};
    for (const ScannedPreset& p : presets)
        ++perBank[static_cast<size_t>(p.bank)];
    for (int32_t bank = 0; bank < kEngineCount; ++bank)
        EXPECT_GE(perBank[static_cast<size_t>(bank)], 2) << kEngineNames[bank];
}

TEST_F(StarterLibraryTest, EveryPresetSetsAllItsValuesAndNamesAModeOfItsEngine) {
    ASSERT_FALSE(presets.empty());
    const char* const kRequired[] = {"effect", "var1",  "var2",   "var3",
                                     "var4",   "input", "output", "flip"};
    for (const ScannedPreset& p : presets) {
        SCOPED_TRACE(p.entry.path);
        std::vector<char> bytes;
        ASSERT_TRUE(readWholeFile(p.entry.path, bytes));
        const std::vector<PresetValue> values =
            scanValueObjects(std::string_view(bytes.data(), bytes.size()));

        // Each value is set on purpose, none left to the reader's defaults.
        for (const char* key : kRequired) {
            const auto found =
                std::find_if(values.begin(), values.end(),
                             [&](const PresetValue& v) { return v.key == key && v.hasValue; });
            EXPECT_NE(found, values.end()) << key;
        }
        const auto flip = std::find_if(values.begin(), values.end(),
                                       [](const PresetValue& v) { return v.key == "flip"; });
        if (flip != values.end()) {
            EXPECT_TRUE(flip->value == 0.0f || flip->value == 1.0f) << flip->value;
        }

        ParsedPreset parsed;
        ASSERT_TRUE(readPreset(p.entry.path, p.bank, p.folder, parsed));
        EXPECT_TRUE(parsed.valid);
        EXPECT_EQ(parsed.engine, p.bank);

        // The preset names the mode exactly, and the matcher, which also weighs the folder's
        // name, picks that very mode.
        int named = -1;
        for (int m = 0; m < kModesPerEngine; ++m) {
            if (parsed.presetName == modeAt(p.bank, m).name) named = m;
        }
        EXPECT_GE(named, 0) << "'" << parsed.presetName << "' is no mode of "
                            << kEngineNames[p.bank];
        EXPECT_EQ(parsed.mode, named) << "matched " << modeAt(p.bank, parsed.mode).name;

        // Values inside the parameters' ranges, and levels near unity: the library starts
        // from the input's loudness.
        EXPECT_GE(parsed.effect, 0.0f);
        EXPECT_LE(parsed.effect, 1.0f);
        for (float macro : parsed.macros) {
            EXPECT_GE(macro, 0.0f);
            EXPECT_LE(macro, 1.0f);
        }
        EXPECT_LE(std::fabs(parsed.inputDb), 6.0f);
        EXPECT_LE(std::fabs(parsed.outputDb), 6.0f);
    }
}

} // namespace
} // namespace vexlo
