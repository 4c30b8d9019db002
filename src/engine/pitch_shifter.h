#pragma once

// Two-tap crossfading pitch shifter, also used by the reverb shimmer.

#include "engine/delay_line.h"

namespace vexlo {

struct EngineState;
struct SliceConstants;

struct PitchShifterConstants {
    float baseSemitones = 0.0f;
};

// One sample through a shifter at pitch ratio r.
float shifterStep(PitchShifter& shifter, float x, float ratio);

void preparePitchShifter(const EngineState& state, SliceConstants& slice);
void processPitchShifter(EngineState& state, const SliceConstants& slice, float stepRandom,
                         float& left, float& right);

} // namespace vexlo
