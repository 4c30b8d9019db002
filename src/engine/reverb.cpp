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
    designedSize = designedDecay = designedDamping = __builtin_nanf("");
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
    if (size == designedSize && decay == designedDecay && dampingControl == designedDamping) return;
    designedSize = size;
    designedDecay = decay;
    designedDamping = dampingControl;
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
        // Slots are never negative: unsigned, they index without a sign extension.
        const uint32_t s0 = S::template laneInt<0>(slot), s1 = S::template laneInt<1>(slot),
                       s2 = S::template laneInt<2>(slot), s3 = S::template laneInt<3>(slot);
        F a, b;
        S::loadPairs(data[0] + s0, data[1] + s1, data[2] + s2, data[3] + s3, a, b);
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

// Writes one network line's new values, (read - mix) + input, at the line's index.
template <class S>
void writeLine(DelayLine& line, const float* read, const float* mix, const float* input, int n) {
    float* buffer = line.buffer.data();
    int s = 0;
    while (s < n) {
        const int run = std::min(n - s, line.mask + 1 - line.index);
        float* out = buffer + line.index;
        const float* r = read + s;
        const float* m = mix + s;
        const float* x = input + s;
        int k = 0;
        for (; k + 4 <= run; k += 4)
            S::store(out + k, S::add(S::sub(S::load(r + k), S::load(m + k)), S::load(x + k)));
        for (; k < run; ++k)
            out[k] = (r[k] - m[k]) + x[k];
        s += run;
        line.index = (line.index + run) & line.mask;
    }
}

// n samples into a ring at its index, around its end.
void writeRing(DelayLine& line, const float* samples, int n) {
    const int first = std::min(n, line.mask + 1 - line.index);
    std::copy_n(samples, first, line.buffer.data() + line.index);
    std::copy_n(samples + first, n - first, line.buffer.data());
    line.index = (line.index + n) & line.mask;
}

// n samples out of a ring from slot first on, around its end.
void readRing(const DelayLine& line, int first, float* out, int n) {
    const float* buffer = line.buffer.data();
    int s = 0;
    while (s < n) {
        const int slot = (first + s) & line.mask;
        const int run = std::min(n - s, line.mask + 1 - slot);
        std::copy_n(buffer + slot, run, out + s);
        s += run;
    }
}

