#include "engine/tape_noise.h"

#include <cstdint>
#include <cstring>

#include "engine/engine_state.h"
#include "engine/fast_math.h"
#include "engine/kernels.h"
#include "engine/simd.h"
#include "engine/slice_signal.h"

namespace vexlo {

namespace {

// Draws in a fixed order from the one generator: crackle step, click value, hiss.
float tapeChannel(EngineState& state, const TapeConstants& t, int ch, float x, float delay) {
    DelayLine& line = state.tapeLine[ch];
    line.write(x);
    float y = t.wowFlutterOn ? line.readInterpolated(static_cast<float>(line.index) - delay) : x;
    if (t.crackleOn) {
        state.noiseState = lcgNext(state.noiseState);
        y = state.crackleLowPass[ch].process(y);
        if (lcgUniform(state.noiseState) < t.clickChance) {
            state.noiseState = lcgNext(state.noiseState);
            y += 0.3f * (2.0f * lcgUniform(state.noiseState) - 1.0f) * t.crackleLevel;
        }
    }
    if (t.hissOn) {
        state.noiseState = lcgNext(state.noiseState);
        const float n = 2.0f * lcgUniform(state.noiseState) - 1.0f;
        y += t.hissLevel * state.noiseLowPass[ch].process(n);
    }
    return y;
}

} // namespace

void prepareTape(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    TapeConstants& t = slice.tape;
    t.wowFlutterOn = isActive(c[control::wowFlutter]);
    t.crackleOn = isActive(c[control::crackle]);
    t.hissOn = isActive(c[control::tapeHiss]);
    t.wowIncrement = 0.55f / state.sampleRate;
    t.flutterIncrement = 6.5f / state.sampleRate;
    t.wowFlutterSamples = state.sampleRate * 0.001f * c[control::wowFlutter];
    t.clickChance = 0.0006f * c[control::crackle];
    t.crackleLevel = c[control::crackle];
    t.hissLevel = 0.03f * c[control::tapeHiss];
    const float noise = c[control::noiseAmount];
    t.noiseLevel = 0.25f * noise * noise;
}

void processTape(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const TapeConstants& t = slice.tape;
    state.flutterPhase = frac(state.flutterPhase + t.flutterIncrement);
    state.wowPhase = frac(state.wowPhase + t.wowIncrement);
    // Wow swings the delay by up to 5 ms, flutter by up to 0.8 ms.
    const float delay =
        1.5f + t.wowFlutterSamples * (2.5f * (1.0f - parabolicWave(state.wowPhase)) +
                                      0.4f * (1.0f - parabolicWave(state.flutterPhase)));
    left = tapeChannel(state, t, 0, left, delay);
    right = tapeChannel(state, t, 1, right, delay);
}

namespace {

// The noise unit's two draws and filtered additions of one sample.
void drawNoise(EngineState& state, const TapeConstants& t, float& addLeft, float& addRight) {
    const uint32_t s1 = lcgNext(state.noiseState);
    const uint32_t s2 = lcgNext(s1);
    state.noiseState = s2;
    addLeft = t.noiseLevel * state.noiseLowPass[0].process(2.0f * lcgUniform(s1) - 1.0f);
    addRight = t.noiseLevel * state.noiseLowPass[1].process(2.0f * lcgUniform(s2) - 1.0f);
}

} // namespace

void processNoise(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    float addLeft, addRight;
    drawNoise(state, slice.tape, addLeft, addRight);
    left += addLeft;
    right += addRight;
}

namespace {

// The wow-and-flutter part of a slice for lines that share their slots: both phases, the delay
// and the interpolated reads, four samples at a time with only the phase recurrences serial.
// Writes the slice into the lines and the reads into readL and readR, as the per-sample loop
// does: its reads reach back at least 1.5 samples, so never to a slot a later sample writes,
// and the line is longer than the longest delay, so one wrap brings a position into the ring.
template <class S>
void wowFlutterReads(EngineState& state, const TapeConstants& t, const float* inL, const float* inR,
                     float* readL, float* readR, int n) {
    using F = typename S::Float4;
    using I = typename S::Int4;
    DelayLine& lineL = state.tapeLine[0];
    DelayLine& lineR = state.tapeLine[1];
    float* bufferL = lineL.buffer.data();
    float* bufferR = lineR.buffer.data();
    const int mask = lineL.mask;
    const float size = static_cast<float>(mask + 1);
    int index = lineL.index;
    float flutter = state.flutterPhase, wow = state.wowPhase;
    const F one = S::splat(1.0f), belowOne = S::splat(0.99999994f); // the float before 1
    const F ring = S::splat(size), edge = S::splat(static_cast<float>(mask) - 0.5f);
    const I masks = S::splatInt(mask);
    alignas(16) static constexpr int32_t kAhead[4] = {1, 2, 3, 4};
    const I ahead = S::loadInt(kAhead);
    const auto delayOf = [&](float wowPhase, float flutterPhase) {
        return 1.5f + t.wowFlutterSamples * (2.5f * (1.0f - parabolicWave(wowPhase)) +
                                             0.4f * (1.0f - parabolicWave(flutterPhase)));
    };
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // Within [0, 1) frac takes nothing away, so plain sums are its result wherever all
        // four stay there; otherwise the four steps again with it.
        alignas(16) float flutters[4], wows[4];
        float f = flutter, w = wow;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            f += t.flutterIncrement;
            w += t.wowIncrement;
            flutters[k] = f;
            wows[k] = w;
        }
        F flutter4 = S::load(flutters), wow4 = S::load(wows);
        const F inside = S::min(S::min(flutter4, S::sub(belowOne, flutter4)),
                                S::min(wow4, S::sub(belowOne, wow4)));
        if (S::any(S::negative(inside))) {
            for (int k = 0; k < 4; ++k) {
                flutter = frac(flutter + t.flutterIncrement);
                wow = frac(wow + t.wowIncrement);
                flutters[k] = flutter;
                wows[k] = wow;
            }
            flutter4 = S::load(flutters);
            wow4 = S::load(wows);
        } else {
            flutter = f;
            wow = w;
        }
        // Wow swings the delay by up to 5 ms, flutter by up to 0.8 ms.
        const F wowPart = S::mul(S::splat(2.5f), S::sub(one, parabolicWave4<S>(wow4)));
        const F flutterPart = S::mul(S::splat(0.4f), S::sub(one, parabolicWave4<S>(flutter4)));
        const F delay = S::add(S::splat(1.5f),
                               S::mul(S::splat(t.wowFlutterSamples), S::add(wowPart, flutterPart)));
        const F x = S::load(inL + i), y = S::load(inR + i);
        if (index + 4 <= mask + 1) {
            S::store(bufferL + index, x);
            S::store(bufferR + index, y);
        } else {
            for (int k = 0; k < 4; ++k) {
                bufferL[(index + k) & mask] = inL[i + k];
                bufferR[(index + k) & mask] = inR[i + k];
            }
        }
        const F slots = S::toFloat(S::andInt(S::addInt(S::splatInt(index), ahead), masks));
        F position = S::sub(slots, delay);
        position = S::add(position, S::onlyWhere(S::negative(position), ring));
        if (S::any(S::negative(S::sub(edge, position)))) {
            // A read across the ring's end: these four as the per-sample loop reads them.
            alignas(16) float delays[4];
            S::store(delays, delay);
            for (int k = 0; k < 4; ++k) {
                const float at = static_cast<float>((index + 1 + k) & mask) - delays[k];
                readL[i + k] = DelayLine::readRingInterpolated(bufferL, mask, at);
                readR[i + k] = DelayLine::readRingInterpolated(bufferR, mask, at);
            }
        } else {
            F left, right;
            readRingPairs4<S>(bufferL, bufferR, masks, position, left, right);
            S::store(readL + i, left);
            S::store(readR + i, right);
        }
        index = (index + 4) & mask;
    }
    for (; i < n; ++i) {
        flutter = frac(flutter + t.flutterIncrement);
        wow = frac(wow + t.wowIncrement);
        const float delay = delayOf(wow, flutter);
        bufferL[index] = inL[i];
        bufferR[index] = inR[i];
        index = (index + 1) & mask;
        readL[i] =
            DelayLine::readRingInterpolated(bufferL, mask, static_cast<float>(index) - delay);
        readR[i] =
            DelayLine::readRingInterpolated(bufferR, mask, static_cast<float>(index) - delay);
    }
    lineL.index = lineR.index = index;
    state.flutterPhase = flutter;
    state.wowPhase = wow;
}

