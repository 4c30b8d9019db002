#include "engine/rhythm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine/series.h"

namespace vexlo {

void prepareRhythm(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    RhythmConstants& r = slice.rhythm;
    r.gateDivision = kNoteDivisions[divisionIndex(c[control::gateRate])];
    r.pattern = kGatePatterns[std::min(static_cast<int>(c[control::gatePattern] * 16.0f), 15)];
}

void processGate(EngineState& state, const SliceConstants& slice, double position, float& left,
                 float& right) {
    const double q = position / slice.rhythm.gateDivision;
    const double whole = std::floor(q);
    // Through 64 bits so that far song positions wrap instead of overflowing the cast; negative
    // steps still pick their pattern bit through the mask.
    const int step = static_cast<int>(static_cast<int64_t>(whole));
    const int bit = (slice.rhythm.pattern >> (15 - (step & 15))) & 1;
    float target = 0.0f;
    if (bit) target = static_cast<float>(q - whole) < 0.85f ? 1.0f : 0.25f;
    state.gateEnvelope += (target - state.gateEnvelope) * 0.02f;
    const float gain = 1.0f - state.controls[control::gateDepth] * (1.0f - state.gateEnvelope);
    left *= gain;
    right *= gain;
}

// e^a for -9 < a <= 0 in double precision, as 2^(a log2 e).
// Rounded once to float it is the correctly rounded exponential but for a result within 1e-14
// of a rounding boundary: the same on every target, without a library call per sample.
float pumpExponential(float a) {
    return static_cast<float>(powerOfTwoSeries(static_cast<double>(a) * 1.4426950408889634));
}

void processPump(EngineState& state, const SliceConstants&, double position, float& left,
                 float& right) {
    const double f = position - std::floor(position);
    const float ff = static_cast<float>(f);
    // The duck reaches full depth within the first 2 % of the beat.
    const float ramp = ff < 0.02f ? ff / 0.02f : 1.0f;
    const float gain =
        1.0f - state.controls[control::pumpDepth] * pumpExponential(-6.0f * ff) * ramp;
    left *= gain;
    right *= gain;
}

void processAutoPan(EngineState& state, const SliceConstants& slice, double position, float& left,
                    float& right) {
    const double q = position / slice.rhythm.gateDivision;
    const float phase = static_cast<float>(q - std::floor(q));
    // parabolicWave is about -sin, so pan follows depth * sin.
    const float pan = -state.controls[control::autoPanDepth] * parabolicWave(phase);
    if (pan > 0.0f)
        left *= 1.0f - pan;
    else if (pan < 0.0f)
        right *= 1.0f + pan;
}

namespace {

// floor(q) split into its 32-bit whole part (wrapping for far positions, as through 64 bits)
// and the float fraction q - floor(q).
// Within the 32-bit range one conversion serves both; the sign of a zero fraction, the only
// thing that can differ from q - fastFloor(q), matters neither to the gate's compare nor to the
// wave of the auto-pan.
inline float splitFloor(double q, int32_t& whole) {
    if (q > -2147483648.0 && q < 2147483648.0) {
        int32_t below = static_cast<int32_t>(q); // toward zero
        if (static_cast<double>(below) > q) --below;
        whole = below;
        return static_cast<float>(q - static_cast<double>(below));
    }
    whole = wrappedFloor(q);
    return static_cast<float>(q - fastFloor(q));
}

// p / division, as a multiplication where the division is a power of two (then both are exact
// and give the same bits).
struct DivisionOf {
    double division, reciprocal;
    bool powerOfTwo;

    explicit DivisionOf(double d) : division(d), reciprocal(1.0 / d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        powerOfTwo = (bits & 0xfffffffffffffull) == 0 && d > 0.0;
    }
    double operator()(double p) const { return powerOfTwo ? p * reciprocal : p / division; }
};

} // namespace

void runGate(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const RhythmConstants& r = slice.rhythm;
    const DivisionOf quotient(r.gateDivision);
    const float depth = state.controls[control::gateDepth];
    float envelope = state.gateEnvelope;
    for (int i = 0; i < n; ++i) {
        int32_t step;
        const float fraction = splitFloor(quotient(signal.position[i]), step);
        const int bit = (r.pattern >> (15 - (step & 15))) & 1;
        const float target = bit ? (fraction < 0.85f ? 1.0f : 0.25f) : 0.0f;
        envelope += (target - envelope) * 0.02f;
        const float gain = 1.0f - depth * (1.0f - envelope);
        signal.left[i] *= gain;
        signal.right[i] *= gain;
    }
    state.gateEnvelope = envelope;
}

// In passes over the slice, the exponentials two at a time: one sample's series is a long chain
// of its own, and the samples are independent, so many of them overlap. ARMv7, which has no
// vector of doubles, takes one loop: the passes would only add their loads and stores.
void runPump(EngineState& state, SliceSignal& signal, const SliceConstants&, int n) {
    const float depth = state.controls[control::pumpDepth];
#if defined(__ARM_NEON) && !defined(__aarch64__)
    for (int i = 0; i < n; ++i) {
        const double p = signal.position[i];
        const float ff = static_cast<float>(p - fastFloor(p));
        const float ramp = ff < 0.02f ? ff / 0.02f : 1.0f;
        const float gain = 1.0f - depth * pumpExponential(-6.0f * ff) * ramp;
        signal.left[i] *= gain;
        signal.right[i] *= gain;
    }
#else
    alignas(16) float fraction[kEngineSliceLength + 1];
    alignas(16) float duck[kEngineSliceLength + 1];
    for (int i = 0; i < n; ++i) {
        const double p = signal.position[i];
        fraction[i] = static_cast<float>(p - fastFloor(p));
    }
    fraction[n] = 0.0f; // the partner of an odd last sample
    for (int i = 0; i < n; i += 2) {
        // pumpExponential on both lanes.
        const Double2 a = {-6.0f * fraction[i], -6.0f * fraction[i + 1]};
        const Double2 e = powerOfTwoSeries(a * 1.4426950408889634);
        duck[i] = static_cast<float>(e[0]);
        duck[i + 1] = static_cast<float>(e[1]);
    }
    for (int i = 0; i < n; ++i) {
        const float ff = fraction[i];
        const float ramp = ff < 0.02f ? ff / 0.02f : 1.0f;
        const float gain = 1.0f - depth * duck[i] * ramp;
        signal.left[i] *= gain;
        signal.right[i] *= gain;
    }
#endif
}

void runAutoPan(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    const DivisionOf quotient(slice.rhythm.gateDivision);
    const float depth = state.controls[control::autoPanDepth];
    for (int i = 0; i < n; ++i) {
        int32_t cycle;
        const float pan = -depth * parabolicWave(splitFloor(quotient(signal.position[i]), cycle));
        if (pan > 0.0f)
            signal.left[i] *= 1.0f - pan;
        else if (pan < 0.0f)
            signal.right[i] *= 1.0f + pan;
    }
}

} // namespace vexlo
