// The names the vexlo tool takes for modes, options and parameters, its common options, its
// help and what it stores as a program's name, checked through the built tool.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace cli_harness;

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes beyond ASCII can have. In the default C locale such bytes stay as they are, so the middle
// dot in a label survives the change of case.
std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A field of a one-line JSON record: a string's text or a number's digits.
std::string field(const std::string& record, const std::string& name) {
    // The key includes both quotes, the colon and the blank, so a search for engine does not stop
    // at engineIndex.
    const std::string key = "\"" + name + "\": ";
    size_t at = record.find(key);
    // A missing field gives a text that no real value equals, so the caller's comparison fails and
    // names the field. Where the caller passes it to std::stoi, that throws and the test fails as
    // well.
    if (at == std::string::npos) return "(no " + name + ")";
    at += key.size();
    // The text ends at the next quote and escapes are not decoded, so this suits names and paths
    // that hold no quote or backslash.
    if (record[at] == '"') return record.substr(at + 1, record.find('"', at + 1) - at - 1);
    // A number ends at the comma or the closing brace: both "lv2Mode": 71, and "lv2Mode": 71} give
    // 71.
    return record.substr(at, record.find_first_of(",}", at) - at);
}

// The value text of one parameter in the output of 'params --json'.
std::string parameterValue(const std::string& json, const std::string& name) {
    // Only the rest of the parameter's own line is searched, so its value has to follow its name
    // there. A record without a value then gives "(no value)" and not the value of the next
    // parameter.
    size_t at = json.find("\"name\": \"" + name + "\"");
    if (at == std::string::npos) return "(no " + name + ")";
    return field(json.substr(at, json.find('\n', at) - at), "value");
}

// One record of 'modes --json'. modeRecords() fills the fields by position, so their order here
// and there must stay the same.
struct ModeRecord {
    std::string engine;
    int engineIndex = 0;
    // Counts from 1 within the engine, while engineIndex and lv2Mode count from 0: the first mode
    // of TESSIL has engineIndex 2, number 1 and lv2Mode 24.
    int number = 0;
    int lv2Mode = 0;
    std::string name;
};

std::vector<ModeRecord> modeRecords(const std::string& json) {
    std::vector<ModeRecord> records;
    std::istringstream lines(json);
    for (std::string line; std::getline(lines, line);) {
        // A record takes one line, indented by two blanks; lines that open or close the list do
        // not match and are passed over.
        if (line.rfind("  {", 0) != 0) continue;
        records.push_back({field(line, "engine"), std::stoi(field(line, "engineIndex")),
                           std::stoi(field(line, "number")), std::stoi(field(line, "lv2Mode")),
                           field(line, "name")});
    }
    return records;
}

// The exit codes a help text lists under "Exit codes:".
std::set<int> listedExitCodes(const std::string& help) {
    std::set<int> codes;
    // The line breaks on both sides make the heading count only as a line of its own. A help text
    // without it gives an empty set, which equals none of the expected ones.
    size_t at = help.find("\nExit codes:\n");
    if (at == std::string::npos) return codes;
    // 13 is the length of the heading with its two line breaks, so reading starts at the first
    // code.
    std::istringstream lines(help.substr(at + 13));
    for (std::string line; std::getline(lines, line);) {
        // A code stands right after two blanks; deeper indented lines have a blank in the third
        // place and are skipped. The size check comes first because line[2] must exist. std::stoi
        // stops at the first character that is no digit, so "  130  text" gives 130.
        if (line.size() > 3 && line.rfind("  ", 0) == 0 && std::isdigit(line[2]))
            codes.insert(std::stoi(line.substr(2)));
    }
    return codes;
}

// The options a help text describes: the first word of each line that starts with one.
std::vector<std::string> describedOptions(const std::string& help) {
    std::vector<std::string> options;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        std::istringstream words(line);
        std::string word;
        // Reads on while words begin with a dash, so that a short form before the long one does
        // not hide it. In "  -q, --quiet  Text" the comma is dropped, -q is passed over and
        // --quiet is kept.
        while (words >> word && word[0] == '-') {
            if (word.back() == ',') word.pop_back();
            // The bare "--" is listed in a help text like an option but has no name, so its two
            // characters are not enough.
            if (word.rfind("--", 0) == 0 && word.size() > 2) options.push_back(word);
            // Two blanks after a word mark the start of the description. Stopping there keeps a
            // description that itself begins with a dash from being read as an option.
            if (line.find(word + "  ") != std::string::npos) break;
        }
    }
    return options;
}

