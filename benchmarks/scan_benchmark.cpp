// Cost of the loader's file work: scanning a library of a few thousand presets, reading one
// preset file, and matching a name against an engine's modes.

#include <benchmark/benchmark.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "effect/mode_table.h"
#include "presets/library_scan.h"
#include "presets/preset_reader.h"

namespace {

// Builds a throwaway preset library on disk and times three operations on presets: scanning the
// whole tree, reading one file, and matching a name to a mode. The tree is made on the first call
// to fixture(), before a timed loop starts, and the scan and read benchmarks share it until it is
// deleted at exit. Name matching needs no files. The scan and read benchmarks check their result
// after the loop, so a broken set-up is reported as an error instead of a fast time.
constexpr int kFoldersPerBank = 12;
constexpr int kPresetsPerFolder = 40;
constexpr int kSubFolders = 2;
constexpr int kPresetsPerSubFolder = 10;

// A file that cannot be opened is passed over here, but the fixture still counts it, so it shows
// up as a mismatch in BM_ScanLibrary.
void writeFile(const std::string& path, const std::string& text) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// The name is pasted in without escaping, so it must hold no quotes or backslashes.
std::string presetText(const std::string& name) {
    std::string text = "{\"format\": 2, \"params\": [";
    const char* keys[] = {"effect", "var1", "var2", "var3", "var4", "input", "output", "flip"};
    for (const char* key : keys) {
        text += "{\"key\": \"" + std::string(key) + "\", \"value\": 0.4375, \"unit\": \"x\"}, ";
    }
    for (int i = 0; i < 60; ++i) {
        text += "{\"key\": \"other" + std::to_string(i) + "\", \"value\": 0.125}, ";
    }
    // This entry closes the list after 68 others, each ending in a comma, so the text stays valid
    // JSON. A reader going through in order passes all of them before it reaches the name.
    text += "{\"key\": \"preset\", \"valueName\": \"" + name + "\"}]}";
    return text;
}

// A library tree under a temporary plug-in folder, removed at exit.
class LibraryFixture {
public:
    LibraryFixture() {
        char pattern[] = "/tmp/vexlo-bench-XXXXXX";
        // base_ stays empty on failure, which tells the destructor there is nothing to remove.
        if (!mkdtemp(pattern)) return;
        base_ = pattern;
        pluginFolder_ = base_ + "/plugins/Vexlo";
        ::mkdir((base_ + "/plugins").c_str(), 0755);
        ::mkdir(pluginFolder_.c_str(), 0755);
        const std::string root = base_ + "/Quav";
        ::mkdir(root.c_str(), 0755);
        // Each bank gets 12 * (40 + 2 * 10) = 720 files, so six engines make 4320. The library
        // root sits beside the plugins folder, two levels up from the path handed to the scan.
        for (int bank = 0; bank < vexlo::kEngineCount; ++bank) {
            const std::string bankFolder = root + "/" + vexlo::kEngineNames[bank] + " Library";
            ::mkdir(bankFolder.c_str(), 0755);
            for (int f = 0; f < kFoldersPerBank; ++f) {
                const std::string folder = bankFolder + "/Folder " + std::to_string(f);
                ::mkdir(folder.c_str(), 0755);
                for (int p = 0; p < kPresetsPerFolder; ++p) {
                    const std::string name = "Preset " + std::to_string(p);
                    writeFile(folder + "/" + name + ".patch", presetText(name));
                    ++fileCount_;
                }
                for (int s = 0; s < kSubFolders; ++s) {
                    const std::string sub = folder + "/Sub " + std::to_string(s);
                    ::mkdir(sub.c_str(), 0755);
                    for (int p = 0; p < kPresetsPerSubFolder; ++p) {
                        writeFile(sub + "/Extra " + std::to_string(p) + ".patch", "{}");
                        ++fileCount_;
                    }
                }
            }
        }
        // This path exists only while kEngineNames contains ZAI; if that engine is renamed, change
        // it here too.
        samplePreset_ = root + "/ZAI Library/Folder 0/Preset 0.patch";
    }
    ~LibraryFixture() {
        if (base_.empty()) return;
        // FTW_DEPTH visits a folder's contents before the folder itself, since remove() deletes
        // only empty directories. FTW_PHYS keeps the walk from following symbolic links out of the
        // tree.
        nftw64(
            base_.c_str(),
            [](const char* p, const struct stat64*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    const std::string& pluginFolder() const { return pluginFolder_; }
    const std::string& samplePreset() const { return samplePreset_; }
    int fileCount() const { return fileCount_; }

private:
    std::string base_;
    std::string pluginFolder_;
    std::string samplePreset_;
    int fileCount_ = 0;
};

const LibraryFixture& fixture() {
    static const LibraryFixture tree;
    return tree;
}

void BM_ScanLibrary(benchmark::State& state) {
    const LibraryFixture& tree = fixture();
    vexlo::PresetLibrary library;
    for (auto _ : state) {
        vexlo::scanLibrary(library, tree.pluginFolder());
        benchmark::DoNotOptimize(library.fileCount);
    }
    // The library object is reused across iterations, so this check passes only if each scan
    // starts its count afresh rather than adding to the last.
    if (library.fileCount != tree.fileCount()) state.SkipWithError("scan missed files");
    state.SetItemsProcessed(state.iterations() * library.fileCount);
    state.counters["files"] = library.fileCount;
}
BENCHMARK(BM_ScanLibrary)->Unit(benchmark::kMillisecond);

void BM_ReadPreset(benchmark::State& state) {
    const LibraryFixture& tree = fixture();
    vexlo::ParsedPreset preset;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vexlo::readPreset(tree.samplePreset(), 0, "Folder 0", preset));
    }
    if (!preset.valid) state.SkipWithError("preset not read");
}
BENCHMARK(BM_ReadPreset)->Unit(benchmark::kMicrosecond);

void BM_MatchMode(benchmark::State& state) {
    int engine = 0;
    for (auto _ : state) {
        // Moving to the next engine each time makes the reported figure an average over the
        // engines, not the cost of one mode list.
        benchmark::DoNotOptimize(vexlo::matchMode(engine, "Huge Halo Lead Deluxe", "Leads"));
        engine = (engine + 1) % vexlo::kEngineCount;
    }
}
BENCHMARK(BM_MatchMode)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
