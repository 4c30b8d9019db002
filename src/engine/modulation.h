#pragma once

// One free-running LFO driving chorus, flanger, phaser or vibrato.

namespace vexlo {

struct EngineState;
struct SliceConstants;

struct ModulationConstants {
    int effect = 0;
    float modHz = 0.05f;
};

void prepareModulation(const EngineState& state, SliceConstants& slice);
void processModulation(EngineState& state, const SliceConstants& slice, float& left, float& right);

} // namespace vexlo
