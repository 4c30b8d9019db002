#include "engine/delay.h"

#include <algorithm>
#include <cmath>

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
    for (int i = 0; i < n; ++i) {
        float position = static_cast<float>(index) - distance;
        while (position < 0.0f)
            position += size;
        const int whole = static_cast<int>(position);
        const float fraction = position - static_cast<float>(whole);
        const int a = whole & mask, b = (whole + 1) & mask;
        echoL[i] = bufferL[a] + (bufferL[b] - bufferL[a]) * fraction;
        echoR[i] = bufferR[a] + (bufferR[b] - bufferR[a]) * fraction;
        index = (index + 1) & mask;
    }
    Biquad lowL = state.delayLowPass[0], lowR = state.delayLowPass[1];
    Biquad highL = state.delayHighPass[0], highR = state.delayHighPass[1];
    // One channel at a time, so that both sections stay in registers.
    for (int i = 0; i < n; ++i)
        echoL[i] = highL.process(lowL.process(echoL[i]));
    for (int i = 0; i < n; ++i)
        echoR[i] = highR.process(lowR.process(echoR[i]));
    state.delayLowPass[0] = lowL;
    state.delayLowPass[1] = lowR;
    state.delayHighPass[0] = highL;
    state.delayHighPass[1] = highR;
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
