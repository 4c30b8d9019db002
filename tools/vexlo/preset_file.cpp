/*
 * Turns a preset's path into an engine, a folder name and values, and sets those values through
 * the plug-in's parameters. readPresetFile checks the file, looks for it in the scanned library,
 * and reads the engine from the names of the enclosing folders only when the scan does not list
 * it. applyPresetFile and describePreset walk the same list of steps, so both cover the same
 * parameters in the same order. describePreset asks the plug-in for its current displays, so it
 * reports the preset's values only after applyPresetFile has run. The code after each fail call
 * relies on fail not returning.
 */
#include "preset_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_error.h"
#include "effect/mode_table.h"
#include "plugin.h"
#include "presets/library_scan.h"
#include "presets/plugin_folder.h"
#include "text.h"

namespace vexlo::cli {

namespace {

// Where a preset file sits in the library's layout.
struct Placement {
    // Stays -1 while no engine is known; readPresetFile tests for a negative value.
    int32_t bank = -1;
    std::string bankFolder;
    std::string folderName;
    std::string displayName;
};

// Resolves links and relative parts, so two spellings of one file compare equal. The result is
// empty when realpath fails, for instance because nothing exists at the path, and callers must
// test for that.
std::string canonical(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The file name without ".patch" (in any letter case), as the scan names its entries.
std::string presetStem(const std::string& fileName) {
    const size_t suffix = 6;
    // The length must exceed the suffix, so a file named just ".patch" keeps its name instead of
    // ending up with an empty one. "Lead.PATCH" gives "Lead".
    if (fileName.size() > suffix && toLower(fileName.substr(fileName.size() - suffix)) == ".patch")
        return fileName.substr(0, fileName.size() - suffix);
    return fileName;
}

// The folders of the absolute form of path, with "." and ".." taken out by name only: a
// link is named as the user sees it, as the scan lists it.
std::vector<std::string> folderComponents(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        // If the working directory cannot be read, the path stays relative and only the folders
        // written in it are considered.
        if (getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= absolute.size()) {
        size_t slash = absolute.find('/', start);
        if (slash == std::string::npos) slash = absolute.size();
        std::string part = absolute.substr(start, slash - start);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is ignored. "/lib/old/../Bass/a.patch"
            // ends as lib, Bass once the file name is dropped.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    if (!parts.empty()) parts.pop_back(); // the file itself
    return parts;
}

// Searches a fresh scan for the entry that resolves to the same file as path. On false, place is
// left as it was, and the caller fills it from the folder names.
bool placeInLibrary(const std::string& path, const std::string& pluginFolder, Placement& place) {
    const std::string target = canonical(path);
    if (target.empty()) return false;
    PresetLibrary library;
    scanLibrary(library, pluginFolder);
    for (size_t b = 0; b < library.banks.size(); ++b) {
        for (const PresetFolder& folder : library.banks[b].folders) {
            for (const PresetEntry& entry : folder.presets) {
                // Comparing names first avoids a realpath call for every preset in the library.
                // Both the given name and the resolved one count, since path may be a link with a
                // different name from its target.
                if (leafName(entry.path) != leafName(path) &&
                    leafName(entry.path) != leafName(target))
                    continue;
                if (canonical(entry.path) != target) continue;
                // The slot number serves directly as the engine number in readPresetFile.
                place.bank = static_cast<int32_t>(b);
                // The root's sub-folder that named the bank (several may feed one slot).
                const std::string inRoot = entry.path.substr(library.root.size() + 1);
                // With root "/p/Lib" and entry "/p/Lib/Bass/presets/a.patch", inRoot is
                // "Bass/presets/a.patch" and this gives "Bass". It relies on entry paths starting
                // with the root and one slash.
                place.bankFolder = inRoot.substr(0, inRoot.find('/'));
                place.folderName = folder.name;
                place.displayName = entry.name;
                return true;
            }
        }
    }
    return false;
}

// Outside the library: the nearest of the four folders above the file that could be its bank
// folder (bank/presets/folder/sub-folder/file is the deepest layout the scan lists).
Placement placeByFolders(const std::string& path) {
    const std::vector<std::string> folders = folderComponents(path);
    const std::string stem = presetStem(leafName(path));
    Placement place;
    // These defaults hold when no folder names a bank: the direct parent becomes the folder name,
    // which is still needed when --engine supplies the engine.
    place.folderName = folders.empty() ? std::string() : folders.back();
    place.displayName = stem;
    // Counts upwards from the file's own folder, so the nearest match wins. The second bound keeps
    // the unsigned subtraction below from wrapping.
    for (size_t up = 1; up <= 4 && up <= folders.size(); ++up) {
        const size_t at = folders.size() - up;
        const int32_t bank = bankIndexForFolder(folders[at]);
        if (bank < 0) continue;
        std::vector<std::string> below(folders.begin() + static_cast<long>(at) + 1, folders.end());
        if (!below.empty() && toLower(below[0]) == "presets") below.erase(below.begin());
        place.bank = bank;
        place.bankFolder = folders[at];
        // For Bass/presets/Deep/Warm/a.patch with Bass as the bank, below is Deep, Warm, giving
        // folder "Deep" and name "Warm / a". A file directly in the bank folder, or in its presets
        // folder, gets "(loose)".
        place.folderName = below.empty() ? "(loose)" : below[0];
        place.displayName = below.size() >= 2 ? below[1] + " / " + stem : stem;
        break;
    }
    return place;
}

// Ignores case and returns null when the plug-in has no such parameter; both callers then skip
// that step and carry on.
const ParameterInfo* parameterNamed(PluginControl& control, const std::string& name) {
    for (const ParameterInfo& info : control.parameters()) {
        if (equalsIgnoreCase(info.name, name)) return &info;
    }
    return nullptr;
}

struct PresetStep {
    const char* parameter;
    double plain;
};

// The order of the plug-in's loader: engine, mode, Effect, macros, Input, then Output and Flip.
std::vector<PresetStep> presetSteps(const ParsedPreset& p) {
    // Effect and the macros are scaled by 100, so 0.25 is sent as 25. The dB values pass
    // unchanged, and Flip becomes 1 or 0.
    return {
        {"Engine", static_cast<double>(p.engine)},
        {"Mode", static_cast<double>(p.mode)},
        {"Effect", p.effect * 100.0f},
        {"Macro 1", p.macros[0] * 100.0f},
        {"Macro 2", p.macros[1] * 100.0f},
        {"Macro 3", p.macros[2] * 100.0f},
        {"Macro 4", p.macros[3] * 100.0f},
        {"Input", p.inputDb},
        {"Output", p.outputDb},
        {"Flip", p.flip ? 1.0 : 0.0},
    };
}

} // namespace

// The first source that is set wins. The option and the environment return before pluginPath is
// used, so a caller that passes an option may leave the path empty.
PluginFolderChoice pluginFolderFor(const std::optional<std::string>& option,
                                   const std::string& pluginPath) {
    PluginFolderChoice choice;
    if (option) {
        // An empty option is an error, whereas an empty environment variable counts as unset.
        if (option->empty()) fail(kExitUsage, "--plugin-folder needs a folder name");
        choice.folder = resolvePluginFolder(option->c_str(), std::string());
        choice.from = "--plugin-folder";
        return choice;
    }
    const char* environment = std::getenv("QEL_PLUGIN_FOLDER");
    if (environment && *environment != '\0') {
        choice.folder = resolvePluginFolder(environment, std::string());
        choice.from = "QEL_PLUGIN_FOLDER";
        return choice;
    }
    // The plug-in finds its own file through the memory map, which names it resolved.
    choice.pluginFile = canonical(pluginPath);
    if (choice.pluginFile.empty())
        fail(kExitPlugin, "plug-in " + quoted(pluginPath) + " not found");
    choice.folder = resolvePluginFolder(nullptr, choice.pluginFile);
    choice.from = "plugin";
    return choice;
}

PresetFile readPresetFile(const std::string& path, int32_t engineOverride,
                          const std::string& pluginFolder,
                          const std::vector<std::string>& engineNames) {
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted.
    if (stat(path.c_str(), &st) != 0)
        fail(kExitInput, "cannot read preset " + quoted(path) + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        fail(kExitInput, "preset " + quoted(path) + " is a folder, not a .patch file");
    // This must come before the fopen below, which would wait for a writer if the path were a
    // named pipe.
    if (!S_ISREG(st.st_mode)) fail(kExitInput, "preset " + quoted(path) + " is not a file");
    if (static_cast<unsigned long long>(st.st_size) > kMaxPresetFileBytes) {
        fail(kExitInput, "preset " + quoted(path) + " is larger than " +
                             std::to_string(kMaxPresetFileBytes >> 20) +
                             " MB, too large for a preset file");
    }
    // stat succeeds without read permission on the file, so a trial open is what brings out that
    // error, with its errno text.
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        std::fclose(file);
    } else {
        fail(kExitInput, "cannot read preset " + quoted(path) + ": " + std::strerror(errno));
    }

    Placement place;
    const bool inLibrary = placeInLibrary(path, pluginFolder, place);
    if (!inLibrary) place = placeByFolders(path);

    PresetFile preset;
    preset.path = path;
    preset.inLibrary = inLibrary;
    preset.folderName = place.folderName;
    preset.displayName = place.displayName;
    // An override replaces only the engine; the folder and display names still come from where the
    // file lies. bankFolder stays empty, which describePreset takes to mean --engine.
    if (engineOverride >= 0) {
        preset.engine = engineOverride;
    } else {
        preset.engine = place.bank;
        preset.bankFolder = place.bankFolder;
    }
    if (preset.engine < 0) {
        fail(kExitUsage, "cannot tell the engine of preset " + quoted(path) +
                             ": none of the folders it lies in names one; add --engine with "
                             "one of: " +
                             join(engineNames, ", "));
    }
    // With the check above, this keeps the engine passed to readPreset between 0 and kEngineCount
    // - 1, whether it came from the option or from a folder.
    if (preset.engine >= kEngineCount) {
        fail(kExitPlugin, "engine " + std::to_string(preset.engine) +
                              " of the plug-in has no modes for preset files");
    }

    // A read failure leaves the record untouched, so the engine tells the two failures apart.
    preset.parsed.engine = -1;
    if (!readPreset(path, preset.engine, preset.folderName, preset.parsed)) {
        if (preset.parsed.engine < 0) fail(kExitInput, "cannot read preset " + quoted(path));
        fail(kExitInput,
             "preset " + quoted(path) + " holds no values: it has no {\"key\": ...} objects");
    }
    return preset;
}

void applyPresetFile(PluginControl& control, const PresetFile& preset) {
    for (const PresetStep& step : presetSteps(preset.parsed)) {
        if (const ParameterInfo* info = parameterNamed(control, step.parameter))
            control.setPlain(*info, step.plain);
    }
}

std::string describePreset(PluginControl& control, const PresetFile& preset) {
    std::string name = preset.displayName;
    // The name stored in the preset follows the file's own in brackets, as in "a  [Warm Bass]".
    if (!preset.parsed.presetName.empty()) name += "  [" + preset.parsed.presetName + "]";
    std::string engineSource =
        preset.bankFolder.empty()
            ? "--engine"
            : "folder " + quoted(preset.bankFolder) + (preset.inLibrary ? " of the library" : "");
    std::vector<std::string> values;
    for (const PresetStep& step : presetSteps(preset.parsed)) {
        const ParameterInfo* info = parameterNamed(control, step.parameter);
        if (!info) continue;
        // The text comes from the plug-in rather than from step.plain, so it shows what the
        // plug-in now holds.
        std::string text = info->name + " " + control.instance().parameterDisplay(info->index);
        if (!info->unit.empty()) text += " " + info->unit;
        values.push_back(text);
    }
    return "preset " + quoted(name) + " (engine from " + engineSource + "; folder " +
           quoted(preset.folderName) + "): " + join(values, ", ");
}

} // namespace vexlo::cli
