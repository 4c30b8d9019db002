#pragma once

// The engine's whole memory between samples, and the values fixed for one slice.

#include <cstdint>

#include "engine/delay.h"
#include "engine/delay_line.h"
#include "engine/engine_controls.h"
#include "engine/filters.h"
#include "engine/modulation.h"
#include "engine/pitch_shifter.h"
#include "engine/reverb.h"
#include "engine/rhythm.h"
#include "engine/saturation.h"
#include "engine/slice_signal.h"
#include "engine/tape_noise.h"
#include "engine/time_effects.h"

namespace vexlo {

struct SliceConstants {
    float secondsPerBeat = 0.5f;
    double beatsPerSample = 0.0;
    uint32_t seed = 0;

    // Activity of each chain step, decided once per slice.
    bool timeEffectsOn = false;
    bool ringModOn = false;
    bool crushOn = false;
    bool driveOn = false;
    bool filterOn = false;
    bool formantOn = false;
    bool bassShelfOn = false;
    bool tiltOn = false;
    bool exciterOn = false;
    bool compressorOn = false;
    bool pitchShifterOn = false;
    bool modulationOn = false;
    bool tapeOn = false;
    bool gateOn = false;
    bool pumpOn = false;
    bool autoPanOn = false;
    bool delayOn = false;
    bool reverbOn = false;
    bool noiseOn = false;
    bool anyUnitOn = false; // the output DC blocker runs only behind a unit that works
    // Whether any active unit reads the per-sample positions or step randoms.
    bool positionsUsed = false;
    bool stepRandomsUsed = false;

    SaturationConstants saturation;
    FilterConstants filters;
    TimeEffectConstants timeEffects;
    RhythmConstants rhythm;
    PitchShifterConstants pitch;
    ModulationConstants modulation;
    TapeConstants tape;
    DelayConstants delay;
};

// The plug-in's last step, run by the engine in its own output loop when the plug-in's mix and
// gain are settled: out = (dry + (wet - dry) * mix) * gain per channel, the right channel
// stored last (a single output takes both).
struct FinalMix {
    const float* dry[2];
    float* out[2];
    float mix, gain;
};

struct EngineState {
    float sampleRate = 44100.0f;
    float controls[kControlCount] = {}; // smoothed controls the units read
    bool resetPending = true;           // next process call copies the targets
    bool controlsSettled = false;       // the last smoothing pass moved no control
    EngineControls settledTargets;      // the targets of that pass
    // The last slice's constants, which stand while the controls, tempo and seed do.
    SliceConstants preparedSlice;
    bool slicePrepared = false;
    double preparedTempo = 0.0;
    uint32_t preparedSeed = 0;
    DelayLine chorusLine[2];
    DelayLine tapeLine[2];
    DelayLine delayLine[2];
    DelayLine historyLine[2];
    PitchShifter pitchShifter[2];
    Reverb reverb;
    PitchShifter shimmerShifter;
    Biquad shimmerHighPass;           // keeps the shimmer loop from closing on itself below audio
    float svfState[2][2] = {};        // [channel][integrator]
    float formantState[2][2][2] = {}; // [formant][channel][integrator]
    Biquad bassShelf[2], tiltLow[2], tiltHigh[2], exciterHighPass[2];
    Biquad crackleLowPass[2];
    Biquad delayLowPass[2], delayHighPass[2];
    Biquad noiseLowPass[2];
    float phaserStages[2][6] = {};
    float phaserFeedback[2] = {};
    float heldSample[2] = {};
    float driveDcPole = 0.0f;      // the drive's DC blocker: exp(-2 pi 10 Hz / rate)
    float driveDcState[2][2] = {}; // [channel][last input, last output]
    // The blocker behind the last unit, with the drive blocker's pole and layout.
    float outputDcState[2][2] = {};
    float envelope[2] = {};
    float dryPower = 0.0f, wetPower = 0.0f;
    float autoGain = 1.0f, autoGainTarget = 1.0f;
    // Set at a reset and when both meters fall below their floors; cleared once the meters have
    // been seeded from a slice that holds both a dry and a wet signal, after which they are seeded
    // again for loudnessLearning more samples (output_stage.h).
    bool loudnessIdle = true;
    int loudnessLearning = 0;
    float compEnvelope = 0.0f;
    float gateEnvelope = 1.0f;
    float tapeStopLag = 0.0f;
    float ringPhase = 0.0f, modPhase = 0.0f, wowPhase = 0.0f, flutterPhase = 0.0f;
    int holdCounter = 0;
    int lastStep = -1;
    bool stutterOn = false, reverseOn = false;
    float stutterLength = 0.0f;
    float stutterCounter = 0.0f;
    // stutterCounter modulo the stutter's loop length, kept step by step: the same value as
    // fmodf(stutterCounter, length) without the library call, however long a step lasts.
    float stutterPhase = 0.0f;
    uint32_t noiseState = 0x1234567u;
    SliceSignal signal; // scratch of the current slice, not memory between slices

    // Sizes every buffer for the rate and clears the state; never called on the audio path.
    void setSampleRate(double rate);
    // Clears signal memory without resizing; oscillator phases run on.
    void reset();
    // Clears everything a non-finite value can stick in, the fields reset keeps included.
    void clearAfterFault();
    // One slice of at most 128 samples; output arrays are separate from the input arrays.
    void process(const float* const input[2], float* const output[2], int n, double songPosition,
                 double tempo, const EngineControls& targets, const float stepRandoms[16],
                 uint32_t seed);
    // The same, then the plug-in's final mix into mix.out (output is scratch). Returns 0 while
    // every sample of mix.out is finite, NaN once one is not.
    float process(const float* const input[2], float* const output[2], int n, double songPosition,
                  double tempo, const EngineControls& targets, const float stepRandoms[16],
                  uint32_t seed, const FinalMix& mix);

    float processSlice(const float* const input[2], float* const output[2], int n,
                       double songPosition, double tempo, const EngineControls& targets,
                       const float stepRandoms[16], uint32_t seed, const FinalMix* mix);

    // The same slice through the per-sample chain: every sample passes all units before the
    // next one starts. Renders what process renders; kept as the reference for the unit loops.
    void processReference(const float* const input[2], float* const output[2], int n,
                          double songPosition, double tempo, const EngineControls& targets,
                          const float stepRandoms[16], uint32_t seed);

    // First step of process: selectors jump, everything else glides 35 % per call. Returns
    // whether any control moved (or a reset made them jump).
    bool smoothControls(const EngineControls& targets);
    // The per-slice preparation both chains share: smoothing, slice constants, activity and
    // the coefficient refresh. Controls that did not move, at the same tempo and seed, give
    // the same constants and coefficients as the slice before: those stand.
    const SliceConstants& prepareSlice(const EngineControls& targets, double tempo, uint32_t seed);
};

// Values that stay fixed for one slice, computed once in the preparation of process.

} // namespace vexlo
