#pragma once

// Cases a host never sends (blocks larger than announced, a rate change while on, a null
// where a request takes a buffer) are tried in a child of the check's process, so a
// crash or a hang in them is noted as a warning instead of ending the check.

#include <functional>
#include <limits>
#include <string>

namespace vexlo::validate {

// The bound given to outputProblem and render where any finite level is fine: loudness
// alone is no fault (plug-ins with +60 dB of gain are louder than any fixed bound).
constexpr float kAnyLevel = std::numeric_limits<float>::infinity();

// A peak as a level for the report: "+54.0 dBFS", or "silence".
std::string levelText(float peak);

struct ApartRun {
    bool finished = false; // body returned
    std::string problem;   // what body returned (empty when all was fine)
    std::string ending;    // otherwise: "crashed (SIGSEGV)", "hung (no end within 30 s)"
    std::string lastCase;  // the last case body named before it ended
};

// Runs body in a child with a time limit. body names each case it starts through the
// function it is given, and returns a problem or an empty text. Call it with no instance
// alive: a plug-in's threads would not be there in the child.
ApartRun
runApart(double limitSeconds,
         const std::function<std::string(const std::function<void(const std::string&)>&)>& body);

} // namespace vexlo::validate
