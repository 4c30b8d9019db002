#pragma once

// Rhythmic gain units: pattern gate, pump and auto-pan.

namespace vexlo {

struct EngineState;
struct SliceConstants;

struct RhythmConstants {
    double gateDivision = 1.0; // beats
    int pattern = 0xFFFF;
};

void prepareRhythm(const EngineState& state, SliceConstants& slice);
void processGate(EngineState& state, const SliceConstants& slice, double position, float& left,
                 float& right);
void processPump(EngineState& state, const SliceConstants& slice, double position, float& left,
                 float& right);
void processAutoPan(EngineState& state, const SliceConstants& slice, double position, float& left,
                    float& right);

} // namespace vexlo
