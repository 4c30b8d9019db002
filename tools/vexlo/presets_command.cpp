/*
 * Lists the preset library that belongs to one plug-in folder, as text or as JSON. runPresets
 * settles the folder, scans it once, and hands the folder choice, the candidate roots and the scan
 * to one of two printers. An empty library root means that no library was found: JSON then gives
 * null, and text lists the places searched. With --counts both printers leave out the single
 * presets but keep the totals.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli_error.h"
#include "commands.h"
#include "effect/mode_table.h"
#include "options.h"
#include "plugin.h"
#include "preset_file.h"
#include "presets/library_scan.h"
#include "text.h"

namespace vexlo::cli {

namespace {

// Adds up the folders' presets, so a bank without folders counts 0. Both printers use it, which
// keeps their totals in agreement.
size_t presetCount(const PresetBank& bank) {
    size_t count = 0;
    for (const PresetFolder& folder : bank.folders)
        count += folder.presets.size();
    return count;
}

// Only a count of exactly 1 takes the singular, so zero reads "0 presets".
std::string plural(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string folderSource(const PluginFolderChoice& where) {
    // Must match the word pluginFolderFor stores; it is the one case in which pluginFile is filled
    // in.
    if (where.from == "plugin") return "found from the plug-in " + where.pluginFile;
    return "from " + where.from;
}

// The JSON is written by hand: names and paths go through jsonString for quoting, and a comma goes
// before each item except the first, so no list ends with one.
void printJson(const PluginFolderChoice& where, const std::vector<std::string>& candidates,
               const PresetLibrary& library, bool withPresets) {
    std::printf("{\n  \"pluginFolder\": %s,\n  \"from\": %s,\n", jsonString(where.folder).c_str(),
                jsonString(where.from).c_str());
    // The key is left out, not set to null, when the folder came from the option or the
    // environment.
    if (!where.pluginFile.empty())
        std::printf("  \"plugin\": %s,\n", jsonString(where.pluginFile).c_str());
    std::vector<std::string> quotedCandidates;
    for (const std::string& candidate : candidates)
        quotedCandidates.push_back(jsonString(candidate));
    std::printf("  \"candidates\": [%s],\n  \"root\": %s,\n  \"fileCount\": %d,\n  \"banks\": [",
                join(quotedCandidates, ", ").c_str(),
                library.root.empty() ? "null" : jsonString(library.root).c_str(),
                static_cast<int>(library.fileCount));
    for (size_t b = 0; b < library.banks.size(); ++b) {
        const PresetBank& bank = library.banks[b];
        // The slot number also indexes kEngineNames, so the library must not hold more banks than
        // there are names.
        std::printf("%s\n    {\"index\": %zu, \"engine\": %s, \"path\": %s, \"presetCount\": %zu, "
                    "\"folders\": [",
                    b == 0 ? "" : ",", b, jsonString(kEngineNames[b]).c_str(),
                    bank.path.empty() ? "null" : jsonString(bank.path).c_str(), presetCount(bank));
        for (size_t f = 0; f < bank.folders.size(); ++f) {
            const PresetFolder& folder = bank.folders[f];
            std::printf("%s\n      {\"name\": %s, \"presetCount\": %zu", f == 0 ? "" : ",",
                        jsonString(folder.name).c_str(), folder.presets.size());
            // Under --counts the "presets" key is absent, so a reader can tell names left out from
            // an empty folder.
            if (withPresets) {
                std::printf(", \"presets\": [");
                for (size_t p = 0; p < folder.presets.size(); ++p) {
                    std::printf("%s\n        {\"name\": %s, \"path\": %s}", p == 0 ? "" : ",",
                                jsonString(folder.presets[p].name).c_str(),
                                jsonString(folder.presets[p].path).c_str());
                }
                std::printf("\n      ]");
            }
            std::printf("}");
        }
        // An empty folder list closes on the same line as "[]"; otherwise the bracket goes on a
        // line of its own.
        std::printf("%s]}", bank.folders.empty() ? "" : "\n    ");
    }
    std::printf("\n  ]\n}\n");
}

void printText(const PluginFolderChoice& where, const std::vector<std::string>& candidates,
               const PresetLibrary& library, bool withPresets) {
    std::printf("Plug-in folder: %s (%s)\n", where.folder.c_str(), folderSource(where).c_str());
    // Without a root there are no banks worth showing, so the search places are printed in their
    // stead and the function ends.
    if (library.root.empty()) {
        std::printf("No preset library found. The plug-in looks for these folders, in order:\n");
        for (const std::string& candidate : candidates)
            std::printf("  %s\n", candidate.c_str());
        return;
    }
    std::printf("Library:        %s (%s)\n", library.root.c_str(),
                plural(static_cast<size_t>(library.fileCount), "preset", "presets").c_str());
    bool spaced = false; // a bank with folders stands apart from its neighbours
    for (size_t b = 0; b < library.banks.size(); ++b) {
        const PresetBank& bank = library.banks[b];
        const bool hasFolders = !bank.folders.empty();
        // If only bank 1 of banks 0 to 3 has folders, blank lines come before banks 0, 1 and 2,
        // while bank 3 follows bank 2 directly.
        if (b == 0 || hasFolders || spaced) std::printf("\n");
        // Set before the continue below, so that an empty bank also clears it for the next one.
        spaced = hasFolders;
        std::printf("Bank %zu %s: ", b, kEngineNames[b]);
        if (!hasFolders) {
            std::printf("no presets\n");
            continue;
        }
        std::printf("%s in %s, from %s\n", plural(presetCount(bank), "preset", "presets").c_str(),
                    plural(bank.folders.size(), "folder", "folders").c_str(), bank.path.c_str());
        for (const PresetFolder& folder : bank.folders) {
            std::printf("  %s: %s\n", folder.name.c_str(),
                        plural(folder.presets.size(), "preset", "presets").c_str());
            if (!withPresets) continue;
            for (const PresetEntry& entry : folder.presets)
                std::printf("    %s\n", entry.name.c_str());
        }
    }
}

} // namespace

int runPresets(const Words& words) {
    // The flag beside each name tells whether the option takes a value, as --plugin and
    // --plugin-folder do.
    Arguments arguments("presets", words,
                        {{"help", false},
                         {"json", false},
                         {"counts", false},
                         {"plugin", true},
                         {"plugin-folder", true},
                         {"quiet", false}});
    // Answered before any folder is looked for, so help does not depend on finding a plug-in.
    if (arguments.has("help")) {
        printCommandHelp("presets");
        return kExitOk;
    }
    if (!arguments.positional().empty())
        fail(kExitUsage, "presets takes no file names; see 'vexlo presets --help'");
    auto folderOption = arguments.value("plugin-folder");
    // Given --plugin-folder, no plug-in is looked up and the empty path goes unused. A folder set
    // only in the environment does not skip the lookup.
    const std::string pluginPath =
        folderOption ? std::string() : resolvePluginPath(arguments.value("plugin").value_or(""));
    const PluginFolderChoice where = pluginFolderFor(folderOption, pluginPath);

    PresetLibrary library;
    scanLibrary(library, where.folder);
    // Built from the same folder as the scan. JSON prints the candidates every time, text only
    // when no library was found.
    const std::vector<std::string> candidates = libraryRootCandidates(where.folder);
    if (arguments.has("json"))
        printJson(where, candidates, library, !arguments.has("counts"));
    else
        printText(where, candidates, library, !arguments.has("counts"));
    return kExitOk;
}

} // namespace vexlo::cli
