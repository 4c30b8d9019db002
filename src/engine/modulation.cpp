#include "engine/modulation.h"

#include <algorithm>
#include <cmath>

#include "engine/engine_state.h"
#include "engine/kernels.h"

namespace vexlo {

namespace {

constexpr float kPi = 3.14159265358979f;

enum Effect : int { chorus = 0, flanger = 1, phaser = 2, vibrato = 3, wobble = 4 };

// clang-format off
// Delay in ms = base + sweep * modDepth * (1 - w), per effect; the phaser has no delay.
constexpr float kDelayBaseMs[5]  = {8.0f, 0.3f, 0.0f, 1.0f, 1.0f};
constexpr float kDelaySweepMs[5] = {6.0f, 3.5f, 0.0f, 4.0f, 2.5f};
// clang-format on

float phaserStep(EngineState& state, const ModulationConstants& m, int ch, float x, float w,
                 float depth) {
    const float fc = std::min(200.0f * powf(20.0f, 0.5f - 0.5f * w * depth), m.maxPhaserHz);
    const float g = tanf(fc * kPi / state.sampleRate);
    const float a = (g - 1.0f) / (g + 1.0f);
    float u = x + m.phaserFeedback * state.phaserFeedback[ch];
    for (float& s : state.phaserStages[ch]) {
        const float y = s + a * u;
        s = u - a * y;
        u = y;
    }
    state.phaserFeedback[ch] = u;
    return (x + u) * 0.7f;
}

float modulate(EngineState& state, const ModulationConstants& m, int ch, float x, float w,
               float depth) {
    DelayLine& line = state.chorusLine[ch];
    const float distance = state.sampleRate * (m.baseMs + m.sweepMs * (1.0f - w)) * 0.001f;
    switch (m.effect) {
    case chorus: {
        const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
        line.write(x);
        return (x + d) * 0.7f;
    }
    case flanger: {
        const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
        line.write(x + m.flangerFeedback * d);
        return (x + d) * 0.7f;
    }
    case phaser:
        return phaserStep(state, m, ch, x, w, depth);
    case vibrato:
        line.write(x);
        return line.readInterpolated(static_cast<float>(line.index) - distance);
    default: {
        line.write(x);
        const float d = line.readInterpolated(static_cast<float>(line.index) - distance);
        return d * (1.0f - 0.35f * w * depth);
    }
    }
}

} // namespace

void prepareModulation(const EngineState& state, SliceConstants& slice) {
    const float* c = state.controls;
    ModulationConstants& m = slice.modulation;
    m.effect = std::min(static_cast<int>(c[control::modType] * 5.0f), 4);
    const float rate = c[control::modRate];
    m.modHz = 0.05f + 9.0f * (rate * rate);
    m.phaseIncrement = m.modHz / state.sampleRate;
    m.baseMs = kDelayBaseMs[m.effect];
    m.sweepMs = kDelaySweepMs[m.effect] * c[control::modDepth];
    m.flangerFeedback = 0.9f * c[control::modFeedback];
    m.phaserFeedback = 0.7f * c[control::modFeedback];
    m.maxPhaserHz = 0.45f * state.sampleRate;
}

void processModulation(EngineState& state, const SliceConstants& slice, float& left, float& right) {
    const ModulationConstants& m = slice.modulation;
    const float depth = state.controls[control::modDepth];
    const float mix = state.controls[control::modMix];
    state.modPhase = frac(state.modPhase + m.phaseIncrement);
    // The right channel runs a quarter cycle ahead.
    const float wL = parabolicWave(state.modPhase);
    const float wR = parabolicWave(state.modPhase + 0.25f);
    left += (modulate(state, m, 0, left, wL, depth) - left) * mix;
    right += (modulate(state, m, 1, right, wR, depth) - right) * mix;
}

void runModulation(EngineState& state, SliceSignal& signal, const SliceConstants& slice, int n) {
    for (int i = 0; i < n; ++i)
        processModulation(state, slice, signal.left[i], signal.right[i]);
}

} // namespace vexlo
