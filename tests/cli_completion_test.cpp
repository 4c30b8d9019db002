// The bash completion script, sourced in bash as the shell does on <Tab>, asking the built
// tool: commands, options from the commands' help, the plug-in's names and file names.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "effect/mode_table.h"

namespace {

using namespace cli_harness;
using namespace vexlo;

// Each request starts a new bash, so nothing completion keeps in shell variables passes from one
// command line to the next. The driver script and the reply lie beside the folder "files", which a
// test must create before it asks for candidates.
class CliCompletionTest : public CliHarness {
protected:
    // The candidates bash gets for LINE with the cursor at its end.
    std::vector<std::string> candidates(const std::string& line) {
        // The shell's variables as bash sets them before calling the function.
        writeFile(path("complete.sh"), R"(source "$1"
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<<"$COMP_LINE"
[[ "$COMP_LINE" != *' ' ]] || COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_vexlo "$2" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)");
        // The line goes to bash inside single quotes, where a quote can only be written by closing
        // the string, adding an escaped quote and opening it again: vexlo render 'drum l becomes
        // 'vexlo render '\''drum l'. Blanks, backslashes and double quotes then reach COMP_LINE
        // unchanged.
        std::string quotedLine = "'";
        for (char c : line)
            quotedLine += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quotedLine += "'";
        // The shell changes into "files" because file names are completed relative to the current
        // folder. The script and the reply stay one level up, or they would turn up among the
        // candidates. If the folder is missing, cd fails, the script is not run and the status
        // below is not zero.
        const std::string command = "cd '" + path("files") + "' && bash ../complete.sh '" +
                                    VEXLO_SOURCE_DIR "/tools/vexlo/completion/vexlo.bash' '" +
                                    VEXLO_CLI_PATH "' " + quotedLine + " > ../reply";
        EXPECT_EQ(std::system(command.c_str()), 0) << line;
        std::vector<std::string> words;
        std::istringstream reply(readFile(path("reply")));
        for (std::string word; std::getline(reply, word);) {
            // With an empty COMPREPLY, printf still writes one line break, so an empty line stands
            // for no candidate. One name per line also keeps "drum loop.wav" in one piece.
            if (!word.empty()) words.push_back(word);
        }
        // The order of the reply is not under test, and the binary searches further down need
        // sorted words. Duplicates stay, so a name offered twice fails an exact comparison.
        std::sort(words.begin(), words.end());
        return words;
    }
};

// Puts an expected list in the byte order that candidates() returns, so a table row can be written
// in any order.
std::vector<std::string> sorted(std::vector<std::string> words) {
    std::sort(words.begin(), words.end());
    return words;
}

// The folder holds a subfolder, a name with a blank and files of different types, so that filters
// show: "render dr" offers all three matching names, "demo d" only the folder.
TEST_F(CliCompletionTest, OffersWhatTheToolAndThePluginTake) {
    ASSERT_EQ(mkdir(path("files").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("files/drafts").c_str(), 0755), 0);
    for (const char* name : {"drum loop.wav", "drums.flac", "mine.patch"})
        writeFile(path("files/") + name, "");

    const std::vector<std::string> commands = {"demo",   "help",    "inspect", "modes",
                                               "params", "presets", "render",  "validate"};
    const std::vector<std::string> engines = {"KAVRO", "MIRVA", "PENTU", "QUORB", "TESSIL", "ZAI"};
    // clang-format off
    const struct {
        // The text up to the cursor. A blank at the end, outside quotes, starts a new empty word:
        // "vexlo " asks for all commands, "vexlo re" for those that begin with "re".
        const char* line;
        // The whole answer and not a sample: an extra candidate fails like a missing one, and {}
        // demands that nothing is offered.
        std::vector<std::string> exactly;
    } cases[] = {
        {"vexlo ",                                      commands},
        {"vexlo re",                                    {"render"}},
        {"vexlo help ren",                              {"render"}},
        {"vexlo --",                                    {"--help", "--json", "--plugin", "--quiet",
                                                         "--verbose", "--version"}},
        {"vexlo -v render --eng",                       {"--engine"}},
        {"vexlo modes --d",                             {"--details"}},
        {"vexlo render --ra",                           {"--ramp", "--rate"}},
        {"vexlo render --m",                            {"--m1", "--m2", "--m3", "--m4", "--mix",
                                                         "--mode"}},
        // Modes in every form the tool takes, names with blanks whole.
        {"vexlo render in.wav out.wav --mode \"Chop",   {"Chop 16"}},
        {"vexlo render --mode TESSIL\\ -\\ Ch",         {"TESSIL - Chop 16"}},
        {"vexlo render --mode 'TESSIL · Ch",            {"TESSIL · Chop 16"}},
        {"vexlo render --mode dub\\ e",                 {"Dub Echo"}},
        {"vexlo render --mode=Dub\\ E",                 {"Dub Echo"}},
        {"vexlo params --set Mode=TESSIL\\ -\\ Ch",     {"TESSIL - Chop 16"}},
        {"vexlo render --engine ",                      engines},
        {"vexlo render --program TESSIL",               {"TESSIL - Chop 16"}},
        {"vexlo render --type fl",                      {"flac"}},
        {"vexlo demo --format ",                        {"float", "pcm16", "pcm24", "pcm32"}},
        {"vexlo render --set Fl",                       {"Flip"}},
        {"vexlo render --set Flip=",                    {"Off", "On"}},
        {"vexlo render --ramp Ef",                      {"Effect"}},
        {"vexlo render --tail ",                        {"auto"}},
        // File and folder names.
        {"vexlo render dr",                             {"drafts", "drum loop.wav", "drums.flac"}},
        {"vexlo render 'drum l",                        {"drum loop.wav"}},
        {"vexlo render in.wav out.wav x",               {}},
        {"vexlo render a.wav b.wav --out-dir=o dr",     {"drafts", "drum loop.wav", "drums.flac"}},
        {"vexlo render --preset m",                     {"mine.patch"}},
        {"vexlo --plugin=dru",                          {"drum loop.wav", "drums.flac"}},
        {"vexlo demo d",                                {"drafts"}},
        {"vexlo params --state d",                      {"drafts", "drum loop.wav", "drums.flac"}},
        // Nothing to offer, and no error: a plug-in that cannot be loaded, a free value.
        {"vexlo render --plugin missing.so --mode Ch",  {}},
        {"vexlo render --effect ",                      {}},
    };
    // clang-format on
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.line);
        EXPECT_EQ(candidates(entry.line), sorted(entry.exactly));
    }
}

