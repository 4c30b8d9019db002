#pragma once

// Circular buffers and second-order sections shared by the engine's units.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vexlo {

// Smallest power of two, counting up from 1, that is not less than n.
inline int nextPowerOfTwo(int n) {
    int length = 1;
    while (length < n)
        length <<= 1;
    return length;
}

// Power-of-two ring buffer; wrapping is a bit mask.
struct DelayLine {
    std::vector<float> buffer;
    int mask = 0;
    int index = 0; // the slot the next sample is written to

    // Sized only from the sample-rate set-up, never on the audio path.
    void allocate(int length) {
        buffer.assign(static_cast<size_t>(length), 0.0f);
        mask = length - 1;
        index = 0;
    }
    void clear() {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        index = 0;
    }
    void write(float sample) {
        buffer[static_cast<size_t>(index)] = sample;
        index = (index + 1) & mask;
    }
    float at(int position) const { return buffer[static_cast<size_t>(position & mask)]; }
    float readInterpolated(float position) const {
        return readRingInterpolated(buffer.data(), mask, position);
    }

    // The same read on a buffer and mask held in locals, for the units' slice loops.
    static float readRingInterpolated(const float* data, int mask, float position) {
        // A loop rather than a modulo: positions are at most a few lengths behind.
        while (position < 0.0f)
            position += static_cast<float>(mask + 1);
        const int i = static_cast<int>(position);
        const float f = position - static_cast<float>(i);
        const float a = data[i & mask];
        const float b = data[(i + 1) & mask];
        return a + (b - a) * f;
    }
};

// readRingInterpolated on four positions of a stereo ring at once, for positions >= 0 (where
// truncation is the floor): both taps of a read are one load, so a read at the last slot needs
// the guard slot past the end that mirrors slot 0.
template <class S>
inline void readRingPairs4(const float* left, const float* right, typename S::Int4 masks,
                           typename S::Float4 position, typename S::Float4& outLeft,
                           typename S::Float4& outRight) {
    using F = typename S::Float4;
    const typename S::Int4 whole = S::truncate(position);
    const F fraction = S::sub(position, S::toFloat(whole));
    const typename S::Int4 slot = S::andInt(whole, masks);
    const int s0 = S::template laneInt<0>(slot), s1 = S::template laneInt<1>(slot);
    const int s2 = S::template laneInt<2>(slot), s3 = S::template laneInt<3>(slot);
    F first, second;
    S::loadPairs(left + s0, left + s1, left + s2, left + s3, first, second);
    outLeft = S::add(first, S::mul(S::sub(second, first), fraction));
    S::loadPairs(right + s0, right + s1, right + s2, right + s3, first, second);
    outRight = S::add(first, S::mul(S::sub(second, first), fraction));
}

struct PitchShifter {
    DelayLine line;
    float phase = 0.0f; // 0..1
    int windowLength = 2048;
};

// Transposed direct form II; starts as the identity filter.
struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    float process(float x) {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    void clearState() { z1 = z2 = 0.0f; }
};

} // namespace vexlo
