#pragma once

// Library-free forms of the functions the per-sample code needs: short series for powers and
// the tangent where a call per sample would cost more than the whole unit, and the wave of
// four phases at once. The series were fitted at Chebyshev nodes; in single precision they stay
// within a few units in the last place of the library functions.

#include <cstdint>
#include <cstring>

namespace vexlo {

// 2^x for 0 <= x < 127: a power of two times a series for 2^f, 0 <= f < 1.
inline float exp2Series(float x) {
    const int32_t k = static_cast<int32_t>(x);
    const float f = x - static_cast<float>(k);
    const float p =
        1.0f + f * (0.693146933f +
                    f * (0.240230454f +
                         f * (0.0554806302f +
                              f * (0.00968418631f + f * (0.00123913318f + f * 0.000218657848f)))));
    const uint32_t scaleBits = static_cast<uint32_t>(k + 127) << 23;
    float scale;
    std::memcpy(&scale, &scaleBits, sizeof scale);
    return p * scale;
}

// 20^u for 0 <= u <= 1; every term is positive there, so the sum does not cancel.
template <class S> typename S::Float4 pow20Series(typename S::Float4 u) {
    constexpr float c[11] = {1.00000001f,  2.99573019f,   4.48728884f,  4.47954039f,
                             3.36595434f,  1.96434937f,   1.13474487f,  0.195206489f,
                             0.424604596f, -0.122589241f, 0.0751701279f};
    typename S::Float4 p = S::splat(c[10]);
    for (int k = 9; k >= 0; --k)
        p = S::add(S::mul(p, u), S::splat(c[k]));
    return p;
}

// tan(x) for |x| <= pi/4, as x + x^3 Q(x^2).
template <class S> typename S::Float4 tanSeries(typename S::Float4 x) {
    constexpr float c[7] = {0.33333334f,  0.133332309f,   0.0539944647f, 0.0216211274f,
                            0.009962147f, 0.00118532165f, 0.00384313978f};
    const typename S::Float4 z = S::mul(x, x);
    typename S::Float4 q = S::splat(c[6]);
    for (int k = 5; k >= 0; --k)
        q = S::add(S::mul(q, z), S::splat(c[k]));
    return S::add(x, S::mul(S::mul(z, x), q));
}

// parabolicWave on four phases >= 0 (where truncation is the floor), rounding as the scalar.
template <class S> typename S::Float4 parabolicWave4(typename S::Float4 phase) {
    using F = typename S::Float4;
    const F one = S::splat(1.0f);
    const F fraction = S::sub(phase, S::toFloat(S::truncate(phase)));
    const F t = S::sub(S::mul(S::splat(2.0f), fraction), one);
    const F absT = S::abs(t);
    const F y = S::mul(S::mul(S::splat(4.0f), t), S::sub(one, absT));
    return S::add(y, S::mul(S::splat(0.225f), S::sub(S::mul(y, S::abs(y)), y)));
}

} // namespace vexlo
