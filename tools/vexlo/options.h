#pragma once

// The command line of one sub-command: its positional words and its options in order.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render.h"

namespace vexlo::cli {

struct OptionDefinition {
    std::string name; // without the leading "--"
    bool takesValue;
};

class Arguments {
public:
    // Throws a usage error for unknown options or a missing value.
    Arguments(const std::string& command, const std::vector<std::string>& words,
              const std::vector<OptionDefinition>& definitions);

    const std::vector<std::string>& positional() const { return words; }
    bool has(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const; // the last one given
    const std::vector<std::pair<std::string, std::string>>& all() const { return given; }

    // A number option within [low, high], or fallback when absent; throws a usage error.
    double number(const std::string& name, double fallback, double low, double high,
                  const std::string& what) const;

private:
    std::string command;
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> given;
};

// Options that choose plug-in settings, shared by render and params.
extern const std::vector<OptionDefinition> kSettingOptions;

class PluginControl;

// Applies --state (the name it holds is kept for the summary), --program, --engine, --preset (read
// for the plug-in at pluginPath), the library choices of --set (Bank, Folder, Preset), --mode, the
// level options and the other
// --set in that order, and returns the --ramp sweeps with their start values applied.
// Unless --quiet, says what the preset set.
std::vector<RampSetting> applySettings(PluginControl& control, const Arguments& arguments,
                                       const std::string& pluginPath);

// The program name --save-state stores: --name, else the mode's program form
// ("TESSIL - Dub Echo"), else (a plug-in without modes) empty for the plug-in's own.
std::string stateProgramName(PluginControl& control, const Arguments& arguments);

// The settings in use, for the summary: state file, program, engine and mode, then every
// parameter the settings changed and the sweeps ("Effect 0 % to 100 %").
std::string describeSettings(PluginControl& control, const Arguments& arguments,
                             const std::vector<RampSetting>& ramps);
// The same, one part each ("engine TESSIL", "Effect 50 %").
std::vector<std::string> settingsParts(PluginControl& control, const Arguments& arguments,
                                       const std::vector<RampSetting>& ramps);

} // namespace vexlo::cli
