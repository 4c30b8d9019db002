#pragma once

// Two-tap crossfading pitch shifter, also used by the reverb shimmer.

#include <cmath>

#include "engine/delay_line.h"
#include "engine/kernels.h"

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

// Semitones added per sixteenth step when the step interval is randomised.
constexpr float kPitchIntervals[8] = {0.0f, 12.0f, 7.0f, -12.0f, 5.0f, 19.0f, -5.0f, 24.0f};

struct PitchShifterConstants {
    float baseSemitones = 0.0f;
    float baseRatio = 1.0f;
    bool randomInterval = false; // step randomisation on, ring modulator and formant filter off
};

// One sample through a shifter at pitch ratio r; the reference form.
float shifterStep(PitchShifter& shifter, float x, float ratio);

// frac for -1 <= v < 2, where a shifter's phases stay, by one compare or two instead of the
// floor; the same value as frac everywhere (-0 gives +0 as v - floor(v) does).
inline float fracNear(float v) {
    if (v < 0.0f) {
        if (v >= -1.0f) return v + 1.0f;
    } else if (v < 1.0f) {
        return v + 0.0f;
    } else if (v < 2.0f) {
        return v - 1.0f;
    }
    return frac(v);
}

// Where a shifter's two taps read after a write, and their windows: shiftSample's arithmetic
// with the line in locals.
struct ShifterTaps {
    int a0, a1, b0, b1;
    float fractionA, fractionB, weightA, weightB;

    ShifterTaps(int index, int mask, float phase, float window) {
        const float size = static_cast<float>(mask + 1);
        const float phase2 = fracNear(phase + 0.5f);
        const float writePosition = static_cast<float>(index);
        float tapA = writePosition - (1.0f + phase * window);
        float tapB = writePosition - (1.0f + phase2 * window);
        while (tapA < 0.0f)
            tapA += size;
        while (tapB < 0.0f)
            tapB += size;
        const int wholeA = static_cast<int>(tapA);
        const int wholeB = static_cast<int>(tapB);
        fractionA = tapA - static_cast<float>(wholeA);
        fractionB = tapB - static_cast<float>(wholeB);
        a0 = wholeA & mask;
        a1 = (wholeA + 1) & mask;
        b0 = wholeB & mask;
        b1 = (wholeB + 1) & mask;
        weightA = 1.0f - fabsf(2.0f * phase - 1.0f);
        weightB = 1.0f - fabsf(2.0f * phase2 - 1.0f);
    }
    float read(const float* data) const {
        const float a = data[a0] + (data[a1] - data[a0]) * fractionA;
        const float b = data[b0] + (data[b1] - data[b0]) * fractionB;
        return a * weightA + b * weightB;
    }
};

// shifterStep with the ratio given as its phase increment (1 - r) / N, worked out once per
// ratio: the same arithmetic without a library call, so the same result.
inline float shiftSample(PitchShifter& shifter, float x, float increment) {
    DelayLine& line = shifter.line;
    line.write(x);
    const float window = static_cast<float>(shifter.windowLength);
    shifter.phase = fracNear(shifter.phase + increment);
    const float phase2 = fracNear(shifter.phase + 0.5f);
    const float writePosition = static_cast<float>(line.index);
    const float a = line.readInterpolated(writePosition - (1.0f + shifter.phase * window));
    const float b = line.readInterpolated(writePosition - (1.0f + phase2 * window));
    return a * (1.0f - fabsf(2.0f * shifter.phase - 1.0f)) +
           b * (1.0f - fabsf(2.0f * phase2 - 1.0f));
}

void preparePitchShifter(const EngineState& state, SliceConstants& slice);
void processPitchShifter(EngineState& state, const SliceConstants& slice, float stepRandom,
                         float& left, float& right);
// n samples at once with the same result; stepRandom holds each sample's step value.
void processPitchShifterSlice(EngineState& state, const SliceConstants& slice,
                              const float* stepRandom, float* left, float* right, int n);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runPitchShifter(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
