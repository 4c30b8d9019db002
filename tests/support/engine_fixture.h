#pragma once

// Helpers for engine tests: a prepared engine, sine input and tone measurement.

#include <cmath>
#include <vector>

#include "engine/engine_state.h"

namespace vexlo::fixture {

constexpr double kTestPi = 3.14159265358979323846;

// Controls that leave the sound unchanged: every level 0, filter open, neutral centres.
inline EngineControls neutralControls() {
    EngineControls c;
    c[control::wetAmount] = 1.0f;
    c[control::filterCutoff] = 1.0f;
    c[control::pitchShift] = 0.5f;
    c[control::stereoWidth] = 0.5f;
    c[control::lowShelf] = 0.5f;
    c[control::tilt] = 0.5f;
    return c;
}

inline std::vector<float> sine(double frequency, double sampleRate, int length,
                               float amplitude = 0.5f) {
    std::vector<float> out(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        out[static_cast<size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * kTestPi * frequency * i / sampleRate));
    return out;
}

// Amplitude of the component at one frequency, from sample `skip` on (correlation over
// the rest of the signal).
inline double toneAmplitude(const std::vector<float>& x, double frequency, double sampleRate,
                            size_t skip = 0) {
    double re = 0.0, im = 0.0;
    for (size_t i = skip; i < x.size(); ++i) {
        const double w = 2.0 * kTestPi * frequency * static_cast<double>(i) / sampleRate;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(x.size() - skip);
}

inline double toDecibels(double ratio) {
    return 20.0 * std::log10(ratio);
}

struct StereoBuffers {
    std::vector<float> left, right;
};

// Runs a whole signal through the engine in slices of up to 128 samples with fixed targets.
inline StereoBuffers runEngine(EngineState& state, const std::vector<float>& left,
                               const std::vector<float>& right, const EngineControls& targets,
                               double tempo = 120.0, double songPosition = 0.0,
                               uint32_t seed = 11) {
    static const float stepRandoms[16] = {0.1f, 0.7f, 0.3f, 0.9f,  0.5f,  0.2f,  0.8f,  0.4f,
                                          0.6f, 0.0f, 1.0f, 0.35f, 0.65f, 0.15f, 0.85f, 0.45f};
    StereoBuffers out{std::vector<float>(left.size()), std::vector<float>(left.size())};
    const double beatsPerSample = tempo / (60.0 * state.sampleRate);
    for (size_t offset = 0; offset < left.size(); offset += 128) {
        const int n = static_cast<int>(std::min<size_t>(128, left.size() - offset));
        const float* in[2] = {left.data() + offset, right.data() + offset};
        float* outs[2] = {out.left.data() + offset, out.right.data() + offset};
        state.process(in, outs, n, songPosition + beatsPerSample * static_cast<double>(offset),
                      tempo, targets, stepRandoms, seed);
    }
    return out;
}

} // namespace vexlo::fixture
