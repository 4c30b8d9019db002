#pragma once

// The tool's view of a loaded plug-in: parameters found by the names a user types, values
// set through the plug-in's own text parsing and checked against its range, and the modes
// as the plug-in itself names them.

#include <memory>
#include <string>
#include <vector>

#include "vst_host.h"

namespace vexlo::cli {

// --plugin, then $VEXLO_PLUGIN, then a Vexlo.so beside or above the tool, then the build's.
std::string resolvePluginPath(const std::string& requested);
std::unique_ptr<vsthost::Instance> loadPlugin(const std::string& path);

struct ParameterInfo {
    int index = 0;
    std::string name;
    std::string unit;
    bool isSwitch = false;
    bool hasSteps = false; // integer or choice: a fixed list of values
    int minInteger = 0;
    int maxInteger = 0;
    bool automatable = true;
};

std::vector<ParameterInfo> readParameters(vsthost::Instance& plugin);

// The value texts of a stepped or switch parameter, in order (empty for continuous ones).
std::vector<std::string> stepTexts(vsthost::Instance& plugin, const ParameterInfo& info);

struct ModeInfo {
    std::string name;
    std::vector<std::string> macroNames; // four, or empty when the plug-in shows none
};

struct ModeCatalogue {
    int engineParameter = -1;
    int modeParameter = -1;
    std::vector<std::string> engines;
    std::vector<std::vector<ModeInfo>> modes; // per engine
};

class PluginControl {
public:
    explicit PluginControl(vsthost::Instance& plugin);

    vsthost::Instance& instance() { return plugin; }
    const std::vector<ParameterInfo>& parameters() const { return params; }

    // By name (any letter case, blanks optional), by index, or by a macro name of the
    // current mode ("Pattern" for Macro 1 of "Chop 16"). Throws a usage error otherwise.
    const ParameterInfo& find(const std::string& name);
    const ParameterInfo* tryFind(const std::string& name);

    // Sets a parameter from text in its own units; throws a usage error for an unreadable
    // or out-of-range value, naming the valid choices or the range.
    void setText(const ParameterInfo& info, const std::string& text);
    // The normalised value the text stands for (the parameter keeps its value).
    float normalisedFor(const ParameterInfo& info, const std::string& text);
    // Sets a plain value (a step index for stepped parameters) the way the plug-in's own
    // setter does: out-of-range values are limited to the range, not refused.
    void setPlain(const ParameterInfo& info, double plain);

    // Read from the plug-in on first use; throws a plug-in error when it has no Engine and
    // Mode parameters.
    const ModeCatalogue& modes();

    void selectProgram(const std::string& text);
    void selectEngine(const std::string& text);
    // A mode by its name, its program form "TESSIL - Chop 16" or the LV2 Mode control's label
    // "TESSIL · Chop 16" (any letter case); by number 1-12 within the current engine, or any
    // other number as the LV2 Mode control counts all modes, from 0. Without an explicit
    // engine the mode's own engine is chosen. An unknown name is answered with the nearest
    // names of all engines.
    void selectMode(const std::string& text, bool engineGiven);

    int currentEngine();
    int currentMode(); // within the current engine, from 0
    // The number the LV2 Mode control gives the mode: all modes in a row, from 0.
    int modeControlNumber(int engine, int mode);
    // "TESSIL - Dub Echo" for the current mode, as the factory programs are named; empty
    // for a plug-in without modes.
    std::string modeProgramName();

    // The plug-in's preset library, offered through Bank, Folder and Preset parameters. Its
    // loader scans in the background and shows "scanning..." meanwhile: waitForLibrary
    // waits for the names (at most 10 s, saying so after 1 s) and returns false if they did
    // not come. True at once for plug-ins without such parameters.
    bool waitForLibrary();
    bool isLibraryParameter(const ParameterInfo& info) const;
    // Chooses a library preset as a host user would, by moving Bank, Folder and Preset
    // (each given by name or position, in that order), and waits until the plug-in's loader
    // has applied it. Throws a usage error for unknown names, a plug-in error when the
    // library never appears.
    void loadFromLibrary(const std::vector<std::pair<const ParameterInfo*, std::string>>& choices);
    // Returns once the plug-in's loader thread has read everything set before the call;
    // Mode is moved to show it and put back.
    void waitForLoaderPasses();

    void setQuiet(bool value) { quiet = value; }
    // The program name of the state file loaded, for the summary.
    void noteStateName(const std::string& name) { loadedStateName = name; }
    const std::string& stateName() const { return loadedStateName; }

    // The value text with its unit ("-3.0 dB"), now or at another normalised value.
    std::string valueText(const ParameterInfo& info);
    std::string valueTextAt(const ParameterInfo& info, float normalised);

    // The values settings are measured against: taken when the control is made, and again
    // by markBaseline() (after a program or saved state chose the starting point).
    void markBaseline();
    // The automatable parameters whose value differs from the baseline.
    std::vector<const ParameterInfo*> changedSinceBaseline();

    // "0 to 100 %" from the texts at both ends, or empty when they are not numbers.
    std::string rangeText(const ParameterInfo& info);

private:
    struct NumericRange {
        bool valid = false;
        double low = 0.0;
        double high = 0.0;
        int decimals = 0;
    };
    NumericRange numericRange(const ParameterInfo& info);
    void setNumeric(const ParameterInfo& info, const std::string& text, double value);

    vsthost::Instance& plugin;
    std::vector<ParameterInfo> params;
    // Folder and Preset by name: the normalised value in the middle of the span that shows
    // the name, with the current Bank (and Folder).
    float libraryValueFor(const ParameterInfo& info, const std::string& text);

    std::vector<float> baseline;
    bool quiet = false;
    std::string loadedStateName;
    bool libraryReady = false;
    bool modesRead = false;
    ModeCatalogue catalogue;
};

} // namespace vexlo::cli
