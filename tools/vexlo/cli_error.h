#pragma once

// Errors the tool reports to the user: one message and the exit code that goes with it.

#include <stdexcept>
#include <string>

namespace vexlo::cli {

// Exit codes, listed in the help text.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1, // the render itself failed (unexpected)
    kExitUsage = 2,   // bad command line, unknown name, value out of range
    kExitInput = 3,   // input file missing, unreadable or unsupported
    kExitPlugin = 4,  // plug-in cannot be loaded, is not VST 2.4 or lacks what is asked
    kExitOutput = 5,  // output (audio or picture) cannot be written
    kExitInterrupted = 130,
};

class CliError : public std::runtime_error {
public:
    CliError(int exitCode, const std::string& message)
        : std::runtime_error(message), code(exitCode) {}
    int exitCode() const { return code; }

private:
    int code;
};

[[noreturn]] inline void fail(int exitCode, const std::string& message) {
    throw CliError(exitCode, message);
}

} // namespace vexlo::cli

#include <cstdio>

namespace vexlo::cli {

// Where the tool's own messages go: standard error, unless hidePluginLog() moved it.
std::FILE* messages();
// Until called again with nullptr, messages() on this thread is into (a job of a batch).
void gatherMessages(std::FILE* into);
// The default (no --verbose): the plug-in's log lines, which it writes to standard error,
// are dropped, while the tool's own messages still reach the original standard error.
void hidePluginLog();
// Standard input, output or error that the caller closed are held open on /dev/null, so no
// file the tool opens takes their place; call it first.
void holdClosedStandardStreams();
// Throws an output error when standard output was closed or cannot be written.
void checkStandardOutput();

} // namespace vexlo::cli
