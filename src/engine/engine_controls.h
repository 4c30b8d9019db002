#pragma once

#include <cstdint>

// The engine's control vector: 51 values in 0..1 that the macro mapping computes
// once per block and the engine smooths per slice.

namespace vexlo {

constexpr int kControlCount = 51;

// Named indexes, read as control::filterCutoff.
namespace control {
// clang-format off
enum Index : int {
    wetAmount       = 0,
    driveAmount     = 1,
    driveType       = 2,
    bitCrush        = 3,
    downsample      = 4,
    filterCutoff    = 5,
    filterResonance = 6,
    filterType      = 7,
    filterLfoDepth  = 8,
    filterLfoRate   = 9,
    filterLfoShape  = 10,
    pitchShift      = 11,
    pitchMix        = 12,
    stepRandomize   = 13,
    modType         = 14,
    modRate         = 15,
    modDepth        = 16,
    modFeedback     = 17,
    modMix          = 18,
    gateDepth       = 19,
    gateRate        = 20,
    gatePattern     = 21,
    autoPanDepth    = 22,
    pumpDepth       = 23,
    stutterChance   = 24,
    reverseChance   = 25,
    tapeStop        = 26,
    tempoWarp       = 27,
    wowFlutter      = 28,
    tapeHiss        = 29,
    crackle         = 30,
    delayTime       = 31,
    delayFeedback   = 32,
    delayMix        = 33,
    delayPingPong   = 34,
    delayTone       = 35,
    reverbSize      = 36,
    reverbDecay     = 37,
    reverbMix       = 38,
    reverbDamping   = 39,
    shimmer         = 40,
    stereoWidth     = 41,
    compressAmount  = 42,
    exciterAmount   = 43,
    lowShelf        = 44,
    tilt            = 45,
    ringModMix      = 46,
    ringModFreq     = 47,
    formantMix      = 48,
    formantVowel    = 49,
    noiseAmount     = 50,
};
// clang-format on
} // namespace control

struct EngineControls {
    float values[kControlCount] = {};
    // Set by a caller that knows when the values change: equal non-zero revisions hold equal
    // values, so the engine need not compare them. 0: not known.
    uint32_t revision = 0;

    float& operator[](int index) { return values[index]; }
    float operator[](int index) const { return values[index]; }
};

} // namespace vexlo
