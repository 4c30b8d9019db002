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
// The longest block of the slice path; each network line has this much room past its end, so
// that a block's writes run on and only what passed the end is copied back to the start.
constexpr int kMaxBlock = 128;
// A group's taps walk at most 7 samples from where they were placed, the newer one slot beyond.
constexpr int kGuardSlots = 8;

// One series all-pass diffuser with delay D, reading before the write.
inline float diffuse(DelayLine& line, int delay, float x) {
    const float d = line.at(line.index - delay);
    line.write(x + kDiffusion * d);
    return d - kDiffusion * x;
}

// Each line's swing in samples: +-6, alternating in sign, a phase of its own.
inline float lfoSwing(int i) {
    return (i & 1) ? 6.0f : -6.0f;
}

// The 0.7 Hz phase eight samples on, and the steps there from where the last group ended; each
// read starts the group at the delay the last group ended on.
void startLfoGroup(Reverb& r) {
    r.lfoPhase += 5.6f / r.sampleRate;
    if (r.lfoPhase > 1.0f) r.lfoPhase -= 1.0f;
    for (int i = 0; i < 8; ++i) {
        const float next = lfoSwing(i) * parabolicWave(r.lfoPhase + static_cast<float>(i) * 0.125f);
        r.lfoSlope[i] = (next - r.lfoEnd[i]) * 0.125f;
        const float delay = r.combLength[i] - r.lfoEnd[i];
        r.readWhole[i] = static_cast<int>(delay);
        r.readFraction[i] = delay - static_cast<float>(r.readWhole[i]);
        r.lfoEnd[i] = next;
    }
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
        // Guard slots past the end mirror the first, so that both taps of a read are one load
        // and a group's taps walk on without a wrap; the block's room begins with them.
        combLine[i].buffer.resize(combLine[i].buffer.size() + kGuardSlots + kMaxBlock);
        combDampState[i] = 0.0f;
    }
    lfoCount = 0; // the reads start a group on the new lines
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

    if (lfoCount == 0)
        startLfoGroup(*this);
    else
        for (int i = 0; i < 8; ++i)
            readFraction[i] -= lfoSlope[i];
    lfoCount = (lfoCount + 1) & 7;

    const float absorb = 1.0f - damping;
    float v[8];
    for (int i = 0; i < 8; ++i) {
        // The read lies between the taps whole and whole + 1 samples back.
        const int whole = readWhole[i];
        const float fraction = readFraction[i];
        const DelayLine& line = combLine[i];
        const int slot = (line.index - 1 - whole) & line.mask;
        const float older = line.buffer[static_cast<size_t>(slot)];
        const float newer = line.buffer[static_cast<size_t>((slot + 1) & line.mask)];
        const float d = newer + (older - newer) * fraction;
        combDampState[i] += (d - combDampState[i]) * absorb;
        v[i] = combDampState[i] * combGain[i];
    }

    // Subtracting a quarter of the sum is the Householder mix of eight lines.
    const float evenSum = (v[0] + v[4]) + (v[2] + v[6]);
    const float oddSum = (v[1] + v[5]) + (v[3] + v[7]);
    const float mix = 0.25f * (evenSum + oddSum);
    const float inputL = 0.35f * xL;
    const float inputR = 0.35f * xR;
    for (int i = 0; i < 4; ++i)
        combLine[i].write(v[i] - mix + inputL);
    for (int i = 4; i < 8; ++i)
        combLine[i].write(v[i] - mix + inputR);

    outL = 0.35f * evenSum;
    outR = 0.35f * oddSum;
    lastOutL = outL;
    lastOutR = outR;
}

