/*
 * Turns a command line into one plug-in's validation run, reports each result as text or JSON, and
 * returns an exit status. The plug-in is loaded in forked children: probe() first learns its
 * identity and fills in the settings, then runCheck() runs the selected entries of a table in
 * order. Children answer in prefixed lines on a pipe, since nothing they change in memory reaches
 * the parent. A child that ends without a verdict is explained from its last announced case and
 * last call, and a check that can resume gets a new child. A hang in processReplacing is
 * remembered and passed to later checks.
 */
#include "validator.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "checks.h"
#include "json_text.h"
#include "runner.h"

namespace vexlo::validate {

namespace {

// One row of the table of checks. Rows run in table order, and the group and name strings are also
// what --only and --skip are matched against, so a new group has to appear in kGroups and in the
// help text too.
struct CheckEntry {
    const char* group;
    const char* name;
    Outcome (*function)(Context&);
    bool resumable; // made of independent cases: a crash is noted and the rest still run
};

// clang-format off
const CheckEntry kChecks[] = {
    {"identity",   "identity.record",         checkRecord,            false},
    {"identity",   "identity.texts",          checkTexts,             false},
    {"identity",   "identity.capabilities",   checkCapabilities,      false},
    {"identity",   "identity.requests",       checkRequests,          true},
    {"identity",   "identity.fuzz",           checkFuzz,              true},
    {"lifecycle",  "lifecycle.instances",     checkInstances,         false},
    {"lifecycle",  "lifecycle.suspend-resume", checkSuspendResume,    false},
    {"lifecycle",  "lifecycle.rate-change",   checkRateChange,        false},
    {"lifecycle",  "lifecycle.memory",        checkMemory,            false},
    {"lifecycle",  "lifecycle.threads",       checkThreadsAfterClose, false},
    {"lifecycle",  "lifecycle.isolation",     checkIsolation,         false},
    {"processing", "processing.grid",         checkGrid,              false},
    {"processing", "processing.large-blocks", checkLargeBlocks,       false},
    {"processing", "processing.in-place",     checkInPlace,           false},
    {"processing", "processing.fp-state",     checkControlState,      false},
    {"processing", "processing.random-blocks", checkRandomBlocks,     false},
    {"silence",    "silence.tail",            checkSilence,           false},
    {"silence",    "silence.long",            checkLongSilence,       false},
    {"bad-input",  "bad-input.nan",           checkNaN,               false},
    {"bad-input",  "bad-input.inf",           checkInfinity,          false},
    {"bad-input",  "bad-input.huge",          checkHuge,              false},
    {"parameters", "parameters.extremes",     checkParameterExtremes, false},
    {"parameters", "parameters.rates",        checkParametersAtRates, false},
    {"parameters", "parameters.nan",          checkNaNParameters,     false},
    {"parameters", "parameters.texts",        checkValueTexts,        false},
    {"parameters", "parameters.threads",      checkParameterThreads,  true},
    {"state",      "state.round-trip",        checkRoundTrip,         false},
    {"state",      "state.truncation",        checkTruncation,        true},
    {"state",      "state.damage",            checkDamage,            true},
    {"realtime",   "realtime.process",        checkRealtime,          false},
    {"cost",       "cost.process",            checkCost,              false},
    {"instrument", "instrument.grid",         checkInstrumentGrid,    false},
    {"instrument", "instrument.silence",      checkInstrumentSilence, false},
    {"instrument", "instrument.cost",         checkInstrumentCost,    false},
};
// clang-format on

const char* const kGroups[] = {"identity",   "lifecycle", "processing", "silence", "bad-input",
                               "parameters", "state",     "realtime",   "cost",    "instrument"};

// Applied separately to crashes in ordinary cases and to crashes outside the host contract: at the
// limit the first kind ends the check, while the second only makes the next child pass over such
// cases.
constexpr int kMaxCrashesPerCheck = 8;

// A mistake on the command line; runValidator() prints it and returns 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The plug-in cannot be opened or loaded, or it failed while being probed; runValidator() prints
// it and returns 4.
struct PluginError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The outcome of one check as the parent sees it, after joining what all its children reported.
struct Result {
    Result(const CheckEntry* check, Status status, std::string detail, bool skipped = false)
        : check(check), status(status), detail(std::move(detail)), skipped(skipped) {}
    // Points into the static table kChecks, so it is not owned and stays valid for the whole run.
    const CheckEntry* check;
    Status status;
    std::string detail;
    // A skipped result carries Status::Pass but is counted neither as passed nor as failed.
    bool skipped = false;
    std::string hangInProcess; // where processReplacing hung, when it did
};

// Each word has four letters, and runCheck() relies on that: it cuts the verdict at character 4
// and the detail at character 5.
const char* statusWord(Status status) {
    switch (status) {
    case Status::Pass:
        return "PASS";
    case Status::Warn:
        return "WARN";
    case Status::Fail:
        return "FAIL";
    }
    // Reached only by a value outside the three enumerators; it then counts as a failure rather
    // than a pass.
    return "FAIL";
}

const char* resultWord(const Result& result) {
    return result.skipped ? "SKIP" : statusWord(result.status);
}

std::string groupList() {
    std::string list;
    for (const char* group : kGroups)
        list += (list.empty() ? "" : ", ") + std::string(group);
    return list;
}

// GROUP or GROUP.CHECK names, comma separated.
std::vector<std::string> selection(const std::string& text, const std::string& option) {
    // Empty items are dropped, so "state,,cost" gives two names, while "" or "," gives none and is
    // refused after the loop. Each name must equal a group or a check exactly; a misspelt one
    // stops the run instead of silently selecting nothing.
    std::vector<std::string> names;
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        if (item.empty()) continue;
        bool known = false;
        for (const char* group : kGroups)
            known = known || item == group;
        for (const CheckEntry& check : kChecks)
            known = known || item == check.name;
        if (!known)
            throw UsageError("unknown check group '" + item + "' for " + option +
                             "; groups: " + groupList() + " (or one check, e.g. state.truncation)");
        names.push_back(item);
    }
    if (names.empty()) throw UsageError(option + " needs a group name; groups: " + groupList());
    return names;
}

// An empty list selects nothing, which suits --skip; for --only the caller has to test for an
// empty list itself, as that means every check.
bool selected(const CheckEntry& check, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (name == check.group || name == check.name) return true;
    return false;
}

// The report channel is split at newlines and the text report has one line per check, so a newline
// inside a plug-in's name or an exception's text would otherwise start a false line.
std::string oneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Writes straight to the descriptor, not through a buffered stream, so a line sent just before a
// crash is already in the pipe when the process dies. The line goes out in one write, newline
// included.
void sendLine(int fd, const std::string& line) {
    const std::string text = oneLine(line) + "\n";
    [[maybe_unused]] ssize_t written = write(fd, text.data(), text.size());
}

// Loads the plug-in once in a child, so a plug-in that crashes while loading cannot take
// the validator with it, and learns what the checks need to know.
struct Identity {
    std::string name, vendor, product;
    int vstVersion = 0;
};

// Fills the counts and flags of settings and returns the names, or throws PluginError. It must run
// before the checks, which are given the same settings.
Identity probe(Settings& settings) {
    ChildOptions options;
    options.timeoutSeconds = settings.timeoutSeconds;
    const ChildRun run = runInChild(
        [&](int fd) {
            try {
                std::string error;
                auto instance = vsthost::Instance::create(settings.pluginPath, error);
                if (!instance) {
                    sendLine(fd, "E " + error);
                    return;
                }
                vst2::AEffect* record = instance->effect();
                // Sent before the texts are asked for: if the plug-in then crashes while giving a
                // name, the numbers have still arrived, the probe succeeds, and the missing texts
                // stay empty.
                sendLine(fd, format("I %d %d %d %d %d %d", record->numParams, record->numPrograms,
                                    record->numInputs, record->numOutputs, record->flags,
                                    static_cast<int>(instance->dispatch(vst2::effGetVstVersion))));
                sendLine(fd, "N " + instance->effectName());
                sendLine(fd, "V " + instance->vendorName());
                sendLine(fd, "P " + instance->productName());
            } catch (...) {
                // An exception fails the probe even when the numbers were already sent, because
                // the parent throws on any X line.
                sendLine(fd, "X " + describeException());
            }
        },
        options);
    Identity identity;
    bool loaded = false;
    for (const std::string& line : run.lines) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("E ", 0) == 0) throw PluginError(line.substr(2));
        if (line.rfind("X ", 0) == 0)
            throw PluginError(settings.pluginPath + ": while loading, " + line.substr(2));
        if (line.rfind("I ", 0) == 0) {
            std::istringstream fields(line.substr(2));
            fields >> settings.numParams >> settings.numPrograms >> settings.numInputs >>
                settings.numOutputs >> settings.flags >> identity.vstVersion;
            loaded = true;
        }
        if (line.rfind("N ", 0) == 0) identity.name = line.substr(2);
        if (line.rfind("V ", 0) == 0) identity.vendor = line.substr(2);
        if (line.rfind("P ", 0) == 0) identity.product = line.substr(2);
    }
    // No I, E or X line arrived, so the child crashed, hung or left the process before it could
    // answer. The message is put together from how it ended, the call it was in and the line of
    // its error output that explains it best.
    if (!loaded) {
        std::string reason = explanation(run.errorOutput);
        throw PluginError(settings.pluginPath + ": the plug-in " +
                          (run.ending.empty() ? "gave no answer" : run.ending) +
                          (run.lastCall.known ? " in " + describeCall(run.lastCall) : "") +
                          " while loading" + (reason.empty() ? "" : ": " + reason));
    }
    return identity;
}

