#pragma once

// Sample-rate conversion of planar stereo with libsoxr's very high quality recipe
// (SOXR_VHQ: 28-bit precision, about 170 dB of rejection, linear phase, the passband flat to
// 91 % of the lower Nyquist frequency), block by block in constant memory. The library takes
// the filter's delay out: output frame n lies at input time n / toRate, and N input frames
// give N * toRate / fromRate output frames, rounded.

#include <soxr.h>

#include <vector>

#include "render.h"

namespace vexlo::cli {

class Resampler {
public:
    Resampler(double fromRate, double toRate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Converts frames of input; what the filter gives for them replaces left and right.
    void convert(const float* inLeft, const float* inRight, int frames, std::vector<float>& left,
                 std::vector<float>& right);
    // Ends the input: the filter's last frames replace left and right.
    void finish(std::vector<float>& left, std::vector<float>& right);

private:
    void run(const float* inLeft, const float* inRight, size_t frames, std::vector<float>& left,
             std::vector<float>& right);

    soxr_t handle = nullptr;
    double ratio;
};

// The source at another rate, as render() reads it: the whole input, and the filter's end.
AudioSource resampledSource(AudioSource source, double fromRate, double toRate);

// A sink at another rate; finish() passes on the filter's last frames.
class ResampledSink {
public:
    ResampledSink(AudioSink sink, double fromRate, double toRate);
    void operator()(const float* left, const float* right, int frames);
    void finish();

private:
    AudioSink sink;
    Resampler resampler;
    std::vector<float> left, right;
};

} // namespace vexlo::cli
