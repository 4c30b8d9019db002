// 'vexlo __complete LINE': the shell's completion asks the tool itself, so the options come
// from the commands' own help and the names of modes, engines, programs and parameters from
// the plug-in in use.
//
// LINE is the command line up to the cursor. The answer's first line says what to offer:
// "words" (the lines after it; "words nospace" when the shell should add no blank), "files"
// or "dirs" (names starting with the second line). Each word replaces the text the shell
// completes, which starts after the last unquoted '=' or ':' of the word, as readline splits.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "plugin.h"
#include "text.h"

namespace vexlo::cli {

namespace {

struct LineWords {
    std::vector<std::string> words; // dequoted; the last is the one being completed
    size_t replacedFrom = 0;        // where, in the last word, the shell's text starts
};

// Splits as the shell does: blanks outside quotes end a word; quotes and backslashes go.
LineWords splitLine(const std::string& line) {
    LineWords result;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < line.size() &&
                     std::string("\"\\$`").find(line[i + 1]) != std::string::npos)
                word += line[++i];
            else
                word += c;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) result.words.push_back(word);
            word.clear();
            inWord = false;
            result.replacedFrom = 0;
        } else {
            inWord = true;
            if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else {
                word += c;
                if (c == '=' || c == ':') result.replacedFrom = word.size();
            }
        }
    }
    result.words.push_back(word);
    return result;
}

struct HelpOption {
    std::string name;  // "--tail"
    std::string value; // "SECONDS", empty for a switch
};

// The options a command's help lists, from lines such as "  --tail SECONDS  ...",
// "  -q, --quiet  ..." and "  --m1 .. --m4 PCT  ...".
std::vector<HelpOption> optionsOf(const std::string& help) {
    std::vector<HelpOption> options;
    size_t at = 0;
    while (at < help.size()) {
        size_t end = help.find('\n', at);
        if (end == std::string::npos) end = help.size();
        std::string line = help.substr(at, end - at);
        at = end + 1;
        if (line.rfind("  -", 0) != 0) continue;
        const size_t gap = line.find("  ", 2);
        line = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
        if (line.rfind("--m1 .. --m4", 0) == 0) {
            for (const char* macro : {"--m1", "--m2", "--m3", "--m4"})
                options.push_back({macro, line.substr(line.rfind(' ') + 1)});
            continue;
        }
        const size_t blank =
            line.find(' ', line.rfind(", ") == std::string::npos ? 0 : line.rfind(", ") + 2);
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        std::string names = line.substr(0, blank);
        size_t from = 0;
        while (from <= names.size()) {
            size_t comma = names.find(", ", from);
            const std::string name = names.substr(from, comma - from);
            if (name.rfind("--", 0) == 0) options.push_back({name, value});
            if (comma == std::string::npos) break;
            from = comma + 2;
        }
    }
    return options;
}

const std::vector<std::string> kCommonOptions = {"--plugin", "--quiet", "--verbose",
                                                 "--json",   "--help",  "--version"};
const std::vector<std::string> kCommandNames = {"render",  "demo",    "modes",    "params",
                                                "presets", "inspect", "validate", "help"};

// Options whose value is a file or a folder.
const std::vector<std::string> kFileOptions = {"--state", "--preset", "--plugin", "--plot",
                                               "--save-state"};
const std::vector<std::string> kFolderOptions = {"--out-dir", "--plugin-folder"};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    for (const std::string& entry : list) {
        if (entry == item) return true;
    }
    return false;
}

struct Answer {
    std::string kind = "words";
    std::vector<std::string> words;
};

// The plug-in's names that option values take; the plug-in is loaded only when needed.
class PluginNames {
public:
    explicit PluginNames(std::string path) : path(std::move(path)) {}

