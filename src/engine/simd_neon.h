#pragma once

// Four-lane float operations on NEON. Only intrinsics common to ARMv7 and AArch64, so the
// same source builds on both; every operation rounds exactly as its scalar counterpart.

#include <arm_neon.h>
#include <cstdint>
#include <cstring>

namespace vexlo::simd {

#if defined(__aarch64__)
inline float32x4_t divideLanes(float32x4_t a, float32x4_t b) {
    return vdivq_f32(a, b);
}
#else
// ARMv7 NEON has no divide: four VFP divisions on the lanes of q0 and q1 where they are (s0 to
// s7), which the compiler would otherwise move one by one through core registers.
inline float32x4_t divideLanes(float32x4_t a, float32x4_t b) {
    register float32x4_t x asm("q0") = a;
    register float32x4_t y asm("q1") = b;
    asm("vdiv.f32 s0, s0, s4\n\t"
        "vdiv.f32 s1, s1, s5\n\t"
        "vdiv.f32 s2, s2, s6\n\t"
        "vdiv.f32 s3, s3, s7"
        : "+w"(x)
        : "w"(y));
    return x;
}
#endif

struct Neon {
    using Float4 = float32x4_t;
    using Int4 = int32x4_t;
    using Mask4 = uint32x4_t;

    static Float4 splat(float x) { return vdupq_n_f32(x); }
    static Float4 load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, Float4 v) { vst1q_f32(p, v); }
    template <int k> static float lane(Float4 v) { return vgetq_lane_f32(v, k); }
    template <int k> static void storeLane(float* p, Float4 v) { vst1q_lane_f32(p, v, k); }

    static Float4 add(Float4 a, Float4 b) { return vaddq_f32(a, b); }
    static Float4 sub(Float4 a, Float4 b) { return vsubq_f32(a, b); }
    static Float4 mul(Float4 a, Float4 b) { return vmulq_f32(a, b); }
    static Float4 min(Float4 a, Float4 b) { return vminq_f32(a, b); }
    static Float4 abs(Float4 a) { return vabsq_f32(a); }
    // All bits set in the lanes whose sign bit is set: the lanes below zero, and -0. A float
    // compare would come out as scalar code on ARMv7, where NEON compares flush denormals.
    static Mask4 negative(Float4 a) {
        return vreinterpretq_u32_s32(vshrq_n_s32(vreinterpretq_s32_f32(a), 31));
    }
    // Lanes of b where the mask is set, else 0.
    static Float4 onlyWhere(Mask4 m, Float4 b) {
        return vreinterpretq_f32_u32(vandq_u32(m, vreinterpretq_u32_f32(b)));
    }

    // Lanes of a where the mask is set, else of b.
    static Float4 select(Mask4 m, Float4 a, Float4 b) { return vbslq_f32(m, a, b); }
    // Whether any lane of the mask is set.
    static bool any(Mask4 m) {
        const uint32x2_t half = vorr_u32(vget_low_u32(m), vget_high_u32(m));
        return vget_lane_u32(vpmax_u32(half, half), 0) != 0;
    }
    // The lanes with |a| > limit (limit >= 0): compared as bits, which order like the values
    // for numbers of one sign; not a number is above no limit, as in a float compare.
    static Mask4 magnitudeAbove(Float4 a, float limit) {
        uint32_t limitBits;
        std::memcpy(&limitBits, &limit, sizeof limitBits);
        const uint32x4_t magnitude = vandq_u32(vreinterpretq_u32_f32(a), vdupq_n_u32(0x7fffffffu));
        return vandq_u32(vcgtq_u32(magnitude, vdupq_n_u32(limitBits)),
                         vcleq_u32(magnitude, vdupq_n_u32(0x7f800000u)));
    }
    // The magnitude of a with the sign of b.
    static Float4 copySign(Float4 a, Float4 b) { return vbslq_f32(vdupq_n_u32(0x80000000u), b, a); }
    // Each lane rounded as the scalar division.
    static Float4 div(Float4 a, Float4 b) { return divideLanes(a, b); }

    // Rows to columns: afterwards a holds the first lanes of a, b, c, d, and so on.
    // {a, b, y[0], y[1]}: two values before the low half of y.
    static Float4 pairBeforeLow(float a, float b, Float4 y) {
        return vcombine_f32(vset_lane_f32(b, vdup_n_f32(a), 1), vget_low_f32(y));
    }

