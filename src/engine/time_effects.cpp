#include "engine/time_effects.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/engine_state.h"
#include "engine/kernels.h"

namespace vexlo {

namespace {

constexpr float kTwoPi = 6.28318530717959f;

// New decisions at the first sample of every sixteenth step, from the step and the seed alone.
void decideStep(EngineState& state, const SliceConstants& slice, int step) {
    const TimeEffectConstants& t = slice.timeEffects;
    state.lastStep = step;
    state.stutterCounter = 0.0f;
    const uint32_t s1 = lcgNext((static_cast<uint32_t>(step) * 0x9E3779B1u) ^ slice.seed);
    const uint32_t s2 = lcgNext(s1);
    const uint32_t s3 = lcgNext(s2);
    state.stutterLength = (lcgUniform(s3) < 0.5f ? 0.5f : 1.0f) * t.sixteenthSamples;
    state.stutterOn = lcgUniform(s1) < t.stutterThreshold;
    state.reverseOn = lcgUniform(s2) < t.reverseThreshold;
}

} // namespace

void prepareTimeEffects(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    TimeEffectConstants& t = slice.timeEffects;
    t.sixteenthSamples = slice.secondsPerBeat * 0.25f * state.sampleRate;
    t.stutterThreshold = 0.8f * c[control::stutterChance];
    t.reverseThreshold = c[control::reverseChance];
    t.tapeStopOn = isActive(c[control::tapeStop]);
    t.tapeStopStart = 4.0f - 2.0f * c[control::tapeStop];
    t.warpOn = isActive(c[control::tempoWarp]);
    t.warpSamples = slice.secondsPerBeat * (0.12f * c[control::tempoWarp]) * state.sampleRate;
    t.longestRead = static_cast<float>(state.historyLine[0].mask - 4);
}

void writeHistory(EngineState& state, float left, float right) {
    state.historyLine[0].write(left);
    state.historyLine[1].write(right);
}

void processTimeEffects(EngineState& state, const SliceConstants& slice, double position,
                        float& left, float& right) {
    const TimeEffectConstants& t = slice.timeEffects;
    // Through 64 bits so that far song positions wrap instead of overflowing the cast.
    const int step = static_cast<int>(static_cast<int64_t>(std::floor(4.0 * position)));
    if (step != state.lastStep) decideStep(state, slice, step);

    float h = 1.0f;
    if (state.stutterOn || state.reverseOn) {
        state.stutterCounter += 1.0f;
        const float counter = state.stutterCounter;
        if (state.reverseOn) {
            h = std::min(2.0f * counter, t.longestRead);
        } else {
            // Loops over the len samples that preceded the step.
            const float len = std::max(state.stutterLength, 64.0f);
            h = counter + len - fmodf(counter, len);
        }
        h = std::max(h, 1.0f);
    }

    if (t.tapeStopOn) {
        const float barPosition = static_cast<float>(position - 4.0 * std::floor(position * 0.25));
        const float start = t.tapeStopStart;
        const float speed = barPosition <= start
                                ? 1.0f
                                : std::max(0.0f, 1.0f - (barPosition - start) / (4.0f - start));
        float lag = state.tapeStopLag + (1.0f - speed);
        if (speed >= 1.0f) lag *= 0.995f;
        state.tapeStopLag = lag;
        h = std::max(h, std::min(lag, t.longestRead - 4.0f) + 1.0f);
    }

    if (t.warpOn) {
        const double twice = 2.0 * position;
        const float phase = static_cast<float>(twice - std::floor(twice));
        h += t.warpSamples * (0.5f - 0.5f * cosf(kTwoPi * phase));
    }

    // Bounded by the history, in case the position stands still and a step never ends.
    h = std::min(h, t.longestRead);
    if (h > 1.0f) {
        DelayLine& lineL = state.historyLine[0];
        DelayLine& lineR = state.historyLine[1];
        left = lineL.readInterpolated(static_cast<float>(lineL.index) - h);
        right = lineR.readInterpolated(static_cast<float>(lineR.index) - h);
    }
}

namespace {

// n samples into a line in at most two copies, around its end.
void writeSlice(DelayLine& line, const float* samples, int n) {
    const int first = std::min(n, line.mask + 1 - line.index);
    std::copy_n(samples, first, line.buffer.data() + line.index);
    std::copy_n(samples + first, n - first, line.buffer.data());
    line.index = (line.index + n) & line.mask;
}

} // namespace

void runHistory(EngineState& state, SliceSignal& signal, const SliceConstants&, int n) {
    writeSlice(state.historyLine[0], signal.left, n);
    writeSlice(state.historyLine[1], signal.right, n);
}

void runTimeEffects(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const TimeEffectConstants& t = slice.timeEffects;
    DelayLine& lineL = state.historyLine[0];
    DelayLine& lineR = state.historyLine[1];
    float* bufferL = lineL.buffer.data();
    float* bufferR = lineR.buffer.data();
    const int maskL = lineL.mask, maskR = lineR.mask;
    int indexL = lineL.index, indexR = lineR.index;
    float lag = state.tapeStopLag;
    // Write and read alternate sample by sample: the longest reads reach slots that later
    // writes of the same slice would fill.
    for (int i = 0; i < n; ++i) {
        bufferL[indexL] = signal.left[i];
        bufferR[indexR] = signal.right[i];
        indexL = (indexL + 1) & maskL;
        indexR = (indexR + 1) & maskR;
        const double position = signal.position[i];
        const int step = wrappedFloor(4.0 * position);
        if (step != state.lastStep) decideStep(state, slice, step);

        float h = 1.0f;
        if (state.stutterOn || state.reverseOn) {
            state.stutterCounter += 1.0f;
            const float counter = state.stutterCounter;
            if (state.reverseOn) {
                h = std::min(2.0f * counter, t.longestRead);
            } else {
                const float len = std::max(state.stutterLength, 64.0f);
                h = counter + len - fmodf(counter, len);
            }
            h = std::max(h, 1.0f);
        }
        if (t.tapeStopOn) {
            const float barPosition =
                static_cast<float>(position - 4.0 * fastFloor(position * 0.25));
            const float start = t.tapeStopStart;
            const float speed = barPosition <= start
                                    ? 1.0f
                                    : std::max(0.0f, 1.0f - (barPosition - start) / (4.0f - start));
            lag = lag + (1.0f - speed);
            if (speed >= 1.0f) lag *= 0.995f;
            h = std::max(h, std::min(lag, t.longestRead - 4.0f) + 1.0f);
        }
        if (t.warpOn) {
            const double twice = 2.0 * position;
            const float phase = static_cast<float>(twice - fastFloor(twice));
            h += t.warpSamples * (0.5f - 0.5f * cosf(kTwoPi * phase));
        }
        h = std::min(h, t.longestRead);
        if (h > 1.0f) {
            signal.left[i] =
                DelayLine::readRingInterpolated(bufferL, maskL, static_cast<float>(indexL) - h);
            signal.right[i] =
                DelayLine::readRingInterpolated(bufferR, maskR, static_cast<float>(indexR) - h);
        }
    }
    lineL.index = indexL;
    lineR.index = indexR;
    state.tapeStopLag = lag;
}

} // namespace vexlo
