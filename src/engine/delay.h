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

// How long the chain goes on sounding after its input stops, to -60 dB, in seconds: the longer
// of the tempo delay's repeats (its mix, then its feedback per repeat) and the reverb's decay;
// the longest tail the plug-in reports when a unit sounds on its own (noise, hiss, crackle);
// 0 without any of them.
constexpr double kLongestTailSeconds = 60.0;
double tailSeconds(const float* controls, double tempo);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runDelay(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runReverb(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
