#pragma once

// Two-tap crossfading pitch shifter, also used by the reverb shimmer.

#include "engine/delay_line.h"

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

// Semitones added per sixteenth step when the step interval is randomised.
constexpr float kPitchIntervals[8] = {0.0f, 12.0f, 7.0f, -12.0f, 5.0f, 19.0f, -5.0f, 24.0f};

struct PitchShifterConstants {
    float baseSemitones = 0.0f;
    float baseRatio = 1.0f;
    bool randomInterval = false; // step randomisation on, ring modulator and formant filter off
};

// One sample through a shifter at pitch ratio r.
float shifterStep(PitchShifter& shifter, float x, float ratio);

void preparePitchShifter(const EngineState& state, SliceConstants& slice);
void processPitchShifter(EngineState& state, const SliceConstants& slice, float stepRandom,
                         float& left, float& right);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runPitchShifter(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
