#pragma once

// Runs one piece of work in a forked child with a time limit. The child is the leader of a
// process group of its own, its standard input is empty, and its standard output and error
// go to a capture that is kept only to explain a crash (bounded); what it reports goes
// through a channel of its own. It is waited for itself, not for the end of its pipes (a
// plug-in's helper process may keep them open), and its whole group is killed when it
// ends. A page shared with it tells which call into the plug-in it was in.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vst_host.h"

namespace vexlo::validate {

// A call into the plug-in, as the child saw it.
struct PluginCall {
    bool known = false;
    vsthost::Call call = vsthost::Call::Dispatcher;
    int32_t opcode = 0;
    bool otherThread = false; // made by a thread other than the check's
};

struct ChildRun {
    std::vector<std::string> lines; // what the child reported, in order
    bool exitedNormally = false;    // status 0 without a signal
    bool hung = false;
    std::string ending;            // how it ended otherwise: "crashed (SIGSEGV)", "hung ..."
    std::string errorOutput;       // the child's standard output and error (the last 64 KiB)
    PluginCall lastCall;           // the call under way when it ended, if any
    bool hungInProcess = false;    // processReplacing was under way when the time was up
    bool stoppedAtProcess = false; // asked to, it stopped at its first processReplacing
    int lateCallbacks = 0;         // host callbacks naming a closed instance
    int32_t lateOpcode = 0;        // the last of them
    bool lateFromOtherThread = false;
};

struct ChildOptions {
    double timeoutSeconds = 120.0;
    // The child ends at its first call of processReplacing, which hung before.
    bool stopAtProcess = false;
};

// body gets the report channel; the child ends when body returns.
ChildRun runInChild(const std::function<void(int reportFd)>& body, const ChildOptions& options);

// In the child: the call into the plug-in that the check's thread is in, or that an
// exception came out of (the call never returned). forgetCalls() starts afresh.
PluginCall callUnderWay();
void forgetCalls();

// Inside a catch block in the child: what was thrown, and when it came out of a call into
// the plug-in, which call ("the plug-in threw std::runtime_error ("text") out of ...").
std::string describeException();

// "effClose (1)", "processReplacing", "the entry point VSTPluginMain", ...
std::string describeCall(const PluginCall& call);
std::string hostOpcodeName(int32_t opcode);

// The line of the child's standard error that explains a crash best, or empty.
std::string explanation(const std::string& errorOutput);

} // namespace vexlo::validate
