#include "render.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <limits>

#include "audio_file.h"
#include "cli_error.h"

namespace vexlo::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;

// A second signal ends the program at once; its partial files go first (unlink and _exit are
// safe in a handler), so no number of signals leaves one behind.
void onInterrupt(int signal) {
    if (interrupted != 0) {
        removePartialFilesNow();
        _exit(128 + signal);
    }
    interrupted = signal;
}

using Clock = std::chrono::steady_clock;

// A one-line progress display on a terminal, shown once a render takes a while.
class Progress {
public:
    Progress(bool enabled, double sampleRate)
        : enabled(enabled), rate(sampleRate), start(Clock::now()), lastShown(start) {}

    // total < 0: the length is not known (a pipe), so only the time rendered shows.
    void update(int64_t done, int64_t total) {
        if (!enabled) return;
        Clock::time_point now = Clock::now();
        if (now - start < std::chrono::seconds(2)) return;
        if (shown && now - lastShown < std::chrono::milliseconds(200)) return;
        lastShown = now;
        shown = true;
        if (total < 0) {
            std::fprintf(messages(), "\rvexlo: rendering, %.1f s so far",
                         static_cast<double>(done) / rate);
        } else {
            int percent =
                total > 0 ? static_cast<int>(std::min<int64_t>(100, 100 * done / total)) : 100;
            std::fprintf(messages(), "\rvexlo: rendering %3d%% (%.1f of %.1f s)", percent,
                         static_cast<double>(done) / rate, static_cast<double>(total) / rate);
        }
        std::fflush(messages());
    }

    ~Progress() {
        if (shown) std::fprintf(messages(), "\r\033[K");
    }

private:
    bool enabled;
    double rate;
    Clock::time_point start;
    Clock::time_point lastShown;
    bool shown = false;
};

// Past the input: whether the output's level has stopped falling (see kSteadyMargin).
class SteadyLevel {
public:
    explicit SteadyLevel(double sampleRate)
        : windowFrames(std::max<int64_t>(1, std::llround(kLevelWindow * sampleRate))),
          spanWindows(static_cast<size_t>(std::lround(kSteadySpan / kLevelWindow))),
          holdWindows(static_cast<int>(std::lround(kSteadyHold / kLevelWindow))) {}

    // Takes one frame; true once the level has held steady for kSteadyHold.
    bool add(float left, float right) {
        energy += static_cast<double>(left) * left + static_cast<double>(right) * right;
        if (++framesInWindow < windowFrames) return false;
        windows.push_back(energy);
        energy = 0.0;
        framesInWindow = 0;
        const size_t kept = (kSteadyBaselines + 1) * spanWindows;
        if (windows.size() > kept) windows.pop_front();
        if (windows.size() < kept) return false;
        // Oldest span first; the last one is the latest.
        double spans[kSteadyBaselines + 1] = {};
        for (size_t i = 0; i < windows.size(); ++i)
            spans[i / spanWindows] += windows[i];
        const double latest = spans[kSteadyBaselines];
        bool held = latest > 0.0;
        for (int i = 0; held && i < kSteadyBaselines; ++i)
            held =
                spans[i] > 0.0 && std::fabs(10.0 * std::log10(latest / spans[i])) < kSteadyMargin;
        steadyWindows = held ? steadyWindows + 1 : 0;
        return steadyWindows >= holdWindows;
    }

private:
    int64_t windowFrames;
    size_t spanWindows;
    int holdWindows;
    int64_t framesInWindow = 0;
    double energy = 0.0;
    std::deque<double> windows; // energy of each window, oldest first
    int steadyWindows = 0;
};

} // namespace

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

bool interruptRequested() {
    return interrupted != 0;
}

int interruptExitCode() {
    return interrupted != 0 ? 128 + interrupted : kExitInterrupted;
}

