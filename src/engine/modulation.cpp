#include "engine/modulation.h"

#include <algorithm>
#include <cmath>

#include "engine/engine_state.h"
#include "engine/fast_math.h"
#include "engine/kernels.h"
#include "engine/simd.h"
#include "engine/slice_signal.h"

namespace vexlo {

namespace {

constexpr float kPi = 3.14159265358979f;

enum Effect : int { chorus = 0, flanger = 1, phaser = 2, vibrato = 3, wobble = 4 };

// clang-format off
// Delay in ms = base + sweep * modDepth * (1 - w), per effect; the phaser has no delay.
constexpr float kDelayBaseMs[5]  = {8.0f, 0.3f, 0.0f, 1.0f, 1.0f};
constexpr float kDelaySweepMs[5] = {6.0f, 3.5f, 0.0f, 4.0f, 2.5f};
// clang-format on

float phaserStep(EngineState& state, const ModulationConstants& m, int ch, float x, float a) {
    float u = x + m.phaserFeedback * state.phaserFeedback[ch];
    for (float& s : state.phaserStages[ch]) {
        const float y = s + a * u;
        s = u - a * y;
        u = y;
    }
    state.phaserFeedback[ch] = u;
    return (x + u) * 0.7f;
}

float modulate(EngineState& state, const ModulationConstants& m, int ch, float x, float w,
               float depth) {
    DelayLine& line = state.chorusLine[ch];
    const float distance = state.sampleRate * (m.baseMs + m.sweepMs * (1.0f - w)) * 0.001f;
    switch (m.effect) {
    case chorus: {
        const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
        line.write(x);
        return (x + d) * 0.7f;
    }
    case flanger: {
        const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
        line.write(x + m.flangerFeedback * d);
        return (x + d) * 0.7f;
    }
    case vibrato:
        line.write(x);
        return line.readInterpolated(static_cast<float>(line.index) - distance);
    default: {
        line.write(x);
        const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
        return d * (1.0f - 0.35f * w * depth);
    }
    }
}

// The six all-pass stages and the feedback of both channels, with coefficients per sample,
// in the lanes of one vector (left, right and two idle lanes): one instruction serves both
// channels, and the two recurrences run side by side instead of one after the other.
// coefficient and x hold, per sample, four lanes of which the first two are used; x becomes the
// output.
template <class S>
void phaserPair(EngineState& state, const ModulationConstants& m, const float (*coefficient)[4],
                float (*x)[4], float mix, int n) {
    using F = typename S::Float4;
    alignas(16) float lanes[7][4] = {};
    for (int k = 0; k < 6; ++k) {
        lanes[k][0] = state.phaserStages[0][k];
        lanes[k][1] = state.phaserStages[1][k];
    }
    lanes[6][0] = state.phaserFeedback[0];
    lanes[6][1] = state.phaserFeedback[1];
    F stage[6];
    for (int k = 0; k < 6; ++k)
        stage[k] = S::load(lanes[k]);
    F last = S::load(lanes[6]);
    const F feedback = S::splat(m.phaserFeedback), mixes = S::splat(mix);
    const F outputGain = S::splat(0.7f);
    for (int i = 0; i < n; ++i) {
        const F a = S::load(coefficient[i]);
        const F input = S::load(x[i]);
        F u = S::add(input, S::mul(feedback, last));
#pragma GCC unroll 6
        for (F& s : stage) {
            const F y = S::add(s, S::mul(a, u));
            s = S::sub(u, S::mul(a, y));
            u = y;
        }
        last = u;
        const F wet = S::mul(S::add(input, u), outputGain);
        S::store(x[i], S::add(input, S::mul(S::sub(wet, input), mixes)));
    }
    for (int k = 0; k < 6; ++k) {
        S::store(lanes[k], stage[k]);
        state.phaserStages[0][k] = lanes[k][0];
        state.phaserStages[1][k] = lanes[k][1];
    }
    S::store(lanes[6], last);
    state.phaserFeedback[0] = lanes[6][0];
    state.phaserFeedback[1] = lanes[6][1];
}

} // namespace

// The power and the tangent come from the series in double precision, rounded once: the C
// libraries' float functions differ by a unit in the last place from one processor to another
// (the tangent on 64-bit ARM against x86 and 32-bit ARM), and a call per sample and channel
// cost more than the rest of the phaser.
void phaserCoefficients(float waveLeft, float waveRight, float depth, float maxHz, float sampleRate,
                        float& left, float& right) {
    const Double2 x = {0.5f - 0.5f * waveLeft * depth, 0.5f - 0.5f * waveRight * depth};
    const Double2 power = phaserPowerOfTwenty(x);
    const float fcLeft = std::min(200.0f * static_cast<float>(power[0]), maxHz);
    const float fcRight = std::min(200.0f * static_cast<float>(power[1]), maxHz);
    const Double2 g = phaserTangent(Double2{fcLeft * kPi / sampleRate, fcRight * kPi / sampleRate});
    const float gLeft = static_cast<float>(g[0]), gRight = static_cast<float>(g[1]);
    left = (gLeft - 1.0f) / (gLeft + 1.0f);
    right = (gRight - 1.0f) / (gRight + 1.0f);
}

namespace {

// phaserCoefficients over a slice, in stages over all its samples: one sample's whole chain is
// a few hundred cycles long, a stage's is short and its samples independent, so an out-of-order
// core overlaps many of them. Lane for lane the operations of phaserCoefficients; the waves are
// padded to whole vectors, and coefficient[i] gets the left and right lanes of sample i.
void phaserSliceCoefficients(const float* waveLeft, const float* waveRight, float depth,
                             float maxHz, float sampleRate, float (*coefficient)[4], int n) {
    using S = simd::Native;
    using F = S::Float4;
    const int padded = (n + 3) / 4 * 4;
    alignas(16) float lanes[2][kEngineSliceLength];
    const float* wave[2] = {waveLeft, waveRight};
    const F half = S::splat(0.5f), depths = S::splat(depth);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < padded; i += 4)
            S::store(&lanes[ch][i],
                     S::sub(half, S::mul(S::mul(half, S::load(&wave[ch][i])), depths)));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < padded; i += 2) {
            const Double2 power = phaserPowerOfTwenty(Double2{lanes[ch][i], lanes[ch][i + 1]});
            lanes[ch][i] = static_cast<float>(power[0]);
            lanes[ch][i + 1] = static_cast<float>(power[1]);
        }
    const F scale = S::splat(200.0f), limit = S::splat(maxHz), pi = S::splat(kPi);
    const F rate = S::splat(sampleRate);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < padded; i += 4) {
            const F fc = S::min(S::mul(scale, S::load(&lanes[ch][i])), limit);
            S::store(&lanes[ch][i], S::div(S::mul(fc, pi), rate));
        }
    // The short series where both angles of a sample are below its limit; a slice at rates
    // that reach above it takes the tangent sample by sample, as phaserTangent chooses.
    bool allShort = true;
    for (int i = 0; i < n; ++i)
        allShort &=
            static_cast<double>(lanes[0][i]) < 0.35 && static_cast<double>(lanes[1][i]) < 0.35;
    if (allShort) {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < padded; i += 2) {
                const Double2 w = {lanes[ch][i], lanes[ch][i + 1]};
                const Double2 w2 = w * w;
                const Double2 g =
                    w * seriesSum<6>(kSineTaylor, w2) / seriesSum<7>(kCosineTaylor, w2);
                lanes[ch][i] = static_cast<float>(g[0]);
                lanes[ch][i + 1] = static_cast<float>(g[1]);
            }
    } else {
        for (int i = 0; i < n; ++i) {
            const Double2 g = phaserTangent(Double2{lanes[0][i], lanes[1][i]});
            lanes[0][i] = static_cast<float>(g[0]);
            lanes[1][i] = static_cast<float>(g[1]);
        }
    }
    const F one = S::splat(1.0f);
    for (int i = 0; i < padded; i += 4) {
        const F g[2] = {S::load(&lanes[0][i]), S::load(&lanes[1][i])};
        for (int ch = 0; ch < 2; ++ch) {
            const F a = S::div(S::sub(g[ch], one), S::add(g[ch], one));
            S::storeLane<0>(&coefficient[i][ch], a);
            S::storeLane<1>(&coefficient[i + 1][ch], a);
            S::storeLane<2>(&coefficient[i + 2][ch], a);
            S::storeLane<3>(&coefficient[i + 3][ch], a);
        }
    }
}

