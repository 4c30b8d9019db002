#pragma once

// The three settings every mode is rendered at when two renderings are compared (the unit loops
// against the per-sample chain, one build against another), and the programme they render.

#include <cmath>
#include <cstdint>
#include <vector>

namespace vexlo::fixture {

struct RenderSetting {
    const char* name;
    double sampleRate;
    double tempo;
    bool playing;
    float effect; // Effect as a fraction; the macros stay at their defaults
    bool flip;
};

// clang-format off
constexpr RenderSetting kRenderSettings[3] = {
    {"44.1 kHz, 117 BPM, playing",         44100.0, 117.0, true,  0.5f, false},
    {"48 kHz, 293 BPM, stopped, Effect 1", 48000.0, 293.0, false, 1.0f, false},
    {"96 kHz, 31 BPM, Flip on",            96000.0,  31.0, true,  0.5f, true },
};
// clang-format on

// Kick, chord and hi-hat, so rhythmic, spectral and level effects all have work; phase
// sets the chord apart between the channels.
inline std::vector<float> programme(size_t frames, double rate, double phase) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<float> signal(frames);
    uint32_t noise = 99u;
    for (size_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        const double beat = std::fmod(t * 2.0, 1.0);
        const double kick = std::exp(-beat * 30.0) * std::sin(2.0 * kPi * 55.0 * t);
        const double chord =
            0.2 * (std::sin(2.0 * kPi * 220.0 * t + phase) + std::sin(2.0 * kPi * 277.2 * t) +
                   std::sin(2.0 * kPi * 329.6 * t));
        const double hat = std::exp(-std::fmod(t * 8.0, 1.0) * 60.0) *
                           (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
        signal[i] = static_cast<float>(0.5 * kick + chord + 0.15 * hat);
    }
    return signal;
}

} // namespace vexlo::fixture
