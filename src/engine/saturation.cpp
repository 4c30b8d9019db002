#include "engine/saturation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/engine_state.h"
#include "engine/fast_math.h"
#include "engine/kernels.h"
#include "engine/series.h"
#include "engine/simd.h"

namespace vexlo {

namespace {

#if defined(__SSE2__) || defined(__aarch64__)
using Lanes = float __attribute__((vector_size(16)));
using IntLanes = int32_t __attribute__((vector_size(16)));
Lanes toFloat(IntLanes v) {
    return __builtin_convertvector(v, Lanes);
}
IntLanes toWhole(Lanes v) {
    return __builtin_convertvector(v, IntLanes);
}
#endif
float toFloat(int32_t v) {
    return static_cast<float>(v);
}
int32_t toWhole(float v) {
    return static_cast<int32_t>(v);
}

// x^0.7f for 0 < x < 1 in float arithmetic, for one sample (F = float, I = int32_t) or four
// (the lanes), with the same operations in the same order, so both give the same bits on every
// target: log2 x = e + log2 m from the bits, sqrt(1/2) <= m < sqrt(2), log2 m from the series of
// atanh in t = (m - 1) / (m + 1), |t| < 0.172; then 2^y = 2^k 2^f from the Taylor series of 2^f,
// |f| <= 1/2. Within 6e-7 of the exact power
// (5e-6 dB of a compressor's gain).
constexpr float kAtanhLog2[5] = { // 2 / ((2k + 1) ln 2)
    2.8853900817779268f, 0.9617966939259756f, 0.5770780163555854f, 0.4121985831111324f,
    0.3205988979753252f};
constexpr float kExp2Taylor[8] = { // (ln 2)^i / i!
    1.0f,
    0.6931471805599453f,
    0.2402265069591007f,
    0.05550410866482158f,
    0.009618129107628477f,
    0.0013333558146428443f,
    1.5403530393381606e-4f,
    1.525273380405984e-5f};

template <typename F, typename I> F powerOfSevenTenths(F x) {
    I bits;
    std::memcpy(&bits, &x, sizeof bits);
    I exponent = ((bits >> 23) & 0xff) - 127;
    const I mantissaBits = (bits & 0x7fffff) | 0x3f800000;
    F m;
    std::memcpy(&m, &mantissaBits, sizeof m);
    const auto high = m > 1.41421356f;
    m = high ? m * 0.5f : m;
    exponent = high ? exponent + 1 : exponent;
    const F t = (m - 1.0f) / (m + 1.0f);
    const F t2 = t * t;
    F series = F{} + kAtanhLog2[4];
    for (int k = 3; k >= 0; --k)
        series = series * t2 + kAtanhLog2[k];
    F y = 0.7f * (toFloat(exponent) + t * series);
    const F lowest = F{} - 126.0f; // 2^k stays a normal number
    y = y < lowest ? lowest : y;
    const F shifted = y + 12582912.0f; // rounds y to the nearest whole k
    const F k = shifted - 12582912.0f;
    const F f = y - k;
    F sum = F{} + kExp2Taylor[7];
    for (int i = 6; i >= 0; --i)
        sum = sum * f + kExp2Taylor[i];
    const I scaleBits = (toWhole(k) + 127) << 23;
    F scale;
    std::memcpy(&scale, &scaleBits, sizeof scale);
    return sum * scale;
}

#if defined(__ARM_NEON) && !defined(__aarch64__)
// The same power for four lanes in NEON's own instructions, operation for operation as above:
// ARMv7 compilers turn generic vector arithmetic into scalar code, the intrinsics they keep.
// NEON flushes denormals, as the audio thread's scalar arithmetic does; its divide is four
// scalar ones.
float32x4_t powerOfSevenTenthsNeon(float32x4_t x) {
    const int32x4_t bits = vreinterpretq_s32_f32(x);
    int32x4_t exponent =
        vsubq_s32(vandq_s32(vshrq_n_s32(bits, 23), vdupq_n_s32(0xff)), vdupq_n_s32(127));
    const int32x4_t mantissaBits =
        vorrq_s32(vandq_s32(bits, vdupq_n_s32(0x7fffff)), vdupq_n_s32(0x3f800000));
    float32x4_t m = vreinterpretq_f32_s32(mantissaBits);
    // Float compares come out as scalar code on ARMv7: m is positive, compared as bits.
    const uint32x4_t high = simd::Neon::magnitudeAbove(m, 1.41421356f);
    m = vbslq_f32(high, vmulq_f32(m, vdupq_n_f32(0.5f)), m);
    exponent = vbslq_s32(high, vaddq_s32(exponent, vdupq_n_s32(1)), exponent);
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t t = simd::Neon::div(vsubq_f32(m, one), vaddq_f32(m, one));
    const float32x4_t t2 = vmulq_f32(t, t);
    float32x4_t series = vdupq_n_f32(kAtanhLog2[4]);
    for (int k = 3; k >= 0; --k)
        series = vaddq_f32(vmulq_f32(series, t2), vdupq_n_f32(kAtanhLog2[k]));
    float32x4_t y =
        vmulq_f32(vdupq_n_f32(0.7f), vaddq_f32(vcvtq_f32_s32(exponent), vmulq_f32(t, series)));
    const float32x4_t lowest = vdupq_n_f32(-126.0f);
    y = vmaxq_f32(y, lowest); // y < lowest ? lowest : y (y is never NaN)
    const float32x4_t shifted = vaddq_f32(y, vdupq_n_f32(12582912.0f));
    const float32x4_t k = vsubq_f32(shifted, vdupq_n_f32(12582912.0f));
    const float32x4_t f = vsubq_f32(y, k);
    float32x4_t sum = vdupq_n_f32(kExp2Taylor[7]);
    // Unrolled, the terms stay in registers instead of being loaded lane by lane each step.
#pragma GCC unroll 8
    for (int i = 6; i >= 0; --i)
        sum = vaddq_f32(vmulq_f32(sum, f), vdupq_n_f32(kExp2Taylor[i]));
    const int32x4_t scaleBits = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(k), vdupq_n_s32(127)), 23);
    return vmulq_f32(sum, vreinterpretq_f32_s32(scaleBits));
}
#endif

} // namespace