// The shimmer over a block: the octave-up shifter and its high-pass on each previous output.
void shimmerBlock(PitchShifter& shifter, Biquad& filter, const float* in, float* out, int n) {
    DelayLine& line = shifter.line;
    float* data[1] = {line.buffer.data()};
    const float window = static_cast<float>(shifter.windowLength);
    const float increment = (1.0f - 2.0f) / window;
    shiftLines<simd::Native, 1, false>(
        data, line.mask, line.index, shifter.phase, window, [=](int) { return increment; }, &in,
        &out, 0.0f, n);
    Biquad f = filter;
    for (int s = 0; s < n; ++s)
        out[s] = f.process(out[s]);
    filter = f;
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
    // With no feedback the term keeps only a sign: -0 where softClip's argument is negative.
    const bool signOnly = feedback == 0.0f && !std::signbit(feedback);
    float phase = lfoPhase;

    // Rows padded to whole vectors; the padding is zeroed and never reaches a line.
    alignas(16) float lineRead[8][kMaxBlock + 4];
    alignas(16) float mix[kMaxBlock + 4];
    alignas(16) float lfo[kMaxBlock];
    alignas(16) float pre[kMaxBlock + 4];
    alignas(16) float inputL[kMaxBlock + 4];
    alignas(16) float inputR[kMaxBlock + 4];
    // The outputs one sample late: slot 0 holds the previous sample's, which the input path
    // feeds back.
    alignas(16) float wetL[kMaxBlock + 8];
    alignas(16) float wetR[kMaxBlock + 8];
    alignas(16) float shimmered[kMaxBlock];
    for (int start = 0; start < n; start += block) {
        const int m = std::min(block, n - start);
        const int padded = (m + 3) & ~3;
        for (int s = 0; s < m; ++s) {
            phase += lfoStep;
            if (phase > 1.0f) phase -= 1.0f;
            lfo[s] = phase;
        }

        // Reads, four lines at a time over the block, each line's values in its own row.
        for (int h = 0; h < 2; ++h) {
            NetworkHalf<S> net = half[h];
            alignas(16) int32_t index[4];
            for (int k = 0; k < 4; ++k)
                index[k] = combLine[4 * h + k].index;
            net.index = S::loadInt(index);
            float* row0 = lineRead[4 * h];
            float* row1 = lineRead[4 * h + 1];
            float* row2 = lineRead[4 * h + 2];
            float* row3 = lineRead[4 * h + 3];
            int s = 0;
            // Four samples, then one transpose turns their lane vectors into the rows.
            for (; s + 4 <= m; s += 4) {
                F v0 = net.read(S::splat(lfo[s]), absorb);
                F v1 = net.read(S::splat(lfo[s + 1]), absorb);
                F v2 = net.read(S::splat(lfo[s + 2]), absorb);
                F v3 = net.read(S::splat(lfo[s + 3]), absorb);
                S::transpose(v0, v1, v2, v3);
                S::store(row0 + s, v0);
                S::store(row1 + s, v1);
                S::store(row2 + s, v2);
                S::store(row3 + s, v3);
            }
            for (; s < m; ++s) {
                const F v = net.read(S::splat(lfo[s]), absorb);
                S::template storeLane<0>(row0 + s, v);
                S::template storeLane<1>(row1 + s, v);
                S::template storeLane<2>(row2 + s, v);
                S::template storeLane<3>(row3 + s, v);
            }
            half[h].damp = net.damp;
        }
        for (int s = m; s < padded; ++s)
            for (auto& row : lineRead)
                row[s] = 0.0f;

        // Sums and outputs, four samples at a time, each in the order of process.
        wetL[0] = lastOutL;
        wetR[0] = lastOutR;
        const F quarter = S::splat(0.25f), outputGain = S::splat(0.35f);
        for (int s = 0; s < padded; s += 4) {
            F v[8];
            for (int i = 0; i < 8; ++i)
                v[i] = S::load(lineRead[i] + s);
            F sum = S::add(S::splat(0.0f), v[0]);
            for (int i = 1; i < 8; ++i)
                sum = S::add(sum, v[i]);
            S::store(mix + s, S::mul(quarter, sum));
            S::store(wetL + 1 + s,
                     S::mul(outputGain, S::add(S::add(S::add(v[0], v[2]), v[4]), v[6])));
            S::store(wetR + 1 + s,
                     S::mul(outputGain, S::add(S::add(S::add(v[1], v[3]), v[5]), v[7])));
        }

        // Input path: the pre-delay's reads all lie before the block's writes.
        readRing(preDelayLine, preDelayLine.index - kPreDelaySamples, pre, m);
        {
            alignas(16) float mono[kMaxBlock];
            int s = 0;
            for (; s + 4 <= m; s += 4)
                S::store(mono + s, S::mul(S::splat(0.5f), S::add(S::load(inL + start + s),
                                                                 S::load(inR + start + s))));
            for (; s < m; ++s)
                mono[s] = (inL[start + s] + inR[start + s]) * 0.5f;
            writeRing(preDelayLine, mono, m);
        }
        for (int s = m; s < padded; ++s)
            pre[s] = 0.0f;

        // The feedback of the previous outputs, through the shimmer when it runs.
        const float* backL = wetL;
        const float* backR = wetR;
        if (shimmer) {
            shimmerBlock(*shimmer, *shimmerFilter, wetL, shimmered, m);
            for (int s = m; s < padded; ++s)
                shimmered[s] = 0.0f;
            backL = backR = shimmered;
        }
        if (signOnly) {
            const F negativeZero = S::splat(-0.0f);
            for (int s = 0; s < padded; s += 4) {
                const F p = S::load(pre + s);
                S::store(inputL + s,
                         S::add(p, S::onlyWhere(S::negative(S::load(backL + s)), negativeZero)));
                S::store(inputR + s,
                         S::add(p, S::onlyWhere(S::negative(S::load(backR + s)), negativeZero)));
            }
        } else if (feedback == 0.0f) {
            for (int s = 0; s < padded; ++s) {
                inputL[s] = pre[s] + feedback * copysignf(1.0f, backL[s]);
                inputR[s] = pre[s] + feedback * copysignf(1.0f, backR[s]);
            }
        } else if (backL == backR) {
            for (int s = 0; s < padded; ++s)
                inputL[s] = inputR[s] = pre[s] + feedback * softClip(backL[s]);
        } else {
            for (int s = 0; s < padded; ++s) {
                inputL[s] = pre[s] + feedback * softClip(backL[s]);
                inputR[s] = pre[s] + feedback * softClip(backR[s]);
            }
        }

        // The diffusers one after the other over the block, then the input term of the lines.
        for (int k = 0; k < 4; ++k) {
            diffuseBlock<S>(allpassLine[k], allpassLength[k], inputL, m);
            diffuseBlock<S>(allpassLine[4 + k], allpassLength[k] + 7, inputR, m);
        }
        for (int s = 0; s < padded; s += 4) {
            S::store(inputL + s, S::mul(outputGain, S::load(inputL + s)));
            S::store(inputR + s, S::mul(outputGain, S::load(inputR + s)));
        }
        for (int i = 0; i < 8; ++i)
            writeLine<S>(combLine[i], lineRead[i], mix, i < 4 ? inputL : inputR, m);

        std::copy_n(wetL + 1, m, outL + start);
        std::copy_n(wetR + 1, m, outR + start);
        lastOutL = wetL[m];
        lastOutR = wetR[m];
    }
    lfoPhase = phase;
    S::store(combDampState, half[0].damp);
    S::store(combDampState + 4, half[1].damp);
}

template void Reverb::processSliceWith<simd::Native>(const float*, const float*, int, float,
                                                     PitchShifter*, Biquad*, float*, float*);
template void Reverb::processSliceWith<simd::Plain>(const float*, const float*, int, float,
                                                    PitchShifter*, Biquad*, float*, float*);

} // namespace vexlo