    std::vector<std::string> modes() {
        std::vector<std::string> names;
        const ModeCatalogue& catalogue = control().modes();
        for (size_t e = 0; e < catalogue.modes.size(); ++e) {
            for (const ModeInfo& mode : catalogue.modes[e])
                names.push_back(mode.name);
        }
        // Each name once, then the forms with the engine, as programs and the LV2 control
        // name them.
        std::vector<std::string> unique;
        for (const std::string& name : names) {
            if (!contains(unique, name)) unique.push_back(name);
        }
        for (const char* separator : {" - ", " · "}) {
            for (size_t e = 0; e < catalogue.modes.size(); ++e) {
                for (const ModeInfo& mode : catalogue.modes[e])
                    unique.push_back(catalogue.engines[e] + separator + mode.name);
            }
        }
        return unique;
    }
    std::vector<std::string> engines() { return control().modes().engines; }
    std::vector<std::string> programs() {
        std::vector<std::string> names;
        vsthost::Instance& plugin = control().instance();
        for (int i = 0; i < plugin.numPrograms(); ++i)
            names.push_back(plugin.programNameIndexed(i));
        return names;
    }
    std::vector<std::string> parameters() {
        std::vector<std::string> names;
        for (const ParameterInfo& info : control().parameters()) {
            if (info.automatable) names.push_back(info.name);
        }
        return names;
    }
    // The values a parameter takes by name: engines, modes, or a stepped parameter's texts;
    // the library's names are left out, as they come only after the plug-in's scan.
    std::vector<std::string> valuesOf(const std::string& name) {
        const ParameterInfo* info = control().tryFind(name);
        if (!info || control().isLibraryParameter(*info)) return {};
        try {
            if (info->index == control().modes().engineParameter) return engines();
            if (info->index == control().modes().modeParameter) return modes();
        } catch (const CliError&) {
            // A plug-in without modes: its stepped parameters below.
        }
        if (!info->hasSteps && !info->isSwitch) return {};
        return stepTexts(control().instance(), *info);
    }

private:
    PluginControl& control() {
        if (!loaded) {
            plugin = loadPlugin(resolvePluginPath(path));
            loaded = std::make_unique<PluginControl>(*plugin);
        }
        return *loaded;
    }

    std::string path;
    std::unique_ptr<vsthost::Instance> plugin;
    std::unique_ptr<PluginControl> loaded;
};

// The values an option takes, as whole words.
Answer valuesFor(const std::string& option, const std::string& typed, PluginNames& names) {
    Answer answer;
    if (contains(kFileOptions, option))
        answer.kind = "files";
    else if (contains(kFolderOptions, option))
        answer.kind = "dirs";
    else if (option == "--mode")
        answer.words = names.modes();
    else if (option == "--engine")
        answer.words = names.engines();
    else if (option == "--program")
        answer.words = names.programs();
    else if (option == "--type")
        answer.words = outputExtensions();
    else if (option == "--format")
        answer.words = sampleFormatNames();
    else if (option == "--tail")
        answer.words = {"auto"};
    else if (option == "--set" || option == "--ramp") {
        const size_t equals = typed.find('=');
        if (equals == std::string::npos) {
            // The name alone, and no blank after it, so '=' follows: readline would
            // escape an '=' it inserts.
            answer.words = names.parameters();
            answer.kind = "words nospace";
        } else if (option == "--set") {
            const std::string name = typed.substr(0, equals);
            for (const std::string& value : names.valuesOf(name))
                answer.words.push_back(name + "=" + value);
        }
    }
    return answer;
}

