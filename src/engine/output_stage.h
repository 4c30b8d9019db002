#pragma once

// The last step of the chain: loudness compensation, limiter to +-2, stereo width, dry/wet.

#include <cmath>

#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine/simd.h"

namespace vexlo {

struct OutputStage {
    float wet = 1.0f;
    float sideGain = 1.0f;
    bool widthOn = false;

    explicit OutputStage(const float* c)
        : wet(c[control::wetAmount]), sideGain(2.0f * c[control::stereoWidth]),
          widthOn(fabsf(sideGain - 1.0f) > 0.01f) {}
};

// Behind the last unit the chain's sound loses what lies below 10 Hz: held, looped or
// envelope-modulated sound would otherwise leave an offset. y = x - x1 + R * y1 per channel,
// R the drive blocker's pole.
inline void blockOutputDc(EngineState& state, float& left, float& right) {
    float* sample[2] = {&left, &right};
    for (int ch = 0; ch < 2; ++ch) {
        float(&memory)[2] = state.outputDcState[ch];
        const float x = *sample[ch];
        const float y = x - memory[0] + state.driveDcPole * memory[1];
        memory[0] = x;
        memory[1] = y;
        *sample[ch] = y;
    }
}

// Below these the meters hold too little to judge a level by.
constexpr float kWetPowerFloor = 1e-9f;
constexpr float kDryPowerFloor = 1e-7f;

// The loudness target from the power meters, refreshed at slice-relative indexes 0, 32, 64, 96.
// A wet meter below its floor keeps the last target: a pause neither resets the compensation
// nor lifts a fading tail.
inline float autoGainRatio(float dryPower, float wetPower, float lastTarget) {
    if (!(wetPower > kWetPowerFloor)) return lastTarget;
    float ratio = sqrtf((dryPower + 1e-12f) / wetPower);
    ratio = ratio < 0.125f ? 0.125f : (ratio > 1.41f ? 1.41f : ratio);
    if (dryPower < kDryPowerFloor && ratio > 1.0f) ratio = 1.0f;
    return ratio;
}

// How long after their first seed the meters are seeded again from each slice: a wet signal
// that arrives late in the first slice (a delay line's latency) is measured whole by then.
constexpr int kLoudnessLearningSamples = 2048;

// Whether the meters learn from this slice: from a reset, or once both have fallen below their
// floors, until a slice holds both a dry and a wet signal, and in the slices that follow it
// for kLoudnessLearningSamples.
inline bool loudnessMetersLearn(EngineState& state) {
    if (!(state.wetPower > kWetPowerFloor) && state.dryPower < kDryPowerFloor)
        state.loudnessIdle = true;
    return state.loudnessIdle || state.loudnessLearning > 0;
}

// Learning meters take the input from the slice it arrives in, instead of over half a second
// from nothing: both take the slice's mean powers and the gain goes straight to its target.
// (wetL, wetR) is the wet signal as the meters see it, behind the output DC blocker. A slice
// without both signals teaches nothing: the meters then run as they always do.
inline void seedLearningLoudness(EngineState& state, const float* dryL, const float* dryR,
                                 const float* wetL, const float* wetR, int n) {
    if (!loudnessMetersLearn(state) || n < 1) return;
    state.loudnessLearning = state.loudnessLearning > n ? state.loudnessLearning - n : 0;
    float dry = 0.0f, wet = 0.0f;
    for (int i = 0; i < n; ++i) {
        dry += dryL[i] * dryL[i] + dryR[i] * dryR[i];
        wet += wetL[i] * wetL[i] + wetR[i] * wetR[i];
    }
    dry /= static_cast<float>(n);
    wet /= static_cast<float>(n);
    if (!(dry >= kDryPowerFloor) || !(wet > kWetPowerFloor)) return;
    state.dryPower = dry;
    state.wetPower = wet;
    state.autoGainTarget = autoGainRatio(dry, wet, state.autoGainTarget);
    state.autoGain = state.autoGainTarget;
    if (state.loudnessIdle) state.loudnessLearning = kLoudnessLearningSamples;
    state.loudnessIdle = false;
}

// One sample: (dryL, dryR) is the chain's input pair, (left, right) the processed pair, which
// becomes the output pair.
inline void outputStageSample(EngineState& state, const OutputStage& stage, int i, float dryL,
                              float dryR, float& left, float& right) {
    float L = left;
    float R = right;
    state.wetPower += ((L * L + R * R) - state.wetPower) * 0.00005f;
    state.dryPower += ((dryL * dryL + dryR * dryR) - state.dryPower) * 0.00005f;
    if ((i & 31) == 0)
        state.autoGainTarget = autoGainRatio(state.dryPower, state.wetPower, state.autoGainTarget);
    state.autoGain += (state.autoGainTarget - state.autoGain) * 0.0005f;
    const float gain = 1.0f + (state.autoGain - 1.0f) * stage.wet;
    L = 2.0f * softClip(0.5f * L * gain);
    R = 2.0f * softClip(0.5f * R * gain);
    if (stage.widthOn) {
        const float mid = (L + R) * 0.5f;
        const float side = (L - R) * 0.5f * stage.sideGain;
        L = mid + side;
        R = mid - side;
    }
    left = dryL + (L - dryL) * stage.wet;
    right = dryR + (R - dryR) * stage.wet;
}

// Whatever drove a state to NaN or infinity, it would stay there until the host re-activated
// the plug-in: the engine starts afresh and the slice is silent.
inline void silenceAfterFault(EngineState& state, float* const output[2], int n) {
    using S = simd::Native;
    // Stays 0 while every output is finite, NaN once one is not, in any order of the sums.
    const S::Float4 zero = S::splat(0.0f);
    S::Float4 checks = zero;
    int i = 0;
    for (; i + 4 <= n; i += 4)
        checks = S::add(checks, S::add(S::mul(S::load(output[0] + i), zero),
                                       S::mul(S::load(output[1] + i), zero)));
    float check =
        (S::lane<0>(checks) + S::lane<1>(checks)) + (S::lane<2>(checks) + S::lane<3>(checks));
    for (; i < n; ++i)
        check += output[0][i] * 0.0f + output[1][i] * 0.0f;
    if (check == 0.0f) return;
    state.clearAfterFault();
    for (int i = 0; i < n; ++i)
        output[0][i] = output[1][i] = 0.0f;
}

} // namespace vexlo
