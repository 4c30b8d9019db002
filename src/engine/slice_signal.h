#pragma once

// The signal of one slice as the units see it: each unit runs as one loop over these arrays,
// left and right together, in the chain's order.

#include <cstdint>

namespace vexlo {

constexpr int kEngineSliceLength = 128;

struct SliceSignal {
    alignas(16) float left[kEngineSliceLength];
    alignas(16) float right[kEngineSliceLength];
    // Beat position of every sample: the slice start plus i steps of beatsPerSample, accumulated
    // in double precision exactly as a per-sample loop would.
    alignas(16) double position[kEngineSliceLength];
    // The mode's random value of the sixteenth step each sample falls in.
    alignas(16) float stepRandom[kEngineSliceLength];
    // The noise unit's additions: the tape unit draws them when both run, because the two share
    // one generator and one pair of noise filters, sample by sample.
    alignas(16) float noiseLeft[kEngineSliceLength];
    alignas(16) float noiseRight[kEngineSliceLength];
};

} // namespace vexlo
