#pragma once

// Runs one piece of work in a forked child with a time limit. The child reports through
// a pipe; what it wrote to standard error is kept, so a crash can be explained.

#include <functional>
#include <string>
#include <vector>

namespace vexlo::validate {

struct ChildRun {
    std::vector<std::string> lines; // what the child reported, in order
    bool exitedNormally = false;    // status 0 without a signal
    std::string ending;             // how it ended otherwise: "crashed (SIGSEGV)", "hung ..."
    std::string errorOutput;        // the child's standard error (the last 64 KiB)
};

// body gets the pipe's write end; the child ends when body returns.
ChildRun runInChild(const std::function<void(int reportFd)>& body, double timeoutSeconds);

// The line of the child's standard error that explains a crash best, or empty.
std::string explanation(const std::string& errorOutput);

} // namespace vexlo::validate
