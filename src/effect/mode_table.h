#pragma once

// The 72 modes (6 engines of 12): names, macro names, matcher keywords, the seed of the
// step randoms, and the mappings that turn Effect and the four macros into engine controls.

#include <cstdint>

namespace vexlo {

constexpr int kEngineCount = 6;
constexpr int kModesPerEngine = 12;
constexpr int kModeCount = kEngineCount * kModesPerEngine;
constexpr int kMaxMappings = 14;

// One term set for one control: base + effectScale * effect^effectCurve
// + macroDepth * macros[macro]. control -1 ends the list; macro -1 means no macro term.
struct ModeMapping {
    int32_t control;
    float base;
    float effectScale;
    int32_t macro;
    float macroDepth;
    float effectCurve;
};

struct Mode {
    const char* name;
    const char* macroNames[4];
    const char* keywords;
    int32_t seed;
    ModeMapping mappings[kMaxMappings];
};

extern const char* const kEngineNames[kEngineCount];
extern const Mode kModeTable[kModeCount];

// Indexes come from the Engine and Mode choices, which are always in range.
const Mode& modeAt(int engine, int mode);

} // namespace vexlo