// The first crash in full, then the other cases ("also on ...").
std::string crashList(const std::vector<std::string>& crashes) {
    // The list must not be empty. With the entries "crashed (SIGSEGV) in setParameter on A", "B"
    // and "C" the result is "crashed (SIGSEGV) in setParameter on A; also on B, C".
    std::string list = crashes[0];
    for (size_t i = 1; i < crashes.size(); ++i)
        list += (i == 1 ? "; also on " : ", ") + crashes[i];
    return list;
}

// The crashes of one kind of case, each named once.
struct CrashList {
    std::vector<std::string> entries;
    // How the first crash ended and in which call, without its case. A later crash with the same
    // ending is listed by its case alone.
    std::string firstEnding;
    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
};

// Needs at least one crash, as crashList() reads the first entry.
std::string outsideContract(const CrashList& crashes) {
    std::string text =
        "outside the host contract (arguments no host sends): " + crashList(crashes.entries);
    if (static_cast<int>(crashes.size()) >= kMaxCrashesPerCheck)
        text +=
            format("; the other such cases were passed over after %d crashes", kMaxCrashesPerCheck);
    return text;
}

// A callback from the plug-in after its instance was closed, described.
std::string lateCallback(const ChildRun& run) {
    // The opcode is that of the latest such callback, even when there were several; the count is
    // added only from two upwards.
    return "the plug-in called the host (" + hostOpcodeName(run.lateOpcode) + ")" +
           (run.lateFromOtherThread ? " from another thread" : "") + " after effClose" +
           (run.lateCallbacks > 1 ? format(", %d times", run.lateCallbacks) : "");
}

