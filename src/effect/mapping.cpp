/*
 * Builds a full control set in three ordered passes: resting defaults, then the mode's mappings
 * over them, then a wet level derived from the finished values when no mapping set one. A separate
 * generator expands a mode's seed into sixteen step values. Neither keeps state between calls, so
 * equal arguments give equal results.
 */
#include "effect/mapping.h"

#include <cmath>

namespace vexlo {

namespace {

struct ControlDefault {
    int32_t control;
    float value;
};

// clang-format off
constexpr ControlDefault kControlDefaults[] = {
    {control::filterCutoff,  1.0f},
    {control::filterLfoRate, 0.4f},
    {control::pitchShift,    0.5f},
    {control::modRate,       0.3f},
    {control::gateRate,      0.6f},
    {control::delayTime,     0.5f},
    {control::delayTone,     0.6f},
    {control::reverbSize,    0.5f},
    {control::reverbDecay,   0.5f},
    {control::reverbDamping, 0.4f},
    {control::stereoWidth,   0.5f},
    {control::lowShelf,      0.5f},
    {control::tilt,          0.5f},
    {control::ringModFreq,   0.4f},
};

// The effects that reshape the signal in place; while all of them are idle the engine
// output is the untouched input, so the mode can run fully wet.
constexpr int32_t kInPlaceLevels[] = {
    control::driveAmount,
    control::bitCrush,
    control::downsample,
    control::filterLfoDepth,
    control::pitchMix,
    control::modMix,
    control::gateDepth,
    control::ringModMix,
    control::formantMix,
};
// clang-format on

bool isFlipControl(int32_t index) {
    for (int32_t flipControl : kFlipControls)
        if (flipControl == index) return true;
    return false;
}

float clampUnit(float v) {
    if (v > 1.0f) return 1.0f;
    if (v < 0.0f) return 0.0f;
    return v;
}

} // namespace

void computeEngineControls(const Mode& mode, const float macros[4], bool flip, float effect,
                           EngineControls& out) {
    out = EngineControls{};
    for (const ControlDefault& d : kControlDefaults)
        out[d.control] = d.value;

    bool wetWritten = false;
    for (const ModeMapping& m : mode.mappings) {
        if (m.control < 0) break;
        float scale = m.effectScale;
        // Only the effect term is mirrored: base 0.5 with scale 0.3 at full effect gives 0.2
        // instead of 0.8.
        if (flip && isFlipControl(m.control)) scale = -scale;
        const float curved = m.effectCurve == 1.0f ? effect : powf(effect, m.effectCurve);
        const float macroTerm = m.macro >= 0 ? m.macroDepth * macros[m.macro] : 0.0f;
        // Assigns rather than adds, so a later mapping of the same control replaces the earlier
        // one.
        out[m.control] = clampUnit(fmaf(scale, curved, m.base) + macroTerm);
        if (m.control == control::wetAmount) wetWritten = true;
    }
    if (wetWritten) return;

    bool untouched = out[control::filterCutoff] >= 0.999f;
    for (int32_t level : kInPlaceLevels)
        if (out[level] != 0.0f) untouched = false;
    // Otherwise the wet level rises with effect: 0.1 gives 0.4, and 0.25 or more gives 1.
    out[control::wetAmount] = untouched ? 1.0f : clampUnit(4.0f * effect);
}

void seedStepRandoms(int32_t seed, float out[16]) {
    // Unsigned arithmetic wraps modulo 2^32, so negative or large seeds are well defined.
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 7u;
    x = 1664525u * x + 1013904223u;
    out[0] = 0.0f;
    for (int i = 1; i < 16; ++i) {
        x = 1664525u * x + 1013904223u;
        // The top 24 bits fit a float exactly, so the largest result is 16777215/16777216, below
        // 1.
        out[i] = static_cast<float>(x >> 8) * (1.0f / 16777216.0f);
    }
}

} // namespace vexlo