    static void transpose(Float4& a, Float4& b, Float4& c, Float4& d) {
        const float32x4x2_t ab = vtrnq_f32(a, b);
        const float32x4x2_t cd = vtrnq_f32(c, d);
        a = vcombine_f32(vget_low_f32(ab.val[0]), vget_low_f32(cd.val[0]));
        b = vcombine_f32(vget_low_f32(ab.val[1]), vget_low_f32(cd.val[1]));
        c = vcombine_f32(vget_high_f32(ab.val[0]), vget_high_f32(cd.val[0]));
        d = vcombine_f32(vget_high_f32(ab.val[1]), vget_high_f32(cd.val[1]));
    }

    // transpose(a, b, c, d), then the four stored one after the other from p.
    static void storeTransposed(float* p, Float4 a, Float4 b, Float4 c, Float4 d) {
        const float32x4x2_t ac = vzipq_f32(a, c), bd = vzipq_f32(b, d);
        const float32x4x2_t low = vzipq_f32(ac.val[0], bd.val[0]);
        const float32x4x2_t high = vzipq_f32(ac.val[1], bd.val[1]);
        vst1q_f32(p, low.val[0]);
        vst1q_f32(p + 4, low.val[1]);
        vst1q_f32(p + 8, high.val[0]);
        vst1q_f32(p + 12, high.val[1]);
    }

    // Conversions toward zero and back, exact for |x| < 2^24.
    static Int4 truncate(Float4 v) { return vcvtq_s32_f32(v); }
    static Float4 toFloat(Int4 v) { return vcvtq_f32_s32(v); }

    static Int4 splatInt(int32_t x) { return vdupq_n_s32(x); }
    static Int4 loadInt(const int32_t* p) { return vld1q_s32(p); }
    static void storeInt(int32_t* p, Int4 v) { vst1q_s32(p, v); }
    static Int4 addInt(Int4 a, Int4 b) { return vaddq_s32(a, b); }
    static Int4 subInt(Int4 a, Int4 b) { return vsubq_s32(a, b); }
    static Int4 andInt(Int4 a, Int4 b) { return vandq_s32(a, b); }
    template <int k> static int32_t laneInt(Int4 v) { return vgetq_lane_s32(v, k); }

    // first[k] = p[k][0] and second[k] = p[k][1]: two neighbouring samples from four places.
    // Each pair goes straight into its lanes of both vectors: one load apiece, no shuffle.
    static void loadPairs(const float* p0, const float* p1, const float* p2, const float* p3,
                          Float4& first, Float4& second) {
        const float32x2x2_t low = vld2_lane_f32(p1, vld2_dup_f32(p0), 1);
        const float32x2x2_t high = vld2_lane_f32(p3, vld2_dup_f32(p2), 1);
        first = vcombine_f32(low.val[0], high.val[0]);
        second = vcombine_f32(low.val[1], high.val[1]);
    }

    // first[k] = pk[0] and second[k] = pk[1], then each pk one sample on: a read that
    // walks along four buffers. Each pair goes straight into its lanes of both vectors; on
    // 32-bit ARM the loads are written out, as the compiler would pass the pairs through the
    // stack, and each steps its own address.
    static void loadPairsAndStep(const float*& p0, const float*& p1, const float*& p2,
                                 const float*& p3, Float4& first, Float4& second) {
#if defined(__aarch64__)
        float32x4x2_t pair = {{first, second}};
        pair = vld2q_lane_f32(p0++, pair, 0);
        pair = vld2q_lane_f32(p1++, pair, 1);
        pair = vld2q_lane_f32(p2++, pair, 2);
        pair = vld2q_lane_f32(p3++, pair, 3);
        first = pair.val[0];
        second = pair.val[1];
#else
        using Pair = const float[2];
        // Lane k of q8 and q9 take the pair at p k: the double-spaced list of a two-element load.
        register float32x4_t a asm("q8") = first;
        register float32x4_t b asm("q9") = second;
        asm("vld2.32 {d16[0], d18[0]}, [%2], %7\n\t"
            "vld2.32 {d16[1], d18[1]}, [%3], %7\n\t"
            "vld2.32 {d17[0], d19[0]}, [%4], %7\n\t"
            "vld2.32 {d17[1], d19[1]}, [%5], %7"
            : "+w"(a), "+w"(b), "+r"(p0), "+r"(p1), "+r"(p2), "+r"(p3)
            : "m"(*reinterpret_cast<Pair*>(p0)), "r"(sizeof(float)),
              "m"(*reinterpret_cast<Pair*>(p1)), "m"(*reinterpret_cast<Pair*>(p2)),
              "m"(*reinterpret_cast<Pair*>(p3)));
        first = a;
        second = b;
#endif
    }
};

using Native = Neon;

} // namespace vexlo::simd
