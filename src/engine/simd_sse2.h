#pragma once

// Four-lane float operations on SSE2, lane for lane the same results as the NEON form.

#include <cstdint>
#include <emmintrin.h>

namespace vexlo::simd {

struct Sse2 {
    using Float4 = __m128;
    using Int4 = __m128i;
    using Mask4 = __m128;

    static Float4 splat(float x) { return _mm_set1_ps(x); }
    static Float4 load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Float4 v) { _mm_storeu_ps(p, v); }
    template <int k> static float lane(Float4 v) {
        return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(k, k, k, k)));
    }
    template <int k> static void storeLane(float* p, Float4 v) { *p = lane<k>(v); }

    static Float4 add(Float4 a, Float4 b) { return _mm_add_ps(a, b); }
    static Float4 sub(Float4 a, Float4 b) { return _mm_sub_ps(a, b); }
    static Float4 mul(Float4 a, Float4 b) { return _mm_mul_ps(a, b); }
    static Float4 min(Float4 a, Float4 b) { return _mm_min_ps(a, b); }
    static Float4 abs(Float4 a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    // All bits set in the lanes whose sign bit is set: the lanes below zero, and -0.
    static Mask4 negative(Float4 a) {
        return _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(a), 31));
    }
    static Float4 onlyWhere(Mask4 m, Float4 b) { return _mm_and_ps(m, b); }

    static Float4 select(Mask4 m, Float4 a, Float4 b) {
        return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
    }
    // Whether any lane of the mask is set.
    static bool any(Mask4 m) { return _mm_movemask_ps(m) != 0; }
    // The lanes with |a| > limit (limit >= 0); not a number is above no limit.
    static Mask4 magnitudeAbove(Float4 a, float limit) {
        return _mm_cmpgt_ps(abs(a), _mm_set1_ps(limit));
    }
    static Float4 copySign(Float4 a, Float4 b) {
        const __m128 sign = _mm_set1_ps(-0.0f);
        return _mm_or_ps(_mm_and_ps(sign, b), _mm_andnot_ps(sign, a));
    }
    static Float4 div(Float4 a, Float4 b) { return _mm_div_ps(a, b); }

    // {a, b, y[0], y[1]}: two values before the low half of y.
    static Float4 pairBeforeLow(float a, float b, Float4 y) {
        return _mm_movelh_ps(_mm_unpacklo_ps(_mm_set_ss(a), _mm_set_ss(b)), y);
    }

    static void transpose(Float4& a, Float4& b, Float4& c, Float4& d) {
        _MM_TRANSPOSE4_PS(a, b, c, d);
    }

    // transpose(a, b, c, d), then the four stored one after the other from p.
    static void storeTransposed(float* p, Float4 a, Float4 b, Float4 c, Float4 d) {
        transpose(a, b, c, d);
        store(p, a);
        store(p + 4, b);
        store(p + 8, c);
        store(p + 12, d);
    }

    static Int4 truncate(Float4 v) { return _mm_cvttps_epi32(v); }
    static Float4 toFloat(Int4 v) { return _mm_cvtepi32_ps(v); }

    static Int4 splatInt(int32_t x) { return _mm_set1_epi32(x); }
    static Int4 loadInt(const int32_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static void storeInt(int32_t* p, Int4 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static Int4 addInt(Int4 a, Int4 b) { return _mm_add_epi32(a, b); }
    static Int4 subInt(Int4 a, Int4 b) { return _mm_sub_epi32(a, b); }
    static Int4 andInt(Int4 a, Int4 b) { return _mm_and_si128(a, b); }
    template <int k> static int32_t laneInt(Int4 v) {
        return _mm_cvtsi128_si32(_mm_shuffle_epi32(v, _MM_SHUFFLE(k, k, k, k)));
    }

    static void loadPairs(const float* p0, const float* p1, const float* p2, const float* p3,
                          Float4& first, Float4& second) {
        const __m128 low =
            _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p0)),
                         reinterpret_cast<const __m64*>(p1));
        const __m128 high =
            _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p2)),
                         reinterpret_cast<const __m64*>(p3));
        first = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        second = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    }

    // first[k] = pk[0] and second[k] = pk[1], then each pk one sample on. Four pointers of
    // their own, not an array: the compiler would step an array's pairs in memory.
    static void loadPairsAndStep(const float*& p0, const float*& p1, const float*& p2,
                                 const float*& p3, Float4& first, Float4& second) {
        loadPairs(p0, p1, p2, p3, first, second);
        ++p0, ++p1, ++p2, ++p3;
    }
};

using Native = Sse2;

} // namespace vexlo::simd
