/*
 * Turns the words after a sub-command into an ordered list of options, applies them to a plug-in
 * and words the result for a summary. Arguments keeps repeats and typing order, because a later
 * setting overrides an earlier one. applySettings must run before settingsParts: it marks the
 * baseline that changes are measured from and returns the sweeps the summary needs. In between,
 * the plug-in itself holds the settings, and the summary reads them back from it.
 */
#include "options.h"

#include <algorithm>
#include <cstdio>

#include "cli_error.h"
#include "plugin.h"
#include "preset_file.h"
#include "render.h"
#include "state_file.h"
#include "text.h"

namespace vexlo::cli {

namespace {

// Options that set one parameter, with the parameter's name in the plug-in.
// clang-format off
const std::pair<const char*, const char*> kLevelOptions[] = {
    {"effect", "Effect"}, {"m1", "Macro 1"}, {"m2", "Macro 2"}, {"m3", "Macro 3"},
    {"m4", "Macro 4"},    {"mix", "Mix"},    {"input", "Input"}, {"output", "Output"},
};
// clang-format on

// The controls a summary names when a state or a program set them.
const char* const kSummaryControls[] = {"Effect", "Macro 1", "Macro 2", "Macro 3", "Macro 4",
                                        "Flip",   "Mix",     "Input",   "Output"};

// Splits at the first '=', so the value may hold more of them. "Macro 2=75" gives "Macro 2" and
// "75"; "Mix=" passes with an empty value, while "=75" is refused for want of a name.
std::pair<std::string, std::string>
splitAssignment(const std::string& text, const std::string& option, const std::string& example) {
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        fail(kExitUsage, "--" + option + " needs NAME=VALUE, for example --" + option + " " +
                             example + " (got " + quoted(text) + ")");
    }
    return {text.substr(0, equals), text.substr(equals + 1)};
}

} // namespace

// applySettings also asks for quiet and save-state, which are not in this list: a command that
// accepts them has to define them itself, and otherwise has() is false.
const std::vector<OptionDefinition> kSettingOptions = {
    {"program", true}, {"engine", true}, {"mode", true}, {"effect", true}, {"m1", true},
    {"m2", true},      {"m3", true},     {"m4", true},   {"mix", true},    {"input", true},
    {"output", true},  {"flip", false},  {"set", true},  {"ramp", true},   {"preset", true},
    {"state", true},   {"name", true},
};

std::string stateProgramName(PluginControl& control, const Arguments& arguments) {
    if (auto name = arguments.value("name")) return *name;
    return control.modeProgramName();
}

// One pass from left to right, filling the members words and given. The code relies on fail() not
// returning: option is dereferenced right after the check that it was found.
Arguments::Arguments(const std::string& command, const std::vector<std::string>& arguments,
                     const std::vector<OptionDefinition>& definitions)
    : command(command) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // A lone "-" is shorter than two characters and so counts as a word, as does an empty
        // argument. After "--" everything is a word, a second "--" included.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name;
        std::optional<std::string> inlineValue;
        if (word == "-h") {
            // Short forms become long names here and go through the same lookup, so -h is unknown
            // to a command that does not define help.
            name = "help";
        } else if (word == "-q") {
            name = "quiet";
        } else if (word.rfind("--", 0) == 0) {
            name = word.substr(2);
            size_t equals = name.find('=');
            if (equals != std::string::npos) {
                // The value is cut out before name is shortened, as both come from the same
                // string. "--set=Mix=50" gives the name "set" and the value "Mix=50".
                inlineValue = name.substr(equals + 1);
                name = name.substr(0, equals);
            }
        } else {
            // A lone negative number is a word, not an option.
            if (parseNumber(word)) {
                words.push_back(word);
                continue;
            }
            fail(kExitUsage, "unknown option " + quoted(word) + " for " + quoted(command) +
                                 "; see 'vexlo " + command + " --help'");
        }
        const OptionDefinition* option = nullptr;
        for (const OptionDefinition& candidate : definitions) {
            if (candidate.name == name) option = &candidate;
        }
        if (!option) {
            std::vector<std::string> names, near;
            for (const OptionDefinition& candidate : definitions)
                names.push_back(candidate.name);
            for (size_t index : nearestNames(name, names))
                near.push_back(quoted("--" + names[index]));
            const std::string help = "'vexlo " + command + " --help'";
            fail(kExitUsage,
                 "unknown option " + quoted("--" + name) + " for " + quoted(command) +
                     (near.empty() ? "; see " + help : didYouMean(near) + " See " + help));
        }
        if (!option->takesValue) {
            if (inlineValue) fail(kExitUsage, "--" + name + " takes no value");
            // Stored with an empty value so that has() finds the flag and it keeps its place in
            // the order.
            given.emplace_back(name, "");
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= arguments.size())
                fail(kExitUsage,
                     "--" + name + " needs a value; see 'vexlo " + command + " --help'");
            // The next argument is taken whatever it looks like: "--input -6" works, and "--mix
            // --quiet" makes "--quiet" the value. Advancing i keeps it from being read again as a
            // word.
            inlineValue = arguments[++i];
        }
        given.emplace_back(name, *inlineValue);
    }
}

