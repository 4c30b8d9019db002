// 'vexlo validate' on plug-ins that try its harness: one that prints megabytes, one that
// forks a helper keeping its descriptors, one that hangs in processReplacing, and ones that
// crash in effClose, throw out of a call or call the host from a thread after effClose.
// Each gives a clean report in bounded time and leaves no process behind.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using cli_harness::readFile;

// Builds the full path of a fixture plug-in from its short name: "chatty" becomes
// VEXLO_FIXTURE_FOLDER/chatty_plugin.so. The short names in the tests below must match the built
// file names up to that suffix.
std::string fixture(const std::string& name) {
    return std::string(VEXLO_FIXTURE_FOLDER) + "/" + name + "_plugin.so";
}

// Read from the monotonic clock, so a change of the system's date during a run can't distort a
// measured time. The value has no meaning of its own; only the difference between two readings
// does.
double seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The processes of a session that are still running (zombies waiting for their parent
// to reap them are not).
std::vector<int> runningInSession(pid_t session) {
    std::vector<int> found;
    DIR* processes = opendir("/proc");
    while (dirent* entry = readdir(processes)) {
        // Processes appear in /proc under their numbers; entries such as "self" or "meminfo" are
        // passed over.
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const std::string stat = readFile(std::string("/proc/") + entry->d_name + "/stat");
        // pid (name) state ppid pgrp session ...: the name may hold spaces, so after ')'.
        const size_t end = stat.rfind(')');
        // A process can end between the listing and the read, which may leave no text to parse.
        // Searching from the end also copes with a name that itself holds a ')'.
        if (end == std::string::npos) continue;
        // For "4242 (my tool) S 4200 4242 4242 ..." the stream starts after the ')' and yields
        // state S, parent 4200, group 4242 and session 4242.
        std::istringstream fields(stat.substr(end + 1));
        std::string state;
        long parent = 0, group = 0, sid = 0;
        fields >> state >> parent >> group >> sid;
        if (sid == session && state != "Z" && state != "X")
            found.push_back(std::atoi(entry->d_name));
    }
    closedir(processes);
    return found;
}

struct Validation {
    // Stays -1 when the tool could not be started or was ended by a signal, a value no normal exit
    // gives, so a test's check of the exit code fails in both cases.
    int exitCode = -1;
    std::string out, err;
    double seconds = 0.0;
    std::vector<int> leftBehind; // processes of the run still there after it ended
};

class ValidateHarness : public cli_harness::CliHarness {
protected:
    // Runs 'vexlo validate' in a session of its own, so that whatever it and the plug-in
    // start can be found afterwards.
    Validation validate(const std::vector<std::string>& arguments) {
        std::vector<std::string> words = {"validate"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        Validation result;
        // Taken before the start, so the measured time includes launching the tool.
        const double began = seconds();
        // The process id returned here is also used as the session id below, which holds because
        // the tool leads a session of its own.
        const pid_t pid = start(words, "", true);
        if (pid <= 0) return result;
        int status = 0;
        // Waits for the tool alone, not for anything it started. Its output is read from files
        // afterwards, so a helper that still holds the descriptors can't block the test.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        // Stopped before the polling below, which can add up to 2 s (40 tries of 50 ms) that must
        // not count against the tool.
        result.seconds = seconds() - began;
        // A killed process's children go to init, which reaps them soon after.
        for (int tries = 0; tries < 40; ++tries) {
            // Each try replaces the list, so only processes that outlast the whole wait remain in
            // it.
            result.leftBehind = runningInSession(pid);
            if (result.leftBehind.empty()) break;
            usleep(50000);
        }
        // Strays are killed so that they don't burden later tests, but they stay in the list, and
        // the test can still report them.
        for (int stray : result.leftBehind)
            kill(stray, SIGKILL);
        result.out = readFile(path(".stdout"));
        result.err = readFile(path(".stderr"));
        return result;
    }
};

// Splits at line ends and drops them. A final line end adds no empty entry, so "a\nb\n" gives two
// lines and an empty text gives none; the tests rely on this when they compare line counts.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// One line per check: the word, the check's name and its detail.
struct CheckLine {
    std::string status, name, detail;
};
std::vector<CheckLine> checkLines(const std::string& report) {
    std::vector<CheckLine> checks;
    for (const std::string& line : lines(report)) {
        // The heading begins with "Vali" and the summary with a number, so neither is taken for a
        // check.
        const std::string word = line.substr(0, 4);
        if (word != "PASS" && word != "WARN" && word != "FAIL" && word != "SKIP") continue;
        std::istringstream fields(line.substr(5));
        CheckLine check{word, "", ""};
        // Reads up to the first space, leaving the padding and the detail for getline. "PASS
        // realtime.process           0 allocations, 0 frees" gives the name "realtime.process" and
        // the detail "0 allocations, 0 frees".
        fields >> check.name;
        std::getline(fields, check.detail);
        // The padding goes so that tests can compare the detail from its first character. If there
        // are only spaces, the search finds nothing and the whole detail is erased.
        check.detail.erase(0, check.detail.find_first_not_of(' '));
        checks.push_back(check);
    }
    return checks;
}

// Whether text is one JSON value and nothing else (enough of the grammar for reports).
class JsonCheck {
public:
    explicit JsonCheck(const std::string& text) : text(text) {}
    bool valid() {
        at = 0;
        // Space after the value is allowed, but any other text left over makes the result false,
        // such as a second value or a stray line from a plug-in.
        return value() && (space(), at == text.size());
    }

private:
    void space() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    }
    bool literal(const char* word) {
        const std::string w = word;
        // Near the end of the text compare() uses only what is left, so a cut-off "tru" doesn't
        // match "true".
        if (text.compare(at, w.size(), w) != 0) return false;
        at += w.size();
        return true;
    }
    bool string() {
        if (text[at] != '"') return false;
        for (++at; at < text.size(); ++at) {
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '"') return ++at, true;
            // A raw control character, such as a line end that was not escaped, is not allowed
            // inside a JSON string.
            if (c < 0x20) return false;
            // Steps over the escaped character too, so \" doesn't end the string. Which character
            // follows the backslash is not checked.
            if (c == '\\') ++at;
        }
        return false;
    }
    // Takes any run of characters that can occur in a number, without checking their order: "1-2"
    // would pass.
    bool number() {
        const size_t start = at;
        while (at < text.size() &&
               std::string("+-0123456789.eE").find(text[at]) != std::string::npos)
            ++at;
        // An empty run means that no value starts here. As value() tries a number last, this is
        // also what rejects an unexpected character.
        return at > start;
    }
    // Parses one value from the current position and leaves the position just after it. Objects
    // and arrays share one loop, which calls this method again for each member; an object's
    // members first need a string and a colon.
    bool value() {
        space();
        if (at >= text.size()) return false;
        const char c = text[at];
        if (c == '"') return string();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at;
            space();
            // An empty object or array ends here, because the loop below requires at least one
            // member.
            if (at < text.size() && text[at] == close) return ++at, true;
            while (true) {
                if (c == '{') {
                    space();
                    if (at >= text.size() || !string()) return false;
                    space();
                    if (at >= text.size() || text[at++] != ':') return false;
                }
                if (!value()) return false;
                space();
                if (at >= text.size()) return false;
                if (text[at] == ',') {
                    // After a comma another member must follow, so "[1,]" fails: the next value
                    // would have to start at the ']'.
                    ++at;
                    continue;
                }
                // The bracket must be of the kind that opened the value, so "[1}" is rejected.
                return text[at++] == close;
            }
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        return number();
    }
    // A reference, not a copy: the string must outlive the check. A temporary passed in the same
    // expression as valid() lives long enough.
    const std::string& text;
    size_t at = 0;
};