float compressorPower(float x) {
    return powerOfSevenTenths<float, int32_t>(x);
}

void prepareSaturation(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    SaturationConstants& s = slice.saturation;
    const float ringFreq = c[control::ringModFreq];
    s.ringHz = 30.0f + 2400.0f * ringFreq * ringFreq;
    s.ringFollowsStep = isActive(c[control::stepRandomize]);
    s.ringIncrement = s.ringHz / state.sampleRate;
    const float downsample = c[control::downsample];
    s.holdPeriod = isActive(downsample) ? 1 + static_cast<int>(40.0f * downsample * downsample) : 1;
    const float crush = c[control::bitCrush];
    s.levels = isActive(crush) ? exp2f(16.0f - 13.0f * crush) : 0.0f;
    const float drive = c[control::driveAmount];
    s.drive = 1.0f + 30.0f * drive * drive;
    s.makeupDivisor = 1.0f + 1.5f * drive;
    s.curve = std::min(static_cast<int>(c[control::driveType] * 4.0f), 3);
    const float compress = c[control::compressAmount];
    s.threshold = 1.0f - 0.9f * compress;
    s.compressorMakeup = 1.0f + 1.2f * compress;
}

// sin(y) in double precision, rounded once to float: the C libraries' sinf differ in the last
// place from one processor to another, plain arithmetic rounds alike on every target. y less
// its nearest multiple of pi/2 (pi/2 in two parts, the first exact in its products with any
// multiple below 2^20), then the sine or cosine series on |r| <= pi/4, whose first terms left
// out are below 1e-19.
float sineFold(float y) {
    const double v = y;
    if (!(std::fabs(v) < 6.0e5)) return static_cast<float>(std::sin(v)); // no signal gets here
    constexpr double kHalfPiHigh = 1.5707963267341256;                   // 33 significant bits
    constexpr double kHalfPiLow = 6.077100506506192e-11;
    const double shifted = v * 0.6366197723675814 + 6755399441055744.0; // nearest k in the low bits
    const double k = shifted - 6755399441055744.0;
    uint64_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const double r = (v - k * kHalfPiHigh) - k * kHalfPiLow;
    const double r2 = r * r;
    const unsigned quadrant = static_cast<unsigned>(bits) & 3u;
    const double sum =
        quadrant & 1u ? seriesSum<10>(kCosineTaylor, r2) : seriesSum<9>(kSineTaylor, r2) * r;
    return static_cast<float>(quadrant & 2u ? -sum : sum);
}

