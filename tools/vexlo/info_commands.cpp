/*
 * Prints what a plug-in reports about itself: its modes, its parameters once any settings are
 * applied, or its identity, programs and capabilities. Each command answers a help request before
 * loading anything, then loads the plug-in, wraps it in a PluginControl and prints either JSON or
 * aligned text. Text tables are gathered as rows of strings and handed to one printer, which needs
 * the whole table to find its column widths. JSON goes out piece by piece, so the check of the
 * modes against the built-in table comes before the first bracket.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "cli_error.h"
#include "commands.h"
#include "effect/mode_table.h"
#include "mode_details.h"
#include "options.h"
#include "plugin.h"
#include "state_file.h"
#include "text.h"

namespace vexlo::cli {

namespace {

using Row = std::vector<std::string>;

// Works in two passes: the first finds the widest cell of each column, the second pads to it. Rows
// may have different lengths, so the list of widths grows as longer rows turn up.
void printTable(const std::vector<Row>& rows, const std::string& indent = "") {
    std::vector<size_t> widths;
    for (const Row& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    for (const Row& row : rows) {
        std::string line = indent;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Padding is the rest of the column plus a gap of two: a 3-byte cell in a 5-byte
            // column gets 4 spaces. The first pass included this cell, so the subtraction cannot
            // go below zero. The last cell of a row is not padded.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        // When the last cells are empty, the padding before them would remain as trailing spaces.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

// Reads the ID as four packed characters, highest byte first, so 0x41424344 gives "ABCD". One byte
// outside printable ASCII makes the whole result empty, and the caller then shows only the number.
std::string fourCharacters(int32_t id) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((id >> shift) & 0xff);
        if (c < 0x20 || c > 0x7e) return {};
        out += c;
    }
    return out;
}

// Only the sign counts: 1 is yes, -1 is no, and 0 means the plug-in gave no answer either way.
std::string capabilityAnswer(intptr_t answer) {
    if (answer > 0) return "yes";
    if (answer < 0) return "no";
    return "don't know";
}

// Capabilities hosts commonly ask about.
const char* const kCapabilities[] = {
    "receiveVstTimeInfo",
    "receiveVstEvents",
    "receiveVstMidiEvent",
    "sendVstEvents",
    "sendVstMidiEvent",
    "offline",
    "bypass",
    "midiProgramNames",
    "noRealTime",
    "plugAsChannelInsert",
    "plugAsSend",
    "mixDryWet",
    "1in1out",
    "1in2out",
    "2in1out",
    "2in2out",
};

// clang-format off
const std::pair<intptr_t, const char*> kCategoryNames[] = {
    {vst2::kPlugCategUnknown,        "unknown"},
    {vst2::kPlugCategEffect,         "effect"},
    {vst2::kPlugCategSynth,          "synth"},
    {vst2::kPlugCategAnalysis,       "analysis"},
    {vst2::kPlugCategMastering,      "mastering"},
    {vst2::kPlugCategSpatializer,    "spatializer"},
    {vst2::kPlugCategRoomFx,         "room fx"},
    {vst2::kPlugCategSurroundFx,          "surround fx"},
    {vst2::kPlugCategRestoration,    "restoration"},
    {vst2::kPlugCategOfflineProcess, "offline process"},
    {vst2::kPlugCategShell,          "shell"},
    {vst2::kPlugCategGenerator,      "generator"},
};
// clang-format on

std::string flagsText(int32_t flags) {
    // Names are collected in table order. Bits that are not in the table are left out, so a value
    // with only such bits set reads "none".
    std::vector<std::string> names;
    // clang-format off
    const std::pair<int32_t, const char*> known[] = {
        {vst2::effFlagsHasEditor, "editor"},          {vst2::effFlagsCanReplacing, "replacing"},
        {vst2::effFlagsProgramChunks, "chunks"},      {vst2::effFlagsIsSynth, "synth"},
        {vst2::effFlagsNoSoundInStop, "no sound in stop"},
        {vst2::effFlagsCanDoubleReplacing, "double replacing"},
    };
    // clang-format on
    for (const auto& [bit, name] : known) {
        if (flags & bit) names.push_back(name);
    }
    return names.empty() ? "none" : join(names, ", ");
}

// The name the current mode gives a macro ("Pattern" for Macro 1 of "Chop 16"): the text of
// the plug-in's "Macro N Name" parameter, or empty.
std::string macroNameOf(PluginControl& control, const ParameterInfo& info) {
    // The key must be "macro" and exactly one more character. The length test keeps longer names
    // that also begin with "macro", such as the label parameters themselves, from being looked up
    // as macros.
    const std::string key = looseKey(info.name);
    if (key.size() != 6 || key.rfind("macro", 0) != 0) return {};
    const ParameterInfo* label = control.tryFind(info.name + " Name");
    return label ? control.instance().parameterDisplay(label->index) : std::string();
}

// Shows each parameter as text or JSON, reading the values from the live instance, so settings
// must already have been applied. Only JSON carries the normalised value beside the display text.
void printParameters(PluginControl& control, bool json) {
    vsthost::Instance& plugin = control.instance();
    // Folder and Preset would read "scanning..." until the plug-in's library is in.
    control.waitForLibrary();
    if (json) {
        std::printf("[");
        const auto& params = control.parameters();
        for (size_t i = 0; i < params.size(); ++i) {
            const ParameterInfo& info = params[i];
            std::string macro = macroNameOf(control, info);
            // The separator comes before each object except the first, so no comma follows the
            // last one. The temporary strings behind the c_str() calls live until the end of this
            // statement, which is why they are built inside the call.
            std::printf("%s\n  {\"index\": %d, \"name\": %s, \"unit\": %s, \"value\": %s, "
                        "\"normalised\": %.6g, \"automatable\": %s%s}",
                        i == 0 ? "" : ",", info.index, jsonString(info.name).c_str(),
                        jsonString(info.unit).c_str(),
                        jsonString(plugin.parameterDisplay(info.index)).c_str(),
                        plugin.getParameter(info.index), info.automatable ? "true" : "false",
                        macro.empty() ? "" : (", \"macroName\": " + jsonString(macro)).c_str());
        }
        std::printf("\n]\n");
        return;
    }
    std::vector<Row> rows = {{"Index", "Name", "Value", "Unit"}};
    for (const ParameterInfo& info : control.parameters()) {
        std::string macro = macroNameOf(control, info);
        // A named macro shows both names, as in "Macro 1 (Pattern)"; the others keep their plain
        // name.
        rows.push_back({std::to_string(info.index),
                        macro.empty() ? info.name : info.name + " (" + macro + ")",
                        plugin.parameterDisplay(info.index), info.unit});
    }
    printTable(rows);
}

// As wide as the widest label, "Macro 4 (Mono Lows):".
constexpr size_t kDetailLabelWidth = 20;

// Each item is quoted and escaped on its own before joining; an empty list gives "[]".
std::string jsonList(const std::vector<std::string>& items) {
    std::vector<std::string> quotedItems;
    for (const std::string& item : items)
        quotedItems.push_back(jsonString(item));
    return "[" + join(quotedItems, ", ") + "]";
}

std::string listOrNothing(const std::vector<std::string>& items) {
    return items.empty() ? "nothing" : join(items, ", ");
}

// The details come from the mode table built into this tool, so they only describe a
// plug-in whose modes carry the same names.
void checkModesMatchTable(const ModeCatalogue& modes) {
    // Sizes are compared before names at both levels, and the loops stop at the first difference.
    // This keeps the indices passed to modeAt within the table, even when the plug-in has more
    // engines or modes than the table.
    bool same = modes.modes.size() == static_cast<size_t>(kEngineCount);
    for (size_t e = 0; same && e < modes.modes.size(); ++e) {
        same = modes.modes[e].size() == static_cast<size_t>(kModesPerEngine);
        for (size_t m = 0; same && m < modes.modes[e].size(); ++m)
            same = modes.modes[e][m].name == modeAt(static_cast<int>(e), static_cast<int>(m)).name;
    }
    if (!same) {
        fail(kExitPlugin, "--details describes Vexlo's own modes, and this plug-in's modes are "
                          "different");
    }
}

} // namespace

// Lists the modes in one of three forms. JSON is tested first, so with --json the details become
// extra fields of each object; otherwise --details prints a block per mode, and the default is one
// table.
int runModes(const Words& words) {
    Arguments arguments(
        "modes", words,
        {{"help", false}, {"json", false}, {"details", false}, {"plugin", true}, {"quiet", false}});
    if (arguments.has("help")) {
        printCommandHelp("modes");
        return kExitOk;
    }
    if (!arguments.positional().empty())
        fail(kExitUsage, "modes takes no file names; see 'vexlo modes --help'");
    auto plugin = loadPlugin(resolvePluginPath(arguments.value("plugin").value_or("")));
    PluginControl control(*plugin);
    // A reference into the control's catalogue, so the control has to stay alive for as long as
    // the modes are printed.
    const ModeCatalogue& modes = control.modes();
    const bool details = arguments.has("details");
    // Must come before any describeMode call below: those calls look up the built-in table by the
    // plug-in's own indices and are only meaningful when the two agree.
    if (details) checkModesMatchTable(modes);

    if (arguments.has("json")) {
        std::printf("[");
        // One flag covers both loops, because the modes of all engines form a single flat array.
        bool first = true;
        for (size_t e = 0; e < modes.engines.size(); ++e) {
            for (size_t m = 0; m < modes.modes[e].size(); ++m) {
                const ModeInfo& mode = modes.modes[e][m];
                std::vector<std::string> macros;
                for (const auto& name : mode.macroNames)
                    macros.push_back(jsonString(name));
                std::string extra;
                if (details) {
                    ModeDetails about =
                        describeMode(modeAt(static_cast<int>(e), static_cast<int>(m)));
                    std::vector<std::string> moved;
                    for (const auto& list : about.macros)
                        moved.push_back(jsonList(list));
                    extra = ", \"units\": " + jsonList(about.units) +
                            ", \"effectMoves\": " + jsonList(about.effect) + ", \"macroMoves\": [" +
                            join(moved, ", ") + "], \"flipReverses\": " + jsonList(about.flipped);
                }
                // The engine index counts from 0 while the mode number counts from 1 within its
                // engine, so the first mode of the second engine has engineIndex 1 and number 1.
                std::printf("%s\n  {\"engine\": %s, \"engineIndex\": %zu, \"number\": %zu, "
                            "\"lv2Mode\": %d, \"name\": %s, \"macros\": [%s]%s}",
                            first ? "" : ",", jsonString(modes.engines[e]).c_str(), e, m + 1,
                            control.modeControlNumber(static_cast<int>(e), static_cast<int>(m)),
                            jsonString(mode.name).c_str(), join(macros, ", ").c_str(),
                            extra.c_str());
                first = false;
            }
        }
        std::printf("\n]\n");
        return kExitOk;
    }
    if (details) {
        for (size_t e = 0; e < modes.engines.size(); ++e) {
            for (size_t m = 0; m < modes.modes[e].size(); ++m) {
                const ModeInfo& mode = modes.modes[e][m];
                ModeDetails about = describeMode(modeAt(static_cast<int>(e), static_cast<int>(m)));
                // A blank line goes before every block but the first; the sum of the two indices
                // is 0 only there.
                std::printf("%s%s %zu %s\n", e + m == 0 ? "" : "\n", modes.engines[e].c_str(),
                            m + 1, mode.name.c_str());
                std::vector<Row> rows = {{"Units:", join(about.units, ", ")},
                                         {"Effect:", listOrNothing(about.effect)}};
                // One column for all modes, so the blocks line up.
                for (Row& row : rows)
                    row[0].resize(kDetailLabelWidth, ' ');
                // All four macros are listed even when the mode names fewer. One without a name is
                // labelled just "Macro 2:".
                for (size_t k = 0; k < 4; ++k) {
                    std::string label = "Macro " + std::to_string(k + 1);
                    if (k < mode.macroNames.size()) label += " (" + mode.macroNames[k] + ")";
                    label += ":";
                    // Pads short labels to the shared column but never cuts a long one, since
                    // resizing to a smaller width would drop its end.
                    label.resize(std::max(label.size(), kDetailLabelWidth), ' ');
                    rows.push_back({label, listOrNothing(about.macros[k])});
                }
                // "Flip:" is 5 characters, so 15 spaces bring it to the same 20 as the labels
                // above.
                rows.push_back({std::string("Flip:").append(kDetailLabelWidth - 5, ' '),
                                about.flipped.empty()
                                    ? "changes nothing in this mode"
                                    : "reverses Effect's sweep of " + join(about.flipped, ", ")});
                printTable(rows, "  ");
            }
        }
        return kExitOk;
    }
    // LV2 is the number the LV2 Mode control gives the mode (all modes in a row, from 0).
    std::vector<Row> rows = {
        {"Engine", "No.", "LV2", "Mode", "Macro 1", "Macro 2", "Macro 3", "Macro 4"}};
    for (size_t e = 0; e < modes.engines.size(); ++e) {
        for (size_t m = 0; m < modes.modes[e].size(); ++m) {
            const ModeInfo& mode = modes.modes[e][m];
            // The engine appears only on its first row, as its index and name; the rows below it
            // leave the cell empty, so each engine reads as a group.
            Row row = {
                m == 0 ? std::to_string(e) + " " + modes.engines[e] : "", std::to_string(m + 1),
                std::to_string(control.modeControlNumber(static_cast<int>(e), static_cast<int>(m))),
                mode.name};
            // Rows grow by one cell per macro name, so a mode with fewer names simply ends sooner.
            for (const auto& name : mode.macroNames)
                row.push_back(name);
            rows.push_back(row);
        }
    }
    printTable(rows);
    return kExitOk;
}

// Applies the given settings to a fresh instance, prints the parameters that result, and can save
// that state to a file.
int runParams(const Words& words) {
    // A copy of the shared setting options, extended with those of this command, so the shared
    // list stays as it is for the others.
    std::vector<OptionDefinition> definitions = kSettingOptions;
    definitions.insert(definitions.end(), {{"help", false},
                                           {"json", false},
                                           {"plugin", true},
                                           {"quiet", false},
                                           {"save-state", true}});
    Arguments arguments("params", words, definitions);
    if (arguments.has("help")) {
        printCommandHelp("params");
        return kExitOk;
    }
    if (!arguments.positional().empty())
        fail(kExitUsage, "params takes no file names; see 'vexlo params --help'");
    const std::string pluginPath = resolvePluginPath(arguments.value("plugin").value_or(""));
    auto plugin = loadPlugin(pluginPath);
    PluginControl control(*plugin);
    const std::optional<std::string> savePath = arguments.value("save-state");
    // Checked before the settings are applied and printed, so an unsuitable path is reported
    // before that work is done.
    if (savePath) checkStatePath(*savePath);
    applySettings(control, arguments, pluginPath);
    printParameters(control, arguments.has("json"));
    if (savePath) {
        // Comes after applySettings, so the instance already holds the settings that were just
        // printed.
        StateFile(*plugin, *savePath, stateProgramName(control, arguments)).write();
        if (!arguments.has("quiet"))
            std::fprintf(messages(), "vexlo: wrote %s\n", savePath->c_str());
    }
    return kExitOk;
}

// Reports on one plug-in file. The text and JSON forms share the values gathered first, then each
// asks the plug-in for the rest as it prints.
int runInspect(const Words& words) {
    Arguments arguments("inspect", words,
                        {{"help", false}, {"json", false}, {"quiet", false}, {"plugin", true}});
    if (arguments.has("help")) {
        printCommandHelp("inspect");
        return kExitOk;
    }
    if (arguments.positional().size() > 1)
        fail(kExitUsage, "inspect takes one plug-in file: vexlo inspect [PLUGIN.so]");
    // Two sources for the same plug-in would leave it unclear which one is meant, so the pair is
    // refused.
    if (arguments.positional().size() == 1 && arguments.has("plugin"))
        fail(kExitUsage, "inspect takes the plug-in as its file or as --plugin, not both");
    // Without a file, the plug-in the other commands use.
    const std::string given = arguments.positional().empty()
                                  ? resolvePluginPath(arguments.value("plugin").value_or(""))
                                  : arguments.positional()[0];
    auto plugin = loadPlugin(given);
    // The file itself, without "." or ".." or links, as the user would find it.
    char resolved[PATH_MAX];
    // The resolved path is only for display; loading above used the path as given. If realpath
    // fails, that path is shown instead.
    const std::string path =
        realpath(given.c_str(), resolved) != nullptr ? std::string(resolved) : given;
    PluginControl control(*plugin);
    // Parameter texts are read further down, and those that depend on the library are complete
    // only after this wait.
    control.waitForLibrary();
    vst2::AEffect* effect = plugin->effect();
    const std::string id = fourCharacters(effect->uniqueID);
    char idText[64];
    // The cast makes an ID with its top bit set print as eight plain hex digits. The longest
    // result, such as 0x41424344 'ABCD', is 17 characters, well within the buffer.
    std::snprintf(idText, sizeof idText, "0x%08X%s", static_cast<uint32_t>(effect->uniqueID),
                  id.empty() ? "" : (" '" + id + "'").c_str());
    intptr_t category = plugin->dispatch(vst2::effGetPlugCategory);
    // Stays in place for a category number that is not in the table; the number is printed beside
    // the name in both forms, so the value is not lost.
    const char* categoryName = "unknown";
    for (const auto& [value, name] : kCategoryNames) {
        if (category == value) categoryName = name;
    }
    // Names are kept as the plug-in gives them, empty ones included, so each position in the list
    // is the program's index.
    std::vector<std::string> programs;
    for (int i = 0; i < plugin->numPrograms(); ++i)
        programs.push_back(plugin->programNameIndexed(i));

    if (arguments.has("json")) {
        // The plug-in's answers are pointer-sized integers, so they are cast to long to match the
        // %ld fields. The object is left open here, and the arrays and the capability map below
        // complete it.
        std::printf(
            "{\n  \"path\": %s,\n  \"effectName\": %s,\n  \"vendor\": %s,\n"
            "  \"product\": %s,\n  \"vendorVersion\": %ld,\n  \"uniqueId\": %d,\n"
            "  \"version\": %d,\n  \"vstVersion\": %ld,\n  \"category\": %ld,\n"
            "  \"categoryName\": %s,\n"
            "  \"inputs\": %d,\n  \"outputs\": %d,\n  \"flags\": %d,\n"
            "  \"latency\": %d,\n  \"tailSize\": %ld,\n",
            jsonString(path).c_str(), jsonString(plugin->effectName()).c_str(),
            jsonString(plugin->vendorName()).c_str(), jsonString(plugin->productName()).c_str(),
            static_cast<long>(plugin->dispatch(vst2::effGetVendorVersion)), effect->uniqueID,
            effect->version, static_cast<long>(plugin->dispatch(vst2::effGetVstVersion)),
            static_cast<long>(category), jsonString(categoryName).c_str(), plugin->numInputs(),
            plugin->numOutputs(), effect->flags, effect->initialDelay,
            static_cast<long>(plugin->dispatch(vst2::effGetTailSize)));
        std::printf("  \"parameters\": [");
        const auto& params = control.parameters();
        for (size_t i = 0; i < params.size(); ++i) {
            std::printf("%s\n    {\"index\": %d, \"name\": %s, \"unit\": %s, \"value\": %s, "
                        "\"automatable\": %s}",
                        i == 0 ? "" : ",", params[i].index, jsonString(params[i].name).c_str(),
                        jsonString(params[i].unit).c_str(),
                        jsonString(plugin->parameterDisplay(params[i].index)).c_str(),
                        params[i].automatable ? "true" : "false");
        }
        std::printf("\n  ],\n  \"programs\": [");
        for (size_t i = 0; i < programs.size(); ++i)
            std::printf("%s%s", i == 0 ? "" : ", ", jsonString(programs[i]).c_str());
        std::printf("],\n  \"canDo\": {");
        bool first = true;
        for (const char* capability : kCapabilities) {
            // JSON keeps the plug-in's raw number, where the text form turns it into yes, no or
            // don't know.
            std::printf("%s\n    %s: %ld", first ? "" : ",", jsonString(capability).c_str(),
                        static_cast<long>(plugin->canDo(capability)));
            first = false;
        }
        std::printf("\n  }\n}\n");
        return kExitOk;
    }

    std::vector<Row> identity = {
        {"File", path},
        {"Effect name", plugin->effectName()},
        {"Vendor", plugin->vendorName()},
        {"Product", plugin->productName()},
        {"Vendor version", std::to_string(plugin->dispatch(vst2::effGetVendorVersion))},
        {"Unique ID", idText},
        {"Version", std::to_string(effect->version)},
        {"VST version", std::to_string(plugin->dispatch(vst2::effGetVstVersion))},
        {"Category", std::to_string(category) + " (" + categoryName + ")"},
        {"Audio", std::to_string(plugin->numInputs()) + " in, " +
                      std::to_string(plugin->numOutputs()) + " out"},
        {"Flags", flagsText(effect->flags)},
        {"Latency", std::to_string(effect->initialDelay) + " samples"},
        {"Tail", std::to_string(plugin->dispatch(vst2::effGetTailSize)) + " samples"},
    };
    // The colons are added before printing, so they count towards the column width and the values
    // still line up.
    for (Row& row : identity)
        row[0] += ":";
    printTable(identity);

    std::printf("\nParameters (%d):\n", plugin->numParameters());
    std::vector<Row> rows;
    for (const ParameterInfo& info : control.parameters()) {
        // Only the exception is marked; for an automatable parameter the last cell is empty and
        // the printer trims the space before it.
        rows.push_back({std::to_string(info.index), info.name, plugin->parameterDisplay(info.index),
                        info.unit, info.automatable ? "" : "(not automatable)"});
    }
    printTable(rows, "  ");

    std::printf("\nPrograms (%d):\n", plugin->numPrograms());
    // The rows are reused for each table, so they must be emptied first or the previous table
    // would be printed again. Program numbers start at 0.
    rows.clear();
    for (size_t i = 0; i < programs.size(); ++i)
        rows.push_back({std::to_string(i), programs[i]});
    printTable(rows, "  ");

    std::printf("\nCapabilities:\n");
    rows.clear();
    for (const char* capability : kCapabilities)
        rows.push_back({capability, capabilityAnswer(plugin->canDo(capability))});
    printTable(rows, "  ");
    return kExitOk;
}

} // namespace vexlo::cli
