#pragma once

// One free-running LFO driving chorus, flanger, phaser or vibrato.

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

void prepareModulation(const EngineState& state, SliceConstants& slice);
void processModulation(EngineState& state, const SliceConstants& slice, float& left, float& right);
// n samples at once: the delay effects with the same result, the phaser's coefficient from a
// series instead of powf and tanf (within a few units in the last place).
void processModulationSlice(EngineState& state, const SliceConstants& slice, float* left,
                            float* right, int n);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runModulation(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