float driveCurve(int curve, float x) {
    switch (curve) {
    case 0:
        return softClip(x);
    case 1:
        return softClip(x + 0.3f) - 0.291f;
    case 2:
        return std::clamp(x, -0.6f, 0.6f) * 1.5f;
    default:
        return sineFold(0.8f * x);
    }
}

void processRingModulator(EngineState& state, const SliceConstants& slice, float stepRandom,
                          float& left, float& right) {
    const SaturationConstants& s = slice.saturation;
    // The frequency jumps each sixteenth between half and two and a half times the setting.
    const float increment = s.ringFollowsStep
                                ? s.ringHz * (0.5f + 2.0f * stepRandom) / state.sampleRate
                                : s.ringIncrement;
    state.ringPhase = frac(state.ringPhase + increment);
    const float carrier = -parabolicWave(state.ringPhase);
    const float mix = state.controls[control::ringModMix];
    left += (left * carrier - left) * mix;
    right += (right * carrier - right) * mix;
}

void processCrush(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const SaturationConstants& s = slice.saturation;
    state.holdCounter += 1;
    if (state.holdCounter >= s.holdPeriod) {
        state.holdCounter = 0;
        if (s.levels > 0.0f) {
            state.heldSample[0] = roundf(s.levels * left) / s.levels;
            state.heldSample[1] = roundf(s.levels * right) / s.levels;
        } else {
            state.heldSample[0] = left;
            state.heldSample[1] = right;
        }
    }
    left = state.heldSample[0];
    right = state.heldSample[1];
}

void processDrive(const SliceConstants& slice, float& left, float& right) {
    const SaturationConstants& s = slice.saturation;
    left = driveCurve(s.curve, left * s.drive) / s.makeupDivisor;
    right = driveCurve(s.curve, right * s.drive) / s.makeupDivisor;
}

// y = x - x1 + R * y1, a one-pole high-pass at 10 Hz.
void blockDriveDc(EngineState& state, float& left, float& right) {
    const float pole = state.driveDcPole;
    float* sample[2] = {&left, &right};
    for (int ch = 0; ch < 2; ++ch) {
        float(&memory)[2] = state.driveDcState[ch];
        const float x = *sample[ch];
        const float y = x - memory[0] + pole * memory[1];
        memory[0] = x;
        memory[1] = y;
        *sample[ch] = y;
    }
}

// Linked stereo: one detector on the louder channel, the same gain on both.
void processCompressor(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const SaturationConstants& s = slice.saturation;
    const float peak = std::max(fabsf(left), fabsf(right));
    const float rate = peak > state.compEnvelope ? 0.01f : 0.0004f;
    state.compEnvelope += (peak - state.compEnvelope) * rate;
    float gain = 1.0f;
    if (state.compEnvelope > s.threshold) gain = compressorPower(s.threshold / state.compEnvelope);
    gain *= s.compressorMakeup;
    left *= gain;
    right *= gain;
}

