#pragma once

// A short loop made in code, the same on every run: drums, bass and chords at 120 BPM.

#include <vector>

namespace vexlo::cli {

constexpr double kDemoTempo = 120.0;

struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;
};

StereoSignal synthesiseLoop(double sampleRate, int bars);

} // namespace vexlo::cli
