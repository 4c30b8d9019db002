#pragma once

// Stereo reverb: a fixed mono pre-delay, four series all-pass diffusers per channel and an
// eight-line feedback network with slowly modulated lengths and one-pole damping. The 0.7 Hz
// modulation is evaluated every eight samples and followed in straight steps between: each
// read keeps its taps' distance for the eight samples and steps its fraction alone.

#include "engine/delay_line.h"
#include "engine/simd.h"

namespace vexlo {

// Network line lengths in samples at 44100 Hz.
constexpr int kCombLengths[8] = {1117, 1263, 1399, 1557, 1693, 1831, 1979, 2113};
// Left diffuser delays in samples; the right channel's are 7 samples longer.
constexpr int kAllpassLengths[4] = {142, 107, 379, 277};

struct Reverb {
    float lastOutL = 0.0f;
    float lastOutR = 0.0f;
    float sampleRate = 44100.0f;
    float sizeFactor = 1.0f;
    float damping = 0.4f;
    float lfoPhase = 0.0f;  // where the current eight-sample group of the modulation ends
    int lfoCount = 0;       // samples of the current group done, 0..7
    float lfoSlope[8] = {}; // each line's modulation: its step per sample within the group
    float lfoEnd[8] = {};   // its value in samples at the group's end
    // Each line's read at the last sample: its older tap readWhole + 1 samples behind the
    // newest, readFraction of the way from the newer tap to the older (it may pass 0 or 1 by
    // the group's few steps).
    int readWhole[8] = {};
    float readFraction[8] = {};
    DelayLine combLine[8];
    float combBaseLength[8] = {};
    float combLength[8] = {};
    float combGain[8] = {};
    float combDampState[8] = {};
    DelayLine allpassLine[8]; // four left, then four right
    int allpassLength[4] = {kAllpassLengths[0], kAllpassLengths[1], kAllpassLengths[2],
                            kAllpassLengths[3]};
    DelayLine preDelayLine;
    // The controls the gains were last designed for; NaN until then (and after a rate change).
    float designedSize = __builtin_nanf("");
    float designedDecay = __builtin_nanf("");
    float designedDamping = __builtin_nanf("");

    // Allocates every line for the rate; not for the audio path.
    void setSampleRate(double rate);
    void reset();
    // Size, decay and damping in 0..1; once per slice, designing (eight powf calls) only when
    // they moved.
    void setParameters(float size, float decay, float dampingControl);
    // amount scales the feedback of the previous outputs into the input (the shimmer path).
    // The per-sample reference form.
    void process(float inL, float inR, float amount, float& outL, float& outR);

    // n samples at once, with the same result as n calls of process (the shimmer shifter and
    // its high-pass, if given, stepped before each as the chain does). Each network line is longer
    // than a slice, so a slice's reads all come before its writes and the eight lines run side by
    // side.
    template <class Simd>
    void processSliceWith(const float* inL, const float* inR, int n, float amount,
                          PitchShifter* shimmer, Biquad* shimmerFilter, float* outL, float* outR);
    void processSlice(const float* inL, const float* inR, int n, float amount,
                      PitchShifter* shimmer, Biquad* shimmerFilter, float* outL, float* outR) {
        processSliceWith<simd::Native>(inL, inR, n, amount, shimmer, shimmerFilter, outL, outR);
    }
};

} // namespace vexlo
