// The starter library through the built tool, as a user meets it right after a build: the
// built plug-in finds it beside itself with no setting, and every preset loads through
// Bank, Folder and Preset and renders at a sane level.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "presets/library_scan.h"
#include "presets/preset_reader.h"

#include "cli_harness.h"

namespace {

using namespace cli_harness;
namespace fs = std::filesystem;

struct ListedPreset {
    std::string engine;
    std::string folder;
    std::string name;
    std::string path;
};

// The text of "key": "..." on one line of 'presets --json', or empty.
std::string field(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\": \"";
    const size_t at = line.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + marker.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

// The presets of 'presets --json', which gives a bank, a folder or a preset per line.
std::vector<ListedPreset> listedPresets(const std::string& json) {
    std::vector<ListedPreset> presets;
    std::string engine;
    std::string folder;
    std::istringstream lines(json);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"engine\": ") != std::string::npos) {
            engine = field(line, "engine");
        } else if (line.find("\"presets\": [") != std::string::npos) {
            folder = field(line, "name");
        } else if (line.find("\"path\": ") != std::string::npos && !engine.empty()) {
            presets.push_back({engine, folder, field(line, "name"), field(line, "path")});
        }
    }
    return presets;
}

double peakDb(const Audio& audio) {
    float peak = 0.0f;
    for (float s : audio.samples)
        peak = std::max(peak, std::fabs(s));
    return 20.0 * std::log10(std::max(peak, 1e-9f));
}

double rmsDb(const Audio& audio) {
    double sum = 0.0;
    for (float s : audio.samples)
        sum += double(s) * s;
    return 10.0 * std::log10(std::max(sum / std::max<size_t>(audio.samples.size(), 1), 1e-18));
}

class StarterLibraryCliTest : public CliHarness {
protected:
    void SetUp() override {
        CliHarness::SetUp();
        // The library is found from where the plug-in lies, as after an install.
        unsetenv("QEL_PLUGIN_FOLDER");
        unsetenv("VEXLO_PLUGIN");
        RunResult listed = run({"presets", "--json"});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        json = listed.out;
        presets = listedPresets(json);
    }

    std::string json;
    std::vector<ListedPreset> presets;
};

TEST_F(StarterLibraryCliTest, TheBuiltPluginListsTheShippedLibraryBesideItself) {
    const std::string root = fs::path(VEXLO_PLUGIN_PATH).parent_path().string() + "/Content/Quav";
    EXPECT_NE(json.find("\"from\": \"plugin\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"root\": \"" + root + "\""), std::string::npos) << json;

    // The build's copy is the shipped library, every file of it and nothing else.
    const fs::path shipped = fs::path(VEXLO_SOURCE_DIR) / "presets";
    std::vector<std::string> expected;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(shipped)) {
        if (!entry.is_directory()) expected.push_back(entry.path().lexically_relative(shipped));
    }
    std::vector<std::string> found;
    for (const ListedPreset& p : presets)
        found.push_back(fs::path(p.path).lexically_relative(root));
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);

    for (int engine = 0; engine < vexlo::kEngineCount; ++engine) {
        const std::string name = vexlo::kEngineNames[engine];
        const auto count = std::count_if(presets.begin(), presets.end(),
                                         [&](const ListedPreset& p) { return p.engine == name; });
        EXPECT_GE(count, 2) << name;
    }

    // The listing for people shows every bank with presets.
    RunResult text = run({"presets", "-q"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("Library:        " + root + " ("), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("no presets"), std::string::npos) << text.out;
}

TEST_F(StarterLibraryCliTest, EveryPresetLoadsByBankFolderAndPresetAndRendersNearTheInputLevel) {
    ASSERT_FALSE(presets.empty());
    writeAudio(path("in.wav"), testSignal(2, 44100, 2.0), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const Audio input = readAudio(path("in.wav"));

    for (const ListedPreset& p : presets) {
        SCOPED_TRACE(p.engine + " / " + p.folder + " / " + p.name);
        const std::vector<std::string> choice = {"--set", "Bank=" + p.engine,
                                                 "--set", "Folder=" + p.folder,
                                                 "--set", "Preset=" + p.name};
        const int32_t bank = vexlo::bankIndexForFolder(p.engine);
        vexlo::ParsedPreset file;
        ASSERT_TRUE(vexlo::readPreset(p.path, bank, p.folder, file));
        const std::string mode = vexlo::modeAt(bank, file.mode).name;

        std::vector<std::string> arguments = {"params", "--json", "-q"};
        arguments.insert(arguments.end(), choice.begin(), choice.end());
        RunResult chosen = run(arguments);
        ASSERT_EQ(chosen.exitCode, 0) << chosen.err;
        const std::pair<std::string, std::string> expected[] = {
            {"Engine", p.engine},
            {"Mode", mode},
            // As a host is given it: at most 31 characters.
            {"Loaded", (p.name + "  [" + file.presetName + "]").substr(0, 31)},
        };
        for (const auto& [name, value] : expected) {
            const std::string line = "\"name\": \"" + name + "\"";
            const size_t at = chosen.out.find(line);
            ASSERT_NE(at, std::string::npos) << name;
            EXPECT_EQ(field(chosen.out.substr(at, chosen.out.find('\n', at) - at), "value"), value)
                << name;
        }

        arguments = {"render", path("in.wav"), path("out.wav"), "--tempo", "120", "-q"};
        arguments.insert(arguments.end(), choice.begin(), choice.end());
        RunResult rendered = run(arguments);
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        const Audio output = readAudio(path("out.wav"));
        ASSERT_EQ(output.frames(), input.frames());
        // Sounding, and neither much louder nor much quieter than what went in.
        EXPECT_NEAR(peakDb(output), peakDb(input), 6.0);
        EXPECT_NEAR(rmsDb(output), rmsDb(input), 6.0);
    }
}

} // namespace

#endif
