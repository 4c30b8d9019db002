#pragma once

// Rhythmic gain units: pattern gate, pump and auto-pan.

#include <cstdint>

namespace vexlo {

struct EngineState;
struct SliceConstants;
struct SliceSignal;

// Sixteen-step gate patterns; bit 15 is the first step, a set bit an open step.
// clang-format off
constexpr uint16_t kGatePatterns[16] = {
    0xFFFF, // xxxxxxxxxxxxxxxx
    0xAAAA, // x.x.x.x.x.x.x.x.
    0xEEEE, // xxx.xxx.xxx.xxx.
    0xDDDD, // xx.xxx.xxx.xxx.x
    0xB6DB, // x.xx.xx.xx.xx.xx
    0x9249, // x..x..x..x..x..x
    0xF0F0, // xxxx....xxxx....
    0xCCCC, // xx..xx..xx..xx..
    0xEAEA, // xxx.x.x.xxx.x.x.
    0xBDBD, // x.xxxx.xx.xxxx.x
    0x8888, // x...x...x...x...
    0xFAFA, // xxxxx.x.xxxxx.x.
    0x6DB6, // .xx.xx.xx.xx.xx.
    0xE6E6, // xxx..xx.xxx..xx.
    0xF6F6, // xxxx.xx.xxxx.xx.
    0xA5A5, // x.x..x.xx.x..x.x
};
// clang-format on

struct RhythmConstants {
    double gateDivision = 1.0; // beats; also the auto-pan period
    int pattern = 0xFFFF;
};

void prepareRhythm(const EngineState& state, SliceConstants& slice);
// e^a for -9 < a <= 0, correctly rounded but for the rarest cases; the pump's decay.
float pumpExponential(float a);
void processGate(EngineState& state, const SliceConstants& slice, double position, float& left,
                 float& right);
void processPump(EngineState& state, const SliceConstants& slice, double position, float& left,
                 float& right);
void processAutoPan(EngineState& state, const SliceConstants& slice, double position, float& left,
                    float& right);

// Slice loops over the signal (slice_signal.h), same results as the per-sample forms above.
void runGate(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runPump(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);
void runAutoPan(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n);

} // namespace vexlo