void runRingModulator(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    using S = simd::Native;
    using F = S::Float4;
    const SaturationConstants& s = slice.saturation;
    const float mix = state.controls[control::ringModMix];
    const float rate = state.sampleRate;
    // The phases first, frac(phase + increment) each, then the carrier four at a time. While the
    // phase and its steps lie in [0, 1) frac is one compare, so the chain is an addition.
    alignas(16) float phases[kEngineSliceLength];
    float phase = state.ringPhase;
    if (!s.ringFollowsStep) {
        phase = stepPhases(phase, s.ringIncrement, phases, n);
    } else {
        bool inside = phase >= 0.0f && phase < 1.0f;
        for (int i = 0; i < n; ++i) {
            phases[i] = s.ringHz * (0.5f + 2.0f * signal.stepRandom[i]) / rate;
            inside = inside && phases[i] >= 0.0f && phases[i] < 1.0f;
        }
        for (int i = 0; i < n; ++i) {
            if (inside) {
                phase += phases[i];
                if (phase >= 1.0f) phase -= 1.0f;
            } else {
                phase = frac(phase + phases[i]);
            }
            phases[i] = phase;
        }
    }
    state.ringPhase = phase;
    const F minusOne = S::splat(-1.0f), mixes = S::splat(mix);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const F carrier = S::mul(minusOne, parabolicWave4<S>(S::load(phases + i)));
        const F left = S::load(signal.left + i), right = S::load(signal.right + i);
        S::store(signal.left + i, S::add(left, S::mul(S::sub(S::mul(left, carrier), left), mixes)));
        S::store(signal.right + i,
                 S::add(right, S::mul(S::sub(S::mul(right, carrier), right), mixes)));
    }
    for (; i < n; ++i) {
        const float carrier = -parabolicWave(phases[i]);
        const float left = signal.left[i], right = signal.right[i];
        signal.left[i] = left + (left * carrier - left) * mix;
        signal.right[i] = right + (right * carrier - right) * mix;
    }
}

namespace {

#if defined(__SSE2__) || defined(__aarch64__)
// fastRound(levels * v) / levels on four lanes, with the scalar form's operations and cases.
Lanes quantiseLanes(Lanes v, float levels) {
    const Lanes x = levels * v;
    const Lanes one = {1.0f, 1.0f, 1.0f, 1.0f}, zero = {};
    const Lanes magnitude = x < 0.0f ? -x : x;
    const IntLanes whole = __builtin_convertvector(x, IntLanes); // toward zero
    Lanes rounded = __builtin_convertvector(whole, Lanes);
    const Lanes rest = x - rounded;
    rounded += rest >= 0.5f ? one : zero;
    rounded -= rest <= -0.5f ? one : zero;
    IntLanes bits, signs;
    std::memcpy(&bits, &rounded, sizeof bits);
    std::memcpy(&signs, &x, sizeof signs);
    bits = (bits & 0x7fffffff) | (signs & static_cast<int32_t>(0x80000000u)); // copysign
    std::memcpy(&rounded, &bits, sizeof rounded);
    rounded = magnitude < 8388608.0f ? rounded : x; // already whole, or not a number
    return rounded / levels;
}

// Bit crushing with every sample held: four samples at a time.
int crushEverySample(SliceSignal& signal, float levels, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (float* channel : {signal.left, signal.right}) {
            Lanes v;
            std::memcpy(&v, channel + i, sizeof v);
            v = quantiseLanes(v, levels);
            std::memcpy(channel + i, &v, sizeof v);
        }
    }
    return i;
}
#elif defined(__ARM_NEON)
// fastRound(levels * v) / levels on four lanes in NEON's own instructions, the scalar form's
// operations and cases: ARMv7 compilers turn float compares of lanes into scalar code, so the
// compares are of the bits, which order like the values for numbers of one sign.
__attribute__((always_inline)) inline float32x4_t quantiseLanes(float32x4_t v, float levels) {
    const float32x4_t x = vmulq_f32(vdupq_n_f32(levels), v);
    const uint32x4_t bits = vreinterpretq_u32_f32(x);
    const uint32x4_t signBit = vdupq_n_u32(0x80000000u);
    float32x4_t rounded = vcvtq_f32_s32(vcvtq_s32_f32(x)); // toward zero
    const uint32x4_t rest = vreinterpretq_u32_f32(vsubq_f32(x, rounded));
    const float32x4_t one = vdupq_n_f32(1.0f), zero = vdupq_n_f32(0.0f);
    // rest >= 0.5: a positive number at least 0.5's bits; rest <= -0.5: a negative one at
    // least -0.5's bits (unsigned, the sign bit set).
    const uint32x4_t up = vcgeq_s32(vreinterpretq_s32_u32(rest), vdupq_n_s32(0x3f000000));
    const uint32x4_t down = vcgeq_u32(rest, vdupq_n_u32(0xbf000000u));
    rounded = vaddq_f32(rounded, vbslq_f32(up, one, zero));
    rounded = vsubq_f32(rounded, vbslq_f32(down, one, zero));
    rounded = vbslq_f32(signBit, x, rounded); // copysign
    // |x| >= 2^23 (already whole) or not a number: x itself.
    const uint32x4_t whole = vcgeq_u32(vbicq_u32(bits, signBit), vdupq_n_u32(0x4b000000u));
    rounded = vbslq_f32(whole, x, rounded);
    return simd::Neon::div(rounded, vdupq_n_f32(levels));
}

