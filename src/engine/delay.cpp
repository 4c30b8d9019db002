#include "engine/delay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/engine_state.h"
#include "engine/fast_math.h"
#include "engine/kernels.h"
#include "engine/pitch_shifter.h"
#include "engine/simd.h"

namespace vexlo {

void prepareDelay(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    DelayConstants& d = slice.delay;
    const float division = kNoteDivisions[divisionIndex(c[control::delayTime])];
    const float longest = static_cast<float>(state.delayLine[0].mask - 8);
    d.delaySamples = std::min(longest, slice.secondsPerBeat * division * state.sampleRate);
    d.feedback = std::min(1.02f * c[control::delayFeedback], 0.97f);
    d.pingPong = c[control::delayPingPong] > 0.5f;
    d.delayMix = c[control::delayMix];
    d.shimmerOn = isActive(c[control::shimmer]);
    d.shimmerAmount = 0.35f * c[control::shimmer];
    d.reverbReturn = 1.4f * c[control::reverbMix];
}

double tailSeconds(const float* c, double tempo) {
    using namespace control;
    if (isActive(c[noiseAmount]) || isActive(c[tapeHiss]) || isActive(c[crackle]))
        return kLongestTailSeconds;
    double delaySeconds = 0.0, reverbSeconds = 0.0;
    if (isActive(c[delayMix])) {
        // Echo k comes back at delayMix * feedback^(k - 1) of the input: the tail lasts until
        // that is 1e-3. The delay line holds 4.2 s.
        const double beats = kNoteDivisions[divisionIndex(c[delayTime])];
        const double repeat = std::min(4.2, beats * 60.0 / std::clamp(tempo, 30.0, 300.0));
        const double feedback = std::min(1.02 * c[delayFeedback], 0.97);
        const double level = std::min(1.0, static_cast<double>(c[delayMix]));
        double echoes = 1.0;
        if (feedback > 1e-3 && level > 1e-3) echoes += std::log(1e-3 / level) / std::log(feedback);
        delaySeconds = repeat * std::ceil(echoes);
    }
    // The comb gains' design, to -60 dB; the reverb hears the echoes, which fade meanwhile.
    if (isActive(c[reverbMix])) reverbSeconds = 0.25 + 9.0 * c[reverbDecay] * c[reverbDecay];
    return std::min(std::max(delaySeconds, reverbSeconds), kLongestTailSeconds);
}

void processDelay(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const DelayConstants& d = slice.delay;
    DelayLine& lineL = state.delayLine[0];
    DelayLine& lineR = state.delayLine[1];
    const float echoL = lineL.readInterpolated(static_cast<float>(lineL.index) - d.delaySamples);
    const float echoR = lineR.readInterpolated(static_cast<float>(lineR.index) - d.delaySamples);
    const float yL = state.delayHighPass[0].process(state.delayLowPass[0].process(echoL));
    const float yR = state.delayHighPass[1].process(state.delayLowPass[1].process(echoR));
    if (d.pingPong) {
        // Mono into the left line, each line feeding the other, so echoes alternate sides.
        lineL.write(0.5f * (left + right) + softClip(d.feedback * yR));
        lineR.write(softClip(d.feedback * yL));
    } else {
        lineL.write(left + softClip(d.feedback * yL));
        lineR.write(right + softClip(d.feedback * yR));
    }
    left += d.delayMix * yL;
    right += d.delayMix * yR;
}

void processReverb(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const DelayConstants& d = slice.delay;
    Reverb& reverb = state.reverb;
    if (d.shimmerOn) {
        // One octave up on the previous output, fed back by the network's input.
        const float y =
            state.shimmerHighPass.process(shifterStep(state.shimmerShifter, reverb.lastOutL, 2.0f));
        reverb.lastOutL = reverb.lastOutR = y;
    }
    float wetL = 0.0f;
    float wetR = 0.0f;
    reverb.process(left, right, d.shimmerAmount, wetL, wetR);
    left += d.reverbReturn * wetL;
    right += d.reverbReturn * wetR;
}

namespace {

template <bool PingPong>
void delayLoop(EngineState& state, SliceSignal& signal, const DelayConstants& d, int n) {
    DelayLine& lineL = state.delayLine[0];
    DelayLine& lineR = state.delayLine[1];
    float* bufferL = lineL.buffer.data();
    float* bufferR = lineR.buffer.data();
    const int maskL = lineL.mask, maskR = lineR.mask;
    int indexL = lineL.index, indexR = lineR.index;
    Biquad lowL = state.delayLowPass[0], lowR = state.delayLowPass[1];
    Biquad highL = state.delayHighPass[0], highR = state.delayHighPass[1];
    const float distance = d.delaySamples, feedback = d.feedback, level = d.delayMix;
    for (int i = 0; i < n; ++i) {
        const float left = signal.left[i], right = signal.right[i];
        const float echoL =
            DelayLine::readRingInterpolated(bufferL, maskL, static_cast<float>(indexL) - distance);
        const float echoR =
            DelayLine::readRingInterpolated(bufferR, maskR, static_cast<float>(indexR) - distance);
        const float yL = highL.process(lowL.process(echoL));
        const float yR = highR.process(lowR.process(echoR));
        if (PingPong) {
            bufferL[indexL] = 0.5f * (left + right) + softClip(feedback * yR);
            bufferR[indexR] = softClip(feedback * yL);
        } else {
            bufferL[indexL] = left + softClip(feedback * yL);
            bufferR[indexR] = right + softClip(feedback * yR);
        }
        indexL = (indexL + 1) & maskL;
        indexR = (indexR + 1) & maskR;
        signal.left[i] = left + level * yL;
        signal.right[i] = right + level * yR;
    }
    lineL.index = indexL;
    lineR.index = indexR;
    state.delayLowPass[0] = lowL;
    state.delayLowPass[1] = lowR;
    state.delayHighPass[0] = highL;
    state.delayHighPass[1] = highR;
}

// n samples into a ring at its index, around its end.
void writeRing(DelayLine& line, const float* samples, int n) {
    const int first = std::min(n, line.mask + 1 - line.index);
    std::copy_n(samples, first, line.buffer.data() + line.index);
    std::copy_n(samples + first, n - first, line.buffer.data());
    line.index = (line.index + n) & line.mask;
}

alignas(16) constexpr int32_t kLanes[4] = {0, 1, 2, 3};

// Both lines' echo at one position, as readRingInterpolated reads it.
inline void echoOne(const float* bufferL, const float* bufferR, int mask, float size,
                    float position, float& echoL, float& echoR) {
    while (position < 0.0f)
        position += size;
    const int whole = static_cast<int>(position);
    const float fraction = position - static_cast<float>(whole);
    const int a = whole & mask, b = (whole + 1) & mask;
    echoL = bufferL[a] + (bufferL[b] - bufferL[a]) * fraction;
    echoR = bufferR[a] + (bufferR[b] - bufferR[a]) * fraction;
}

// Both channels' low-pass then high-pass over a slice of echoes, in place: the four sections as
// the lanes {low L, low R, high L, high R}, the high ones a sample behind, so each step is one
// vector step of Biquad::process on every lane.
template <class S> void filterEchoes(EngineState& state, float* echoL, float* echoR, int n) {
    using F = typename S::Float4;
    Biquad* sections[4] = {&state.delayLowPass[0], &state.delayLowPass[1], &state.delayHighPass[0],
                           &state.delayHighPass[1]};
    if (n < 2) {
        for (int i = 0; i < n; ++i) {
            echoL[i] = sections[2]->process(sections[0]->process(echoL[i]));
            echoR[i] = sections[3]->process(sections[1]->process(echoR[i]));
        }
        return;
    }
    const float lowL = sections[0]->process(echoL[0]);
    const float lowR = sections[1]->process(echoR[0]);
    alignas(16) float b0[4], b1[4], b2[4], a1[4], a2[4], z1[4], z2[4];
    for (int k = 0; k < 4; ++k) {
        b0[k] = sections[k]->b0;
        b1[k] = sections[k]->b1;
        b2[k] = sections[k]->b2;
        a1[k] = sections[k]->a1;
        a2[k] = sections[k]->a2;
        z1[k] = sections[k]->z1;
        z2[k] = sections[k]->z2;
    }
    const F cb0 = S::load(b0), cb1 = S::load(b1), cb2 = S::load(b2);
    const F ca1 = S::load(a1), ca2 = S::load(a2);
    F s1 = S::load(z1), s2 = S::load(z2);
    F y = S::pairBeforeLow(lowL, lowR, S::splat(0.0f)); // the low outputs of sample 0
    for (int i = 1; i < n; ++i) {
        const F x = S::pairBeforeLow(echoL[i], echoR[i], y);
        y = S::add(S::mul(cb0, x), s1);
        s1 = S::add(S::sub(S::mul(cb1, x), S::mul(ca1, y)), s2);
        s2 = S::sub(S::mul(cb2, x), S::mul(ca2, y));
        S::template storeLane<2>(echoL + i - 1, y);
        S::template storeLane<3>(echoR + i - 1, y);
    }
    S::store(z1, s1);
    S::store(z2, s2);
    for (int k = 0; k < 4; ++k) {
        sections[k]->z1 = z1[k];
        sections[k]->z2 = z2[k];
    }
    alignas(16) float last[4];
    S::store(last, y);
    echoL[n - 1] = sections[2]->process(last[0]);
    echoR[n - 1] = sections[3]->process(last[1]);
}

// delayLoop in three passes, for lines that move together and echoes longer than the slice,
// whose reads all come before the slice's writes: the reads with one position for both lines,
// the filters, then feedback, writes and return four samples at a time.
template <bool PingPong>
void delayPasses(EngineState& state, SliceSignal& signal, const DelayConstants& d, int n) {
    using S = simd::Native;
    using F = S::Float4;
    DelayLine& lineL = state.delayLine[0];
    DelayLine& lineR = state.delayLine[1];
    const float* bufferL = lineL.buffer.data();
    const float* bufferR = lineR.buffer.data();
    const int mask = lineL.mask;
    const float size = static_cast<float>(mask + 1);
    const float distance = d.delaySamples;
    // Padded to whole vectors; the padding is zeroed and never written to a line.
    alignas(16) float echoL[kEngineSliceLength + 4];
    alignas(16) float echoR[kEngineSliceLength + 4];
    int index = lineL.index;
    // One read position for both lines, four samples at a time; a group one of whose reads
    // takes the ring's last slot and its first goes sample by sample. The echo is at least
    // the slice back, so one wrap brings a position into the ring.
    const F ring = S::splat(size), edge = S::splat(static_cast<float>(mask) - 0.5f);
    const S::Int4 masks = S::splatInt(mask);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // index + k - distance, as static_cast<float>(index + k) - distance rounds it: index + k
        // is exact as a float, and the sum of it and -distance is one rounding either way.
        const F slots =
            S::toFloat(S::andInt(S::addInt(S::splatInt(index), S::loadInt(kLanes)), masks));
        F position = S::sub(slots, S::splat(distance));
        position = S::add(position, S::onlyWhere(S::negative(position), ring));
        if (S::any(S::negative(S::sub(edge, position)))) {
            for (int k = 0; k < 4; ++k) {
                echoOne(bufferL, bufferR, mask, size, static_cast<float>(index) - distance,
                        echoL[i + k], echoR[i + k]);
                index = (index + 1) & mask;
            }
            continue;
        }
        F readL, readR;
        readRingPairs4<S>(bufferL, bufferR, masks, position, readL, readR);
        S::store(echoL + i, readL);
        S::store(echoR + i, readR);
        index = (index + 4) & mask;
    }
    for (; i < n; ++i) {
        echoOne(bufferL, bufferR, mask, size, static_cast<float>(index) - distance, echoL[i],
                echoR[i]);
        index = (index + 1) & mask;
    }
    filterEchoes<S>(state, echoL, echoR, n);
    const int padded = (n + 3) & ~3;
    for (int i = n; i < padded; ++i)
        echoL[i] = echoR[i] = 0.0f;