// Runs the tool from another folder for one scope, for file names relative to it.
class InFolder {
public:
    explicit InFolder(const std::string& folder) {
        char buffer[PATH_MAX];
        // The folder is read before it is changed, because the working directory belongs to the
        // whole process and later tests would otherwise run in the wrong place. If getcwd fails,
        // previous stays empty and the chdir in the destructor fails and is reported.
        if (getcwd(buffer, sizeof buffer) != nullptr) previous = buffer;
        EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(chdir(previous.c_str()), 0); }

private:
    // An absolute path, so the way back does not depend on the folder the scope ends in.
    std::string previous;
};

// The tests see the tool only as a user does, through exit codes, output and files. Modes are
// mostly checked with 'params', which reports the resulting settings and needs no audio file.
class CliNamingTest : public CliHarness {
protected:
    // Engine and Mode after 'vexlo params ARGUMENTS --json'.
    std::pair<std::string, std::string> chosen(std::vector<std::string> arguments) {
        // The command goes in front and --json at the end, so the given words keep their order
        // between them. They must not contain "--", after which --json would count as a file name.
        arguments.insert(arguments.begin(), "params");
        arguments.push_back("--json");
        RunResult result = run(arguments);
        // This does not stop the test. If the tool gives no output, the pair becomes "(no Engine)"
        // and "(no Mode)", and the caller's comparison fails too.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return {parameterValue(result.out, "Engine"), parameterValue(result.out, "Mode")};
    }

    // For failure traces only: the words are joined with blanks and not quoted, so the text cannot
    // always be pasted into a shell.
    std::string shown(const std::vector<std::string>& arguments) {
        std::string text;
        for (const auto& word : arguments)
            text += " " + word;
        return text;
    }

    // A command line the tool must refuse, and what its message must say.
    struct Refused {
        std::vector<std::string> arguments;
        // Any part of the expected error text; it may stand anywhere in what the tool writes to
        // standard error.
        const char* message;
    };
    // Runs each after the words of `command`; usage errors exit 2, others any failure.
    void expectRefused(const std::vector<std::string>& command, const std::vector<Refused>& refused,
                       bool usageError = true) {
        for (const Refused& c : refused) {
            std::vector<std::string> arguments = command;
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            SCOPED_TRACE(shown(arguments));
            RunResult result = run(arguments);
            // A usage error must give exactly 2. Lists that mix it with other failures, such as a
            // plug-in file that is not found, pass false and accept any status but 0.
            if (usageError)
                EXPECT_EQ(result.exitCode, 2);
            else
                EXPECT_NE(result.exitCode, 0);
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        }
    }
};