bool Arguments::has(const std::string& name) const {
    for (const auto& [key, value] : given) {
        if (key == name) return true;
    }
    return false;
}

std::optional<std::string> Arguments::value(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : given) {
        // No early exit: "--mix 20 --mix 40" has to yield 40.
        if (key == name) found = value;
    }
    return found;
}

double Arguments::number(const std::string& name, double fallback, double low, double high,
                         const std::string& what) const {
    auto text = value(name);
    // The fallback is not checked against low and high, so a caller can pass one outside the range
    // to mean absent.
    if (!text) return fallback;
    auto parsed = parseNumber(*text);
    if (!parsed || *parsed < low || *parsed > high) {
        fail(kExitUsage, "--" + name + " " + quoted(*text) + " is not valid; " + what + " from " +
                             formatNumber(low, 0) + " to " + formatNumber(high, 0));
    }
    return *parsed;
}

std::vector<RampSetting> applySettings(PluginControl& control, const Arguments& arguments,
                                       const std::string& pluginPath) {
    control.setQuiet(arguments.has("quiet"));
    if (arguments.has("name") && !arguments.has("save-state"))
        fail(kExitUsage, "--name names the program that --save-state stores; give --save-state "
                         "FILE.fxp too");
    // State and program both come ahead of markBaseline, so what they set does not count as
    // changed; settingsParts names it through kSummaryControls instead.
    if (auto state = arguments.value("state"))
        control.noteStateName(loadStateFile(control.instance(), *state));
    if (auto program = arguments.value("program")) control.selectProgram(*program);
    // What the summary calls the settings is measured from here.
    control.markBaseline();
    auto engine = arguments.value("engine");
    // Has to come before the preset is read, which is given currentEngine() as its bank, or -1
    // without --engine.
    if (engine) control.selectEngine(*engine);
    if (auto file = arguments.value("preset")) {
        // --engine names the bank the preset is read for; the options after it override.
        const ModeCatalogue& modes = control.modes();
        PresetFile preset =
            readPresetFile(*file, engine ? control.currentEngine() : -1,
                           pluginFolderFor(std::nullopt, pluginPath).folder, modes.engines);
        applyPresetFile(control, preset);
        if (!arguments.has("quiet"))
            std::fprintf(messages(), "vexlo: %s\n", describePreset(control, preset).c_str());
    }
    // A preset of the plug-in's library, chosen through Bank, Folder and Preset, sets the
    // engine and mode itself, so it comes before --mode and the other settings.
    // Other names are looked up at their place: a macro's name depends on the mode.
    auto libraryParameter = [&](const std::string& name) -> const ParameterInfo* {
        // Null for an unknown name as well: the first loop passes over it, and find() meets it in
        // the later one.
        const ParameterInfo* info = control.tryFind(name);
        return info && control.isLibraryParameter(*info) ? info : nullptr;
    };
    // Gathered from the whole command line and loaded ahead of settings typed before them: with
    // "--m1 20 --set Preset=X" the preset loads first and 20 is set on top.
    std::vector<std::pair<const ParameterInfo*, std::string>> library;
    for (const auto& [option, value] : arguments.all()) {
        if (option != "set") continue;
        auto [name, text] = splitAssignment(value, "set", "\"Macro 2=75\"");
        if (const ParameterInfo* info = libraryParameter(name)) library.emplace_back(info, text);
    }
    control.loadFromLibrary(library);
    if (auto mode = arguments.value("mode")) control.selectMode(*mode, engine.has_value());

    // Engine and Mode take through --set what --engine and --mode take.
    int engineParameter = -1, modeParameter = -1;
    // If modes() throws, both stay -1, which matches no parameter index, and Engine and Mode go
    // through setText like the rest.
    try {
        engineParameter = control.modes().engineParameter;
        modeParameter = control.modes().modeParameter;
    } catch (const CliError&) {
        // A plug-in without modes: Engine and Mode are plain parameters, if it has them.
    }
    // Becomes true once --set has chosen Engine, so order counts: a Mode set after it is selected
    // with the engine taken as given, a Mode set before it only if --engine was there.
    bool engineGiven = engine.has_value();
    // Follows the order typed, so the last setting wins: --m1 20 and then --set "Macro 1=60"
    // leaves 60.
    for (const auto& [option, value] : arguments.all()) {
        for (const auto& [levelOption, parameter] : kLevelOptions) {
            if (option == levelOption) control.setText(control.find(parameter), value);
        }
        if (option == "flip") control.setText(control.find("Flip"), "On");
        if (option == "set") {
            // Library choices were made above; the others keep their place among the options.
            auto [name, text] = splitAssignment(value, "set", "\"Macro 2=75\"");
            if (libraryParameter(name)) continue;
            const ParameterInfo& info = control.find(name);
            if (info.index == engineParameter) {
                control.selectEngine(text);
                engineGiven = true;
            } else if (info.index == modeParameter) {
                control.selectMode(text, engineGiven);
            } else {
                control.setText(info, text);
            }
        }
    }

    // Sweeps come last so that their start value stands: "--mix 30 --ramp Mix=0:100" leaves the
    // plug-in at 0.
    std::vector<RampSetting> ramps;
    for (const auto& [option, value] : arguments.all()) {
        if (option != "ramp") continue;
        auto [name, range] = splitAssignment(value, "ramp", "Mix=0:100");
        size_t colon = range.find(':');
        if (colon == std::string::npos) {
            fail(kExitUsage, "--ramp needs PARAM=FROM:TO, for example --ramp Mix=0:100 (got " +
                                 quoted(value) + ")");
        }
        const ParameterInfo& info = control.find(name);
        RampSetting ramp;
        ramp.parameter = info.index;
        // "0:100" is cut at its first colon into "0" and "100", and both are stored as normalised
        // values.
        ramp.from = control.normalisedFor(info, range.substr(0, colon));
        ramp.to = control.normalisedFor(info, range.substr(colon + 1));
        // This can make the parameter count as changed, which is why settingsParts keeps ramped
        // parameters out of its plain list.
        control.instance().setParameter(info.index, ramp.from);
        ramps.push_back(ramp);
    }
    return ramps;
}

