#include "engine/reverb.h"

#include "engine/kernels.h"

#include <algorithm>
#include <cmath>

namespace vexlo {

namespace {

constexpr int kAllpassLineSizes[4] = {512, 256, 1024, 1024};
constexpr int kPreDelaySamples = 440;
constexpr float kDiffusion = 0.6f;

// One series all-pass diffuser with delay D, reading before the write.
inline float diffuse(DelayLine& line, int delay, float x) {
    const float d = line.at(line.index - delay);
    line.write(x + kDiffusion * d);
    return d - kDiffusion * x;
}

} // namespace

void Reverb::setSampleRate(double rate) {
    sampleRate = static_cast<float>(rate);
    for (int i = 0; i < 8; ++i) {
        combBaseLength[i] = static_cast<float>(kCombLengths[i]);
        // Room for 2.6 times the base length; the largest size factor is 2.25.
        const int length =
            static_cast<int>(static_cast<float>(kCombLengths[i]) * 2.6f * sampleRate / 44100.0f);
        combLine[i].allocate(nextPowerOfTwo(length + 64));
        combDampState[i] = 0.0f;
    }
    for (int i = 0; i < 8; ++i)
        allpassLine[i].allocate(kAllpassLineSizes[i & 3]);
    preDelayLine.allocate(nextPowerOfTwo(static_cast<int>(sampleRate * 0.1f) + 8));
    lastOutL = lastOutR = 0.0f;
}

void Reverb::reset() {
    for (DelayLine& line : combLine)
        line.clear();
    for (DelayLine& line : allpassLine)
        line.clear();
    preDelayLine.clear();
    std::fill(std::begin(combDampState), std::end(combDampState), 0.0f);
}

void Reverb::setParameters(float size, float decay, float dampingControl) {
    sizeFactor = 0.35f + 1.9f * size;
    const float decaySamples = (0.25f + 9.0f * (decay * decay)) * sampleRate; // to -60 dB
    for (int i = 0; i < 8; ++i) {
        const float longest = static_cast<float>(combLine[i].mask - 4);
        combLength[i] = std::min(longest, sizeFactor * combBaseLength[i] * sampleRate / 44100.0f);
        combGain[i] = powf(10.0f, -3.0f * combLength[i] / decaySamples);
    }
    damping = 0.05f + 0.85f * dampingControl;
}

void Reverb::process(float inL, float inR, float amount, float& outL, float& outR) {
    // The pre-delay is a fixed 440 samples, whatever the sample rate.
    preDelayLine.write((inL + inR) * 0.5f);
    const float pre = preDelayLine.at(preDelayLine.index - (kPreDelaySamples + 1));

    float xL = pre + 0.3f * amount * softClip(lastOutL);
    float xR = pre + 0.3f * amount * softClip(lastOutR);
    for (int k = 0; k < 4; ++k) {
        xL = diffuse(allpassLine[k], allpassLength[k], xL);
        xR = diffuse(allpassLine[4 + k], allpassLength[k] + 7, xR);
    }

    lfoPhase += 0.7f / sampleRate;
    if (lfoPhase > 1.0f) lfoPhase -= 1.0f;

    const float absorb = 1.0f - damping;
    float v[8];
    float sum = 0.0f;
    for (int i = 0; i < 8; ++i) {
        const float w = parabolicWave(lfoPhase + static_cast<float>(i) * 0.125f);
        const float m = (i & 1) ? 6.0f * w : -6.0f * w;
        const DelayLine& line = combLine[i];
        const float d = line.readInterpolated(static_cast<float>(line.index) - combLength[i] + m);
        combDampState[i] += (d - combDampState[i]) * absorb;
        v[i] = combDampState[i] * combGain[i];
        sum += v[i];
    }

    // Subtracting a quarter of the sum is the Householder mix of eight lines.
    const float mix = 0.25f * sum;
    const float inputL = 0.35f * xL;
    const float inputR = 0.35f * xR;
    for (int i = 0; i < 4; ++i)
        combLine[i].write(v[i] - mix + inputL);
    for (int i = 4; i < 8; ++i)
        combLine[i].write(v[i] - mix + inputR);

    outL = 0.35f * (v[0] + v[2] + v[4] + v[6]);
    outR = 0.35f * (v[1] + v[3] + v[5] + v[7]);
    lastOutL = outL;
    lastOutR = outR;
}

} // namespace vexlo