#if defined(__ARM_NEON) || defined(__SSE2__)
#if defined(__ARM_NEON)
// Left and right in a pair of lanes.
using Pair = float32x2_t;
inline Pair pairOf(float left, float right) {
    return vset_lane_f32(right, vdup_n_f32(left), 1);
}
inline Pair splatPair(float x) {
    return vdup_n_f32(x);
}
inline Pair loadPair(const float* left, const float* right) {
    return vld1_lane_f32(right, vld1_dup_f32(left), 1);
}
inline void storePair(float* left, float* right, Pair v) {
    vst1_lane_f32(left, v, 0);
    vst1_lane_f32(right, v, 1);
}
inline Pair add(Pair a, Pair b) {
    return vadd_f32(a, b);
}
inline Pair sub(Pair a, Pair b) {
    return vsub_f32(a, b);
}
inline Pair mul(Pair a, Pair b) {
    return vmul_f32(a, b);
}
// lcgUniform of two generator states: their top 24 bits, exactly, times 2^-24.
inline Pair uniformOf(uint32_t left, uint32_t right) {
    const uint32x2_t s = vset_lane_u32(right, vdup_n_u32(left), 1);
    return vmul_f32(vcvt_f32_u32(vshr_n_u32(s, 8)), vdup_n_f32(1.0f / 16777216.0f));
}
#else
// Left and right in the two low lanes; the two high ones stay 0 in and out of the filters.
using Pair = __m128;
inline Pair pairOf(float left, float right) {
    return _mm_unpacklo_ps(_mm_set_ss(left), _mm_set_ss(right));
}
inline Pair splatPair(float x) {
    return _mm_set1_ps(x);
}
inline Pair loadPair(const float* left, const float* right) {
    return _mm_unpacklo_ps(_mm_load_ss(left), _mm_load_ss(right));
}
inline void storePair(float* left, float* right, Pair v) {
    _mm_store_ss(left, v);
    _mm_store_ss(right, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
}
inline Pair add(Pair a, Pair b) {
    return _mm_add_ps(a, b);
}
inline Pair sub(Pair a, Pair b) {
    return _mm_sub_ps(a, b);
}
inline Pair mul(Pair a, Pair b) {
    return _mm_mul_ps(a, b);
}
// lcgUniform of two generator states: their top 24 bits, exactly, times 2^-24.
inline Pair uniformOf(uint32_t left, uint32_t right) {
    const __m128i s = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(left)),
                                         _mm_cvtsi32_si128(static_cast<int>(right)));
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(s, 8)), _mm_set1_ps(1.0f / 16777216.0f));
}
#endif

