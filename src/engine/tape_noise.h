#pragma once

// Tape colour (wow and flutter, crackle, hiss) and the noise unit, sharing one generator.

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

struct TapeConstants {
    bool wowFlutterOn = false;
    bool crackleOn = false;
    bool hissOn = false;
    float wowIncrement = 0.0f;      // 0.55 Hz, per sample
    float flutterIncrement = 0.0f;  // 6.5 Hz, per sample
    float wowFlutterSamples = 0.0f; // sample rate * 1 ms * wowFlutter
    float clickChance = 0.0f;
    float crackleLevel = 0.0f; // scales the click size
    float hissLevel = 0.0f;
    float noiseLevel = 0.0f;
};

void prepareTape(const EngineState& state, SliceConstants& slice);
void processTape(EngineState& state, const SliceConstants& slice, float& left, float& right);
void processNoise(EngineState& state, const SliceConstants& slice, float& left, float& right);

// When both run, runTape also draws the noise unit's additions into the signal's noise arrays,
// keeping the generator's and the shared filters' sample-by-sample order; runNoise adds them.
void runTape(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runNoise(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
