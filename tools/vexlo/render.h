#pragma once

// Runs audio through a plug-in the way a host's offline render does: sample rate and block
// size first, then resume, blocks with a playing transport, suspend.

#include <cstdint>
#include <functional>
#include <vector>

#include "vst_host.h"

namespace vexlo::cli {

struct RampSetting {
    int parameter = 0;
    float from = 0.0f; // normalised
    float to = 0.0f;
};

struct RenderJob {
    double sampleRate = 44100.0;
    int blockSize = 512;
    // What the input says it holds, for progress and ramps; -1 when unknown (a pipe).
    int64_t inputFrames = 0;
    int64_t tailFrames = 0;
    // Instead of tailFrames: go on past the input until the output has stayed below
    // kSilentLevel for kSilentSeconds, or holds a steady level (a mode's own noise, see
    // kSteadyMargin), at most kLongestAutoTail seconds.
    bool autoTail = false;
    double tempo = 120.0;
    double startBeat = 0.0;
    std::vector<RampSetting> ramps;
    bool showProgress = false;
};

// Fills up to frames samples per channel and returns how many it gave (0 at the end).
using AudioSource = std::function<int(float* left, float* right, int frames)>;
using AudioSink = std::function<void(const float* left, const float* right, int frames)>;

constexpr double kSilentLevel = 3.1622776601683795e-5; // -90 dBFS
constexpr double kSilentSeconds = 0.5;
constexpr double kLongestAutoTail = 60.0;
// Past the input, the level over successive kLevelWindow windows: the last kSteadySpan
// seconds against each of the kSteadyBaselines spans before them. A tail falls (the
// plug-in's longest reverbs and echoes by 0.5 dB a second or more), so it soon leaves the
// margin of the older span; output whose level stays within kSteadyMargin of both for
// kSteadyHold is the mode's own sound (crackle, hiss), which no tail length would outlast.
// Only a tail slower than 1.5 dB in 4 s (60 dB in 160 s) would pass for one.
constexpr double kLevelWindow = 0.5;  // seconds
constexpr double kSteadySpan = 2.0;   // seconds
constexpr int kSteadyBaselines = 2;   // the 2 s and the 4 s before
constexpr double kSteadyMargin = 1.5; // dB
constexpr double kSteadyHold = 2.0;   // seconds
// A render that ends with its output above this level cut off a tail the user would hear.
constexpr double kSoundingLevel = 0.001; // -60 dBFS
constexpr double kEndWindow = 0.05;      // seconds

struct RenderResult {
    int64_t frames = 0;       // written to the sink
    int64_t inputFrames = 0;  // the source gave
    int64_t tailFrames = 0;   // of them, past the end of the input
    bool tailCapped = false;  // the automatic tail reached its limit
    bool steadyStop = false;  // the automatic tail stopped at a level that held steady
    bool cutSounding = false; // the output was still above kSoundingLevel in its last kEndWindow
    int64_t nonFinite = 0;    // samples the plug-in gave as NaN or infinity (written as 0)
    double seconds = 0.0;     // wall-clock time
    int latency = 0;          // frames dropped from the start to undo the plug-in's delay
};

// The source is read until it gives no more frames, whatever inputFrames says; the sink then
// receives the tail as well (with autoTail, as long as it takes). Throws an interrupted error
// when the user stops the render (SIGINT, SIGTERM or SIGHUP).
RenderResult render(vsthost::Instance& plugin, const RenderJob& job, const AudioSource& source,
                    const AudioSink& sink);

// Catches SIGINT and SIGTERM so a stopped render can remove its partial output.
void catchInterrupts();
bool interruptRequested();
// 128 + the signal that stopped the render.
int interruptExitCode();

} // namespace vexlo::cli
