#pragma once

// The four-lane operations as plain loops: the form for targets without NEON or SSE2, and the
// yardstick the vector forms are tested against.

#include <cmath>
#include <cstdint>

namespace vexlo::simd {

struct Plain {
    struct Float4 {
        float v[4];
    };
    struct Int4 {
        int32_t v[4];
    };
    struct Mask4 {
        bool v[4];
    };

    static Float4 splat(float x) { return {{x, x, x, x}}; }
    static Float4 load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static void store(float* p, Float4 a) {
        for (int k = 0; k < 4; ++k)
            p[k] = a.v[k];
    }
    template <int k> static float lane(Float4 a) { return a.v[k]; }
    template <int k> static void storeLane(float* p, Float4 a) { *p = a.v[k]; }

    template <class F> static Float4 each(Float4 a, Float4 b, F f) {
        return {{f(a.v[0], b.v[0]), f(a.v[1], b.v[1]), f(a.v[2], b.v[2]), f(a.v[3], b.v[3])}};
    }
    static Float4 add(Float4 a, Float4 b) {
        return each(a, b, [](float x, float y) { return x + y; });
    }
    static Float4 sub(Float4 a, Float4 b) {
        return each(a, b, [](float x, float y) { return x - y; });
    }
    static Float4 mul(Float4 a, Float4 b) {
        return each(a, b, [](float x, float y) { return x * y; });
    }
    static Float4 min(Float4 a, Float4 b) {
        return each(a, b, [](float x, float y) { return y < x ? y : x; });
    }
    static Float4 abs(Float4 a) {
        return {{fabsf(a.v[0]), fabsf(a.v[1]), fabsf(a.v[2]), fabsf(a.v[3])}};
    }
    // Set in the lanes whose sign bit is set: the lanes below zero, and -0.
    static Mask4 negative(Float4 a) {
        return {{std::signbit(a.v[0]), std::signbit(a.v[1]), std::signbit(a.v[2]),
                 std::signbit(a.v[3])}};
    }
    static Float4 onlyWhere(Mask4 m, Float4 b) {
        Float4 r;
        for (int k = 0; k < 4; ++k)
            r.v[k] = m.v[k] ? b.v[k] : 0.0f;
        return r;
    }

    static Float4 select(Mask4 m, Float4 a, Float4 b) {
        Float4 r;
        for (int k = 0; k < 4; ++k)
            r.v[k] = m.v[k] ? a.v[k] : b.v[k];
        return r;
    }
    // Whether any lane of the mask is set.
    static bool any(Mask4 m) { return m.v[0] || m.v[1] || m.v[2] || m.v[3]; }
    static Mask4 magnitudeAbove(Float4 a, float limit) {
        return {{fabsf(a.v[0]) > limit, fabsf(a.v[1]) > limit, fabsf(a.v[2]) > limit,
                 fabsf(a.v[3]) > limit}};
    }
    static Float4 copySign(Float4 a, Float4 b) {
        return each(a, b, [](float x, float y) { return copysignf(x, y); });
    }
    static Float4 div(Float4 a, Float4 b) {
        return each(a, b, [](float x, float y) { return x / y; });
    }

    // {a, b, y[0], y[1]}: two values before the low half of y.
    static Float4 pairBeforeLow(float a, float b, Float4 y) { return {{a, b, y.v[0], y.v[1]}}; }

    static void transpose(Float4& a, Float4& b, Float4& c, Float4& d) {
        Float4* rows[4] = {&a, &b, &c, &d};
        Float4 t[4] = {a, b, c, d};
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                rows[r]->v[k] = t[k].v[r];
    }

    // transpose(a, b, c, d), then the four stored one after the other from p.
    static void storeTransposed(float* p, Float4 a, Float4 b, Float4 c, Float4 d) {
        transpose(a, b, c, d);
        store(p, a);
        store(p + 4, b);
        store(p + 8, c);
        store(p + 12, d);
    }

    static Int4 truncate(Float4 a) {
        Int4 r;
        for (int k = 0; k < 4; ++k)
            r.v[k] = static_cast<int32_t>(a.v[k]);
        return r;
    }
    static Float4 toFloat(Int4 a) {
        Float4 r;
        for (int k = 0; k < 4; ++k)
            r.v[k] = static_cast<float>(a.v[k]);
        return r;
    }

    static Int4 splatInt(int32_t x) { return {{x, x, x, x}}; }
    static Int4 loadInt(const int32_t* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static void storeInt(int32_t* p, Int4 a) {
        for (int k = 0; k < 4; ++k)
            p[k] = a.v[k];
    }
    static Int4 addInt(Int4 a, Int4 b) {
        return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
    }
    static Int4 subInt(Int4 a, Int4 b) {
        return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
    }
    static Int4 andInt(Int4 a, Int4 b) {
        return {{a.v[0] & b.v[0], a.v[1] & b.v[1], a.v[2] & b.v[2], a.v[3] & b.v[3]}};
    }
    template <int k> static int32_t laneInt(Int4 a) { return a.v[k]; }

    static void loadPairs(const float* p0, const float* p1, const float* p2, const float* p3,
                          Float4& first, Float4& second) {
        first = {{p0[0], p1[0], p2[0], p3[0]}};
        second = {{p0[1], p1[1], p2[1], p3[1]}};
    }

    // first[k] = pk[0] and second[k] = pk[1], then each pk one sample on. Four pointers of
    // their own, not an array: the compiler would step an array's pairs in memory.
    static void loadPairsAndStep(const float*& p0, const float*& p1, const float*& p2,
                                 const float*& p3, Float4& first, Float4& second) {
        loadPairs(p0, p1, p2, p3, first, second);
        ++p0, ++p1, ++p2, ++p3;
    }
};

} // namespace vexlo::simd