TEST_F(ValidateHarness, AChattyPluginsOutputNeverReachesTheReport) {
    // It prints about 2 MB at each load, open and close, on both descriptors.
    const Validation text = validate({fixture("chatty"), "--quick", "--seed", "4"});
    EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
    const std::vector<std::string> report = lines(text.out);
    // Stops the test here on a short report, before front() and back() are used on it.
    ASSERT_GE(report.size(), 3u) << text.out;
    EXPECT_EQ(report.front().rfind("Validating ", 0), 0u) << report.front();
    const std::vector<CheckLine> checks = checkLines(text.out);
    // Nothing but the heading, one line per check and the summary.
    EXPECT_EQ(checks.size() + 2, report.size()) << text.out;
    // The exact match also rules out skipped checks, which would add a third count to the summary.
    EXPECT_EQ(report.back(), std::to_string(checks.size()) + " passed, 0 failed") << text.out;
    for (const CheckLine& check : checks)
        EXPECT_EQ(check.status, "PASS") << check.name << ": " << check.detail;
    EXPECT_EQ(text.out.find("chatty plug-in in"), std::string::npos);
    EXPECT_EQ(text.out.find("without an end of line"), std::string::npos);
    EXPECT_EQ(text.err, "");
    EXPECT_LT(text.out.size(), 16384u);
    EXPECT_TRUE(text.leftBehind.empty());

    const Validation json = validate({fixture("chatty"), "--quick", "--seed", "4", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const std::vector<std::string> records = lines(json.out);
    // The JSON report must be a single line; any line printed by the plug-in would raise the
    // count.
    ASSERT_EQ(records.size(), 1u) << json.out.substr(0, 2000);
    for (const std::string& line : records)
        EXPECT_TRUE(JsonCheck(line).valid()) << line.substr(0, 2000);
    EXPECT_NE(json.out.find("\"failed\": 0}"), std::string::npos) << json.out;
    EXPECT_EQ(json.err, "");
}

TEST_F(ValidateHarness, AForkingPluginIsNotWaitedForAndItsHelpersAreKilled) {
    // Every effOpen starts a helper that sleeps a minute with the check's pipes open.
    const std::string pids = path("helpers");
    // Set in the test's own environment for the tool to inherit. The file is read back below as
    // one helper process id per line.
    setenv("FORKING_PLUGIN_PIDS", pids.c_str(), 1);
    const Validation result = validate(
        {fixture("forking"), "--quick", "--seed", "2", "--timeout", "60", "--skip", "cost"});
    unsetenv("FORKING_PLUGIN_PIDS");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<CheckLine> checks = checkLines(result.out);
    EXPECT_GT(checks.size(), 10u) << result.out;
    for (const CheckLine& check : checks)
        EXPECT_EQ(check.status, "PASS") << check.name << ": " << check.detail;
    // Waiting for the pipes to end would have taken the whole time limit for each check.
    EXPECT_LT(result.seconds, 60.0);
    const std::vector<std::string> helpers = lines(readFile(pids));
    // Shows that helpers really were started, more than one per check on average; otherwise
    // finding none left would prove nothing.
    EXPECT_GT(helpers.size(), checks.size()) << "helpers started: " << helpers.size();
    EXPECT_TRUE(result.leftBehind.empty()) << result.leftBehind.size() << " processes left running";
    for (const std::string& helper : helpers) {
        // Looks up each helper by its own id, which also finds one that has moved to another
        // session and so escaped the search by session. No text means it is gone, and state Z
        // means it has ended but is not yet reaped.
        const std::string stat = readFile("/proc/" + helper + "/stat");
        EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos)
            << "helper " << helper << " still running: " << stat;
    }
}

TEST_F(ValidateHarness, AHangInProcessingCostsOneTimeLimitNotOnePerCheck) {
    // Must equal the --timeout value passed below, as the bound on the run's time is worked out
    // from it.
    const double limit = 3.0;
    const Validation result =
        validate({fixture("process_hang"), "--quick", "--seed", "6", "--timeout", "3"});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const std::vector<CheckLine> checks = checkLines(result.out);
    int hung = 0, skipped = 0, passed = 0;
    std::string firstHang;
    for (const CheckLine& check : checks) {
        if (check.status == "FAIL") {
            ++hung;
            // Kept for the skipped checks that follow, whose details must name this check. This
            // relies on the report listing the hung check before them.
            firstHang = check.name;
            EXPECT_EQ(check.detail.rfind("hung (no end within 3 s) in processReplacing on ", 0), 0u)
                << check.name << ": " << check.detail;
        } else if (check.status == "SKIP") {
            ++skipped;
            EXPECT_EQ(check.detail.rfind("skipped at its first processReplacing call: "
                                         "processReplacing hung before, in " +
                                             firstHang + " on ",
                                         0),
                      0u)
                << check.name << ": " << check.detail;
        } else {
            ++passed;
            EXPECT_EQ(check.status, "PASS") << check.name << ": " << check.detail;
        }
    }
    EXPECT_EQ(hung, 1) << result.out;
    EXPECT_GT(skipped, 10) << result.out;
    EXPECT_GT(passed, 0) << result.out; // the checks that never process still run
    EXPECT_NE(result.out.find("\n" + std::to_string(passed) + " passed, 1 failed, " +
                              std::to_string(skipped) + " skipped\n"),
              std::string::npos)
        << result.out;
    // With one hang and at least 11 skipped checks, a hang in each would take 12 times 3 s, or 36
    // s; the bound of 9 s leaves room for one time limit plus the other work.
    EXPECT_LT(result.seconds, 3 * limit);
    EXPECT_TRUE(result.leftBehind.empty());

    const Validation json = validate(
        {fixture("process_hang"), "--quick", "--only", "processing", "--timeout", "3", "--json"});
    ASSERT_EQ(lines(json.out).size(), 1u) << json.out;
    // Drops the last character, the line end. The assertion above guarantees that the output is
    // not empty, so the length can't wrap below zero.
    EXPECT_TRUE(JsonCheck(json.out.substr(0, json.out.size() - 1)).valid()) << json.out;
    EXPECT_NE(json.out.find("\"status\": \"SKIP\", \"detail\": \"skipped at its first "
                            "processReplacing call"),
              std::string::npos)
        << json.out;
    // Every processing check after the one that hung.
    int processingChecks = 0;
    // Counts the group's records by searching on from one character past each match.
    for (size_t at = json.out.find("\"group\": \"processing\""); at != std::string::npos;
         at = json.out.find("\"group\": \"processing\"", at + 1))
        ++processingChecks;
    EXPECT_GE(processingChecks, 4);
    // With five processing checks, for example, the report must end with 4 skipped, 0 passed and 1
    // failed: the first one hangs and none after it gets to run.
    const std::string skippedAll =
        "\"skipped\": " + std::to_string(processingChecks - 1) + ", \"passed\": 0, \"failed\": 1}";
    EXPECT_NE(json.out.find(skippedAll), std::string::npos) << json.out;
}

TEST_F(ValidateHarness, CrashesExceptionsAndLateCallbacksNameTheCall) {
    struct Case {
        const char* plugin;
        const char* check;
        const char* begins; // the check's detail
    };
    // The texts are only the beginnings of the details, since what follows can vary. The number in
    // brackets after a call is its opcode.
    const Case cases[] = {
        {"close_crash", "identity.record", "crashed (SIGSEGV) in effClose (1)"},
        {"close_crash", "processing.grid",
         "crashed (SIGSEGV) in effClose (1) on 192000 Hz, blocks of changing sizes up to 4096"},
        {"throwing", "parameters.texts",
         "the plug-in threw std::runtime_error (\"no text for this value\") out of "
         "effGetParamDisplay (7) on "},
        {"throwing", "identity.capabilities", "the plug-in threw int out of effCanDo (51)"},
        {"late_callback", "lifecycle.instances",
         "the plug-in called the host (audioMasterGetTime (7)) from another thread after "
         "effClose"},
    };
    for (const Case& c : cases) {
        const Validation result =
            validate({fixture(c.plugin), "--quick", "--seed", "1", "--only", c.check});
        EXPECT_EQ(result.exitCode, 1) << c.plugin << "\n" << result.out << result.err;
        const std::vector<CheckLine> checks = checkLines(result.out);
        // Exactly one check was asked for, and checks[0] below needs it to exist.
        ASSERT_EQ(checks.size(), 1u) << c.plugin << "\n" << result.out << result.err;
        EXPECT_EQ(checks[0].status, "FAIL") << c.plugin;
        EXPECT_EQ(checks[0].detail.rfind(c.begins, 0), 0u)
            << c.plugin << " " << c.check << ": " << checks[0].detail;
        // The detail must name the call at fault and not merely place the fault at the start of
        // the check.
        EXPECT_EQ(checks[0].detail.find("the start of the check"), std::string::npos)
            << checks[0].detail;
        EXPECT_TRUE(result.leftBehind.empty()) << c.plugin;
    }
}

TEST_F(ValidateHarness, ACrashWhileLoadingNamesTheCall) {
    struct Case {
        const char* at;
        const char* message;
    };
    const Case cases[] = {
        {"entry", ": the plug-in crashed (SIGSEGV) in the entry point VSTPluginMain while loading"},
        {"open", ": the plug-in crashed (SIGSEGV) in effOpen (0) while loading"},
    };
    for (const Case& c : cases) {
        // Chooses where the fixture crashes. It is removed right after the run, because the other
        // tests use the same plug-in without it and expect the crash in effClose.
        setenv("CLOSE_CRASH_PLUGIN_AT", c.at, 1);
        const Validation result = validate({fixture("close_crash"), "--quick"});
        unsetenv("CLOSE_CRASH_PLUGIN_AT");
        // A plug-in that can't be loaded gives status 4, distinct from the 1 of a failed check. No
        // check has run, so standard output stays empty and the message goes to standard error
        // alone.
        EXPECT_EQ(result.exitCode, 4) << c.at << "\n" << result.out << result.err;
        EXPECT_EQ(result.out, "") << c.at;
        EXPECT_EQ(result.err, "vexlo validate: " + fixture("close_crash") + c.message + "\n")
            << c.at;
        EXPECT_TRUE(result.leftBehind.empty()) << c.at;
    }
}

} // namespace

#else

// Stands in for the whole suite when no tool path is defined, so the run shows a skip instead of
// nothing. It can share the fixture's name because only one of the two branches is ever compiled.
TEST(ValidateHarness, RunsThroughTheTool) {
    GTEST_SKIP() << "the vexlo tool is built natively only";
}

#endif