// Two biquads with the same recurrence, left and right in a pair of lanes, each lane rounded as
// Biquad::process: y = b0 x + z1, z1 = b1 x - a1 y + z2, z2 = b2 x - a2 y.
struct BiquadPair {
    Pair b0, b1, b2, a1, a2, z1, z2;
    explicit BiquadPair(const Biquad (&f)[2])
        : b0(pairOf(f[0].b0, f[1].b0)), b1(pairOf(f[0].b1, f[1].b1)), b2(pairOf(f[0].b2, f[1].b2)),
          a1(pairOf(f[0].a1, f[1].a1)), a2(pairOf(f[0].a2, f[1].a2)), z1(pairOf(f[0].z1, f[1].z1)),
          z2(pairOf(f[0].z2, f[1].z2)) {}
    Pair process(Pair x) {
        const Pair y = add(mul(b0, x), z1);
        z1 = add(sub(mul(b1, x), mul(a1, y)), z2);
        z2 = sub(mul(b2, x), mul(a2, y));
        return y;
    }
    void keep(Biquad (&f)[2]) const {
        alignas(16) float lanes[4];
        std::memcpy(lanes, &z1, 2 * sizeof(float));
        f[0].z1 = lanes[0];
        f[1].z1 = lanes[1];
        std::memcpy(lanes, &z2, 2 * sizeof(float));
        f[0].z2 = lanes[0];
        f[1].z2 = lanes[1];
    }
};

// 2 lcgUniform(s) - 1 of two generator states, exactly (24 bits, scaled by powers of two).
inline Pair whiteOf(uint32_t left, uint32_t right) {
    return sub(mul(splatPair(2.0f), uniformOf(left, right)), splatPair(1.0f));
}

