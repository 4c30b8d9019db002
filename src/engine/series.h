#pragma once

// Taylor series in double precision for the units that must round alike on every target, on one
// value (double) or on both channels at once (Double2), each lane with the scalar's operations.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vexlo {

// Two doubles in one vector (SSE2 on x86, NEON on 64-bit ARM, a pair of scalar operations on
// 32-bit ARM).
using Double2 = double __attribute__((vector_size(16)));
using DoubleBits2 = uint64_t __attribute__((vector_size(16)));

inline double splatDouble(double v, double) {
    return v;
}
inline Double2 splatDouble(double v, Double2) {
    return Double2{v, v};
}

// The first Count terms of c[0] + x (c[1] + x (c[2] + ...)).
template <int Count, class T, int N> inline T seriesSum(const double (&c)[N], T x) {
    static_assert(Count <= N, "more terms than coefficients");
    T sum = splatDouble(c[Count - 1], x);
#pragma GCC unroll 16
    for (int k = Count - 2; k >= 0; --k)
        sum = sum * x + c[k];
    return sum;
}

// Taylor coefficients: 2^f in f, sin(w)/w and cos(w) in w^2, that is (ln 2)^k / k!,
// (-1)^k / (2k + 1)! and (-1)^k / (2k)!.
// clang-format off
constexpr double kExp2Taylor[12] = {
    1.0, 0.6931471805599453, 0.2402265069591007, 0.055504108664821576, 0.009618129107628477,
    0.0013333558146428441, 0.00015403530393381606, 1.5252733804059838e-05,
    1.3215486790144305e-06, 1.0178086009239696e-07, 7.054911620801121e-09, 4.44553827187081e-10};
constexpr double kSineTaylor[10] = {
    1.0, -0.16666666666666666, 0.008333333333333333, -0.0001984126984126984,
    2.7557319223985893e-06, -2.505210838544172e-08, 1.6059043836821613e-10,
    -7.647163731819816e-13, 2.8114572543455206e-15, -8.22063524662433e-18};
constexpr double kCosineTaylor[10] = {
    1.0, -0.5, 0.041666666666666664, -0.001388888888888889, 2.48015873015873e-05,
    -2.755731922398589e-07, 2.08767569878681e-09, -1.1470745597729725e-11,
    4.779477332387385e-14, -1.5619206968586225e-16};
// clang-format on

// 2^y for |y| < 1022: 2^k times the series of 2^f, k the whole number nearest y, |f| <= 0.5;
// the first term left out is below 1e-14.
template <class T> inline T powerOfTwoSeries(T y) {
    using Bits = std::conditional_t<std::is_same_v<T, double>, uint64_t, DoubleBits2>;
    // Adding 1.5 * 2^52 rounds to the nearest whole number k, which then stands in the low bits.
    const T shifted = y + 6755399441055744.0;
    const T k = shifted - 6755399441055744.0;
    Bits bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const Bits scaleBits = (bits << 52) + (static_cast<uint64_t>(1023) << 52); // 2^k
    T scale;
    std::memcpy(&scale, &scaleBits, sizeof scale);
    return seriesSum<12>(kExp2Taylor, y - k) * scale;
}

} // namespace vexlo