// Bit crushing with every sample held: four samples at a time.
int crushEverySample(SliceSignal& signal, float levels, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        vst1q_f32(signal.left + i, quantiseLanes(vld1q_f32(signal.left + i), levels));
        vst1q_f32(signal.right + i, quantiseLanes(vld1q_f32(signal.right + i), levels));
    }
    return i;
}
#else
int crushEverySample(SliceSignal&, float, int) {
    return 0;
}
#endif

} // namespace

void runCrush(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const SaturationConstants& s = slice.saturation;
    const int period = s.holdPeriod;
    const float levels = s.levels;
    int counter = state.holdCounter;
    float heldL = state.heldSample[0], heldR = state.heldSample[1];
    int start = 0;
    if (period == 1 && levels > 0.0f && n > 0) {
        // Every sample is held, so the counter stays 0 and the last one is what is held.
        start = crushEverySample(signal, levels, n);
        if (start > 0) {
            counter = 0;
            heldL = signal.left[start - 1];
            heldR = signal.right[start - 1];
        }
    }
    for (int i = start; i < n; ++i) {
        if (++counter >= period) {
            counter = 0;
            if (levels > 0.0f) {
                heldL = fastRound(levels * signal.left[i]) / levels;
                heldR = fastRound(levels * signal.right[i]) / levels;
            } else {
                heldL = signal.left[i];
                heldR = signal.right[i];
            }
        }
        signal.left[i] = heldL;
        signal.right[i] = heldR;
    }
    state.holdCounter = counter;
    state.heldSample[0] = heldL;
    state.heldSample[1] = heldR;
}

namespace {

template <int Curve> float curveOf(float x) {
    if (Curve == 0) return softClip(x);
    if (Curve == 1) return softClip(x + 0.3f) - 0.291f;
    if (Curve == 2) return std::clamp(x, -0.6f, 0.6f) * 1.5f;
    return sineFold(0.8f * x);
}

#if defined(__SSE2__) || defined(__aarch64__)
// curveOf<Curve>(v * drive) / divisor on four lanes, for the curves without a library call.
template <int Curve> Lanes curveLanes(Lanes v, float drive, float divisor) {
    Lanes x = v * drive;
    const Lanes one = {1.0f, 1.0f, 1.0f, 1.0f};
    if (Curve == 2) {
        const Lanes limit = {0.6f, 0.6f, 0.6f, 0.6f};
        x = x > limit ? limit : (x < -limit ? -limit : x);
        return x * 1.5f / divisor;
    }
    if (Curve == 1) x = x + 0.3f;
    const Lanes x2 = x * x;
    Lanes y = x * (27.0f + x2) / (27.0f + 9.0f * x2);
    y = x > 3.0f ? one : (x < -3.0f ? -one : y);
    if (Curve == 1) y = y - 0.291f;
    return y / divisor;
}

// The curve four samples at a time where it needs no library call; returns how many were done.
template <int Curve> int curveSlice(SliceSignal& signal, float drive, float divisor, int n) {
    if (Curve == 3) return 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (float* channel : {signal.left, signal.right}) {
            Lanes v;
            std::memcpy(&v, channel + i, sizeof v);
            v = curveLanes<Curve>(v, drive, divisor);
            std::memcpy(channel + i, &v, sizeof v);
        }
    }
    return i;
}
#elif defined(__ARM_NEON)
// The same on NEON, the compares of softClip4 (bits, not float compares) and the divisions on
// VFP, each rounded as the scalar one.
template <int Curve>
__attribute__((always_inline)) inline float32x4_t curveLanes(float32x4_t v, float drive,
                                                             float divisor) {
    using S = simd::Neon;
    float32x4_t x = vmulq_f32(v, vdupq_n_f32(drive));
    if (Curve == 2) {
        // clamp(x, -0.6, 0.6): NEON's min and max keep a lane that is not a number, as it does.
        x = vminq_f32(vmaxq_f32(x, vdupq_n_f32(-0.6f)), vdupq_n_f32(0.6f));
        return S::div(vmulq_f32(x, vdupq_n_f32(1.5f)), vdupq_n_f32(divisor));
    }
    if (Curve == 1) x = vaddq_f32(x, vdupq_n_f32(0.3f));
    float32x4_t y = softClip4<S>(x);
    if (Curve == 1) y = vsubq_f32(y, vdupq_n_f32(0.291f));
    return S::div(y, vdupq_n_f32(divisor));
}