std::string describeSettings(PluginControl& control, const Arguments& arguments,
                             const std::vector<RampSetting>& ramps) {
    return join(settingsParts(control, arguments, ramps), ", ");
}

std::vector<std::string> settingsParts(PluginControl& control, const Arguments& arguments,
                                       const std::vector<RampSetting>& ramps) {
    vsthost::Instance& plugin = control.instance();
    std::vector<std::string> parts;
    if (auto state = arguments.value("state")) {
        const std::string& name = control.stateName();
        parts.push_back("state " + quoted(*state) +
                        (name.empty() ? "" : " (" + quoted(name) + ")"));
    }
    if (arguments.has("program")) {
        int program = plugin.program();
        parts.push_back("program " + std::to_string(program) + " " +
                        quoted(plugin.programNameIndexed(program)));
    }
    int engineIndex = -1;
    int modeIndex = -1;
    try {
        // When modes() throws, no part has been added yet, so engine and mode are both left out
        // and their indices stay -1.
        const ModeCatalogue& modes = control.modes();
        engineIndex = modes.engineParameter;
        modeIndex = modes.modeParameter;
        parts.push_back("engine " + plugin.parameterDisplay(engineIndex));
        parts.push_back("mode " + plugin.parameterDisplay(modeIndex));
    } catch (const CliError&) {
        // A plug-in without modes: its parameters say it all.
    }
    // A saved state or a program is the starting point: the controls it set are named first,
    // in the order of the plug-in's panel, then whatever else the options changed.
    std::vector<const ParameterInfo*> shown;
    if (arguments.has("state") || arguments.has("program")) {
        for (const char* name : kSummaryControls) {
            if (const ParameterInfo* info = control.tryFind(name)) shown.push_back(info);
        }
    }
    // A control already named from kSummaryControls is not repeated. Without --state and --program
    // the list starts empty and holds only the changes.
    for (const ParameterInfo* info : control.changedSinceBaseline()) {
        if (std::find(shown.begin(), shown.end(), info) == shown.end()) shown.push_back(info);
    }
    for (const ParameterInfo* info : shown) {
        bool ramped = false;
        for (const RampSetting& ramp : ramps)
            ramped = ramped || ramp.parameter == info->index;
        // Engine and mode have parts of their own above, and a ramped parameter gets one below;
        // here they would appear twice.
        if (info->index != engineIndex && info->index != modeIndex && !ramped)
            parts.push_back(info->name + " " + control.valueText(*info));
    }
    for (const RampSetting& ramp : ramps) {
        // The index stored in the ramp serves as a position in parameters(), so the two have to
        // agree.
        const ParameterInfo& info = control.parameters()[ramp.parameter];
        parts.push_back(info.name + " " + control.valueTextAt(info, ramp.from) + " to " +
                        control.valueTextAt(info, ramp.to));
    }
    return parts;
}

} // namespace vexlo::cli
