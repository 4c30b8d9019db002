#pragma once

// The preset library as the plug-in sees it, and preset files applied the way the plug-in's
// loader applies them: engine from the bank folder, mode matched by name, then the values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "presets/preset_reader.h"

namespace vexlo::cli {

class PluginControl;

struct PluginFolderChoice {
    std::string folder;
    std::string from;       // "--plugin-folder", "QEL_PLUGIN_FOLDER" or "plugin"
    std::string pluginFile; // the plug-in's file, resolved, when the folder came from it
};

// The folder the plug-in at pluginPath would use: the option, else $QEL_PLUGIN_FOLDER, else
// the folder discovered from the plug-in file's location (bundle, plugin.json, VST folder).
PluginFolderChoice pluginFolderFor(const std::optional<std::string>& option,
                                   const std::string& pluginPath);

struct PresetFile {
    std::string path;
    int32_t engine = -1;
    std::string bankFolder;  // name of the folder that gave the engine; empty when --engine did
    std::string folderName;  // what the loader passes to the mode match
    std::string displayName; // the name the plug-in would show as loaded
    bool inLibrary = false;  // found in the library of the plug-in folder
    ParsedPreset parsed;
};

// Reads a preset file. The engine is engineOverride when it is 0 or more; otherwise the bank
// slot of the library entry at that path, or of the nearest enclosing folder that names an
// engine. Throws a usage error when no engine is known and an input error when the file
// cannot be read or holds no values.
PresetFile readPresetFile(const std::string& path, int32_t engineOverride,
                          const std::string& pluginFolder,
                          const std::vector<std::string>& engineNames);

// Sets Engine, Mode, Effect, Macro 1-4, Input, Output and Flip in the loader's order,
// through the plug-in's parameter interface.
void applyPresetFile(PluginControl& control, const PresetFile& preset);

// One line for the user: which preset, how its engine and folder were found, what it set.
std::string describePreset(PluginControl& control, const PresetFile& preset);

} // namespace vexlo::cli