// The curve and the DC blocker on the first n samples, n a multiple of 4, four at a time: the
// blocker's differences x - x1 as lanes, then its recurrence with the two channels in a pair
// of lanes, sample by sample. Moves the blocker's state on to there.
template <int Curve>
void driveSliceNeon(SliceSignal& signal, float drive, float divisor, float pole, float (&in)[2],
                    float (&out)[2], int n) {
    const float32x2_t poles = vdup_n_f32(pole);
    float32x4_t lastL = vdupq_n_f32(in[0]), lastR = vdupq_n_f32(in[1]);
    float32x2_t y = vset_lane_f32(out[1], vdup_n_f32(out[0]), 1);
    for (int i = 0; i < n; i += 4) {
        const float32x4_t xL = curveLanes<Curve>(vld1q_f32(signal.left + i), drive, divisor);
        const float32x4_t xR = curveLanes<Curve>(vld1q_f32(signal.right + i), drive, divisor);
        const float32x4_t dL = vsubq_f32(xL, vextq_f32(lastL, xL, 3));
        const float32x4_t dR = vsubq_f32(xR, vextq_f32(lastR, xR, 3));
        lastL = xL;
        lastR = xR;
        const float32x4x2_t d = vzipq_f32(dL, dR); // left and right of each sample side by side
        const float32x2_t y0 = vadd_f32(vget_low_f32(d.val[0]), vmul_f32(poles, y));
        const float32x2_t y1 = vadd_f32(vget_high_f32(d.val[0]), vmul_f32(poles, y0));
        const float32x2_t y2 = vadd_f32(vget_low_f32(d.val[1]), vmul_f32(poles, y1));
        y = vadd_f32(vget_high_f32(d.val[1]), vmul_f32(poles, y2));
        const float32x4x2_t sides = vuzpq_f32(vcombine_f32(y0, y1), vcombine_f32(y2, y));
        vst1q_f32(signal.left + i, sides.val[0]);
        vst1q_f32(signal.right + i, sides.val[1]);
    }
    in[0] = vgetq_lane_f32(lastL, 3);
    in[1] = vgetq_lane_f32(lastR, 3);
    out[0] = vget_lane_f32(y, 0);
    out[1] = vget_lane_f32(y, 1);
}

#else
template <int Curve> int curveSlice(SliceSignal&, float, float, int) {
    return 0;
}
#endif

// The curve, then the DC blocker that follows the drive whenever it runs; where the curve went
// four samples at a time, the blocker's recurrence follows in a pass of its own.
template <int Curve>
void driveLoop(EngineState& state, SliceSignal& signal, const SaturationConstants& s, int n) {
    const float drive = s.drive, divisor = s.makeupDivisor, pole = state.driveDcPole;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    float in[2] = {state.driveDcState[0][0], state.driveDcState[1][0]};
    float out[2] = {state.driveDcState[0][1], state.driveDcState[1][1]};
    // The sine fold calls the library's sine beyond its range: sample by sample.
    const int start = Curve == 3 || n < 4 ? 0 : n & ~3;
    if (start > 0) driveSliceNeon<Curve>(signal, drive, divisor, pole, in, out, start);
    float inL = in[0], outL = out[0], inR = in[1], outR = out[1];
    const int curved = 0;
#else
    const int start = 0;
    float inL = state.driveDcState[0][0], outL = state.driveDcState[0][1];
    float inR = state.driveDcState[1][0], outR = state.driveDcState[1][1];
    const int curved = curveSlice<Curve>(signal, drive, divisor, n);
#endif
    for (int i = start; i < n; ++i) {
        const bool done = i < curved;
        const float xL = done ? signal.left[i] : curveOf<Curve>(signal.left[i] * drive) / divisor;
        const float xR = done ? signal.right[i] : curveOf<Curve>(signal.right[i] * drive) / divisor;
        outL = xL - inL + pole * outL;
        outR = xR - inR + pole * outR;
        inL = xL;
        inR = xR;
        signal.left[i] = outL;
        signal.right[i] = outR;
    }
    state.driveDcState[0][0] = inL;
    state.driveDcState[0][1] = outL;
    state.driveDcState[1][0] = inR;
    state.driveDcState[1][1] = outR;
}

} // namespace