// processHang: where processReplacing hung in an earlier check, or empty.
Result runCheck(const CheckEntry& check, const Settings& settings, const std::string& processHang) {
    // Both lists outlive the single child and collect crashes over all resumed runs. An entry in
    // the first makes the check fail; entries in the second alone make it a warning.
    CrashList crashes, outsideCrashes;
    int resumeFrom = 0;
    ChildOptions options;
    options.timeoutSeconds = settings.timeoutSeconds;
    options.stopAtProcess = !processHang.empty();
    // Each pass runs the check in a new child, starting at case resumeFrom. The loop is left by a
    // return: on a skip, on a verdict, or on an ending that cannot be resumed.
    while (true) {
        const ChildRun run = runInChild(
            [&](int fd) {
                // Tells the check which case to start from and where to report; the last argument
                // turns true once eight crashes outside the contract are listed.
                Context context(settings, check.name, resumeFrom, fd,
                                static_cast<int>(outsideCrashes.size()) >= kMaxCrashesPerCheck);
                Outcome outcome;
                try {
                    outcome = check.function(context);
                } catch (...) {
                    // An exception that leaves the check becomes an ordinary FAIL verdict. The
                    // child then ends in order, so the check is not resumed after it, even when it
                    // is resumable.
                    outcome = fail(describeException());
                }
                sendLine(fd, std::string("R ") + statusWord(outcome.status) + " " + outcome.detail);
            },
            options);
        // Has to be looked at before the verdict and the ending: the child stops by killing its
        // own process group, which would otherwise be reported as a crash with SIGKILL.
        if (run.stoppedAtProcess) {
            const std::string skipped =
                "skipped at its first processReplacing call: processReplacing hung before, in " +
                processHang;
            // Crashes found before it stopped still fail the check.
            if (!crashes.empty())
                return {&check, Status::Fail, crashList(crashes.entries) + "; the rest " + skipped};
            if (!outsideCrashes.empty())
                return {&check, Status::Warn,
                        outsideContract(outsideCrashes) + "; the rest " + skipped};
            return {&check, Status::Pass, skipped, true};
        }
        std::string finalLine, lastCase;
        int lastCaseIndex = -1;
        bool lastCaseOutside = false;
        // The check announces each case before it runs, so the last one seen is the case the child
        // was in when it ended. "O 17 name" gives index 17 and case "name", and the O marks it as
        // outside the host contract; C marks an ordinary case.
        for (const std::string& line : run.lines) {
            if (line.rfind("R ", 0) == 0) finalLine = line.substr(2);
            if (line.rfind("C ", 0) == 0 || line.rfind("O ", 0) == 0) {
                const size_t space = line.find(' ', 2);
                const int index = std::atoi(line.substr(2, space - 2).c_str());
                // A negative index still names the case for the report but gives no place to
                // resume from.
                if (index >= 0) lastCaseIndex = index;
                lastCase = space == std::string::npos ? "" : line.substr(space + 1);
                lastCaseOutside = line[0] == 'O';
            }
        }
        const std::string late = run.lateCallbacks > 0 ? lateCallback(run) : "";
        // A sanitizer that found something in the plug-in fails the check whatever it said.
        const std::string sanitizer = explanation(run.errorOutput);
        // Used only when there is a verdict and no crash so far. Without a verdict, the same line
        // is added to the crash's description further down.
        if (sanitizer.find("Sanitizer") != std::string::npos && crashes.empty() &&
            !finalLine.empty())
            return {&check, Status::Fail, "sanitizer report: " + sanitizer};
        if (!finalLine.empty()) {
            // For "WARN slow tail" the word is "WARN" and the detail starts at character 5, after
            // the space. Any word other than PASS or WARN counts as a failure.
            const std::string word = finalLine.substr(0, 4);
            Status status = word == "PASS"   ? Status::Pass
                            : word == "WARN" ? Status::Warn
                                             : Status::Fail;
            std::string detail = finalLine.size() > 5 ? finalLine.substr(5) : "";
            // Crashes outside the contract in earlier children lower a pass to a warning but leave
            // a warning or a failure as it is.
            if (!outsideCrashes.empty()) {
                detail = outsideContract(outsideCrashes) + "; " + detail;
                if (status == Status::Pass) status = Status::Warn;
            }
            if (crashes.empty() && late.empty()) return {&check, status, detail};
            // The verdict comes from the last child only, so crashes of earlier children, or a
            // late callback, fail the check even if that child passed. The detail of a pass is
            // then dropped, while that of a warning or failure is kept.
            std::string summary = crashes.empty() ? late : crashList(crashes.entries);
            if (!crashes.empty() && !late.empty()) summary += "; " + late;
            if (status != Status::Pass) summary += "; " + detail;
            return {&check, Status::Fail, summary};
        }
        // No verdict: the plug-in crashed, hung or ended the process in the call and case
        // it was in.
        std::string ending = run.ending.empty() ? "ended without a verdict" : run.ending;
        ending += run.lastCall.known ? " in " + describeCall(run.lastCall)
                                     : " outside any call into the plug-in";
        const std::string reason = explanation(run.errorOutput);
        std::string what = ending + (lastCase.empty() ? "" : " on " + lastCase) +
                           (reason.empty() ? "" : " (" + reason + ")") +
                           (late.empty() ? "" : ", after " + late);
        CrashList& list = lastCaseOutside ? outsideCrashes : crashes;
        // The first entry is written in full. After "crashed (SIGSEGV) in effClose (1) on A", the
        // same ending on B adds just "B", while another signal or call on B adds its ending and
        // the case.
        if (list.entries.empty()) {
            list.entries.push_back(what);
            list.firstEnding = ending;
        } else {
            const std::string where = lastCase.empty() ? "" : " on " + lastCase;
            std::string again =
                ending == list.firstEnding && !lastCase.empty() ? lastCase : ending + where;
            // A resumed run that ends the same way in the same case (in effClose, say).
            if (again != list.entries.back() && what != list.entries.front())
                list.entries.push_back(again);
        }
        // Crashes outside the contract have a limit of their own, after which such cases
        // are passed over and the rest of the check still runs.
        const bool canResume = check.resumable && lastCaseIndex >= 0 && !run.hung &&
                               static_cast<int>(crashes.size()) < kMaxCrashesPerCheck;
        // Resuming needs independent cases, a case index from this very child, no hang, and fewer
        // than eight ordinary crashes. A hang ends the check because each further one could cost
        // the whole time limit again.
        if (!canResume) {
            // The crash just handled is in one of the two lists, so when the ordinary list is
            // empty the other one is not, and the summary always has an entry to start with.
            const bool onlyOutside = crashes.empty();
            std::string summary =
                onlyOutside ? outsideContract(outsideCrashes) : crashList(crashes.entries);
            if (!onlyOutside && !outsideCrashes.empty())
                summary += "; " + outsideContract(outsideCrashes);
            if (static_cast<int>(crashes.size()) >= kMaxCrashesPerCheck)
                summary += "; stopped after " + std::to_string(kMaxCrashesPerCheck) + " crashes";
            if (onlyOutside) summary += "; the rest of the check was not run";
            Result result{&check, onlyOutside ? Status::Warn : Status::Fail, summary};
            // Handed to the later checks by runValidator(), which makes them stop at their first
            // processReplacing. The text reads like "processing.grid on" and the case, or just the
            // check's name when no case was announced.
            if (run.hungInProcess)
                result.hangInProcess =
                    std::string(check.name) + (lastCase.empty() ? "" : " on " + lastCase);
            return result;
        }
        // The case that crashed is not tried again: after a crash in case 17 the next child starts
        // at case 18.
        resumeFrom = lastCaseIndex + 1;
    }
}

