#include "engine/saturation.h"

#include <algorithm>
#include <cmath>

#include "engine/engine_state.h"
#include "engine/kernels.h"

namespace vexlo {

void prepareSaturation(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    SaturationConstants& s = slice.saturation;
    const float ringFreq = c[control::ringModFreq];
    s.ringHz = 30.0f + 2400.0f * ringFreq * ringFreq;
    s.ringFollowsStep = isActive(c[control::stepRandomize]);
    s.ringIncrement = s.ringHz / state.sampleRate;
    const float downsample = c[control::downsample];
    s.holdPeriod = isActive(downsample) ? 1 + static_cast<int>(40.0f * downsample * downsample) : 1;
    const float crush = c[control::bitCrush];
    s.levels = isActive(crush) ? exp2f(16.0f - 13.0f * crush) : 0.0f;
    const float drive = c[control::driveAmount];
    s.drive = 1.0f + 30.0f * drive * drive;
    s.makeupDivisor = 1.0f + 1.5f * drive;
    s.curve = std::min(static_cast<int>(c[control::driveType] * 4.0f), 3);
    const float compress = c[control::compressAmount];
    s.threshold = 1.0f - 0.9f * compress;
    s.compressorMakeup = 1.0f + 1.2f * compress;
}

float driveCurve(int curve, float x) {
    switch (curve) {
    case 0:
        return softClip(x);
    case 1:
        return softClip(x + 0.3f) - 0.291f;
    case 2:
        return std::clamp(x, -0.6f, 0.6f) * 1.5f;
    default:
        return sinf(0.8f * x);
    }
}

void processRingModulator(EngineState& state, const SliceConstants& slice, float stepRandom,
                          float& left, float& right) {
    const SaturationConstants& s = slice.saturation;
    // The frequency jumps each sixteenth between half and two and a half times the setting.
    const float increment = s.ringFollowsStep
                                ? s.ringHz * (0.5f + 2.0f * stepRandom) / state.sampleRate
                                : s.ringIncrement;
    state.ringPhase = frac(state.ringPhase + increment);
    const float carrier = -parabolicWave(state.ringPhase);
    const float mix = state.controls[control::ringModMix];
    left += (left * carrier - left) * mix;
    right += (right * carrier - right) * mix;
}

void processCrush(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const SaturationConstants& s = slice.saturation;
    state.holdCounter += 1;
    if (state.holdCounter >= s.holdPeriod) {
        state.holdCounter = 0;
        if (s.levels > 0.0f) {
            state.heldSample[0] = roundf(s.levels * left) / s.levels;
            state.heldSample[1] = roundf(s.levels * right) / s.levels;
        } else {
            state.heldSample[0] = left;
            state.heldSample[1] = right;
        }
    }
    left = state.heldSample[0];
    right = state.heldSample[1];
}

void processDrive(const SliceConstants& slice, float& left, float& right) {
    const SaturationConstants& s = slice.saturation;
    left = driveCurve(s.curve, left * s.drive) / s.makeupDivisor;
    right = driveCurve(s.curve, right * s.drive) / s.makeupDivisor;
}

// y = x - x1 + R * y1, a one-pole high-pass at 10 Hz.
void blockDriveDc(EngineState& state, float& left, float& right) {
    const float pole = state.driveDcPole;
    float* sample[2] = {&left, &right};
    for (int ch = 0; ch < 2; ++ch) {
        float(&memory)[2] = state.driveDcState[ch];
        const float x = *sample[ch];
        const float y = x - memory[0] + pole * memory[1];
        memory[0] = x;
        memory[1] = y;
        *sample[ch] = y;
    }
}

// Linked stereo: one detector on the louder channel, the same gain on both.
void processCompressor(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const SaturationConstants& s = slice.saturation;
    const float peak = std::max(fabsf(left), fabsf(right));
    const float rate = peak > state.compEnvelope ? 0.01f : 0.0004f;
    state.compEnvelope += (peak - state.compEnvelope) * rate;
    float gain = 1.0f;
    if (state.compEnvelope > s.threshold) gain = powf(s.threshold / state.compEnvelope, 0.7f);
    gain *= s.compressorMakeup;
    left *= gain;
    right *= gain;
}

void runRingModulator(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    for (int i = 0; i < n; ++i)
        processRingModulator(state, slice, signal.stepRandom[i], signal.left[i], signal.right[i]);
}

void runCrush(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    for (int i = 0; i < n; ++i)
        processCrush(state, slice, signal.left[i], signal.right[i]);
}

void runDrive(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    for (int i = 0; i < n; ++i)
        processDrive(slice, signal.left[i], signal.right[i]);
    const float pole = state.driveDcPole;
    float* channels[2] = {signal.left, signal.right};
    for (int ch = 0; ch < 2; ++ch) {
        float* x = channels[ch];
        float lastIn = state.driveDcState[ch][0];
        float lastOut = state.driveDcState[ch][1];
        for (int i = 0; i < n; ++i) {
            const float y = x[i] - lastIn + pole * lastOut;
            lastIn = x[i];
            lastOut = y;
            x[i] = y;
        }
        state.driveDcState[ch][0] = lastIn;
        state.driveDcState[ch][1] = lastOut;
    }
}

void runCompressor(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    for (int i = 0; i < n; ++i)
        processCompressor(state, slice, signal.left[i], signal.right[i]);
}

} // namespace vexlo