namespace {

// Reads of the network for four lines at once: interpolation, damping and decay gain, each
// rounded as in process; the modulation's state of the four lines is kept with them.
template <class S> struct NetworkHalf {
    using F = typename S::Float4;
    using I = typename S::Int4;
    F phaseOffset, swing, length, gain, damp, slope, end, fraction;
    F older = S::splat(0.0f), newer = S::splat(0.0f); // the last taps, reloaded at every read
    I whole, mask;
    const float* data[4];
    float phase, groupStep;
    int count;
};

// Half h of the network (lines 4 h to 4 h + 3) in vectors, as the reverb left it.
template <class S> NetworkHalf<S> loadHalf(const Reverb& r, int h) {
    NetworkHalf<S> half;
    alignas(16) float offset[4], swing[4];
    alignas(16) int32_t mask[4];
    for (int k = 0; k < 4; ++k) {
        const int i = 4 * h + k;
        offset[k] = static_cast<float>(i) * 0.125f;
        swing[k] = lfoSwing(i);
        mask[k] = r.combLine[i].mask;
        half.data[k] = r.combLine[i].buffer.data();
    }
    half.phaseOffset = S::load(offset);
    half.swing = S::load(swing);
    half.mask = S::loadInt(mask);
    half.length = S::load(r.combLength + 4 * h);
    half.gain = S::load(r.combGain + 4 * h);
    half.damp = S::load(r.combDampState + 4 * h);
    half.slope = S::load(r.lfoSlope + 4 * h);
    half.end = S::load(r.lfoEnd + 4 * h);
    half.whole = S::loadInt(r.readWhole + 4 * h);
    half.fraction = S::load(r.readFraction + 4 * h);
    half.phase = r.lfoPhase;
    half.groupStep = 5.6f / r.sampleRate;
    half.count = r.lfoCount;
    return half;
}

// The four diffusers of a channel in one pass over a block, then the lines' input gain. Every
// delay is longer than a vector, so each read lies before the writes of its own vector.
template <class S> void diffuseChain(DelayLine* lines, const int* delays, float* x, int n) {
    using F = typename S::Float4;
    const F gain = S::splat(kDiffusion), inputGain = S::splat(0.35f);
    for (int s = 0; s < n;) {
        int run = n - s;
        int read[4];
        for (int k = 0; k < 4; ++k) {
            read[k] = (lines[k].index - delays[k]) & lines[k].mask;
            run = std::min({run, lines[k].mask + 1 - lines[k].index, lines[k].mask + 1 - read[k]});
        }
        float *out0 = lines[0].buffer.data() + lines[0].index,
              *out1 = lines[1].buffer.data() + lines[1].index,
              *out2 = lines[2].buffer.data() + lines[2].index,
              *out3 = lines[3].buffer.data() + lines[3].index;
        const float *in0 = lines[0].buffer.data() + read[0],
                    *in1 = lines[1].buffer.data() + read[1],
                    *in2 = lines[2].buffer.data() + read[2],
                    *in3 = lines[3].buffer.data() + read[3];
        float* v = x + s;
        int j = 0;
        const auto stage = [gain](float* out, const float* in, F u) {
            const F d = S::load(in);
            S::store(out, S::add(u, S::mul(gain, d)));
            return S::sub(d, S::mul(gain, u));
        };
        for (; j + 4 <= run; j += 4) {
            F u = S::load(v + j);
            u = stage(out0 + j, in0 + j, u);
            u = stage(out1 + j, in1 + j, u);
            u = stage(out2 + j, in2 + j, u);
            u = stage(out3 + j, in3 + j, u);
            S::store(v + j, S::mul(inputGain, u));
        }
        for (; j < run; ++j) {
            float u = v[j];
            float* out[4] = {out0, out1, out2, out3};
            const float* in[4] = {in0, in1, in2, in3};
            for (int k = 0; k < 4; ++k) {
                const float d = in[k][j];
                out[k][j] = u + kDiffusion * d;
                u = d - kDiffusion * u;
            }
            v[j] = 0.35f * u;
        }
        for (int k = 0; k < 4; ++k)
            lines[k].index = (lines[k].index + run) & lines[k].mask;
        s += run;
    }
}

// The network's reads of a block, four samples of eight lines a group: read[g][i][k] is line
// i's value at sample 4 g + k.
using NetworkRows = float[kMaxBlock / 4][8][4];

// Writes the eight lines' new values, (read - mix) + input, at their indices in one pass. The
// writes run on into the room past each line's end; what passed the end is copied to its start.
template <class S>
void writeLines(DelayLine* lines, const NetworkRows& read, const float* mix, const float* inputL,
                const float* inputR, int n) {
    using F = typename S::Float4;
    const int whole = n & ~3;
    // A half of the lines at a time: its four write positions step along in registers.
    for (int h = 0; h < 2; ++h) {
        float *p0 = lines[4 * h].buffer.data() + lines[4 * h].index,
              *p1 = lines[4 * h + 1].buffer.data() + lines[4 * h + 1].index,
              *p2 = lines[4 * h + 2].buffer.data() + lines[4 * h + 2].index,
              *p3 = lines[4 * h + 3].buffer.data() + lines[4 * h + 3].index;
        const float* x = h ? inputR : inputL;
        const float* m = mix;
        const float* r = read[0][4 * h];
        for (int g = 0; g < whole >> 2; ++g) {
            const F mixed = S::load(m), input = S::load(x);
            S::store(p0, S::add(S::sub(S::load(r), mixed), input));
            S::store(p1, S::add(S::sub(S::load(r + 4), mixed), input));
            S::store(p2, S::add(S::sub(S::load(r + 8), mixed), input));
            S::store(p3, S::add(S::sub(S::load(r + 12), mixed), input));
            r += 32, m += 4, x += 4, p0 += 4, p1 += 4, p2 += 4, p3 += 4;
        }
    }
    float* p[8];
    for (int i = 0; i < 8; ++i)
        p[i] = lines[i].buffer.data() + lines[i].index;
    for (int s = whole; s < n; ++s)
        for (int i = 0; i < 8; ++i)
            p[i][s] = (read[s >> 2][i][s & 3] - mix[s]) + (i < 4 ? inputL : inputR)[s];
    for (int i = 0; i < 8; ++i) {
        DelayLine& line = lines[i];
        const int size = line.mask + 1;
        const int end = line.index + n;
        if (end > size)
            std::copy(line.buffer.data() + size, line.buffer.data() + end, line.buffer.data());
        line.index = end & line.mask;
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

// One half's reads over a block, the modulation stepping on as in process: a new group of eight
// samples starts from the wave and places the taps, which then walk on with the lines' writes;
// the other samples step the fraction alone. The taps may walk past a line's end into its guard.
template <class S>
[[gnu::always_inline]] inline void readHalf(NetworkHalf<S>& net, const DelayLine* lines,
                                            typename S::Float4 absorb, NetworkRows& rows, int h,
                                            int m) {
    using F = typename S::Float4;
    using I = typename S::Int4;
    alignas(16) int32_t newest[4];
    for (int k = 0; k < 4; ++k)
        newest[k] = lines[k].index - 1;
    const I before = S::loadInt(newest);
    // Placed before the first read, by the group under way or a new one.
    const float *tap0 = nullptr, *tap1 = nullptr, *tap2 = nullptr, *tap3 = nullptr;
    const auto placeTaps = [&](int s) __attribute__((always_inline)) {
        const I slot = S::andInt(S::subInt(S::addInt(before, S::splatInt(s)), net.whole), net.mask);
        // Slots are never negative: unsigned, they index without a sign extension.
        tap0 = net.data[0] + static_cast<uint32_t>(S::template laneInt<0>(slot));
        tap1 = net.data[1] + static_cast<uint32_t>(S::template laneInt<1>(slot));
        tap2 = net.data[2] + static_cast<uint32_t>(S::template laneInt<2>(slot));
        tap3 = net.data[3] + static_cast<uint32_t>(S::template laneInt<3>(slot));
    };
    F fraction = net.fraction, slope = net.slope, damp = net.damp;
    F older = net.older, newer = net.newer;
    const F gain = net.gain;
    float phase = net.phase;
    int count = net.count;
    if (count != 0) placeTaps(0);
    const auto read = [&](int s) __attribute__((always_inline)) {
        if (count == 0) {
            phase += net.groupStep;
            if (phase > 1.0f) phase -= 1.0f;
            const F next =
                S::mul(net.swing, parabolicWave4<S>(S::add(S::splat(phase), net.phaseOffset)));
            slope = S::mul(S::sub(next, net.end), S::splat(0.125f));
            const F delay = S::sub(net.length, net.end);
            net.end = next;
            net.whole = S::truncate(delay);
            fraction = S::sub(delay, S::toFloat(net.whole));
            placeTaps(s);
        } else {
            fraction = S::sub(fraction, slope);
        }
        count = (count + 1) & 7;
        S::loadPairsAndStep(tap0, tap1, tap2, tap3, older, newer);
        const F d = S::add(newer, S::mul(S::sub(older, newer), fraction));
        damp = S::add(damp, S::mul(S::sub(d, damp), absorb));
        return S::mul(damp, gain);
    };
    int s = 0;
    for (; s + 4 <= m; s += 4) {
        const F v0 = read(s);
        const F v1 = read(s + 1);
        const F v2 = read(s + 2);
        const F v3 = read(s + 3);
        S::storeTransposed(rows[s >> 2][4 * h], v0, v1, v2, v3);
    }
    for (; s < m; ++s) {
        alignas(16) float v[4];
        S::store(v, read(s));
        for (int k = 0; k < 4; ++k)
            rows[s >> 2][4 * h + k][s & 3] = v[k];
    }
    net.fraction = fraction;
    net.slope = slope;
    net.damp = damp;
    net.older = older;
    net.newer = newer;
    net.phase = phase;
    net.count = count;
}

// The network's reads of a block: each half's reads, then the padding.
template <class S>
void readNetwork(NetworkHalf<S> (&half)[2], const DelayLine* lines, typename S::Float4 absorb,
                 NetworkRows& rows, int m) {
    for (int h = 0; h < 2; ++h) {
        NetworkHalf<S> net = half[h]; // in locals: the rows' stores could alias members
        readHalf(net, lines + 4 * h, absorb, rows, h, m);
        half[h] = net;
    }
    for (int s = m; s < ((m + 3) & ~3); ++s)
        for (int i = 0; i < 8; ++i)
            rows[s >> 2][i][s & 3] = 0.0f;
}

// Sums and outputs over the padded block, four samples at a time, each in the order of process.
template <class S>
void sumNetwork(const NetworkRows& rows, float* mix, float* wetL, float* wetR, int padded) {
    using F = typename S::Float4;
    const F quarter = S::splat(0.25f), outputGain = S::splat(0.35f);
    for (int s = 0; s < padded; s += 4) {
        const float* r = rows[s >> 2][0];
        const F evenSum =
            S::add(S::add(S::load(r), S::load(r + 16)), S::add(S::load(r + 8), S::load(r + 24)));
        const F oddSum = S::add(S::add(S::load(r + 4), S::load(r + 20)),
                                S::add(S::load(r + 12), S::load(r + 28)));
        S::store(mix + s, S::mul(quarter, S::add(evenSum, oddSum)));
        S::store(wetL + s, S::mul(outputGain, evenSum));
        S::store(wetR + s, S::mul(outputGain, oddSum));
    }
}

// The network's input before the diffusers: the pre-delayed input and the softly clipped
// feedback of the previous outputs, over the padded block.
template <class S>
void networkInput(const float* pre, const float* backL, const float* backR, float feedback,
                  float* inputL, float* inputR, int padded) {
    using F = typename S::Float4;
    if (feedback == 0.0f && !std::signbit(feedback)) {
        // With no feedback the term keeps only a sign: -0 where softClip's argument is negative.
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
    } else {
        const F gain = S::splat(feedback);
        for (int s = 0; s < padded; s += 4) {
            const F p = S::load(pre + s);
            const F clipL = softClip4<S>(S::load(backL + s));
            S::store(inputL + s, S::add(p, S::mul(gain, clipL)));
            const F clipR = backL == backR ? clipL : softClip4<S>(S::load(backR + s));
            S::store(inputR + s, S::add(p, S::mul(gain, clipR)));
        }
    }
}

// The pre-delay over a block: its reads all lie before the block's writes.
template <class S>
void preDelayBlock(DelayLine& line, const float* inL, const float* inR, float* pre, int m) {
    readRing(line, line.index - kPreDelaySamples, pre, m);
    alignas(16) float mono[kMaxBlock];
    int s = 0;
    for (; s + 4 <= m; s += 4)
        S::store(mono + s, S::mul(S::splat(0.5f), S::add(S::load(inL + s), S::load(inR + s))));
    for (; s < m; ++s)
        mono[s] = (inL[s] + inR[s]) * 0.5f;
    writeRing(line, mono, m);
    for (s = m; s < ((m + 3) & ~3); ++s)
        pre[s] = 0.0f;
}

} // namespace

template <class S>
void Reverb::processSliceWith(const float* inL, const float* inR, int n, float amount,
                              PitchShifter* shimmer, Biquad* shimmerFilter, float* outL,
                              float* outR) {
    // The guard slots may be stale if process wrote the first slots.
    for (DelayLine& line : combLine)
        std::copy_n(line.buffer.data(), kGuardSlots, line.buffer.data() + line.mask + 1);

    // A block may not read what it writes: a new group's taps lie at most 7 samples short of
    // the length (a group under way keeps its taps for at most 7 samples, far too few to reach
    // the block's writes).
    float shortest = combLength[0];
    for (float length : combLength)
        shortest = std::min(shortest, length);
    const int block = std::clamp(static_cast<int>(shortest) - 8, 1, kMaxBlock);

    NetworkHalf<S> half[2];
    for (int h = 0; h < 2; ++h)
        half[h] = loadHalf<S>(*this, h);
    const auto absorb = S::splat(1.0f - damping);
    const int rightDelays[4] = {allpassLength[0] + 7, allpassLength[1] + 7, allpassLength[2] + 7,
                                allpassLength[3] + 7};

    // Rows padded to whole vectors; the padding is zeroed and never reaches a line.
    alignas(16) NetworkRows lineRead;
    alignas(16) float mix[kMaxBlock + 4];
    alignas(16) float pre[kMaxBlock + 4];
    alignas(16) float inputL[kMaxBlock + 4];
    alignas(16) float inputR[kMaxBlock + 4];
    // The outputs one sample late: slot 0 holds the previous sample's, which the input path
    // feeds back.
    alignas(16) float wetL[kMaxBlock + 8];
    alignas(16) float wetR[kMaxBlock + 8];
    alignas(16) float shimmered[kMaxBlock + 4];
    for (int start = 0; start < n; start += block) {
        const int m = std::min(block, n - start);
        const int padded = (m + 3) & ~3;
        readNetwork<S>(half, combLine, absorb, lineRead, m);
        wetL[0] = lastOutL;
        wetR[0] = lastOutR;
        sumNetwork<S>(lineRead, mix, wetL + 1, wetR + 1, padded);
        preDelayBlock<S>(preDelayLine, inL + start, inR + start, pre, m);

        // The feedback of the previous outputs, through the shimmer when it runs.
        const float* backL = wetL;
        const float* backR = wetR;
        if (shimmer) {
            shimmerBlock(*shimmer, *shimmerFilter, wetL, shimmered, m);
            for (int s = m; s < padded; ++s)
                shimmered[s] = 0.0f;
            backL = backR = shimmered;
        }
        networkInput<S>(pre, backL, backR, 0.3f * amount, inputL, inputR, padded);

        // The diffusers, the lines' input gain with them, then the lines' writes.
        diffuseChain<S>(allpassLine, allpassLength, inputL, m);
        diffuseChain<S>(allpassLine + 4, rightDelays, inputR, m);
        writeLines<S>(combLine, lineRead, mix, inputL, inputR, m);

        std::copy_n(wetL + 1, m, outL + start);
        std::copy_n(wetR + 1, m, outR + start);
        lastOutL = wetL[m];
        lastOutR = wetR[m];
    }
    lfoPhase = half[0].phase;
    lfoCount = half[0].count;
    for (int h = 0; h < 2; ++h) {
        S::store(combDampState + 4 * h, half[h].damp);
        S::storeInt(readWhole + 4 * h, half[h].whole);
        S::store(readFraction + 4 * h, half[h].fraction);
        S::store(lfoSlope + 4 * h, half[h].slope);
        S::store(lfoEnd + 4 * h, half[h].end);
    }
}

template void Reverb::processSliceWith<simd::Native>(const float*, const float*, int, float,
                                                     PitchShifter*, Biquad*, float*, float*);
template void Reverb::processSliceWith<simd::Plain>(const float*, const float*, int, float,
                                                    PitchShifter*, Biquad*, float*, float*);

} // namespace vexlo
