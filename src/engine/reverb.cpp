#include "engine/reverb.h"

#include "engine/fast_math.h"
#include "engine/kernels.h"
#include "engine/pitch_shifter.h"

#include <algorithm>
#include <cmath>

namespace vexlo {

namespace {

constexpr int kAllpassLineSizes[4] = {512, 256, 1024, 1024};
constexpr int kPreDelaySamples = 440;
constexpr float kDiffusion = 0.6f;

// One series all-pass diffuser with delay D, reading before the write.
inline float diffuse(DelayLine& line, int delay, float x) {
    const float d = line.at(line.index - delay);
    line.write(x + kDiffusion * d);
    return d - kDiffusion * x;
}

} // namespace

void Reverb::setSampleRate(double rate) {
    sampleRate = static_cast<float>(rate);
    for (int i = 0; i < 8; ++i) {
        combBaseLength[i] = static_cast<float>(kCombLengths[i]);
        // Room for 2.6 times the base length; the largest size factor is 2.25.
        const int length =
            static_cast<int>(static_cast<float>(kCombLengths[i]) * 2.6f * sampleRate / 44100.0f);
        combLine[i].allocate(nextPowerOfTwo(length + 64));
        // A guard slot past the end mirrors slot 0, so that both taps of a read are one load.
        combLine[i].buffer.push_back(0.0f);
        combDampState[i] = 0.0f;
    }
    for (int i = 0; i < 8; ++i)
        allpassLine[i].allocate(kAllpassLineSizes[i & 3]);
    preDelayLine.allocate(nextPowerOfTwo(static_cast<int>(sampleRate * 0.1f) + 8));
    lastOutL = lastOutR = 0.0f;
}

void Reverb::reset() {
    for (DelayLine& line : combLine)
        line.clear();
    for (DelayLine& line : allpassLine)
        line.clear();
    preDelayLine.clear();
    std::fill(std::begin(combDampState), std::end(combDampState), 0.0f);
}

void Reverb::setParameters(float size, float decay, float dampingControl) {
    sizeFactor = 0.35f + 1.9f * size;
    const float decaySamples = (0.25f + 9.0f * (decay * decay)) * sampleRate; // to -60 dB
    for (int i = 0; i < 8; ++i) {
        const float longest = static_cast<float>(combLine[i].mask - 4);
        combLength[i] = std::min(longest, sizeFactor * combBaseLength[i] * sampleRate / 44100.0f);
        combGain[i] = powf(10.0f, -3.0f * combLength[i] / decaySamples);
    }
    damping = 0.05f + 0.85f * dampingControl;
}

void Reverb::process(float inL, float inR, float amount, float& outL, float& outR) {
    // The pre-delay is a fixed 440 samples, whatever the sample rate.
    preDelayLine.write((inL + inR) * 0.5f);
    const float pre = preDelayLine.at(preDelayLine.index - (kPreDelaySamples + 1));

    float xL = pre + 0.3f * amount * softClip(lastOutL);
    float xR = pre + 0.3f * amount * softClip(lastOutR);
    for (int k = 0; k < 4; ++k) {
        xL = diffuse(allpassLine[k], allpassLength[k], xL);
        xR = diffuse(allpassLine[4 + k], allpassLength[k] + 7, xR);
    }

    lfoPhase += 0.7f / sampleRate;
    if (lfoPhase > 1.0f) lfoPhase -= 1.0f;

    const float absorb = 1.0f - damping;
    float v[8];
    float sum = 0.0f;
    for (int i = 0; i < 8; ++i) {
        const float w = parabolicWave(lfoPhase + static_cast<float>(i) * 0.125f);
        const float m = (i & 1) ? 6.0f * w : -6.0f * w;
        const DelayLine& line = combLine[i];
        const float d = line.readInterpolated(static_cast<float>(line.index) - combLength[i] + m);
        combDampState[i] += (d - combDampState[i]) * absorb;
        v[i] = combDampState[i] * combGain[i];
        sum += v[i];
    }

    // Subtracting a quarter of the sum is the Householder mix of eight lines.
    const float mix = 0.25f * sum;
    const float inputL = 0.35f * xL;
    const float inputR = 0.35f * xR;
    for (int i = 0; i < 4; ++i)
        combLine[i].write(v[i] - mix + inputL);
    for (int i = 4; i < 8; ++i)
        combLine[i].write(v[i] - mix + inputR);

    outL = 0.35f * (v[0] + v[2] + v[4] + v[6]);
    outR = 0.35f * (v[1] + v[3] + v[5] + v[7]);
    lastOutL = outL;
    lastOutR = outR;
}

namespace {

constexpr int kMaxBlock = 128;

// Reads of the network for four lines at once: modulated position, interpolation, damping
// and decay gain, each rounded as in process.
template <class S> struct NetworkHalf {
    using F = typename S::Float4;
    using I = typename S::Int4;
    F phaseOffset, swing, length, size, gain, damp;
    I index, mask;
    const float* data[4];

    F read(F lfoPhase, F absorb) {
        const F w = parabolicWave4<S>(S::add(lfoPhase, phaseOffset));
        F position = S::add(S::sub(S::toFloat(index), length), S::mul(swing, w));
        // Never -0 here, so the sign bit tells the positions below zero.
        position = S::add(position, S::onlyWhere(S::negative(position), size));
        const I whole = S::truncate(position);
        const F fraction = S::sub(position, S::toFloat(whole));
        const I slot = S::andInt(whole, mask);
        F a, b;
        S::loadPairs(data[0] + S::template laneInt<0>(slot), data[1] + S::template laneInt<1>(slot),
                     data[2] + S::template laneInt<2>(slot), data[3] + S::template laneInt<3>(slot),
                     a, b);
        const F d = S::add(a, S::mul(S::sub(b, a), fraction));
        damp = S::add(damp, S::mul(S::sub(d, damp), absorb));
        index = S::andInt(S::addInt(index, S::splatInt(1)), mask);
        return S::mul(damp, gain);
    }
};

// diffuse over a block: runs no longer than the delay read only what was written before them.
template <class S> void diffuseBlock(DelayLine& line, int delay, float* x, int n) {
    using F = typename S::Float4;
    float* buffer = line.buffer.data();
    const int size = line.mask + 1;
    const F gain = S::splat(kDiffusion);
    int s = 0;
    while (s < n) {
        const int write = line.index;
        const int read = (write - delay) & line.mask;
        const int run = std::min({n - s, delay, size - write, size - read});
        float* out = buffer + write;
        const float* in = buffer + read;
        float* v = x + s;
        int k = 0;
        for (; k + 4 <= run; k += 4) {
            const F d = S::load(in + k);
            const F u = S::load(v + k);
            S::store(out + k, S::add(u, S::mul(gain, d)));
            S::store(v + k, S::sub(d, S::mul(gain, u)));
        }
        for (; k < run; ++k) {
            const float d = in[k];
            out[k] = v[k] + kDiffusion * d;
            v[k] = d - kDiffusion * v[k];
        }
        s += run;
        line.index = (write + run) & line.mask;
    }
}

// Adds the slice's input term to the stored line values and writes them at the line's index.
template <class S> void writeLine(DelayLine& line, const float* values, const float* input, int n) {
    float* buffer = line.buffer.data();
    int s = 0;
    while (s < n) {
        const int run = std::min(n - s, line.mask + 1 - line.index);
        float* out = buffer + line.index;
        int k = 0;
        for (; k + 4 <= run; k += 4)
            S::store(out + k, S::add(S::load(values + s + k), S::load(input + s + k)));
        for (; k < run; ++k)
            out[k] = values[s + k] + input[s + k];
        s += run;
        line.index = (line.index + run) & line.mask;
    }
}

} // namespace

template <class S>
void Reverb::processSliceWith(const float* inL, const float* inR, int n, float amount,
                              PitchShifter* shimmer, Biquad* shimmerFilter, float* outL,
                              float* outR) {
    using F = typename S::Float4;
    // The guard slots may be stale if process wrote slot 0.
    for (DelayLine& line : combLine)
        line.buffer[static_cast<size_t>(line.mask) + 1] = line.buffer[0];

    // A block may not read what it writes: the taps reach at most 7 samples past the length.
    float shortest = combLength[0];
    for (float length : combLength)
        shortest = std::min(shortest, length);
    const int block = std::clamp(static_cast<int>(shortest) - 8, 1, kMaxBlock);

    NetworkHalf<S> half[2];
    for (int h = 0; h < 2; ++h) {
        alignas(16) float offset[4], swing[4], size[4];
        alignas(16) int32_t mask[4];
        for (int k = 0; k < 4; ++k) {
            const int i = 4 * h + k;
            offset[k] = static_cast<float>(i) * 0.125f;
            swing[k] = (i & 1) ? 6.0f : -6.0f;
            size[k] = static_cast<float>(combLine[i].mask + 1);
            mask[k] = combLine[i].mask;
            half[h].data[k] = combLine[i].buffer.data();
        }
        half[h].phaseOffset = S::load(offset);
        half[h].swing = S::load(swing);
        half[h].size = S::load(size);
        half[h].mask = S::loadInt(mask);
        half[h].length = S::load(combLength + 4 * h);
        half[h].gain = S::load(combGain + 4 * h);
        half[h].damp = S::load(combDampState + 4 * h);
    }

    const F absorb = S::splat(1.0f - damping);
    const float lfoStep = 0.7f / sampleRate;
    const float feedback = 0.3f * amount;
    const float shimmerIncrement =
        shimmer ? (1.0f - 2.0f) / static_cast<float>(shimmer->windowLength) : 0.0f;
    float lastL = lastOutL;
    float lastR = lastOutR;

    alignas(16) float lineValue[8][kMaxBlock];
    // Padded to whole vectors; the padding is never written to a line.
    alignas(16) float inputL[kMaxBlock + 4] = {};
    alignas(16) float inputR[kMaxBlock + 4] = {};
    for (int start = 0; start < n; start += block) {
        const int m = std::min(block, n - start);
        alignas(16) int32_t index[8];
        for (int i = 0; i < 8; ++i)
            index[i] = combLine[i].index;
        half[0].index = S::loadInt(index);
        half[1].index = S::loadInt(index + 4);

        // Reads, outputs and the feedback mix, sample by sample as in process.
        for (int s = 0; s < m; ++s) {
            lfoPhase += lfoStep;
            if (lfoPhase > 1.0f) lfoPhase -= 1.0f;
            const F phase = S::splat(lfoPhase);
            const F v0 = half[0].read(phase, absorb);
            const F v1 = half[1].read(phase, absorb);
            const float v[8] = {S::template lane<0>(v0), S::template lane<1>(v0),
                                S::template lane<2>(v0), S::template lane<3>(v0),
                                S::template lane<0>(v1), S::template lane<1>(v1),
                                S::template lane<2>(v1), S::template lane<3>(v1)};
            // The sums in the order of process, so that the result is the same to the bit.
            const float sum = 0.0f + v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
            const F mix = S::splat(0.25f * sum);
            const F w0 = S::sub(v0, mix);
            const F w1 = S::sub(v1, mix);
            S::template storeLane<0>(&lineValue[0][s], w0);
            S::template storeLane<1>(&lineValue[1][s], w0);
            S::template storeLane<2>(&lineValue[2][s], w0);
            S::template storeLane<3>(&lineValue[3][s], w0);
            S::template storeLane<0>(&lineValue[4][s], w1);
            S::template storeLane<1>(&lineValue[5][s], w1);
            S::template storeLane<2>(&lineValue[6][s], w1);
            S::template storeLane<3>(&lineValue[7][s], w1);
            outL[start + s] = 0.35f * (v[0] + v[2] + v[4] + v[6]);
            outR[start + s] = 0.35f * (v[1] + v[3] + v[5] + v[7]);
        }

        // Input path: pre-delay and the feedback of the previous outputs, sample by sample.
        for (int s = 0; s < m; ++s) {
            const int i = start + s;
            preDelayLine.write((inL[i] + inR[i]) * 0.5f);
            const float pre = preDelayLine.at(preDelayLine.index - (kPreDelaySamples + 1));
            if (shimmer)
                lastL = lastR =
                    shimmerFilter->process(shiftSample(*shimmer, lastL, shimmerIncrement));
            if (feedback != 0.0f) {
                inputL[s] = pre + feedback * softClip(lastL);
                inputR[s] = pre + feedback * softClip(lastR);
            } else {
                // The zero term keeps only its sign, which softClip takes from its argument.
                inputL[s] = pre + feedback * copysignf(1.0f, lastL);
                inputR[s] = pre + feedback * copysignf(1.0f, lastR);
            }
            lastL = outL[i];
            lastR = outR[i];
        }
        // The diffusers one after the other over the block, then the input term of the lines.
        for (int k = 0; k < 4; ++k) {
            diffuseBlock<S>(allpassLine[k], allpassLength[k], inputL, m);
            diffuseBlock<S>(allpassLine[4 + k], allpassLength[k] + 7, inputR, m);
        }
        for (int s = 0; s < m; s += 4) {
            S::store(inputL + s, S::mul(S::splat(0.35f), S::load(inputL + s)));
            S::store(inputR + s, S::mul(S::splat(0.35f), S::load(inputR + s)));
        }

        for (int i = 0; i < 8; ++i)
            writeLine<S>(combLine[i], lineValue[i], i < 4 ? inputL : inputR, m);
    }
    S::store(combDampState, half[0].damp);
    S::store(combDampState + 4, half[1].damp);
    lastOutL = lastL;
    lastOutR = lastR;
}

template void Reverb::processSliceWith<simd::Native>(const float*, const float*, int, float,
                                                     PitchShifter*, Biquad*, float*, float*);
template void Reverb::processSliceWith<simd::Plain>(const float*, const float*, int, float,
                                                    PitchShifter*, Biquad*, float*, float*);

} // namespace vexlo