// strtoull accepts a minus sign and wraps the value, so "-1" would become the largest seed; the
// test of the first character refuses it. Text left over after the digits, as in "12x", is refused
// through end.
uint64_t parseSeed(const std::string& text) {
    // strtoull sets errno on overflow but does not clear it on success, so an old error would make
    // a valid seed look too large.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0)
        throw UsageError("--seed needs a whole number from 0 to 18446744073709551615, not '" +
                         text + "'");
    return value;
}

// The range test is written as a negated "inside" because strtod also accepts "nan", for which
// every comparison is false: this way it is refused, and "inf" fails the upper bound.
double parseTimeout(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 1.0 && value <= 86400.0))
        throw UsageError("--timeout needs seconds from 1 to 86400, not '" + text + "'");
    return value;
}

} // namespace

// The whole text is a printf format with one %s for the program's name, so a literal percent sign
// added to it must be doubled.
void printValidatorHelp(const std::string& program, std::FILE* out) {
    std::fprintf(out, R"(Usage: %s PLUGIN.so [--only GROUPS] [--skip GROUPS] [--seed N] [--quick]
                  [--timeout SECONDS] [--json]

Checks any VST 2.4 plug-in the way hosts use it. Every check runs in a child process
with a time limit, so a crash or a hang is that check's failure and the run goes on;
what the plug-in prints never reaches the report. One line per check: PASS, WARN or
FAIL with its figure or the first offending case, naming the call it happened in; SKIP
for checks stopped at processReplacing after it hung once; then "N passed, M failed"
(warnings count as passed).

Groups:
  identity    record fields, names and texts in guarded buffers, capabilities, every
              request of the opcode range, a seeded fuzz of requests a host may send,
              then of odd ones no host sends (a crash there is a warning)
  lifecycle   many instances in a row, suspend/resume sequences, rate change while on,
              memory growth over many open/close cycles, threads left after effClose,
              two instances in one process rendering as each alone
  processing  rates 22050-192000 Hz x blocks 1-4096, blocks larger than announced,
              in-place buffers, the floating-point control register left unchanged,
              every block size to 1024 and a seeded random walk of sizes to 4096
  silence     loud input then silence in every program: no subnormal numbers; and
              12 s of silence for slow tails
  bad-input   one NaN, infinite or huge (1e30) input sample: finite again by itself (a
              stretch that ends warns; still not finite 6 s later fails)
  parameters  every parameter at 0, 1 and random values (also at 22050-192000 Hz and
              other block sizes), NaN values, value texts at 11 points, values set
              from a second thread while a third processes
  state       chunk round trip, every truncation, random damage (the chunk ends at a
              no-access page)
  realtime    allocations, frees, locks and system calls inside processReplacing
  cost        realtime factor and median, 99th-percentile and maximum block time
  instrument  for synths and plug-ins that receive MIDI: the grid, the silence after
              the notes end and the cost, with notes played

Options:
  --only GROUPS      run only these groups or checks (comma separated, repeatable),
                     e.g. --only state or --only state.truncation,realtime
  --skip GROUPS      leave these out
  --seed N           seed of the random cases (default: from the clock; the report
                     names it so the run can be repeated)
  --quick            a smaller grid and fewer cases, for slow or emulated machines
  --timeout SECONDS  time limit of one check (default 120)
  --json             one JSON record with every result instead of lines

Exit status: 0 when no check failed, 1 when one did, 2 for a bad command line, 4 when
the plug-in cannot be loaded or is not a VST 2.4 plug-in.
)",
                 program.c_str());
}