    // The signal arrays hold whole vectors up to the slice length.
    alignas(16) float writeL[kEngineSliceLength + 4];
    alignas(16) float writeR[kEngineSliceLength + 4];
    const F feedback = S::splat(d.feedback), level = S::splat(d.delayMix);
    for (int i = 0; i < padded; i += 4) {
        const F left = S::load(signal.left + i), right = S::load(signal.right + i);
        const F yL = S::load(echoL + i), yR = S::load(echoR + i);
        const F clipL = softClip4<S>(S::mul(feedback, yL));
        const F clipR = softClip4<S>(S::mul(feedback, yR));
        if (PingPong) {
            S::store(writeL + i, S::add(S::mul(S::splat(0.5f), S::add(left, right)), clipR));
            S::store(writeR + i, clipL);
        } else {
            S::store(writeL + i, S::add(left, clipL));
            S::store(writeR + i, S::add(right, clipR));
        }
        S::store(signal.left + i, S::add(left, S::mul(level, yL)));
        S::store(signal.right + i, S::add(right, S::mul(level, yR)));
    }
    writeRing(lineL, writeL, n);
    writeRing(lineR, writeR, n);
}

} // namespace

void runDelay(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const DelayLine& lineL = state.delayLine[0];
    const DelayLine& lineR = state.delayLine[1];
    const bool passes = lineL.mask == lineR.mask && lineL.index == lineR.index &&
                        slice.delay.delaySamples > static_cast<float>(n + 2) &&
                        n <= kEngineSliceLength;
    if (passes) {
        if (slice.delay.pingPong)
            delayPasses<true>(state, signal, slice.delay, n);
        else
            delayPasses<false>(state, signal, slice.delay, n);
    } else if (slice.delay.pingPong) {
        delayLoop<true>(state, signal, slice.delay, n);
    } else {
        delayLoop<false>(state, signal, slice.delay, n);
    }
}

void runReverb(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    using S = simd::Native;
    const DelayConstants& d = slice.delay;
    alignas(16) float wetL[kEngineSliceLength];
    alignas(16) float wetR[kEngineSliceLength];
    state.reverb.processSlice(signal.left, signal.right, n, d.shimmerAmount,
                              d.shimmerOn ? &state.shimmerShifter : nullptr, &state.shimmerHighPass,
                              wetL, wetR);
    const S::Float4 level = S::splat(d.reverbReturn);
    for (int i = 0; i + 4 <= n; i += 4) {
        S::store(signal.left + i,
                 S::add(S::load(signal.left + i), S::mul(level, S::load(wetL + i))));
        S::store(signal.right + i,
                 S::add(S::load(signal.right + i), S::mul(level, S::load(wetR + i))));
    }
    for (int i = n & ~3; i < n; ++i) {
        signal.left[i] += d.reverbReturn * wetL[i];
        signal.right[i] += d.reverbReturn * wetR[i];
    }
}

} // namespace vexlo