// The delay effects four samples at a time, where every delay of the slice is long enough that
// a group's reads see only what the per-sample order has written by then: 5 samples when the
// reads come before the writes (chorus, flanger), 2 when they come after (vibrato), and below
// the line's length, so that one wrap brings a position into it. The same operations per lane;
// returns the samples done, whole groups, or none where a delay is shorter.
template <class S, int Kind>
int delaySweepGroups(DelayLine& line, const ModulationConstants& m, float sampleRate,
                     const float* w, float* x, float depth, float mix, int n) {
    using F = typename S::Float4;
    const int whole = n / 4 * 4;
    if (whole == 0) return 0;
    alignas(16) float distance[kEngineSliceLength];
    const F one = S::splat(1.0f);
    for (int i = 0; i < whole; i += 4) {
        const F sweep = S::mul(S::splat(m.sweepMs), S::sub(one, S::load(w + i)));
        S::store(distance + i,
                 S::mul(S::mul(S::splat(sampleRate), S::add(S::splat(m.baseMs), sweep)),
                        S::splat(0.001f)));
    }
    constexpr bool writeFirst = Kind == vibrato || Kind == wobble;
    constexpr float shortest = writeFirst ? 2.0f : 5.0f;
    const float length = static_cast<float>(line.mask + 1);
    bool fit = true;
    for (int i = 0; i < whole; ++i)
        fit &= distance[i] >= shortest && distance[i] < length;
    if (!fit) return 0;

    float* data = line.buffer.data();
    const int mask = line.mask;
    int index = line.index;
    alignas(16) const int32_t steps[4] = {0, 1, 2, 3};
    const F lengths = S::splat(length), mixes = S::splat(mix);
    for (int i = 0; i < whole; i += 4) {
        const F input = S::load(x + i);
        if (writeFirst)
            for (int k = 0; k < 4; ++k)
                data[(index + k) & mask] = x[i + k];
        // The slot each sample reads from: the line's index at its read, less its delay.
        const auto slot =
            S::andInt(S::addInt(S::splatInt(index + (writeFirst ? 1 : 0)), S::loadInt(steps)),
                      S::splatInt(mask));
        F position = S::sub(S::toFloat(slot), S::load(distance + i));
        position = S::select(S::negative(position), S::add(position, lengths), position);
        const auto whole4 = S::truncate(position);
        const F fraction = S::sub(position, S::toFloat(whole4));
        alignas(16) int32_t at[4];
        alignas(16) float before[4], after[4];
        S::storeInt(at, whole4);
        for (int k = 0; k < 4; ++k) {
            before[k] = data[at[k] & mask];
            after[k] = data[(at[k] + 1) & mask];
        }
        const F a = S::load(before);
        const F d = S::add(a, S::mul(S::sub(S::load(after), a), fraction));
        F o;
        if (Kind == chorus || Kind == flanger) {
            alignas(16) float written[4];
            S::store(written, Kind == flanger
                                  ? S::add(input, S::mul(S::splat(m.flangerFeedback), d))
                                  : input);
            for (int k = 0; k < 4; ++k)
                data[(index + k) & mask] = written[k];
            o = S::mul(S::add(input, d), S::splat(0.7f));
        } else if (Kind == vibrato) {
            o = d;
        } else {
            const F wobbleDepth = S::mul(S::mul(S::splat(0.35f), S::load(w + i)), S::splat(depth));
            o = S::mul(d, S::sub(one, wobbleDepth));
        }
        S::store(x + i, S::add(input, S::mul(S::sub(o, input), mixes)));
        index = (index + 4) & mask;
    }
    line.index = index;
    return whole;
}

} // namespace

