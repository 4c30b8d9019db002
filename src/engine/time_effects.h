#pragma once

// Input history and the time effects read from it: stutter, reverse, tape stop, warp.

namespace vexlo {

struct EngineState;
struct SliceConstants;

struct TimeEffectConstants {
    float sixteenthSamples = 0.0f;
};

void prepareTimeEffects(const EngineState& state, SliceConstants& slice);
// Every sample, before the time effects read.
void writeHistory(EngineState& state, float left, float right);
// Only while one of the four time-effect levels is active.
void processTimeEffects(EngineState& state, const SliceConstants& slice, double position,
                        float& left, float& right);

} // namespace vexlo