// Every mode the tool lists is found by its name, by the factory programs' form, by the LV2
// Mode control's label, by its number in its engine and by the LV2 control's number.
TEST_F(CliNamingTest, EveryModeIsNamedInEachForm) {
    RunResult listing = run({"modes", "--json"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    const std::vector<ModeRecord> modes = modeRecords(listing.out);
    // Six engines with twelve modes each. The count must be right before the table is read, since
    // rows and records are matched by position.
    ASSERT_EQ(modes.size(), 72u);
    RunResult table = run({"modes"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    std::istringstream rows(table.out);
    std::string row;
    // Takes the heading off the stream, so that each getline in the loop below gives the row of
    // the mode at the same place in the JSON.
    std::getline(rows, row);
    EXPECT_NE(row.find("No.  LV2  Mode"), std::string::npos) << row;

    for (const ModeRecord& mode : modes) {
        SCOPED_TRACE(mode.engine + " " + std::to_string(mode.number) + " " + mode.name);
        // The LV2 control counts all modes in a row from 0, twelve to an engine.
        EXPECT_EQ(mode.lv2Mode, mode.engineIndex * 12 + mode.number - 1);
        // The table shows the same two numbers beside the name.
        ASSERT_TRUE(std::getline(rows, row));
        std::istringstream words(row);
        std::vector<std::string> cells;
        for (std::string word; words >> word;)
            cells.push_back(word);
        // The first row of each engine has two more cells in front of the number. They are removed
        // so that cells[0] and cells[1] mean the same in every row.
        if (mode.number == 1) cells.erase(cells.begin(), cells.begin() + 2);
        // A name with blanks splits into several cells, so three is the least: the two numbers and
        // the first word of the name.
        ASSERT_GE(cells.size(), 3u) << row;
        EXPECT_EQ(cells[0], std::to_string(mode.number)) << row;
        EXPECT_EQ(cells[1], std::to_string(mode.lv2Mode)) << row;

        const std::string label = mode.engine + " \u00b7 " + mode.name;
        // The changed case shows that names match whatever their case. A number is given together
        // with its engine here, because alone it would count in another one.
        std::vector<std::vector<std::string>> forms = {
            {"--mode", lower(mode.name)},
            {"--mode", mode.engine + " - " + mode.name},
            {"--mode", upper(label)},
            {"--engine", mode.engine, "--mode", std::to_string(mode.number)},
            {"--set", "Mode=" + lower(label)},
        };
        // 1-12 are numbers within the engine; the LV2 control's other numbers stand alone.
        if (mode.lv2Mode == 0 || mode.lv2Mode > 12)
            forms.push_back({"--mode", std::to_string(mode.lv2Mode)});
        // LV2 numbers 1 to 12 are not tried alone, since the tool reads them within an engine:
        // "--mode 12" is the twelfth mode of ZAI, while LV2 number 12 is the first of KAVRO. Those
        // modes are tried in five forms, all others in six.
        for (const auto& form : forms) {
            SCOPED_TRACE(shown(form));
            EXPECT_EQ(chosen(form), std::make_pair(mode.engine, mode.name));
        }
    }
}

// The labels and numbers the LV2 bundle's Mode control gives, and the factory programs' names,
// as hosts show them, choose the same mode in the tool.
TEST_F(CliNamingTest, TheLv2LabelsAndTheProgramNamesChooseTheirModes) {
    const std::string turtle = readFile(std::string(VEXLO_LV2_BUNDLE_PATH) + "/Vexlo.ttl");
    const std::vector<ModeRecord> modes = modeRecords(run({"modes", "--json"}).out);
    ASSERT_EQ(modes.size(), 72u);
    // Counted so that a bundle in which no label is found cannot pass with an empty loop.
    int labels = 0;
    const std::string dot = " \u00b7 ";
    for (size_t at = turtle.find("rdfs:label \""); at != std::string::npos;
         at = turtle.find("rdfs:label \"", at + 1)) {
        // 12 is the length of the searched text with its opening quote, so begin is the first
        // character of the label.
        const size_t begin = at + 12, end = turtle.find('"', begin);
        const std::string label = turtle.substr(begin, end - begin);
        const size_t split = label.find(dot);
        // Only labels with the middle dot between blanks name a mode; the others in the bundle are
        // passed over and not counted.
        if (split == std::string::npos) continue;
        // The number is taken from the first rdf:value after the label, so the bundle has to write
        // each label before its value. The 10 added below is the length of that key with its
        // blank.
        const size_t value = turtle.find("rdf:value ", end);
        ASSERT_NE(value, std::string::npos);
        const int number = std::stoi(turtle.substr(value + 10));
        SCOPED_TRACE(label + " = " + std::to_string(number));
        ++labels;
        // Checked before the number is used as an index. The listing has to be in LV2 order for
        // that, which the comparison with lv2Mode confirms for each label.
        ASSERT_LT(number, 72);
        const ModeRecord& listed = modes[static_cast<size_t>(number)];
        EXPECT_EQ(listed.lv2Mode, number);
        EXPECT_EQ(listed.engine + dot + listed.name, label);
        EXPECT_EQ(chosen({"--mode", label}),
                  std::make_pair(label.substr(0, split), label.substr(split + dot.size())));
    }
    EXPECT_EQ(labels, 72);

    RunResult inspect = run({"inspect", "--json"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    const std::string key = "\"programs\": [";
    const size_t list = inspect.out.find(key);
    ASSERT_NE(list, std::string::npos);
    // The text between the brackets is split at commas, so this works as long as no program name
    // contains a comma or a closing bracket.
    std::istringstream names(
        inspect.out.substr(list + key.size(), inspect.out.find(']', list) - list - key.size()));
    int program = 0;
    for (std::string name; std::getline(names, name, ',');) {
        // The first cut removes everything up to the opening quote, the second the closing quote
        // and what follows it.
        name = name.substr(name.find('"') + 1);
        name = name.substr(0, name.find('"'));
        SCOPED_TRACE(name);
        // Two ways to the same program must agree: its name given to --mode and its position given
        // to --program. Positions count from 0 and go up by one per name.
        EXPECT_EQ(chosen({"--mode", name}), chosen({"--program", std::to_string(program++)}));
    }
    EXPECT_EQ(program, 6);
}

// With no engine given, 12 is still a number within ZAI, but 13 can only be an LV2 number: 13 = 1
// * 12 + 2 - 1, the second mode of KAVRO. In the same way 71 = 5 * 12 + 12 - 1 is the twelfth mode
// of PENTU.
TEST_F(CliNamingTest, ModeNumbersCountWithinTheEngineOrAsTheLv2ControlDoes) {
    struct Case {
        std::vector<std::string> arguments;
        const char* engine;
        const char* mode;
    };
    const Case cases[] = {
        {{"--mode", "12"}, "ZAI", "Freq Drift"},
        {{"--mode", "13"}, "KAVRO", "Found Tape"},
        {{"--mode", "0"}, "ZAI", "Wide Halo"},
        {{"--mode", "71"}, "PENTU", "Grit"},
        {{"--engine", "TESSIL", "--mode", "1"}, "TESSIL", "Chop 16"},
        {{"--engine", "TESSIL", "--mode", "24"}, "TESSIL", "Chop 16"},
        // The engine a program chose is the one 1-12 count in.
        {{"--program", "2", "--mode", "3"}, "TESSIL", "Glitch Repeat"},
        {{"--engine", "2", "--mode", "tessil - triplet cuts"}, "TESSIL", "Triplet Cuts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.arguments));
        EXPECT_EQ(chosen(c.arguments), std::make_pair(std::string(c.engine), std::string(c.mode)));
    }
    // 72 and -1 lie just outside the range on either side. An engine chosen first is a limit and
    // not a hint: a number or name of another engine is refused, and the message says where it
    // belongs.
    const std::vector<Refused> refused = {
        {{"--mode", "72"},
         "no engine has a mode '72'; modes are numbered 1-12 within an engine, or 0-71 as the "
         "LV2 Mode control numbers them"},
        {{"--mode", "-1"}, "no engine has a mode '-1'; modes are numbered 1-12"},
        {{"--engine", "ZAI", "--mode", "24"},
         "engine ZAI has no mode '24'; LV2 Mode number 24 (TESSIL \u00b7 Chop 16) is a mode of "
         "TESSIL (use --engine TESSIL, or leave --engine out)"},
        {{"--engine", "KAVRO", "--mode", "TESSIL - Chop 16"},
         "engine KAVRO has no mode 'TESSIL - Chop 16'; 'TESSIL - Chop 16' is a mode of TESSIL"},
        {{"--engine", "KAVRO", "--mode", "Chop 16"}, "'Chop 16' is a mode of TESSIL"},
    };
    expectRefused({"params"}, refused);
}

TEST_F(CliNamingTest, SetTakesWhatEngineAndModeTake) {
    struct Case {
        std::vector<std::string> arguments;
        const char* engine;
        // Null leaves the mode unchecked, for a case that is only about the engine.
        const char* mode;
    };
    // Engine=2 alone ends on that engine's first mode. After Engine=PENTU, Mode=12 means PENTU's
    // twelfth mode and not LV2 number 12. The key in "1=QUORB" is a parameter's number: counted
    // from 0 in the order Output, Engine, Mode, 1 is Engine.
    const Case cases[] = {
        {{"--set", "Engine=2"}, "TESSIL", "Chop 16"},
        {{"--set", "engine=kavro"}, "KAVRO", "Jazz Combo"},
        {{"--set", "1=QUORB"}, "QUORB", nullptr},
        {{"--set", "Engine=PENTU", "--set", "Mode=12"}, "PENTU", "Grit"},
        {{"--set", "Mode=TESSIL \u00b7 Chop 16"}, "TESSIL", "Chop 16"},
        {{"--set", "Mode=kavro - found tape"}, "KAVRO", "Found Tape"},
        {{"--set", "Mode=24"}, "TESSIL", "Chop 16"},
        // --set keeps its place: the later one wins.
        {{"--mode", "Chop 16", "--set", "Mode=Found Tape"}, "KAVRO", "Found Tape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.arguments));
        auto [engine, mode] = chosen(c.arguments);
        EXPECT_EQ(engine, c.engine);
        if (c.mode) {
            EXPECT_EQ(mode, c.mode);
        }
    }
    // An engine set with --set limits the modes just as --engine does, and 99 is outside both ways
    // of counting.
    const std::vector<Refused> refused = {
        {{"--set", "Engine=9"}, "unknown engine '9'; choose one of: ZAI, KAVRO, TESSIL"},
        {{"--set", "Engine=ZAI", "--set", "Mode=Chop 16"},
         "engine ZAI has no mode 'Chop 16'; 'Chop 16' is a mode of TESSIL"},
        {{"--set", "Mode=Chp 16"}, "did you mean 'Chop 16' (TESSIL)?"},
        {{"--set", "Mode=99"}, "modes are numbered 1-12 within an engine, or 0-71"},
    };
    expectRefused({"params"}, refused);
}

TEST_F(CliNamingTest, MisspeltNamesGetSuggestions) {
    // Neither file is created. The misspelt option has to be reported with exit code 2 before the
    // tool looks for the input, as a missing input gives 3.
    const std::string in = path("in.wav"), out = path("out.wav");
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
        // Checked both ways: a case with false fails if the tool offers any suggestion, so a
        // far-fetched guess is caught too.
        bool suggests;
    };
    // The slips are doubled, dropped and swapped letters in options, commands, parameters and
    // modes. "Patern" can only be matched once the mode is chosen, so --mode has to stand before
    // --set.
    const Case cases[] = {
        {{"params", "--moode", "Chop 16"},
         "unknown option '--moode' for 'params'; did you mean '--mode'? See 'vexlo params --help'",
         true},
        {{"render", in, out, "--tmepo", "90"}, "did you mean '--tempo'?", true},
        {{"modes", "--detail"}, "did you mean '--details'?", true},
        {{"presets", "--count"}, "did you mean '--counts'?", true},
        {{"rendr", "in.wav", "out.wav"},
         "unknown command 'rendr'; did you mean 'render'? Commands: render, demo",
         true},
        {{"help", "inspct"}, "unknown command 'inspct'; did you mean 'inspect'?", true},
        {{"--qiet", "modes"},
         "unknown option '--qiet' before the command; did you mean '--quiet'?",
         true},
        {{"params", "--ramp", "effct=0:100"},
         "unknown parameter 'effct'; did you mean 'Effect'? Parameters: Output, Engine, Mode",
         true},
        {{"params", "--set", "Outptu=-3"}, "did you mean 'Output'?", true},
        // The macros by their names in the mode chosen before.
        {{"params", "--mode", "Chop 16", "--set", "Patern=10"}, "did you mean 'Pattern'?", true},
        {{"params", "--mode", "TESIL \u00b7 Chop 16"}, "did you mean 'Chop 16' (TESSIL)?", true},
        {{"params", "--mode", "TESSIL - Chp 16"},
         "engine TESSIL has no mode 'Chp 16'; did you mean 'Chop 16' (TESSIL)?",
         true},
        // Nothing near: the choices are named instead.
        {{"params", "--set", "Zqxv=1"}, "unknown parameter 'Zqxv'; parameters: Output,", false},
        {{"params", "--bogus-thing"},
         "unknown option '--bogus-thing' for 'params'; see 'vexlo params --help'",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.arguments));
        RunResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // The prefix may appear only once, so one mistake gives one message and not a chain of
        // follow-up errors.
        EXPECT_EQ(countOf(result.err, "vexlo: "), 1) << result.err;
        EXPECT_EQ(result.err.find("did you mean") != std::string::npos, c.suggests) << result.err;
    }
}

TEST_F(CliNamingTest, CommonOptionsGoBeforeOrAfterTheCommand) {
    // 0.2 seconds at 44100 frames a second are the 8820 frames expected of each output below.
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Mix 0 passes the input through: nothing clips, so a quiet render says nothing.
    const std::pair<std::vector<std::string>, const char*> quietRenders[] = {
        {{"-q", "render", path("in.wav"), path("a.wav"), "--mix", "0"}, "a.wav"},
        {{"--quiet", "render", path("in.wav"), path("b.wav"), "--mode", "Chop 16", "--mix", "0"},
         "b.wav"},
        {{"render", path("in.wav"), path("c.wav"), "--mix", "0", "-q"}, "c.wav"},
        {{"-q", "--plugin", VEXLO_PLUGIN_PATH, "render", "--mix", "0", "--", path("in.wav"),
          path("d.wav")},
         "d.wav"},
    };
    for (const auto& [arguments, written] : quietRenders) {
        SCOPED_TRACE(shown(arguments));
        RunResult result = run(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // The length shows that -q silenced the messages and not the work.
        EXPECT_EQ(readAudio(path(written)).frames(), 8820u);
    }
    // The same listing wherever --json and --plugin stand.
    const std::string listing = run({"modes", "--json"}).out;
    // Makes sure the reference is a real listing up to the last mode. If it were empty, runs that
    // print nothing would compare equal to it.
    ASSERT_NE(listing.find("\"lv2Mode\": 71"), std::string::npos) << listing;
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--json", "modes"},
             {"--plugin", VEXLO_PLUGIN_PATH, "--json", "modes"},
             {"--plugin=" VEXLO_PLUGIN_PATH, "modes", "--json"},
             {"-q", "modes", "--plugin", VEXLO_PLUGIN_PATH, "--json"},
         }) {
        SCOPED_TRACE(shown(arguments));
        RunResult result = run(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, listing);
    }
    // -q does not cancel -v, even when it comes later: the lines about the plug-in still appear.
    RunResult verbose = run({"-v", "-q", "params"});
    EXPECT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("[plugin] "), std::string::npos) << verbose.err;
    RunResult inspect = run({"--json", "--plugin", VEXLO_PLUGIN_PATH, "inspect"});
    EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
    EXPECT_EQ(field(inspect.out, "effectName"), "Vexlo") << inspect.out;

    const std::vector<Refused> refused = {
        {{"--plugin"}, "--plugin needs a value"},
        // demo prints no records, so a leading --json is refused as its own would be.
        {{"--json", "demo", path("e")}, "unknown option '--json' for 'demo'"},
        {{"--plugin", path("none.so"), "modes"}, "not found"},
    };
    // The command is empty because each row is a whole command line. The rows mix usage errors
    // with a plug-in that is not found, so any failure is accepted.
    expectRefused({}, refused, false);
    // Common options alone are no command: the help, as for no words at all.
    RunResult alone = run({"-q"});
    EXPECT_EQ(alone.exitCode, 2);
    EXPECT_EQ(alone.out.rfind("Usage: vexlo", 0), 0u) << alone.out;
    // The refused demo must not have created the path it was given.
    EXPECT_FALSE(exists(path("e")));
}

// After "--" every word is a file name, also one that starts with '-'.
TEST_F(CliNamingTest, DoubleDashEndsTheOptions) {
    writeAudio(path("-take.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // From inside the folder the bare word "-take.wav" names the file just written. A full path
    // would begin with a slash and could never be mistaken for an option.
    InFolder folder(dir);
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* written; // or the error
    };
    // The same -q is an option before "--" and the start of a file name after it. Without "--",
    // the existing file -take.wav is still read as an unknown option.
    const Case cases[] = {
        {{"render", "--", "-take.wav", "-out.wav"}, 0, "-out.wav"},
        {{"-q", "render", "--mix", "0", "--", "-take.wav", "-q.wav"}, 0, "-q.wav"},
        {{"render", "-take.wav", "x.wav"}, 2, "unknown option '-take.wav'"},
        // -v after "--" is an input that does not exist.
        {{"render", "--", "-v", "y.wav"}, 3, "'-v'"},
        {{"params", "--", "--mode"}, 2, "params takes no file names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.arguments));
        RunResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(readAudio(path(c.written)).frames(), 8820u) << result.err;
        } else {
            EXPECT_NE(result.err.find(c.written), std::string::npos) << result.err;
        }
    }
    // Repeats a case from the table to look at its messages, since the loop shows them only when
    // something fails.
    EXPECT_EQ(run({"-q", "render", "--mix", "0", "--", "-take.wav", "-q.wav"}).err, "")
        << "-q before '--' counts";
    // Neither failed run may leave an output: x.wav belongs to the usage error, y.wav to the
    // missing input.
    EXPECT_FALSE(exists(path("x.wav")));
    EXPECT_FALSE(exists(path("y.wav")));
}

TEST_F(CliNamingTest, HelpShowsEachCommandsOwnOptionsAndExitCodes) {
    struct Case {
        const char* command;
        // A sample that must be among the described options; further ones in the help do not fail.
        std::vector<std::string> options;
        // The exact set: a code added to or dropped from the command's help fails until this row
        // is changed as well.
        std::set<int> codes;
    };
    const Case cases[] = {
        {"render",
         {"--tempo", "--tail", "--block", "--mode", "--set", "--save-state", "--name", "--plot",
          "--plugin", "--quiet"},
         {0, 1, 2, 3, 4, 5, 130}},
        {"demo", {"--plot", "--format", "--plugin", "--quiet"}, {0, 1, 2, 4, 5, 130}},
        {"modes", {"--details", "--json", "--plugin", "--quiet"}, {0, 1, 2, 4}},
        {"params",
         {"--json", "--save-state", "--name", "--mode", "--set", "--plugin", "--quiet"},
         {0, 1, 2, 3, 4, 5}},
        {"presets", {"--plugin-folder", "--counts", "--json", "--plugin", "--quiet"}, {0, 1, 2, 4}},
        {"inspect", {"--json", "--plugin", "--quiet"}, {0, 1, 2, 4}},
    };
    RunResult main = run({"--help"});
    ASSERT_EQ(main.exitCode, 0);
    EXPECT_EQ(listedExitCodes(main.out), (std::set<int>{0, 1, 2, 3, 4, 5, 130}));
    // The last entry has blanks around the two dashes, because "--" alone would be found in every
    // long option.
    for (const char* common :
         {"--plugin", "--quiet", "--verbose", "--json", "--help", "--version", "  --  "})
        EXPECT_NE(main.out.find(common), std::string::npos) << common;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        RunResult help = run({c.command, "--help"});
        ASSERT_EQ(help.exitCode, 0) << help.err;
        // The three ways to ask for a command's help must give the same text, also with a common
        // option in front.
        EXPECT_EQ(help.out, run({"help", c.command}).out);
        EXPECT_EQ(help.out, run({"-q", c.command, "-h"}).out);
        const std::vector<std::string> described = describedOptions(help.out);
        for (const std::string& option : c.options) {
            EXPECT_NE(std::find(described.begin(), described.end(), option), described.end())
                << option << " is not described:\n"
                << help.out;
        }
        EXPECT_EQ(listedExitCodes(help.out), c.codes) << help.out;
        // The line break, two blanks and the blank behind make the name count only where it heads
        // a line, not in running text or as the start of a longer word.
        EXPECT_NE(main.out.find("\n  " + std::string(c.command) + " "), std::string::npos);
    }
    // Every option any command describes, the validator's too, is in the main help.
    for (const char* command :
         {"render", "demo", "modes", "params", "presets", "inspect", "validate"}) {
        // The options are taken from each command's help and not from the table above, so a new
        // option fails here until the main help names it too.
        for (const std::string& option : describedOptions(run({"help", command}).out)) {
            EXPECT_NE(main.out.find(option), std::string::npos)
                << option << " of " << command << " is not in 'vexlo --help'";
        }
    }
}

TEST_F(CliNamingTest, InspectNamesTheRealPathAndTheCategory) {
    char real[PATH_MAX];
    // The expected path is resolved as well, since the build's own path to the plug-in may run
    // through links.
    ASSERT_NE(realpath(VEXLO_PLUGIN_PATH, real), nullptr);
    ASSERT_EQ(mkdir(path("lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("lib/sub").c_str(), 0755), 0);
    // The plug-in is reached through a link and, below, through ".." and "." as well, so printing
    // the given path or only tidying it up would not pass.
    ASSERT_EQ(symlink(VEXLO_PLUGIN_PATH, path("lib/Linked.so").c_str()), 0);
    for (const std::string& given : {path("lib/sub/../Linked.so"), path("lib/./Linked.so")}) {
        SCOPED_TRACE(given);
        RunResult text = run({"inspect", given});
        ASSERT_EQ(text.exitCode, 0) << text.err;
        EXPECT_NE(text.out.find("File:            " + std::string(real) + "\n"), std::string::npos)
            << text.out;
        RunResult json = run({"inspect", given, "--json"});
        EXPECT_EQ(field(json.out, "path"), real);
    }
    {
        // The block ends before the runs that follow, so the working directory is restored for
        // them.
        InFolder folder(path("lib/sub"));
        RunResult relative = run({"inspect", "../Linked.so"});
        EXPECT_NE(relative.out.find("File:            " + std::string(real) + "\n"),
                  std::string::npos)
            << relative.out;
    }

    // The categories of the VST 2.4 list, and a number beyond it.
    const std::pair<int, const char*> categories[] = {
        {0, "unknown"},     {1, "effect"},          {2, "synth"},   {3, "analysis"},
        {4, "mastering"},   {5, "spatializer"},     {6, "room fx"}, {7, "surround fx"},
        {8, "restoration"}, {9, "offline process"}, {10, "shell"},  {11, "generator"},
        {12, "unknown"},
    };
    for (const auto& [category, name] : categories) {
        SCOPED_TRACE(category);
        // Sets the category number the plug-in is expected to report, and has to come before run()
        // so that the tool starts with it.
        ScopedEnvironment answer("FAULTY_PLUGIN_CATEGORY", std::to_string(category));
        RunResult result = run({"inspect", VEXLO_FAULTY_PLUGIN_PATH});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // 0 and 12 share the name "unknown", so the number must be printed as reported to tell
        // them apart.
        EXPECT_NE(
            result.out.find("Category:        " + std::to_string(category) + " (" + name + ")\n"),
            std::string::npos)
            << result.out;
        RunResult json = run({"inspect", VEXLO_FAULTY_PLUGIN_PATH, "--json"});
        EXPECT_EQ(field(json.out, "category"), std::to_string(category));
        EXPECT_EQ(field(json.out, "categoryName"), name);
    }
}

// The name field of a program file (.fxp): 28 bytes after the header, up to a zero.
std::string storedName(const std::string& bytes) {
    // 28 + 28 = 56 bytes are needed for the whole field. On a file shorter than 28 bytes substr
    // would throw instead of giving a readable mismatch.
    if (bytes.size() < 56) return "(too short)";
    std::string name = bytes.substr(28, 28);
    // If no zero ends the field, all 28 bytes are returned, so a name stored without its end shows
    // as too long.
    return name.substr(0, name.find('\0'));
}

TEST_F(CliNamingTest, SavedStatesNameTheirProgramAndLoadingOneSaysWhatItSet) {
    // By default, the program form of the mode, for every mode (the longest fits).
    RunResult listing = run({"modes", "--json"});
    for (const ModeRecord& mode : modeRecords(listing.out)) {
        const std::string program = mode.engine + " - " + mode.name;
        SCOPED_TRACE(program);
        // Each pass writes the same file again, so the comparison below also shows that this run
        // stored its own name and did not leave the one before.
        RunResult saved =
            run({"params", "--mode", program, "--save-state", path("mode.fxp"), "-q"});
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        // Warnings about a name that is cut appear even with -q, as the cases below show, so an
        // empty text means that the name fitted.
        EXPECT_EQ(saved.err, "");
        EXPECT_EQ(storedName(readFile(path("mode.fxp"))), program);
    }

    // --name, and where a longer one is cut: within the 27 bytes, never inside a character.
    const std::string ascii27(27, 'n');
    const std::string twoByte = "\u00fc"; // two bytes in UTF-8
    struct Case {
        std::string name;
        std::string stored;
        bool warned;
    };
    // After 26 letters the two-byte character would end at byte 28, so it is dropped whole and 26
    // bytes remain. After 25 letters it ends at byte 27 and stays, and only the "b" is cut.
    const Case cases[] = {
        {"My Take", "My Take", false},
        {ascii27, ascii27, false},
        {ascii27 + "x", ascii27, true},
        {std::string(26, 'a') + twoByte, std::string(26, 'a'), true},
        {std::string(25, 'a') + twoByte + "b", std::string(25, 'a') + twoByte, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult saved = run({"params", "--mode", "Dub Echo", "--save-state", path("named.fxp"),
                               "--name", c.name, "-q"});
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        EXPECT_EQ(storedName(readFile(path("named.fxp"))), c.stored);
        // Compared with c.warned, so a warning for a name that fits fails like a missing one. The
        // length in the message is that of the given name in bytes, 28 for each of the three that
        // are cut.
        EXPECT_EQ(saved.err.find("vexlo: warning: the program name '" + c.name + "' is " +
                                 std::to_string(c.name.size()) +
                                 " bytes long and a state file holds 27; '" + c.stored +
                                 "' is stored") != std::string::npos,
                  c.warned)
            << saved.err;
    }
    // Without --save-state there is no file to hold the name, so the option is refused and not
    // silently ignored.
    RunResult nameAlone = run({"params", "--name", "x"});
    EXPECT_EQ(nameAlone.exitCode, 2);
    EXPECT_NE(nameAlone.err.find("--name names the program that --save-state stores"),
              std::string::npos)
        << nameAlone.err;

    // A render from the state names it and every control it set, as the options would.
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    RunResult first = run({"render", path("in.wav"), path("first.wav"), "--mode", "Dub Echo",
                           "--effect", "40", "--m2", "65", "--flip", "--mix", "80", "--output",
                           "-2", "--save-state", path("dub.fxp")});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // --m3 is given on top of the state to show that an option changes one control and leaves the
    // rest as loaded. There is no -q, because the settings line is what is checked.
    RunResult loaded = run(
        {"render", path("in.wav"), path("again.wav"), "--state", path("dub.fxp"), "--m3", "10"});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    // Effect, Macro 2, Flip, Mix and Output were set in the first run and arrive through the
    // state, while Macro 3 is the 10 of this run. Macro 1, Macro 4 and Input were given in neither
    // run and are named all the same.
    EXPECT_NE(loaded.err.find("vexlo: settings: state '" + path("dub.fxp") +
                              "' ('TESSIL - Dub Echo'), engine TESSIL, mode Dub Echo, Effect 40 "
                              "%, Macro 1 50 %, Macro 2 65 %, Macro 3 10 %, Macro 4 30 %, Flip "
                              "On, Mix 80 %, Input 0.0 dB, Output -2.0 dB, tempo 120 BPM"),
              std::string::npos)
        << loaded.err;
    // The changed control is named once, with its final value, and not a second time with the
    // value from the state.
    EXPECT_EQ(countOf(loaded.err, "Macro 3"), 1) << loaded.err;
}

} // namespace

#else

// Stands in for the tests above when no tool path is defined, so the results show a skip and not
// an empty file.
TEST(CliNamingTest, NeedsTheNativeTool) {
    GTEST_SKIP() << "the vexlo tool is built natively only";
}

#endif
