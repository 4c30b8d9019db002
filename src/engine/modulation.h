#pragma once

// One free-running LFO driving chorus, flanger, phaser or vibrato.

#include <cstdint>
#include <cstring>

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

struct ModulationConstants {
    int effect = 0; // 0 chorus, 1 flanger, 2 phaser, 3 vibrato, 4 vibrato with amplitude wobble
    float modHz = 0.05f;
    float phaseIncrement = 0.0f; // per sample
    // Delay effects: delay in ms = baseMs + sweepMs * (1 - w).
    float baseMs = 0.0f;
    float sweepMs = 0.0f; // includes modDepth
    float flangerFeedback = 0.0f;
    float phaserFeedback = 0.0f;
    float maxPhaserHz = 0.0f;
};

// The phaser's coefficient math works on the two channels at once: two doubles in one vector
// (SSE2 on x86, NEON on 64-bit ARM, a pair of scalar operations on 32-bit ARM), each lane with
// the same operations and roundings as a scalar form.
using Double2 = double __attribute__((vector_size(16)));
using DoubleBits2 = uint64_t __attribute__((vector_size(16)));

// The first Count terms of c[0] + x (c[1] + x (c[2] + ...)).
template <int Count, int N> inline Double2 seriesSum(const double (&c)[N], Double2 x) {
    static_assert(Count <= N, "more terms than coefficients");
    Double2 sum = {c[Count - 1], c[Count - 1]};
#pragma GCC unroll 16
    for (int k = Count - 2; k >= 0; --k)
        sum = sum * x + c[k];
    return sum;
}

// Taylor coefficients: 2^f in f, sin(w)/w and cos(w) in w^2.
// clang-format off
constexpr double kExp2Taylor[12] = {
    1.0, 0.6931471805599453, 0.2402265069591007, 0.055504108664821576, 0.009618129107628477,
    0.0013333558146428441, 0.00015403530393381606, 1.5252733804059838e-05,
    1.3215486790144305e-06, 1.0178086009239696e-07, 7.054911620801121e-09, 4.44553827187081e-10};
constexpr double kSineTaylor[9] = {
    1.0, -0.16666666666666666, 0.008333333333333333, -0.0001984126984126984,
    2.7557319223985893e-06, -2.505210838544172e-08, 1.6059043836821613e-10,
    -7.647163731819816e-13, 2.8114572543455206e-15};
constexpr double kCosineTaylor[10] = {
    1.0, -0.5, 0.041666666666666664, -0.001388888888888889, 2.48015873015873e-05,
    -2.755731922398589e-07, 2.08767569878681e-09, -1.1470745597729725e-11,
    4.779477332387385e-14, -1.5619206968586225e-16};
// clang-format on

// 20^x for 0 <= x <= 1 in double precision: 2^k times the series of 2^f, |f| <= 0.5, whose
// first term left out is below 1e-14. Rounded once to float it is the correctly rounded power
// but for a result within 1e-14 of a rounding boundary.
inline Double2 phaserPowerOfTwenty(Double2 x) {
    const Double2 y = x * 4.321928094887363; // log2(20)
    // Adding 1.5 * 2^52 rounds to the nearest whole number k, which then stands in the low bits.
    const Double2 shifted = y + 6755399441055744.0;
    const Double2 k = shifted - 6755399441055744.0;
    DoubleBits2 bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const DoubleBits2 scaleBits = (bits << 52) + (static_cast<uint64_t>(1023) << 52); // 2^k
    Double2 scale;
    std::memcpy(&scale, &scaleBits, sizeof scale);
    return seriesSum<12>(kExp2Taylor, y - k) * scale;
}

// tan(w) for 0 <= w <= 1.45 as sine over cosine in double precision, the first terms left out
// below 1e-14 of the result; shorter series while both angles are below 0.35, as a phaser's are
// at audio rates.
inline Double2 phaserTangent(Double2 w) {
    const Double2 w2 = w * w;
    if (w[0] < 0.35 && w[1] < 0.35)
        return w * seriesSum<6>(kSineTaylor, w2) / seriesSum<7>(kCosineTaylor, w2);
    return w * seriesSum<9>(kSineTaylor, w2) / seriesSum<10>(kCosineTaylor, w2);
}

// The all-pass coefficients of both channels from their wave values.
void phaserCoefficients(float waveLeft, float waveRight, float depth, float maxHz, float sampleRate,
                        float& left, float& right);

void prepareModulation(const EngineState& state, SliceConstants& slice);
void processModulation(EngineState& state, const SliceConstants& slice, float& left, float& right);
// n samples at once: the delay effects with the same result, the phaser's coefficient from the
// series above instead of powf and tanf (the correctly rounded values).
void processModulationSlice(EngineState& state, const SliceConstants& slice, float* left,
                            float* right, int n);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runModulation(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
