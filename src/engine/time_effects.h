#pragma once

// Input history and the time effects read from it: stutter, reverse, tape stop, warp.

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

struct TimeEffectConstants {
    float sixteenthSamples = 0.0f;
    float stutterThreshold = 0.0f; // a step stutters when its first draw is below this
    float reverseThreshold = 0.0f;
    bool tapeStopOn = false;
    float tapeStopStart = 4.0f; // beat within the bar where the slow-down begins
    bool warpOn = false;
    float warpSamples = 0.0f; // largest extra read distance of the warp
    float longestRead = 0.0f; // history mask - 4
};

void prepareTimeEffects(const EngineState& state, SliceConstants& slice);
// Every sample, before the time effects read.
void writeHistory(EngineState& state, float left, float right);
// Only while one of the four time-effect levels is active.
void processTimeEffects(EngineState& state, const SliceConstants& slice, double position,
                        float& left, float& right);

// Slice loops: the history write alone, or the write with the time effects' reads.
void runHistory(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runTimeEffects(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
