/*
 * Pitch is changed by feeding each channel into a delay line and reading it back through two taps
 * whose delay drifts with the ratio, crossfaded so that a tap is silent where its delay wraps.
 * preparePitchShifter turns the controls into a base ratio and a flag for stepped intervals, and
 * has to fill the slice constants before either processing form reads them. One form takes a
 * sample pair, the other a whole slice in place. The lines and phases live in the engine state, so
 * each call carries on from the previous one.
 */
#include "engine/pitch_shifter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine/slice_signal.h"

namespace vexlo {

// The delay changes by 1 - ratio samples per sample, so a tap moves through the recording at
// ratio: at 2 the delay shrinks by one sample each step and the sound is read at double speed.
float shifterStep(PitchShifter& shifter, float x, float ratio) {
    DelayLine& line = shifter.line;
    line.write(x);
    const float window = static_cast<float>(shifter.windowLength);
    // For r > 1 the phase falls and the taps close in on the write position.
    shifter.phase = frac(shifter.phase + (1.0f - ratio) / window);
    const float phase2 = frac(shifter.phase + 0.5f);
    const float writePosition = static_cast<float>(line.index);
    // The added 1 keeps a tap at phase 0 on the sample just written, not on the slot to be
    // overwritten next.
    const float a = line.readInterpolated(writePosition - (1.0f + shifter.phase * window));
    const float b = line.readInterpolated(writePosition - (1.0f + phase2 * window));
    // Triangular gains reach zero where a phase wraps and the tap jumps by a whole window. Half a
    // cycle apart they sum to one: phases 0.1 and 0.6 give 0.2 and 0.8.
    return a * (1.0f - fabsf(2.0f * shifter.phase - 1.0f)) +
           b * (1.0f - fabsf(2.0f * phase2 - 1.0f));
}

void preparePitchShifter(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    PitchShifterConstants& p = slice.pitch;
    // The control's middle means no shift and its ends two octaves either way: 0.75 gives 12
    // semitones, a ratio of 2.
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
        // A step value of 0.3 picks interval 2; exactly 1.0 would give 8, so the clamp keeps it
        // inside the table.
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
    // Sharing one phase and index is valid only while these all match exactly; otherwise each
    // channel steps its own shifter.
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
    float* data[2] = {lineL.buffer.data(), lineR.buffer.data()};
    const int mask = lineL.mask;
    int index = lineL.index;
    float phase = shifterL.phase;
    if (!p.randomInterval) {
        const float step = increment[0];
        const float* in[2] = {left, right};
        float* out[2] = {left, right};
        shiftLines<simd::Native, 2, true>(
            data, mask, index, phase, window, [=](int) { return step; }, in, out, mix, n);
    } else {
        using S = simd::Native;
        // Each sample's increment by its step's interval, four step values at a time: the
        // interval's index min(int(8 v), 7) is int(min(8 v, 7)).
        alignas(16) float steps[kEngineSliceLength];
        alignas(16) int32_t chosen[4];
        // The steps array holds one engine slice, so a longer n goes in chunks, with index and
        // phase carried from one to the next.
        for (int start = 0; start < n; start += kEngineSliceLength) {
            const int m = std::min(n - start, kEngineSliceLength);
            int i = 0;
            for (; i + 4 <= m; i += 4) {
                const S::Float4 scaled = S::mul(S::load(stepRandom + start + i), S::splat(8.0f));
                S::storeInt(chosen, S::truncate(S::min(scaled, S::splat(7.0f))));
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k)
                    steps[i + k] = increment[chosen[k]];
            }
            // The last one to three samples, which fill no vector, use the scalar form of the same
            // choice.
            for (; i < m; ++i)
                steps[i] = increment[stepOf(start + i)];
            const float* in[2] = {left + start, right + start};
            float* out[2] = {left + start, right + start};
            shiftLines<S, 2, true>(
                data, mask, index, phase, window, [&](int j) { return steps[j]; }, in, out, mix, m);
        }
    }
    // The shared path ran on local copies; storing them in both shifters also lets the next slice
    // pass the lockstep test.
    lineL.index = lineR.index = index;
    shifterL.phase = shifterR.phase = phase;
}

void runPitchShifter(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    processPitchShifterSlice(state, slice, signal.stepRandom, signal.left, signal.right, n);
}

} // namespace vexlo