void runDrive(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const SaturationConstants& s = slice.saturation;
    switch (s.curve) {
    case 0:
        return driveLoop<0>(state, signal, s, n);
    case 1:
        return driveLoop<1>(state, signal, s, n);
    case 2:
        return driveLoop<2>(state, signal, s, n);
    default:
        return driveLoop<3>(state, signal, s, n);
    }
}

void runCompressor(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const SaturationConstants& s = slice.saturation;
    const float threshold = s.threshold, makeup = s.compressorMakeup;
    // The detector's recurrence first, then the gains, which do not depend on one another: the
    // power's long chain of multiply-adds for one sample overlaps the next sample's.
    float envelopes[kEngineSliceLength];
    float envelope = state.compEnvelope;
    for (int i = 0; i < n; ++i) {
        const float peak = std::max(fabsf(signal.left[i]), fabsf(signal.right[i]));
        envelope += (peak - envelope) * (peak > envelope ? 0.01f : 0.0004f);
        envelopes[i] = envelope;
    }
    state.compEnvelope = envelope;
    int i = 0;
#if defined(__SSE2__) || defined(__aarch64__)
    for (; i + 4 <= n; i += 4) {
        Lanes level;
        std::memcpy(&level, envelopes + i, sizeof level);
        const auto over = level > threshold;
        if (!(over[0] | over[1] | over[2] | over[3])) {
            for (int j = i; j < i + 4; ++j) {
                signal.left[j] *= makeup;
                signal.right[j] *= makeup;
            }
            continue;
        }
        // Lanes at or below the threshold take 1 and never see their quotient.
        const Lanes one = {1.0f, 1.0f, 1.0f, 1.0f};
        const Lanes quotient = over ? threshold / level : one;
        const Lanes gain = (over ? powerOfSevenTenths<Lanes, IntLanes>(quotient) : one) * makeup;
        for (int j = 0; j < 4; ++j) {
            signal.left[i + j] *= gain[j];
            signal.right[i + j] *= gain[j];
        }
    }
#elif defined(__ARM_NEON)
    const float32x4_t makeups = vdupq_n_f32(makeup);
    for (; i + 4 <= n; i += 4) {
        const float32x4_t level = vld1q_f32(envelopes + i);
        // level > threshold, both at least 0: compared as bits (a float compare comes out as
        // scalar code on ARMv7), not a number over nothing.
        const uint32x4_t over = simd::Neon::magnitudeAbove(level, threshold);
        // Every group takes the power, over the threshold or not, so a block costs the same
        // whatever its audio (the target's budget is its heaviest block). Lanes at or below
        // the threshold take 1 and never see their quotient.
        const float32x4_t one = vdupq_n_f32(1.0f);
        const float32x4_t quotient =
            vbslq_f32(over, simd::Neon::div(vdupq_n_f32(threshold), level), one);
        const float32x4_t gain =
            vmulq_f32(vbslq_f32(over, powerOfSevenTenthsNeon(quotient), one), makeups);
        vst1q_f32(signal.left + i, vmulq_f32(vld1q_f32(signal.left + i), gain));
        vst1q_f32(signal.right + i, vmulq_f32(vld1q_f32(signal.right + i), gain));
    }
#endif
    for (; i < n; ++i) {
        float gain = 1.0f;
        if (envelopes[i] > threshold) gain = compressorPower(threshold / envelopes[i]);
        gain *= makeup;
        signal.left[i] *= gain;
        signal.right[i] *= gain;
    }
}

} // namespace vexlo