void prepareModulation(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    ModulationConstants& m = slice.modulation;
    m.effect = std::min(static_cast<int>(c[control::modType] * 5.0f), 4);
    const float rate = c[control::modRate];
    m.modHz = 0.05f + 9.0f * (rate * rate);
    m.phaseIncrement = m.modHz / state.sampleRate;
    m.baseMs = kDelayBaseMs[m.effect];
    m.sweepMs = kDelaySweepMs[m.effect] * c[control::modDepth];
    m.flangerFeedback = 0.9f * c[control::modFeedback];
    m.phaserFeedback = 0.7f * c[control::modFeedback];
    m.maxPhaserHz = 0.45f * state.sampleRate;
}

void processModulation(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const ModulationConstants& m = slice.modulation;
    const float depth = state.controls[control::modDepth];
    const float mix = state.controls[control::modMix];
    state.modPhase = frac(state.modPhase + m.phaseIncrement);
    // The right channel runs a quarter cycle ahead.
    const float wL = parabolicWave(state.modPhase);
    const float wR = parabolicWave(state.modPhase + 0.25f);
    if (m.effect == phaser) {
        float aL, aR;
        phaserCoefficients(wL, wR, depth, m.maxPhaserHz, state.sampleRate, aL, aR);
        left += (phaserStep(state, m, 0, left, aL) - left) * mix;
        right += (phaserStep(state, m, 1, right, aR) - right) * mix;
        return;
    }
    left += (modulate(state, m, 0, left, wL, depth) - left) * mix;
    right += (modulate(state, m, 1, right, wR, depth) - right) * mix;
}

