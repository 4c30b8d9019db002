#include "engine/pitch_shifter.h"

#include <algorithm>
#include <cmath>

#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine/slice_signal.h"

namespace vexlo {

float shifterStep(PitchShifter& shifter, float x, float ratio) {
    DelayLine& line = shifter.line;
    line.write(x);
    const float window = static_cast<float>(shifter.windowLength);
    // For r > 1 the phase falls and the taps close in on the write position.
    shifter.phase = frac(shifter.phase + (1.0f - ratio) / window);
    const float phase2 = frac(shifter.phase + 0.5f);
    const float writePosition = static_cast<float>(line.index);
    const float a = line.readInterpolated(writePosition - (1.0f + shifter.phase * window));
    const float b = line.readInterpolated(writePosition - (1.0f + phase2 * window));
    return a * (1.0f - fabsf(2.0f * shifter.phase - 1.0f)) +
           b * (1.0f - fabsf(2.0f * phase2 - 1.0f));
}

void preparePitchShifter(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    PitchShifterConstants& p = slice.pitch;
    p.baseSemitones = (c[control::pitchShift] - 0.5f) * 48.0f;
    p.baseRatio = exp2f(p.baseSemitones / 12.0f);
    p.randomInterval = isActive(c[control::stepRandomize]) && !isActive(c[control::ringModMix]) &&
                       !isActive(c[control::formantMix]);
}

void processPitchShifter(EngineState& state, const SliceConstants& slice, float stepRandom,
                         float& left, float& right) {
    const PitchShifterConstants& p = slice.pitch;
    const float* c = state.controls;
    float ratio = p.baseRatio;
    if (p.randomInterval) {
        const int j = std::min(static_cast<int>(stepRandom * 8.0f), 7);
        const float semitones = p.baseSemitones + kPitchIntervals[j] * c[control::stepRandomize];
        ratio = exp2f(semitones / 12.0f);
    }
    const float mix = c[control::pitchMix];
    left += (shifterStep(state.pitchShifter[0], left, ratio) - left) * mix;
    right += (shifterStep(state.pitchShifter[1], right, ratio) - right) * mix;
}

void processPitchShifterSlice(EngineState& state, const SliceConstants& slice,
                              const float* stepRandom, float* left, float* right, int n) {
    const PitchShifterConstants& p = slice.pitch;
    const float* c = state.controls;
    PitchShifter& shifterL = state.pitchShifter[0];
    PitchShifter& shifterR = state.pitchShifter[1];
    const float window = static_cast<float>(shifterL.windowLength);
    // The phase increment of each step interval, with the reference's rounding: eight exp2f
    // calls per slice instead of one per sample.
    float increment[8];
    if (p.randomInterval) {
        for (int j = 0; j < 8; ++j) {
            const float semitones =
                p.baseSemitones + kPitchIntervals[j] * c[control::stepRandomize];
            increment[j] = (1.0f - exp2f(semitones / 12.0f)) / window;
        }
    } else {
        std::fill(std::begin(increment), std::end(increment), (1.0f - p.baseRatio) / window);
    }
    // The step values are filled in only when the interval follows them.
    const auto stepOf = [&](int i) {
        return p.randomInterval ? std::min(static_cast<int>(stepRandom[i] * 8.0f), 7) : 0;
    };
    const float mix = c[control::pitchMix];
    DelayLine& lineL = shifterL.line;
    DelayLine& lineR = shifterR.line;
    const bool lockstep = shifterL.phase == shifterR.phase && lineL.index == lineR.index &&
                          lineL.mask == lineR.mask &&
                          shifterL.windowLength == shifterR.windowLength;
    if (!lockstep) {
        for (int i = 0; i < n; ++i) {
            const float step = increment[stepOf(i)];
            left[i] += (shiftSample(shifterL, left[i], step) - left[i]) * mix;
            right[i] += (shiftSample(shifterR, right[i], step) - right[i]) * mix;
        }
        return;
    }
    // Both channels step alike, so phases, tap positions and windows are shared.
    const int mask = lineL.mask;
    float* bufferL = lineL.buffer.data();
    float* bufferR = lineR.buffer.data();
    int index = lineL.index;
    float phase = shifterL.phase;
    for (int i = 0; i < n; ++i) {
        const float step = increment[stepOf(i)];
        const float x[2] = {left[i], right[i]};
        bufferL[index] = x[0];
        bufferR[index] = x[1];
        index = (index + 1) & mask;
        phase = fracNear(phase + step);
        const ShifterTaps taps(index, mask, phase, window);
        left[i] = x[0] + (taps.read(bufferL) - x[0]) * mix;
        right[i] = x[1] + (taps.read(bufferR) - x[1]) * mix;
    }
    lineL.index = lineR.index = index;
    shifterL.phase = shifterR.phase = phase;
}

void runPitchShifter(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    processPitchShifterSlice(state, slice, signal.stepRandom, signal.left, signal.right, n);
}

} // namespace vexlo
