#pragma once

// Two-tap crossfading pitch shifter, also used by the reverb shimmer.

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "engine/delay_line.h"
#include "engine/kernels.h"
#include "engine/simd.h"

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

// n samples through Channels lines that share their slots, phase and window: the shifted
// samples, or with Mix the input plus mix times their difference from it. Four samples at a
// time with only the phase recurrence serial, computing what the per-sample loop over
// ShifterTaps computes. A group one of whose taps reads the ring's last slot and its first
// runs that loop.
template <class S, int Channels, bool Mix, class Increment>
void shiftLines(float* const* lines, int mask, int& lineIndex, float& linePhase, float window,
                const Increment& increment, const float* const* in, float* const* out, float mix,
                int n) {
    using F = typename S::Float4;
    using I = typename S::Int4;
    // In locals: the stores into the lines would otherwise make the compiler reload them.
    float* data[Channels];
    const float* source[Channels];
    float* target[Channels];
#pragma GCC unroll 4
    for (int c = 0; c < Channels; ++c) {
        data[c] = lines[c];
        source[c] = in[c];
        target[c] = out[c];
    }
    int index = lineIndex;
    float phase = linePhase;
    const float size = static_cast<float>(mask + 1);
    // One wrap of a tap position brings it into the ring only when the ring is the longer.
    const bool roomy = window + 8.0f < size;
    const F one = S::splat(1.0f), two = S::splat(2.0f), half = S::splat(0.5f);
    const F length = S::splat(window), ring = S::splat(size);
    const F edge = S::splat(static_cast<float>(mask) - 0.5f);
    const F level = S::splat(mix);
    const F belowOne = S::splat(0.99999994f); // the float before 1
    const I masks = S::splatInt(mask);
    alignas(16) static constexpr int32_t kAhead[4] = {1, 2, 3, 4};
    const I ahead = S::loadInt(kAhead);
    for (int i = 0; i < n; i += 4) {
        const int m = std::min(4, n - i);
        alignas(16) float phases[4];
        if (m == 4) {
            // Within [0, 1) fracNear adds nothing, so plain sums are its result wherever all
            // four stay there; otherwise the four steps again with it.
            float sum = phase;
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                sum += increment(i + k);
                phases[k] = sum;
            }
            const F sums = S::load(phases);
            if (S::any(S::negative(S::min(sums, S::sub(belowOne, sums))))) {
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) {
                    phase = fracNear(phase + increment(i + k));
                    phases[k] = phase;
                }
            } else {
                phase = sum;
            }
        } else {
            for (int k = 0; k < m; ++k) {
                phase = fracNear(phase + increment(i + k));
                phases[k] = phase;
            }
        }
        if (m == 4 && roomy) {
            // phase lies in [0, 1], so phase + 0.5 in [0.5, 1.5], and its frac is a select.
            const F phaseA = S::load(phases);
            const F shifted = S::add(phaseA, half);
            const F wrapped = S::sub(shifted, one);
            const F phaseB = S::select(S::negative(wrapped), shifted, wrapped);
            const F writePosition =
                S::toFloat(S::andInt(S::addInt(S::splatInt(index), ahead), masks));
            const F distanceA = S::add(one, S::mul(phaseA, length));
            const F distanceB = S::add(one, S::mul(phaseB, length));
            F tapA = S::sub(writePosition, distanceA);
            F tapB = S::sub(writePosition, distanceB);
            tapA = S::add(tapA, S::onlyWhere(S::negative(tapA), ring));
            tapB = S::add(tapB, S::onlyWhere(S::negative(tapB), ring));
            // A tap within two samples of its write reads, when it lands on a whole slot, that
            // slot and the next, which a later sample of the group writes: it takes the value
            // the next slot held before the group's writes.
            const bool near =
                S::any(S::negative(S::min(S::sub(distanceA, two), S::sub(distanceB, two))));
            if (!S::any(S::negative(S::min(S::sub(edge, tapA), S::sub(edge, tapB))))) {
                // The group, with the fix of near taps in its own copy of the loop.
                const auto group = [&](auto nearTag) {
                    F x[Channels], before[Channels];
#pragma GCC unroll 4
                    for (int c = 0; c < Channels; ++c) {
                        x[c] = S::load(source[c] + i);
                        before[c] = x[c]; // taken only where near
                        if constexpr (decltype(nearTag)::value) {
                            alignas(16) float held[4];
#pragma GCC unroll 4
                            for (int k = 0; k < 4; ++k)
                                held[k] = data[c][(index + 1 + k) & mask];
                            before[c] = S::load(held);
                        }
                        if (index + 4 <= mask + 1) {
                            S::store(data[c] + index, x[c]);
                        } else {
#pragma GCC unroll 4
                            for (int k = 0; k < 4; ++k)
                                data[c][(index + k) & mask] = source[c][i + k];
                        }
                    }
                    // Each sample's own slot, one below its write position.
                    const F own = S::toFloat(S::andInt(
                        S::addInt(S::splatInt(index), S::addInt(ahead, S::splatInt(-1))), masks));
                    index = (index + 4) & mask;
                    const I wholeA = S::truncate(tapA);
                    const I wholeB = S::truncate(tapB);
                    const F fractionA = S::sub(tapA, S::toFloat(wholeA));
                    const F fractionB = S::sub(tapB, S::toFloat(wholeB));
                    // Below the last slot, so each tap's second slot is the next one up.
                    const I slotA = S::andInt(wholeA, masks);
                    const I slotB = S::andInt(wholeB, masks);
                    const int a0 = S::template laneInt<0>(slotA),
                              a1 = S::template laneInt<1>(slotA);
                    const int a2 = S::template laneInt<2>(slotA),
                              a3 = S::template laneInt<3>(slotA);
                    const int b0 = S::template laneInt<0>(slotB),
                              b1 = S::template laneInt<1>(slotB);
                    const int b2 = S::template laneInt<2>(slotB),
                              b3 = S::template laneInt<3>(slotB);
                    const F weightA = S::sub(one, S::abs(S::sub(S::mul(two, phaseA), one)));
                    const F weightB = S::sub(one, S::abs(S::sub(S::mul(two, phaseB), one)));
                    // Set where a tap's first slot is not the sample's own (whole numbers, so the
                    // differences are exact and one of them negative unless they are equal).
                    typename S::Mask4 elsewhereA{}, elsewhereB{};
                    if constexpr (decltype(nearTag)::value) {
                        const F slotsA = S::toFloat(slotA), slotsB = S::toFloat(slotB);
                        elsewhereA = S::negative(S::min(S::sub(slotsA, own), S::sub(own, slotsA)));
                        elsewhereB = S::negative(S::min(S::sub(slotsB, own), S::sub(own, slotsB)));
                    }
#pragma GCC unroll 4
                    for (int c = 0; c < Channels; ++c) {
                        const float* d = data[c];
                        F firstA, secondA, firstB, secondB;
                        S::loadPairs(d + a0, d + a1, d + a2, d + a3, firstA, secondA);
                        S::loadPairs(d + b0, d + b1, d + b2, d + b3, firstB, secondB);
                        if constexpr (decltype(nearTag)::value) {
                            secondA = S::select(elsewhereA, secondA, before[c]);
                            secondB = S::select(elsewhereB, secondB, before[c]);
                        }
                        const F a = S::add(firstA, S::mul(S::sub(secondA, firstA), fractionA));
                        const F b = S::add(firstB, S::mul(S::sub(secondB, firstB), fractionB));
                        const F y = S::add(S::mul(a, weightA), S::mul(b, weightB));
                        S::store(target[c] + i,
                                 Mix ? S::add(x[c], S::mul(S::sub(y, x[c]), level)) : y);
                    }
                };
                if (near)
                    group(std::true_type{});
                else
                    group(std::false_type{});
                continue;
            }
        }
        for (int k = 0; k < m; ++k) {
            float x[Channels];
#pragma GCC unroll 4
            for (int c = 0; c < Channels; ++c) {
                x[c] = source[c][i + k];
                data[c][index] = x[c];
            }
            index = (index + 1) & mask;
            const ShifterTaps taps(index, mask, phases[k], window);
#pragma GCC unroll 4
            for (int c = 0; c < Channels; ++c) {
                const float y = taps.read(data[c]);
                target[c][i + k] = Mix ? x[c] + (y - x[c]) * mix : y;
            }
        }
    }
    lineIndex = index;
    linePhase = phase;
}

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