Answer complete(const std::vector<std::string>& words) {
    // words[0] is the tool; the last word is the one being completed.
    const std::string& typed = words.back();
    const size_t current = words.size() - 1;
    std::string pluginPath;
    for (size_t i = 1; i + 1 < current; ++i) {
        if (words[i] == "--plugin") pluginPath = words[i + 1];
    }
    for (size_t i = 1; i < current; ++i) {
        if (words[i].rfind("--plugin=", 0) == 0) pluginPath = words[i].substr(9);
    }
    PluginNames names(pluginPath);

    // The common options before the command.
    size_t at = 1;
    while (at < current) {
        const std::string& word = words[at];
        if (word == "--plugin")
            at += 2;
        else if (word == "-q" || word == "--quiet" || word == "-v" || word == "--verbose" ||
                 word == "--json" || word.rfind("--plugin=", 0) == 0)
            ++at;
        else
            break;
    }
    if (at > current) return valuesFor("--plugin", typed, names);
    if (at == current) {
        Answer answer;
        if (typed.rfind("--plugin=", 0) == 0) {
            answer.kind = "files";
        } else if (!typed.empty() && typed[0] == '-') {
            answer.words = kCommonOptions;
        } else {
            answer.words = kCommandNames;
        }
        return answer;
    }
    const std::string& command = words[at];
    if (command == "help") {
        Answer answer;
        if (current == at + 1) answer.words.assign(kCommandNames.begin(), kCommandNames.end() - 1);
        return answer;
    }
    const std::vector<HelpOption> options = optionsOf(commandHelp(command));
    auto optionNamed = [&](const std::string& name) -> const HelpOption* {
        for (const HelpOption& option : options) {
            if (option.name == name) return &option;
        }
        return nullptr;
    };

    // The words after the command: options, their values and the positional words.
    size_t positional = 0;
    bool optionsEnded = false;
    for (size_t i = at + 1; i < current; ++i) {
        const std::string& word = words[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            ++positional;
        } else if (word == "--") {
            optionsEnded = true;
        } else if (const HelpOption* option = optionNamed(word); option && !option->value.empty()) {
            if (i + 1 == current) return valuesFor(word, typed, names);
            ++i;
        }
    }
    Answer answer;
    if (!optionsEnded && typed.rfind("--", 0) == 0 && typed.find('=') != std::string::npos) {
        const std::string option = typed.substr(0, typed.find('='));
        answer = valuesFor(option, typed.substr(option.size() + 1), names);
        for (std::string& word : answer.words)
            word = option + "=" + word;
        return answer;
    }
    if (!optionsEnded && !typed.empty() && typed[0] == '-') {
        for (const HelpOption& option : options) {
            if (!contains(answer.words, option.name)) answer.words.push_back(option.name);
        }
        for (const char* common : {"--verbose", "--help"}) {
            if (!contains(answer.words, common)) answer.words.push_back(common);
        }
        return answer;
    }
    // File names: render's IN and OUT, the plug-in of inspect and validate, demo's folder.
    // With --out-dir, render takes any number of inputs.
    bool outFolder = false;
    for (size_t i = at + 1; i < current; ++i)
        outFolder = outFolder || words[i] == "--out-dir" || words[i].rfind("--out-dir=", 0) == 0;
    if (command == "render" && (positional < 2 || outFolder)) answer.kind = "files";
    if ((command == "inspect" || command == "validate") && positional < 1) answer.kind = "files";
    if (command == "demo" && positional < 1) answer.kind = "dirs";
    return answer;
}

bool startsWith(const std::string& text, const std::string& prefix, bool anyCase) {
    if (text.size() < prefix.size()) return false;
    if (!anyCase) return text.compare(0, prefix.size(), prefix) == 0;
    return toLower(text.substr(0, prefix.size())) == toLower(prefix);
}

} // namespace

int runComplete(const Words& arguments) {
    const LineWords line = splitLine(arguments.empty() ? std::string() : arguments.back());
    std::vector<std::string> words = line.words;
    if (words.size() < 2) words.insert(words.begin(), "vexlo");
    Answer answer;
    try {
        answer = complete(words);
    } catch (const std::exception&) {
        // No plug-in, or one without modes: nothing to offer.
    }
    const std::string& typed = words.back();
    std::printf("%s\n", answer.kind.c_str());
    if (answer.kind == "files" || answer.kind == "dirs") {
        std::printf("%s\n", typed.substr(line.replacedFrom).c_str());
        return kExitOk;
    }
    // Words that start as typed; failing that, in any letter case.
    std::vector<std::string> matching;
    for (bool anyCase : {false, true}) {
        for (const std::string& word : answer.words) {
            if (startsWith(word, typed, anyCase) && !contains(matching, word))
                matching.push_back(word);
        }
        if (!matching.empty()) break;
    }
    for (const std::string& word : matching)
        std::printf("%s\n", word.substr(std::min(line.replacedFrom, word.size())).c_str());
    return kExitOk;
}

} // namespace vexlo::cli