// lcgUniform(s) < chance as s < the returned bound: s >> 8 is below chance * 2^24 (exact)
// exactly when it is below that product's ceiling, and then s is below the ceiling times 256.
inline uint64_t clickBound(float chance) {
    const float scaled = chance * 16777216.0f;
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 16777216.0f) return uint64_t{1} << 32;
    const float whole = fastFloor(scaled);
    return static_cast<uint64_t>(whole < scaled ? whole + 1.0f : whole) << 8;
}

// The crackle, the hiss and the noise unit's additions of a slice with the two channels of each
// filter in a pair of lanes. The generator's draws stay in the per-sample order (per channel
// the crackle's step and click, then the hiss; then the noise unit's two), each sample's filter
// steps in the filters' order; inL and inR may be the signal itself.
template <bool Crackle, bool Hiss, bool Noise>
void colourPairs(EngineState& state, SliceSignal& signal, const TapeConstants& t, const float* inL,
                 const float* inR, int n) {
    BiquadPair crackle(state.crackleLowPass), hiss(state.noiseLowPass);
    uint32_t noise = state.noiseState;
    const uint64_t bound = clickBound(t.clickChance);
    const Pair hissLevel = splatPair(t.hissLevel), noiseLevel = splatPair(t.noiseLevel);
    // Adding -0 leaves every value as it is: the sample without a click.
    const auto click = [&]() {
        noise = lcgNext(noise);
        if (noise >= bound) return -0.0f;
        noise = lcgNext(noise);
        return 0.3f * (2.0f * lcgUniform(noise) - 1.0f) * t.crackleLevel;
    };
    for (int i = 0; i < n; ++i) {
        Pair y = loadPair(inL + i, inR + i);
        float clickL = -0.0f, clickR = -0.0f;
        uint32_t hissL = 0, hissR = 0;
        if (Crackle) clickL = click();
        if (Hiss) hissL = noise = lcgNext(noise);
        if (Crackle) clickR = click();
        if (Hiss) hissR = noise = lcgNext(noise);
        if (Crackle) y = add(crackle.process(y), pairOf(clickL, clickR));
        if (Hiss) y = add(y, mul(hissLevel, hiss.process(whiteOf(hissL, hissR))));
        storePair(signal.left + i, signal.right + i, y);
        if (Noise) {
            const uint32_t s1 = lcgNext(noise);
            const uint32_t s2 = lcgNext(s1);
            noise = s2;
            storePair(signal.noiseLeft + i, signal.noiseRight + i,
                      mul(noiseLevel, hiss.process(whiteOf(s1, s2))));
        }
    }
    crackle.keep(state.crackleLowPass);
    hiss.keep(state.noiseLowPass);
    state.noiseState = noise;
}
#endif