// The check goes one way: whatever the help describes must be offered, while an offered word that
// the help lacks does not fail here.
TEST_F(CliCompletionTest, OffersEveryOptionOfEachCommandsHelpAndEveryModeName) {
    ASSERT_EQ(mkdir(path("files").c_str(), 0755), 0);
    // The options come from the help, so a new option is offered without more work.
    for (const char* command : {"render", "demo", "modes", "params", "presets", "inspect"}) {
        SCOPED_TRACE(command);
        RunResult help = run({"help", command});
        // Without this stop, a failed help would leave no lines to check and the command would
        // pass.
        ASSERT_EQ(help.exitCode, 0);
        const std::vector<std::string> offered =
            candidates(std::string("vexlo ") + command + " --");
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            // Option lines begin with two blanks and the dashes. A line that begins with "--m1 .."
            // writes several options as a range, so no single name can be cut from it.
            if (line.rfind("  --", 0) != 0 || line.rfind("  --m1 ..", 0) == 0) continue;
            // The name runs from position 2 to the first blank or "=": in "  --mix=X" the "=" is
            // at 7, which gives the 5 characters "--mix". With neither in the line, the length is
            // larger than the rest and substr stops at the end.
            const std::string option = line.substr(2, line.find_first_of(" =", 2) - 2);
            EXPECT_TRUE(std::binary_search(offered.begin(), offered.end(), option)) << option;
        }
    }
    // Every mode of the plug-in, in each of the three forms.
    const std::vector<std::string> offered = candidates("vexlo render --mode ");
    // One request serves all modes. The expected names come from the effect's own table, so a mode
    // added there is demanded from completion without a change here.
    for (int engine = 0; engine < kEngineCount; ++engine) {
        for (int mode = 0; mode < kModesPerEngine; ++mode) {
            const std::string name = modeAt(engine, mode).name;
            const std::string engineName = kEngineNames[engine];
            for (const std::string& form :
                 {name, engineName + " - " + name, engineName + " · " + name})
                EXPECT_TRUE(std::binary_search(offered.begin(), offered.end(), form)) << form;
        }
    }
}

} // namespace

#else
// Keeps the test name in the results when no tool path is defined, so a run shows that completion
// went unchecked.
TEST(CliCompletionTest, SkippedWithoutTheTool) {
    GTEST_SKIP() << "the vexlo tool is not built here";
}
#endif
