#pragma once

// One free-running LFO driving chorus, flanger, phaser or vibrato.

#include "engine/series.h"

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

// 20^x for 0 <= x <= 1 in double precision: 2^k times the series of 2^f, |f| <= 0.5, whose
// first term left out is below 1e-14. Rounded once to float it is the correctly rounded power
// but for a result within 1e-14 of a rounding boundary.
inline Double2 phaserPowerOfTwenty(Double2 x) {
    return powerOfTwoSeries(x * 4.321928094887363); // log2(20)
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
