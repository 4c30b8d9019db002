#pragma once

// Small numeric kernels and tables shared by several engine units.

#include <cmath>
#include <cstdint>

#include "engine/series.h"

namespace vexlo {

// Musical divisions in beats, indexed by lroundf(clamp(x, 0, 1) * 12).
// clang-format off
constexpr float kNoteDivisions[13] = {
    16.0f,        // 4 bars
    8.0f,         // 2 bars
    4.0f,         // 1 bar
    2.0f,         // half
    1.0f,         // quarter
    0.75f,        // dotted eighth
    0.5f,         // eighth
    1.0f / 3.0f,  // eighth triplet
    0.25f,        // sixteenth
    1.0f / 6.0f,  // sixteenth triplet
    0.125f,       // thirty-second
    1.0f / 12.0f, // thirty-second triplet
    0.0625f,      // sixty-fourth
};
// clang-format on

// Whether two float arrays hold the same bits (NaN equal to itself), a word at a time: the
// C library's byte-wise compare costs several times as much on the 32-bit target.
inline bool sameBits(const float* a, const float* b, int n) {
    uint32_t differ = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t x, y;
        __builtin_memcpy(&x, a + i, sizeof x);
        __builtin_memcpy(&y, b + i, sizeof y);
        differ |= x ^ y;
    }
    return differ == 0;
}

inline int divisionIndex(float x) {
    const float clamped = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    return static_cast<int>(lroundf(clamped * 12.0f));
}

// Rational saturation; continuous at +-3 where it reaches +-1.
inline float softClip(float x) {
    if (x > 3.0f) return 1.0f;
    if (x < -3.0f) return -1.0f;
    const float x2 = x * x;
    return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}

// floorf without a library call (ARMv7 has no rounding instruction); the same value for every
// input, the sign of zero included.
inline float fastFloor(float v) {
    if (!(fabsf(v) < 8388608.0f)) return v; // already whole, or not a number
    const float whole = static_cast<float>(static_cast<int32_t>(v));
    return copysignf(whole > v ? whole - 1.0f : whole, v);
}

// floor for doubles, inline within the 32-bit range and the library's beyond it.
inline double fastFloor(double v) {
    if (!(v > -2147483648.0 && v < 2147483648.0)) return std::floor(v);
    const double whole = static_cast<double>(static_cast<int32_t>(v));
    return copysign(whole > v ? whole - 1.0 : whole, v);
}

// The floor as a 32-bit integer that wraps for far positions, as a conversion through 64 bits
// would; 32-bit arithmetic while the value fits, which on ARMv7 spares a library call.
inline int32_t wrappedFloor(double v) {
    if (v > -2147483648.0 && v < 2147483648.0) {
        const int32_t whole = static_cast<int32_t>(v);
        return static_cast<double>(whole) > v ? whole - 1 : whole;
    }
    if (!std::isfinite(v)) return 0;
    // floor(v) modulo 2^32, exactly in double precision, then as a two's complement word.
    double word = std::fmod(std::floor(v), 4294967296.0);
    if (word < 0.0) word += 4294967296.0;
    return static_cast<int32_t>(static_cast<uint32_t>(word));
}

// Song positions the engine's 32-bit step arithmetic counts (2^29 quarter notes are 2^31
// sixteenths); a position beyond them is taken modulo that range into [0, range), exactly in
// double precision, so far positions render alike on every target.
constexpr double kSongPositionRange = 536870912.0;
inline double reducedSongPosition(double p) {
    if (p > -kSongPositionRange && p < kSongPositionRange) return p;
    if (!std::isfinite(p)) return 0.0;
    const double r = std::fmod(p, kSongPositionRange);
    return r < 0.0 ? r + kSongPositionRange : r;
}

// The index into the 16 step randoms of the sixteenth that position p (in quarter notes)
// falls in. A float of sixteenths beyond the 32-bit range is a multiple of 256: step 0.
inline int stepRandomIndex(double p) {
    const double q = 4.0 * p;
    if (!(q > -2147483648.0 && q < 2147483648.0)) return 0;
    const float sixteenths = fastFloor(static_cast<float>(q));
    return fabsf(sixteenths) < 2147483648.0f ? static_cast<int>(sixteenths) & 15 : 0;
}

// roundf (halves away from zero) without a library call; the same value for every input.
inline float fastRound(float v) {
    if (!(fabsf(v) < 8388608.0f)) return v;
    float whole = static_cast<float>(static_cast<int32_t>(v)); // toward zero
    const float rest = v - whole;                              // exact
    if (rest >= 0.5f)
        whole += 1.0f;
    else if (rest <= -0.5f)
        whole -= 1.0f;
    return copysignf(whole, v);
}

inline float frac(float v) {
    return v - fastFloor(v);
}

// out[i] = phase = frac(phase + increment) for n samples; returns the last phase. While the
// phase and the step lie in [0, 1) the sum stays below 2 and the floor is one compare, so the
// chain from one sample to the next is an addition; elsewhere frac itself.
inline float stepPhases(float phase, float increment, float* out, int n) {
    if (phase >= 0.0f && phase < 1.0f && increment >= 0.0f && increment < 1.0f) {
        for (int i = 0; i < n; ++i) {
            phase += increment;
            if (__builtin_expect(phase >= 1.0f, 0)) phase -= 1.0f;
            out[i] = phase;
        }
        return phase;
    }
    for (int i = 0; i < n; ++i) {
        phase = frac(phase + increment);
        out[i] = phase;
    }
    return phase;
}

// Approximates -sin(2*pi*phase) without a library call.
inline float parabolicWave(float phase) {
    const float t = 2.0f * frac(phase) - 1.0f;
    const float y = 4.0f * t * (1.0f - fabsf(t));
    return y + 0.225f * (y * fabsf(y) - y);
}

// Ten terms in pairs, the pairs by powers of x^4: a few steps deep instead of ten, so a filter
// sweeping high no longer waits on one long chain of multiply-adds per sample.
inline double wideTangentSeries(const double (&c)[10], double x2) {
    const double x4 = x2 * x2, x8 = x4 * x4;
    const double p0 = c[0] + c[1] * x2, p1 = c[2] + c[3] * x2, p2 = c[4] + c[5] * x2;
    const double p3 = c[6] + c[7] * x2, p4 = c[8] + c[9] * x2;
    return (p0 + p1 * x4) + (p2 + p3 * x4) * x8 + p4 * (x8 * x8);
}

// tan(w) for 0.6 <= w <= 1.5 as the quotient of the sine and cosine series in double
// precision, rounded once to float. The C libraries' float tangents differ in the last
// place from one processor to another; plain arithmetic rounds alike on every target.
// The first terms left out are below 1e-13 of the result.
inline float tanOfWideAngle(float w) {
    const double x = w;
    const double x2 = x * x;
    return static_cast<float>(x * wideTangentSeries(kSineTaylor, x2) /
                              wideTangentSeries(kCosineTaylor, x2));
}

// Tangent for w >= 0: a short series below 0.6, the sine-over-cosine series above.
inline float fastTan(float w) {
    if (w < 0.6f) {
        const float w2 = w * w;
        return w * (1.0f + w2 * (0.333333f + 0.133333f * w2));
    }
    return tanOfWideAngle(w);
}

inline uint32_t lcgNext(uint32_t s) {
    return s * 1664525u + 1013904223u;
}
inline float lcgUniform(uint32_t s) {
    return static_cast<float>(s >> 8) * (1.0f / 16777216.0f);
}

inline bool isActive(float level) {
    return level > 0.001f;
}

} // namespace vexlo
