#pragma once

// Tempo delay with filtered feedback and ping-pong, and the reverb step with its shimmer.

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

struct DelayConstants {
    float delaySamples = 1.0f;
    float feedback = 0.0f;
    bool pingPong = false;
    float delayMix = 0.0f;
    bool shimmerOn = false;
    float shimmerAmount = 0.0f; // feedback of the previous outputs into the reverb
    float reverbReturn = 0.0f;
};

void prepareDelay(const EngineState& state, SliceConstants& slice);
void processDelay(EngineState& state, const SliceConstants& slice, float& left, float& right);
// The reverb's place in the chain: shimmer feedback, network, return level.
void processReverb(EngineState& state, const SliceConstants& slice, float& left, float& right);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runDelay(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runReverb(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
