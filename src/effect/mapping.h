#pragma once

// Turns the selected mode, the four macros, Effect and Flip into the engine's control
// targets (once per block), and seeds the mode's per-sixteenth random values.

#include <cstdint>

#include "effect/mode_table.h"
#include "engine/engine_controls.h"

namespace vexlo {

// Controls whose effect term changes sign when Flip is on: sweeps run the other way.
constexpr int32_t kFlipControls[5] = {control::filterCutoff, control::pitchShift, control::modRate,
                                      control::gateRate, control::delayTime};

// macros and effect are fractions 0..1; every written control ends in 0..1.
void computeEngineControls(const Mode& mode, const float macros[4], bool flip, float effect,
                           EngineControls& out);

// stepRandoms[0] is 0, the others lie in [0, 1); a pure function of the seed.
void seedStepRandoms(int32_t seed, float out[16]);

} // namespace vexlo