void processModulationSlice(EngineState& state, const SliceConstants& slice, float* left,
                            float* right, int n) {
    using S = simd::Native;
    using F = S::Float4;
    const ModulationConstants& m = slice.modulation;
    const float depth = state.controls[control::modDepth];
    const float mix = state.controls[control::modMix];

    // The phase steps sample by sample; the waves of a slice then go four at a time. Padded
    // to whole vectors so that the last group reads defined values.
    alignas(16) float wave[2][kEngineSliceLength + 4];
    const float phase = stepPhases(state.modPhase, m.phaseIncrement, wave[0], n);
    for (int i = n; i < (n + 3) / 4 * 4; ++i)
        wave[0][i] = phase;
    state.modPhase = phase;
    for (int i = 0; i < n; i += 4) {
        const F p = S::load(&wave[0][i]);
        S::store(&wave[1][i], parabolicWave4<S>(S::add(p, S::splat(0.25f)))); // a quarter ahead
        S::store(&wave[0][i], parabolicWave4<S>(p));
    }

    if (m.effect == phaser) {
        alignas(16) float coefficient[kEngineSliceLength][4] = {};
        alignas(16) float pair[kEngineSliceLength][4] = {};
        const float rate = state.sampleRate;
        phaserSliceCoefficients(wave[0], wave[1], depth, m.maxPhaserHz, rate, coefficient, n);
        for (int i = 0; i < n; ++i) {
            pair[i][0] = left[i];
            pair[i][1] = right[i];
        }
        phaserPair<S>(state, m, coefficient, pair, mix, n);
        for (int i = 0; i < n; ++i) {
            left[i] = pair[i][0];
            right[i] = pair[i][1];
        }
        return;
    }

    float* channel[2] = {left, right};
    for (int ch = 0; ch < 2; ++ch) {
        DelayLine& line = state.chorusLine[ch];
        float* x = channel[ch];
        const float* w = wave[ch];
        int done = 0;
        switch (m.effect) {
        case chorus:
            done = delaySweepGroups<S, chorus>(line, m, state.sampleRate, w, x, depth, mix, n);
            break;
        case flanger:
            done = delaySweepGroups<S, flanger>(line, m, state.sampleRate, w, x, depth, mix, n);
            break;
        case vibrato:
            done = delaySweepGroups<S, vibrato>(line, m, state.sampleRate, w, x, depth, mix, n);
            break;
        default:
            done = delaySweepGroups<S, wobble>(line, m, state.sampleRate, w, x, depth, mix, n);
            break;
        }
        for (int i = done; i < n; ++i) {
            const float distance =
                state.sampleRate * (m.baseMs + m.sweepMs * (1.0f - w[i])) * 0.001f;
            float o;
            switch (m.effect) {
            case chorus: {
                const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
                line.write(x[i]);
                o = (x[i] + d) * 0.7f;
                break;
            }
            case flanger: {
                const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
                line.write(x[i] + m.flangerFeedback * d);
                o = (x[i] + d) * 0.7f;
                break;
            }
            case vibrato:
                line.write(x[i]);
                o = line.readInterpolated(static_cast<float>(line.index) - distance);
                break;
            default: {
                line.write(x[i]);
                const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
                o = d * (1.0f - 0.35f * w[i] * depth);
                break;
            }
            }
            x[i] += (o - x[i]) * mix;
        }
    }
}

void runModulation(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    processModulationSlice(state, slice, signal.left, signal.right, n);
}

} // namespace vexlo
