#include "engine/pitch_shifter.h"

#include <algorithm>
#include <cmath>

#include "engine/engine_state.h"
#include "engine/kernels.h"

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

void runPitchShifter(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    for (int i = 0; i < n; ++i)
        processPitchShifter(state, slice, signal.stepRandom[i], signal.left[i], signal.right[i]);
}

} // namespace vexlo
