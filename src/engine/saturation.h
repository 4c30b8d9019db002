#pragma once

// Ring modulator, sample-and-hold with bit crushing, drive curves and the compressor.

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

struct SaturationConstants {
    float ringHz = 30.0f;
    bool ringFollowsStep = false;
    float ringIncrement = 0.0f; // phase step per sample at ringHz
    int holdPeriod = 1;
    float levels = 0.0f; // quantisation steps; 0 when crushing is off
    float drive = 1.0f;
    float makeupDivisor = 1.0f;
    int curve = 0;
    float threshold = 1.0f;
    float compressorMakeup = 1.0f;
};

// x^0.7 for 0 < x < 1 (the compressor's gain), correctly rounded but for the rarest cases.
float compressorPower(float x);
void prepareSaturation(const EngineState& state, SliceConstants& slice);

// sin(y), the same on every target: the sine fold's curve.
float sineFold(float y);
// One of the four drive curves: 0 soft, 1 asymmetric, 2 hard clip, 3 sine fold.
float driveCurve(int curve, float x);

void processRingModulator(EngineState& state, const SliceConstants& slice, float stepRandom,
                          float& left, float& right);
void processCrush(EngineState& state, const SliceConstants& slice, float& left, float& right);
void processDrive(const SliceConstants& slice, float& left, float& right);
// Right after the drive, whenever it runs: its asymmetric curves leave a DC offset.
void blockDriveDc(EngineState& state, float& left, float& right);
void processCompressor(EngineState& state, const SliceConstants& slice, float& left, float& right);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runRingModulator(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runCrush(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runDrive(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runCompressor(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
