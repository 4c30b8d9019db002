#pragma once

// Library-free forms of what the per-sample code needs: a series for the power of the filter
// LFO's cutoff, where a call per sample would cost more than the whole unit, and the wave of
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

// softClip on four lanes: the same quotient, and +-1 beyond +-3.
// Always inline: as a call on ARMv7 it loaded its constants every time and its callers kept
// their lanes on the stack across it.
template <class S>
__attribute__((always_inline)) inline typename S::Float4 softClip4(typename S::Float4 x) {
    using F = typename S::Float4;
    const F x2 = S::mul(x, x);
    const F ratio = S::div(S::mul(x, S::add(S::splat(27.0f), x2)),
                           S::add(S::splat(27.0f), S::mul(S::splat(9.0f), x2)));
    return S::select(S::magnitudeAbove(x, 3.0f), S::copySign(S::splat(1.0f), x), ratio);
}

} // namespace vexlo