RenderResult render(vsthost::Instance& plugin, const RenderJob& job, const AudioSource& source,
                    const AudioSink& sink) {
    RenderResult result;
    const int block = std::max(1, job.blockSize);
    const int inputs = std::max(0, plugin.numInputs());
    const int outputs = plugin.numOutputs();
    if (outputs <= 0) fail(kExitPlugin, "the plug-in has no audio outputs");

    const int64_t longestTail =
        job.autoTail ? static_cast<int64_t>(std::llround(kLongestAutoTail * job.sampleRate))
                     : std::max<int64_t>(0, job.tailFrames);
    const int64_t silentNeeded =
        std::max<int64_t>(1, std::llround(kSilentSeconds * job.sampleRate));
    int64_t silentRun = 0;
    int64_t lastSounding = -1; // the last frame written at or above kSoundingLevel
    bool silentEnough = false;
    SteadyLevel steady(job.sampleRate);

    plugin.setSampleRate(job.sampleRate);
    plugin.setBlockSize(block);
    vsthost::Transport& transport = plugin.transport();
    transport.answerTimeInfo = true;
    transport.playing = true;
    transport.ppqValid = true;
    transport.tempoValid = true;
    transport.barsValid = true;
    transport.timeSignatureValid = true;
    transport.tempo = job.tempo;
    transport.timeSigNumerator = 4;
    transport.timeSigDenominator = 4;
    // The position is set for every block below, from the frames rendered so far.
    transport.advanceWhilePlaying = false;
    for (const RampSetting& ramp : job.ramps)
        plugin.setParameter(ramp.parameter, ramp.from);
    plugin.resume();
    // A plug-in that reports a delay gets that much extra input; its first frames are dropped.
    // It is read once the rate is set, which the delay may depend on.
    int latency = plugin.effect()->initialDelay;
    latency = std::clamp(latency, 0, static_cast<int>(job.sampleRate * 10.0));
    result.latency = latency;
    // Frames to process once the input's length is known: it, the plug-in's delay and the
    // tail, which no header however large can make overflow.
    auto framesFor = [&](int64_t input) {
        const int64_t most = std::numeric_limits<int64_t>::max();
        int64_t frames = std::min(input, most - latency - longestTail);
        return frames + latency + longestTail;
    };
    // What the header says, for progress and ramps, until the input turns out shorter.
    const int64_t expected = job.inputFrames >= 0 ? framesFor(job.inputFrames) : -1;

    std::vector<std::vector<float>> inputBuffers(std::max(inputs, 1), std::vector<float>(block));
    std::vector<std::vector<float>> outputBuffers(outputs, std::vector<float>(block));
    std::vector<float*> inputPointers;
    std::vector<float*> outputPointers;
    for (auto& buffer : inputBuffers)
        inputPointers.push_back(buffer.data());
    for (auto& buffer : outputBuffers)
        outputPointers.push_back(buffer.data());
    std::vector<float> left(block), right(block), outLeft(block), outRight(block);

    const double beatsPerFrame = job.tempo / (60.0 * job.sampleRate);
    const double startSample = job.startBeat / beatsPerFrame;
    Progress progress(job.showProgress, job.sampleRate);
    Clock::time_point started = Clock::now();
    int64_t processed = 0;
    int64_t fromSource = 0;
    int64_t toProcess = -1; // known once the source has ended

    while (toProcess < 0 || processed < toProcess) {
        if (interruptRequested()) fail(interruptExitCode(), "interrupted; no output was written");
        int n = block;
        int got = 0;
        if (toProcess < 0) {
            while (got < n) {
                int more = source(left.data() + got, right.data() + got, n - got);
                if (more <= 0) break;
                got += more;
            }
            fromSource += got;
            if (got < n) {
                // The input ends here, whatever its header said.
                toProcess = framesFor(fromSource);
                n = static_cast<int>(std::min<int64_t>(n, toProcess - processed));
                if (n <= 0) break;
            }
        } else {
            n = static_cast<int>(std::min<int64_t>(block, toProcess - processed));
        }
        std::fill(left.begin() + got, left.begin() + n, 0.0f);
        std::fill(right.begin() + got, right.begin() + n, 0.0f);

        if (inputs == 1) {
            for (int i = 0; i < n; ++i)
                inputBuffers[0][i] = 0.5f * (left[i] + right[i]);
        } else {
            for (int c = 0; c < inputs; ++c) {
                const std::vector<float>& from = c == 0 ? left : right;
                if (c < 2)
                    std::copy(from.begin(), from.begin() + n, inputBuffers[c].begin());
                else
                    std::fill(inputBuffers[c].begin(), inputBuffers[c].begin() + n, 0.0f);
            }
        }

        const double beat = job.startBeat + static_cast<double>(processed) * beatsPerFrame;
        transport.ppqPosition = beat;
        transport.samplePosition = startSample + static_cast<double>(processed);
        transport.barStartPosition = 4.0 * std::floor(beat / 4.0);
        const int64_t rampFrames = expected >= 0 ? expected : toProcess;
        for (const RampSetting& ramp : job.ramps) {
            double t = rampFrames > 1
                           ? std::min(1.0, static_cast<double>(processed) / (rampFrames - 1))
                           : 1.0;
            plugin.setParameter(ramp.parameter,
                                static_cast<float>(ramp.from + (ramp.to - ramp.from) * t));
        }

        plugin.process(inputPointers.data(), outputPointers.data(), n);

        const std::vector<float>& rightOut = outputs > 1 ? outputBuffers[1] : outputBuffers[0];
        for (int i = 0; i < n; ++i) {
            outLeft[i] = outputBuffers[0][i];
            outRight[i] = rightOut[i];
            for (float* sample : {&outLeft[i], &outRight[i]}) {
                if (!std::isfinite(*sample)) {
                    *sample = 0.0f;
                    ++result.nonFinite;
                }
            }
        }
        int skip = static_cast<int>(std::clamp<int64_t>(latency - processed, 0, n));
        int end = n;
        if (job.autoTail) {
            // Past the input, count the frames that stay below the silent level.
            for (int i = skip; i < n; ++i) {
                if (toProcess < 0 || result.frames + (i - skip) < fromSource) continue;
                bool silent =
                    std::fabs(outLeft[i]) < kSilentLevel && std::fabs(outRight[i]) < kSilentLevel;
                silentRun = silent ? silentRun + 1 : 0;
                if (silentRun >= silentNeeded) {
                    end = i + 1;
                    silentEnough = true;
                    break;
                }
                if (steady.add(outLeft[i], outRight[i])) {
                    end = i + 1;
                    result.steadyStop = true;
                    break;
                }
            }
        }
        for (int i = skip; i < end; ++i) {
            if (std::fabs(outLeft[i]) >= kSoundingLevel || std::fabs(outRight[i]) >= kSoundingLevel)
                lastSounding = result.frames + (i - skip);
        }
        if (end > skip) sink(outLeft.data() + skip, outRight.data() + skip, end - skip);
        result.frames += end - skip;
        processed += n;
        progress.update(processed, toProcess >= 0 ? toProcess : expected);
        if (silentEnough || result.steadyStop) break;
    }
    result.inputFrames = fromSource;
    result.tailFrames = std::max<int64_t>(0, result.frames - fromSource);
    result.tailCapped = job.autoTail && !silentEnough && !result.steadyStop;
    result.cutSounding =
        lastSounding >= 0 &&
        static_cast<double>(result.frames - 1 - lastSounding) < kEndWindow * job.sampleRate;
    plugin.suspend();
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
}

} // namespace vexlo::cli
