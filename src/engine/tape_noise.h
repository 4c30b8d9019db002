#pragma once

// Tape colour (wow and flutter, crackle, hiss) and the noise unit, sharing one generator.

namespace vexlo {

struct EngineState;
struct SliceConstants;

struct TapeConstants {
    bool wowFlutterOn = false;
    bool crackleOn = false;
    bool hissOn = false;
};

void prepareTape(const EngineState& state, SliceConstants& slice);
void processTape(EngineState& state, const SliceConstants& slice, float& left, float& right);
void processNoise(EngineState& state, const SliceConstants& slice, float& left, float& right);

} // namespace vexlo
