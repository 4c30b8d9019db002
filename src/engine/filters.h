#pragma once

// Multimode state-variable filter with its tempo LFO, the two-formant vowel filter, and the
// fixed equaliser (bass shelf, tilt, exciter).

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

// Vowels a, e, i, o, u in Hz.
// clang-format off
constexpr float kVowelF1[5] = { 800.0f,  400.0f,  270.0f, 450.0f, 325.0f};
constexpr float kVowelF2[5] = {1150.0f, 1900.0f, 2300.0f, 800.0f, 700.0f};
// clang-format on

struct FilterConstants {
    int type = 0; // 0 low-pass, 1 band-pass, 2 high-pass, 3 notch
    float damping = 2.0f;
    bool resonanceClip = false;
    bool lfoOn = false;
    int lfoShape = 0;
    double lfoDivision = 1.0; // beats
    float lfoHalfDepth = 0.0f;
    float fixedG = 0.0f; // coefficient while the LFO is off
    bool formantFollowsStep = false;
    float fixedG1 = 0.0f, fixedG2 = 0.0f; // formant coefficients of the set vowel
    float maxCutoff = 0.0f;
    float sampleRate = 44100.0f;
};

void prepareFilters(const EngineState& state, SliceConstants& slice);
// Designs the equaliser sections whose gains are in use; part of the coefficient refresh.
void refreshEqualiser(EngineState& state, const SliceConstants& slice);

// The cutoff coefficient g at position p, the power as a series (a few units in the last
// place from powf): the form for a cutoff that moves every sample.
float lfoCutoffCoefficient(const FilterConstants& f, float position);

// The filter LFO in -1..1 at beat position p for the slice's shape and division.
float filterLfoValue(const EngineState& state, const SliceConstants& slice, double position,
                     float stepRandom);

// Cutoff positions (before clamping) to coefficients for the LFO's samples of one slice.
void lfoCoefficients(const FilterConstants& f, const float* positions, float* g, int n);

void processMultimodeFilter(EngineState& state, const SliceConstants& slice, double position,
                            float stepRandom, float& left, float& right);
void processFormantFilter(EngineState& state, const SliceConstants& slice, float stepRandom,
                          float& left, float& right);
void processEqualiser(EngineState& state, const SliceConstants& slice, float& left, float& right);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runMultimodeFilter(EngineState& state, SliceSignal& signal, const SliceConstants& slice,
                        int n);
void runFormantFilter(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runEqualiser(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
