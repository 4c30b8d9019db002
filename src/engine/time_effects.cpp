#include "engine/time_effects.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine/series.h"
#include "engine/simd.h"
#include "engine/slice_signal.h"

namespace vexlo {

namespace {

constexpr float kTwoPi = 6.28318530717959f;

// cos(x) for 0 <= x <= 2 pi by Taylor series in double precision, rounded once to float: plain
// arithmetic rounds alike on every target, where the C libraries' cosf differ in the last place.
// The first terms left out are below 1e-12, far below a float's last place.
__attribute__((always_inline)) inline float cosOfTurn(float angle) {
    constexpr double kPi = 3.14159265358979323846;
    constexpr double kHalfPi = 1.57079632679489661923;
    constexpr double kQuarterPi = 0.78539816339744830962;
    // cos(x) = -cos(u) with u = |x - pi| in [0, pi].
    const double u = std::fabs(static_cast<double>(angle) - kPi);
    if (u <= kQuarterPi || u >= 3.0 * kQuarterPi) {
        const double v = u <= kQuarterPi ? u : kPi - u; // cos(u) = -+cos(v), |v| <= pi / 4
        const double c = seriesSum<7>(kCosineTaylor, v * v);
        return static_cast<float>(u <= kQuarterPi ? -c : c);
    }
    const double v = kHalfPi - u; // cos(u) = sin(v), |v| < pi / 4
    const double sine = v * seriesSum<7>(kSineTaylor, v * v);
    return static_cast<float>(-sine);
}

// One more sample of a stutter's loop of len samples (len >= 64): phase follows the counter
// modulo len, each step exact (phase + 1 - len lies in [0, 1)), so it equals fmodf(counter,
// len) for as long as the counter counts; the read reaches back to the loop's start.
inline float stutterDistance(float& counter, float& phase, float len) {
    counter += 1.0f;
    phase += 1.0f;
    if (phase >= len) phase -= len;
    return counter + len - phase;
}

// New decisions at the first sample of every sixteenth step, from the step and the seed alone.
void decideStep(EngineState& state, const SliceConstants& slice, int step) {
    const TimeEffectConstants& t = slice.timeEffects;
    state.lastStep = step;
    state.stutterCounter = 0.0f;
    state.stutterPhase = 0.0f;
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
    // Far song positions wrap instead of overflowing the conversion.
    const int step = wrappedFloor(4.0 * position);
    if (step != state.lastStep) decideStep(state, slice, step);

    float h = 1.0f;
    if (state.stutterOn || state.reverseOn) {
        if (state.reverseOn) {
            state.stutterCounter += 1.0f;
            h = std::min(2.0f * state.stutterCounter, t.longestRead);
        } else {
            // Loops over the len samples that preceded the step.
            const float len = std::max(state.stutterLength, 64.0f);
            h = stutterDistance(state.stutterCounter, state.stutterPhase, len);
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
        h += t.warpSamples * (0.5f - 0.5f * cosOfTurn(kTwoPi * phase));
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

namespace {

// The reads of a slice after its writes, for lines that share their slots, four samples at a
// time: a sample whose distance h is above 1 takes the line at its write position less h,
// interpolated as readRingInterpolated does; the others keep their input. A group with a read
// across the ring's end reads sample by sample.
template <class S>
void historyReads(DelayLine& lineL, DelayLine& lineR, float* left, float* right,
                  const float* distances, int n) {
    using F = typename S::Float4;
    using I = typename S::Int4;
    const int mask = lineL.mask;
    const float size = static_cast<float>(mask + 1);
    const int start = lineL.index;
    writeSlice(lineL, left, n);
    writeSlice(lineR, right, n);
    const float* bufferL = lineL.buffer.data();
    const float* bufferR = lineR.buffer.data();
    const F one = S::splat(1.0f), ring = S::splat(size);
    const F edge = S::splat(static_cast<float>(mask) - 0.5f);
    const I masks = S::splatInt(mask);
    alignas(16) static constexpr int32_t kAhead[4] = {1, 2, 3, 4};
    const I ahead = S::loadInt(kAhead);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const F h = S::load(distances + i);
        // h lies in [1, mask - 4], so one wrap brings a position into the ring.
        const F slots = S::toFloat(S::andInt(S::addInt(S::splatInt(start + i), ahead), masks));
        F position = S::sub(slots, h);
        position = S::add(position, S::onlyWhere(S::negative(position), ring));
        const typename S::Mask4 reads = S::negative(S::sub(one, h));
        if (!S::any(reads)) continue; // all four keep their input
        if (S::any(S::negative(S::sub(edge, position)))) {
            for (int k = 0; k < 4; ++k) {
                const float d = distances[i + k];
                if (d > 1.0f) {
                    const float at = static_cast<float>((start + i + k + 1) & mask) - d;
                    left[i + k] = DelayLine::readRingInterpolated(bufferL, mask, at);
                    right[i + k] = DelayLine::readRingInterpolated(bufferR, mask, at);
                }
            }
            continue;
        }
        F readL, readR;
        readRingPairs4<S>(bufferL, bufferR, masks, position, readL, readR);
        S::store(left + i, S::select(reads, readL, S::load(left + i)));
        S::store(right + i, S::select(reads, readR, S::load(right + i)));
    }
    for (; i < n; ++i) {
        const float d = distances[i];
        if (d > 1.0f) {
            const float at = static_cast<float>((start + i + 1) & mask) - d;
            left[i] = DelayLine::readRingInterpolated(bufferL, mask, at);
            right[i] = DelayLine::readRingInterpolated(bufferR, mask, at);
        }
    }
}

} // namespace

namespace {

// Each sample's read distance of a slice into distances; returns the longest. The step's state
// sits in locals, taken again after each new decision: the float stores into the lines would
// otherwise make the compiler reload it every sample. Within a step whose index fits 32 bits,
// a sample stays in it while lastStep <= 4 position < lastStep + 1, two compares instead of
// the floor; the half-beat's and the bar's floors are the step's shifts (floor division by 2
// and by 16), the same values as their own floors, taken once a step.
template <bool TapeStop, bool Warp>
float distancesOf(EngineState& state, const SliceSignal& signal, const SliceConstants& slice,
                  float* distances, int n) {
    const TimeEffectConstants& t = slice.timeEffects;
    float lag = state.tapeStopLag;
    int lastStep = state.lastStep;
    bool stutterOn = state.stutterOn, reverseOn = state.reverseOn;
    float loopLength = std::max(state.stutterLength, 64.0f), counter = state.stutterCounter;
    float phase = state.stutterPhase;
    const float longestRead = t.longestRead, start = t.tapeStopStart;
    const float lagLimit = t.longestRead - 4.0f, warpSamples = t.warpSamples;
    // The step's bounds in quarters, and its bar and half-beat (the floors of a quarter and of
    // twice its position). The lowest step also holds the position -2^31 quarters, which is
    // not near: there every sample takes the floor.
    double low = 0.0, high = -1.0, barStart = 0.0, halfStart = 0.0;
    const auto enter = [&](int step) {
        low = step == INT32_MIN ? 0.0 : static_cast<double>(step);
        high = step == INT32_MIN ? -1.0 : low + 1.0;
        barStart = static_cast<double>(step >> 4);
        halfStart = static_cast<double>(step >> 1);
    };
    enter(lastStep);
    float longest = 0.0f;
    for (int i = 0; i < n; ++i) {
        const double position = signal.position[i];
        const double quarters = 4.0 * position;
        double bar = barStart, half = halfStart;
        if (!(quarters >= low && quarters < high)) {
            const bool near = quarters > -2147483648.0 && quarters < 2147483648.0;
            const int step = wrappedFloor(quarters);
            if (step != lastStep) {
                decideStep(state, slice, step);
                lastStep = step;
                stutterOn = state.stutterOn;
                reverseOn = state.reverseOn;
                loopLength = std::max(state.stutterLength, 64.0f);
                counter = state.stutterCounter;
                phase = state.stutterPhase;
            }
            if (near) {
                enter(step);
                bar = barStart;
                half = halfStart;
            } else {
                low = 0.0, high = -1.0;
                bar = TapeStop ? fastFloor(position * 0.25) : 0.0;
                half = Warp ? fastFloor(2.0 * position) : 0.0;
            }
        }

        float h = 1.0f;
        if (stutterOn || reverseOn) {
            if (reverseOn) {
                counter += 1.0f;
                h = std::min(2.0f * counter, longestRead);
            } else {
                h = stutterDistance(counter, phase, loopLength);
            }
            h = std::max(h, 1.0f);
        }
        if (TapeStop) {
            const float barPosition = static_cast<float>(position - 4.0 * bar);
            const float speed = barPosition <= start
                                    ? 1.0f
                                    : std::max(0.0f, 1.0f - (barPosition - start) / (4.0f - start));
            lag = lag + (1.0f - speed);
            if (speed >= 1.0f) lag *= 0.995f;
            h = std::max(h, std::min(lag, lagLimit) + 1.0f);
        }
        if (Warp) {
            const float turn = static_cast<float>(2.0 * position - half);
            h += warpSamples * (0.5f - 0.5f * cosOfTurn(kTwoPi * turn));
        }
        h = std::min(h, longestRead);
        distances[i] = h;
        longest = std::max(longest, h);
    }
    state.tapeStopLag = lag;
    state.stutterCounter = counter;
    state.stutterPhase = phase;
    return longest;
}

} // namespace

void runTimeEffects(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const TimeEffectConstants& t = slice.timeEffects;
    DelayLine& lineL = state.historyLine[0];
    DelayLine& lineR = state.historyLine[1];
    float* bufferL = lineL.buffer.data();
    float* bufferR = lineR.buffer.data();
    const int maskL = lineL.mask, maskR = lineR.mask;
    int indexL = lineL.index, indexR = lineR.index;
    // Both lines are written together, so they normally share their slots.
    const bool together = maskL == maskR && indexL == indexR;
    const float size = static_cast<float>(maskL + 1);
    // Each sample's read distance first (the reads take no part in it), then the reads.
    alignas(16) float distances[kEngineSliceLength + 4];
    using Distances =
        float (*)(EngineState&, const SliceSignal&, const SliceConstants&, float*, int);
    static constexpr Distances kDistances[4] = {distancesOf<false, false>, distancesOf<false, true>,
                                                distancesOf<true, false>, distancesOf<true, true>};
    const float longest =
        kDistances[(t.tapeStopOn ? 2 : 0) + (t.warpOn ? 1 : 0)](state, signal, slice, distances, n);
    // Written at once and read afterwards, no read may reach a slot that a later sample of the
    // slice fills: so for lines that share their slots and reads short of the ring less the slice.
    if (together && !(longest > 1.0f)) {
        // No sample reads: the slice is only written.
        writeSlice(lineL, signal.left, n);
        writeSlice(lineR, signal.right, n);
        return;
    }
    if (together && longest < size - static_cast<float>(n) - 8.0f) {
        historyReads<simd::Native>(lineL, lineR, signal.left, signal.right, distances, n);
        return;
    }
    // Otherwise write and read alternate sample by sample.
    for (int i = 0; i < n; ++i) {
        bufferL[indexL] = signal.left[i];
        bufferR[indexR] = signal.right[i];
        indexL = (indexL + 1) & maskL;
        indexR = (indexR + 1) & maskR;
        const float h = distances[i];
        if (h > 1.0f && together) {
            // One read position for both lines, worked out as readRingInterpolated does.
            float position = static_cast<float>(indexL) - h;
            while (position < 0.0f)
                position += size;
            const int whole = static_cast<int>(position);
            const float fraction = position - static_cast<float>(whole);
            const int a = whole & maskL, b = (whole + 1) & maskL;
            signal.left[i] = bufferL[a] + (bufferL[b] - bufferL[a]) * fraction;
            signal.right[i] = bufferR[a] + (bufferR[b] - bufferR[a]) * fraction;
        } else if (h > 1.0f) {
            signal.left[i] =
                DelayLine::readRingInterpolated(bufferL, maskL, static_cast<float>(indexL) - h);
            signal.right[i] =
                DelayLine::readRingInterpolated(bufferR, maskR, static_cast<float>(indexR) - h);
        }
    }
    lineL.index = indexL;
    lineR.index = indexR;
}

} // namespace vexlo