// Parses the words, probes the plug-in, runs the selected checks and prints the report to out;
// messages about a bad command line or an unusable plug-in go to errors. Exceptions of other types
// pass through to the caller.
int runValidator(const std::vector<std::string>& words, const std::string& program, std::FILE* out,
                 std::FILE* errors) {
    try {
        Settings settings;
        // Kept below one million so that the seed is short to retype: a clock reading of 1234567
        // gives 234567. It is printed in both report formats.
        settings.seed = static_cast<uint64_t>(time(nullptr)) % 1000000u;
        bool json = false;
        std::vector<std::string> only, skip;
        std::vector<std::string> positional;
        bool optionsEnded = false;
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            // Takes the following word and moves the loop past it, so the word is not read again
            // as an option, even if it starts with '-'. The reference word still names the option
            // itself in the error.
            auto value = [&]() -> std::string {
                if (i + 1 >= words.size()) throw UsageError(word + " needs a value");
                return words[++i];
            };
            if (optionsEnded) {
                positional.push_back(word);
            } else if (word == "--") {
                optionsEnded = true; // the plug-in's file name may start with '-'
            } else if (word == "-h" || word == "--help") {
                // Returns at once, so no plug-in needs to be named; an error in an earlier word is
                // still reported first.
                printValidatorHelp(program, out);
                return 0;
            } else if (word == "--json") {
                json = true;
            } else if (word == "--quick") {
                settings.quick = true;
            } else if (word == "--seed") {
                settings.seed = parseSeed(value());
            } else if (word == "--timeout") {
                settings.timeoutSeconds = parseTimeout(value());
            } else if (word == "--only") {
                // Names add up when the option is repeated.
                for (auto& name : selection(value(), "--only"))
                    only.push_back(name);
            } else if (word == "--skip") {
                for (auto& name : selection(value(), "--skip"))
                    skip.push_back(name);
            } else if (word.size() > 1 && word[0] == '-') {
                throw UsageError("unknown option '" + word +
                                 "'; options: --only, --skip, --seed, --quick, --timeout, "
                                 "--json, --help");
            } else {
                // Also reached by a lone "-", which is too short to be taken for an option.
                positional.push_back(word);
            }
        }
        if (positional.empty()) throw UsageError("which plug-in? Usage: " + program + " PLUGIN.so");
        if (positional.size() > 1)
            throw UsageError("one plug-in at a time; unexpected '" + positional[1] + "'");
        settings.pluginPath = positional[0];

        struct stat info {};
        // Checked before a child is started, so a wrong path or a folder gets a plain message
        // instead of a loader's error. stat follows links, so a link to a folder is caught as
        // well.
        if (stat(settings.pluginPath.c_str(), &info) != 0)
            throw PluginError("cannot open " + settings.pluginPath + ": " + std::strerror(errno));
        if (S_ISDIR(info.st_mode))
            throw PluginError(settings.pluginPath +
                              " is a folder; give the plug-in's .so file inside it");

        const Identity identity = probe(settings);
        if (!json) {
            std::fprintf(
                out,
                "Validating %s: \"%s\" by \"%s\", %d in, %d out, %d parameters, "
                "%d programs; seed %llu%s\n",
                settings.pluginPath.c_str(), identity.name.c_str(), identity.vendor.c_str(),
                settings.numInputs, settings.numOutputs, settings.numParams, settings.numPrograms,
                static_cast<unsigned long long>(settings.seed), settings.quick ? ", quick" : "");
            // Flushed here and after each check so that progress shows while slow checks are still
            // running.
            std::fflush(out);
        }

        std::vector<Result> results;
        // After a hang in processReplacing, the checks after it stop at their first call of
        // it instead of each waiting out its time limit.
        std::string processHang;
        for (const CheckEntry& check : kChecks) {
            // An empty --only list means every check, and --skip wins over --only: "--only state
            // --skip state.damage" runs the round trip and the truncation.
            if (!only.empty() && !selected(check, only)) continue;
            if (selected(check, skip)) continue;
            Result result = runCheck(check, settings, processHang);
            result.detail = oneLine(result.detail);
            // Keeps the first hang, so later skip messages name the check where it happened.
            if (processHang.empty()) processHang = result.hangInProcess;
            if (!json) {
                // The longest check names in the table have 24 characters, so a width of 26 keeps
                // the details lined up.
                std::fprintf(out, "%s %-26s %s\n", resultWord(result), check.name,
                             result.detail.c_str());
                std::fflush(out);
            }
            results.push_back(result);
        }
        const int failed =
            static_cast<int>(std::count_if(results.begin(), results.end(), [](const Result& r) {
                return !r.skipped && r.status == Status::Fail;
            }));
        const int skipped = static_cast<int>(std::count_if(
            results.begin(), results.end(), [](const Result& r) { return r.skipped; }));
        // Warnings are not counted apart: of 10 results with 2 failed and 1 skipped, 7 have
        // passed.
        const int passed = static_cast<int>(results.size()) - failed - skipped;
        if (json) {
            // In this mode nothing is printed until all checks are done, so the output is a single
            // record on one line. Texts that come from the plug-in or the command line go through
            // jsonString().
            std::string text = "{\"plugin\": " + jsonString(settings.pluginPath) +
                               ", \"name\": " + jsonString(identity.name) +
                               ", \"vendor\": " + jsonString(identity.vendor) +
                               ", \"seed\": " + std::to_string(settings.seed) +
                               ", \"quick\": " + (settings.quick ? "true" : "false") +
                               ", \"checks\": [";
            for (size_t i = 0; i < results.size(); ++i) {
                text += std::string(i ? ", " : "") +
                        "{\"check\": " + jsonString(results[i].check->name) +
                        ", \"group\": " + jsonString(results[i].check->group) +
                        ", \"status\": " + jsonString(resultWord(results[i])) +
                        ", \"detail\": " + jsonString(results[i].detail) + "}";
            }
            text += "], \"skipped\": " + std::to_string(skipped) +
                    ", \"passed\": " + std::to_string(passed) +
                    ", \"failed\": " + std::to_string(failed) + "}\n";
            std::fputs(text.c_str(), out);
        } else {
            std::fprintf(out, "%d passed, %d failed", passed, failed);
            if (skipped > 0) std::fprintf(out, ", %d skipped", skipped);
            std::fputc('\n', out);
        }
        std::fflush(out);
        // Warnings and skips do not change the status, and neither does a selection that leaves no
        // check to run.
        return failed > 0 ? 1 : 0;
    } catch (const UsageError& error) {
        // Pushes out what was already reported before the error is written, so the two appear in
        // order when both streams go to the same place.
        std::fflush(out);
        std::fprintf(errors, "%s: %s\n", program.c_str(), error.what());
        return 2;
    } catch (const PluginError& error) {
        std::fflush(out);
        std::fprintf(errors, "%s: %s\n", program.c_str(), error.what());
        return 4;
    }
}

} // namespace vexlo::validate