// The tape unit with its line, phases, filters and generator in locals; when the noise unit
// runs too, its draws and filtered additions follow each sample's tape draws, as in the
// per-sample order.
template <bool WowFlutter, bool Crackle, bool Hiss, bool Noise>
void tapeLoop(EngineState& state, SliceSignal& signal, const TapeConstants& t, int n) {
    DelayLine& lineL = state.tapeLine[0];
    DelayLine& lineR = state.tapeLine[1];
    // Lines that move together and are longer than the longest delay take the reads in a pass
    // of their own first.
    alignas(16) float readL[kEngineSliceLength + 4];
    alignas(16) float readR[kEngineSliceLength + 4];
    const bool passes = WowFlutter && lineL.mask == lineR.mask && lineL.index == lineR.index &&
                        n <= kEngineSliceLength &&
                        t.wowFlutterSamples * 5.8f + 16.0f < static_cast<float>(lineL.mask);
    if (passes) wowFlutterReads<simd::Native>(state, t, signal.left, signal.right, readL, readR, n);
#if defined(__ARM_NEON) || defined(__SSE2__)
    if (passes || !WowFlutter) {
        colourPairs<Crackle, Hiss, Noise>(state, signal, t, passes ? readL : signal.left,
                                          passes ? readR : signal.right, n);
        return;
    }
#endif
    float* bufferL = lineL.buffer.data();
    float* bufferR = lineR.buffer.data();
    const int maskL = lineL.mask, maskR = lineR.mask;
    int indexL = lineL.index, indexR = lineR.index;
    Biquad crackleL = state.crackleLowPass[0], crackleR = state.crackleLowPass[1];
    Biquad noiseL = state.noiseLowPass[0], noiseR = state.noiseLowPass[1];
    uint32_t noise = state.noiseState;
    float flutter = state.flutterPhase, wow = state.wowPhase;
    auto channel = [&](float* buffer, int mask, int& index, float x, float delay) {
        buffer[index] = x;
        index = (index + 1) & mask;
        return WowFlutter ? DelayLine::readRingInterpolated(buffer, mask,
                                                            static_cast<float>(index) - delay)
                          : x;
    };
    auto colour = [&](Biquad& crackle, Biquad& hiss, float y) {
        if (Crackle) {
            noise = lcgNext(noise);
            y = crackle.process(y);
            if (lcgUniform(noise) < t.clickChance) {
                noise = lcgNext(noise);
                y += 0.3f * (2.0f * lcgUniform(noise) - 1.0f) * t.crackleLevel;
            }
        }
        if (Hiss) {
            noise = lcgNext(noise);
            y += t.hissLevel * hiss.process(2.0f * lcgUniform(noise) - 1.0f);
        }
        return y;
    };
    for (int i = 0; i < n; ++i) {
        float yL, yR;
        if (passes) {
            yL = readL[i];
            yR = readR[i];
        } else {
            flutter = frac(flutter + t.flutterIncrement);
            wow = frac(wow + t.wowIncrement);
            // Wow swings the delay by up to 5 ms, flutter by up to 0.8 ms.
            const float delay =
                1.5f + t.wowFlutterSamples * (2.5f * (1.0f - parabolicWave(wow)) +
                                              0.4f * (1.0f - parabolicWave(flutter)));
            yL = channel(bufferL, maskL, indexL, signal.left[i], delay);
            yR = channel(bufferR, maskR, indexR, signal.right[i], delay);
        }
        signal.left[i] = colour(crackleL, noiseL, yL);
        signal.right[i] = colour(crackleR, noiseR, yR);
        if (Noise) {
            const uint32_t s1 = lcgNext(noise);
            const uint32_t s2 = lcgNext(s1);
            noise = s2;
            signal.noiseLeft[i] = t.noiseLevel * noiseL.process(2.0f * lcgUniform(s1) - 1.0f);
            signal.noiseRight[i] = t.noiseLevel * noiseR.process(2.0f * lcgUniform(s2) - 1.0f);
        }
    }
    if (!passes) {
        lineL.index = indexL;
        lineR.index = indexR;
        state.flutterPhase = flutter;
        state.wowPhase = wow;
    }
    state.crackleLowPass[0] = crackleL;
    state.crackleLowPass[1] = crackleR;
    state.noiseLowPass[0] = noiseL;
    state.noiseLowPass[1] = noiseR;
    state.noiseState = noise;
}

template <bool WowFlutter, bool Crackle, bool Hiss>
void tapeLoopOf(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    if (slice.noiseOn)
        tapeLoop<WowFlutter, Crackle, Hiss, true>(state, signal, slice.tape, n);
    else
        tapeLoop<WowFlutter, Crackle, Hiss, false>(state, signal, slice.tape, n);
}

} // namespace

void runTape(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    using Loop = void (*)(EngineState&, SliceSignal&, const SliceConstants&, int);
    // Indexed by wow and flutter, crackle, hiss.
    static constexpr Loop kLoops[8] = {
        tapeLoopOf<false, false, false>, tapeLoopOf<false, false, true>,
        tapeLoopOf<false, true, false>,  tapeLoopOf<false, true, true>,
        tapeLoopOf<true, false, false>,  tapeLoopOf<true, false, true>,
        tapeLoopOf<true, true, false>,   tapeLoopOf<true, true, true>,
    };
    const TapeConstants& t = slice.tape;
    kLoops[(t.wowFlutterOn ? 4 : 0) + (t.crackleOn ? 2 : 0) + (t.hissOn ? 1 : 0)](state, signal,
                                                                                  slice, n);
}

void runNoise(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    if (slice.tapeOn) {
        // ARMv7 compilers leave float sums unvectorised: four at a time by hand.
        using S = simd::Native;
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            S::store(signal.left + i,
                     S::add(S::load(signal.left + i), S::load(signal.noiseLeft + i)));
            S::store(signal.right + i,
                     S::add(S::load(signal.right + i), S::load(signal.noiseRight + i)));
        }
        for (; i < n; ++i) {
            signal.left[i] += signal.noiseLeft[i];
            signal.right[i] += signal.noiseRight[i];
        }
        return;
    }
    for (int i = 0; i < n; ++i)
        processNoise(state, slice, signal.left[i], signal.right[i]);
}

} // namespace vexlo
