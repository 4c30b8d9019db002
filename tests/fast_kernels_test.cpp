// The slice-at-a-time kernels against their per-sample reference forms: bit for bit where the
// arithmetic is the same, within a stated tolerance where a series replaces a library call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine_state.h"
#include "engine/fast_math.h"
#include "engine/kernels.h"
#include "engine/simd.h"
#include "engine_fixture.h"
#include "framework/float_control.h"

namespace vexlo {
namespace {

// Uneven slice lengths, so that slice edges fall everywhere.
constexpr int kSliceLengths[] = {128, 1, 37, 128, 64, 127, 5, 100};

// Noise bursts with silences between them, so that tails decay and restart.
std::vector<float> bursts(int length, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(length));
    uint32_t s = seed;
    for (int i = 0; i < length; ++i) {
        s = lcgNext(s);
        const bool on = (i / 3000) % 3 != 2;
        x[static_cast<size_t>(i)] = on ? lcgUniform(s) - 0.5f : 0.0f;
    }
    return x;
}

uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Index of the first sample whose bits differ, or -1.
int firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i])) return static_cast<int>(i);
    return -1;
}

struct Difference {
    double maxAbs = 0.0;
    double rmsRatio = 0.0; // RMS of the difference over RMS of the reference
};

Difference compare(const std::vector<float>& reference, const std::vector<float>& fast) {
    double diff = 0.0, power = 0.0;
    Difference d;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double e = static_cast<double>(fast[i]) - reference[i];
        d.maxAbs = std::max(d.maxAbs, std::fabs(e));
        diff += e * e;
        power += static_cast<double>(reference[i]) * reference[i];
    }
    d.rmsRatio = power > 0.0 ? std::sqrt(diff / power) : 0.0;
    return d;
}

TEST(Series, StayWithinAFewUnitsInTheLastPlace) {
    using S = simd::Native;
    double exp2Error = 0.0, pow20Error = 0.0, tanError = 0.0;
    for (int k = 0; k <= 100000; ++k) {
        const double t = k / 100000.0;
        const float x = static_cast<float>(9.25 * t);
        exp2Error = std::max(exp2Error, std::fabs(exp2Series(x) / std::exp2(double(x)) - 1.0));
        const float u = static_cast<float>(t);
        const float p = S::lane<0>(pow20Series<S>(S::splat(u)));
        pow20Error = std::max(pow20Error, std::fabs(p / std::pow(20.0, double(u)) - 1.0));
        const float a = static_cast<float>((2.0 * t - 1.0) * 0.7853981633974483);
        const float y = S::lane<0>(tanSeries<S>(S::splat(a)));
        tanError = std::max(tanError, std::fabs(y - std::tan(double(a))));
    }
    EXPECT_LT(exp2Error, 3e-7);
    EXPECT_LT(pow20Error, 3e-7);
    EXPECT_LT(tanError, 1.5e-7);
}

TEST(Series, WaveOfFourPhasesIsTheScalarWave) {
    using S = simd::Native;
    for (int k = 0; k < 4000; ++k) {
        const float phase = static_cast<float>(k) * 0.000437f;
        alignas(16) float w[4];
        S::store(w, parabolicWave4<S>(S::splat(phase)));
        ASSERT_EQ(bits(w[0]), bits(parabolicWave(phase))) << phase;
    }
}

// Runs the reverb (and the shimmer shifter before each sample, as the chain does) sample by
// sample and a slice at a time, with the size gliding between slices.
struct ReverbCase {
    double rate;
    float size, decay, damping, amount;
    bool shimmer;
};

template <class Simd> void expectReverbSlicesMatch(const ReverbCase& c) {
    qel::FlushToZeroScope flushToZero;
    EngineState reference, fast;
    reference.setSampleRate(c.rate);
    fast.setSampleRate(c.rate);
    const int length = static_cast<int>(c.rate * 0.6);
    const std::vector<float> inL = bursts(length, 3), inR = bursts(length, 4);
    std::vector<float> refL(inL.size()), refR(inL.size()), fastL(inL.size()), fastR(inL.size());
    float size = c.size;
    int start = 0;
    for (int slice = 0; start < length; ++slice) {
        const int n = std::min(kSliceLengths[slice % 8], length - start);
        size += (std::min(c.size + 0.2f, 1.0f) - size) * 0.35f;
        reference.reverb.setParameters(size, c.decay, c.damping);
        fast.reverb.setParameters(size, c.decay, c.damping);
        for (int i = start; i < start + n; ++i) {
            Reverb& r = reference.reverb;
            if (c.shimmer)
                r.lastOutL = r.lastOutR = shifterStep(reference.shimmerShifter, r.lastOutL, 2.0f);
            r.process(inL[size_t(i)], inR[size_t(i)], c.amount, refL[size_t(i)], refR[size_t(i)]);
        }
        fast.reverb.processSliceWith<Simd>(&inL[size_t(start)], &inR[size_t(start)], n, c.amount,
                                           c.shimmer ? &fast.shimmerShifter : nullptr,
                                           &fastL[size_t(start)], &fastR[size_t(start)]);
        start += n;
    }
    EXPECT_EQ(firstDifference(refL, fastL), -1);
    EXPECT_EQ(firstDifference(refR, fastR), -1);
    EXPECT_EQ(bits(reference.reverb.lfoPhase), bits(fast.reverb.lfoPhase));
}

// clang-format off
const ReverbCase kReverbCases[] = {
    {44100.0, 0.5f, 0.5f, 0.4f, 0.0f,   false},
    {48000.0, 0.0f, 1.0f, 0.0f, 0.35f,  true},  // shortest lines, full shimmer
    {96000.0, 1.0f, 0.2f, 1.0f, 0.1f,   true},
    {44100.0, 0.8f, 0.9f, 0.6f, 0.2f,   false}, // feedback without the shifter
    {8000.0,  0.0f, 0.7f, 0.3f, 0.35f,  true},  // lines shorter than a slice
};
// clang-format on

TEST(ReverbSlice, NativeFormMatchesTheReferenceBitForBit) {
    for (const ReverbCase& c : kReverbCases) {
        SCOPED_TRACE(c.rate);
        expectReverbSlicesMatch<simd::Native>(c);
    }
}

TEST(ReverbSlice, PlainFormMatchesTheReferenceBitForBit) {
    for (const ReverbCase& c : kReverbCases) {
        SCOPED_TRACE(c.rate);
        expectReverbSlicesMatch<simd::Plain>(c);
    }
}

// Step values per sample that change every 900 samples, as sixteenth steps do.
std::vector<float> stepValues(int length) {
    static const float values[] = {0.1f, 0.7f, 0.3f, 0.95f, 0.5f, 0.2f, 0.8f, 0.45f};
    std::vector<float> s(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        s[size_t(i)] = values[(i / 900) % 8];
    return s;
}

struct Pair {
    std::vector<float> left, right;
};

// One unit run sample by sample and a slice at a time on two engines with the same controls.
template <class Prepare, class PerSample, class PerSlice>
void runBoth(double rate, const EngineControls& controls, Prepare prepare, PerSample perSample,
             PerSlice perSlice, Pair& reference, Pair& fast, bool skewRight = false) {
    qel::FlushToZeroScope flushToZero;
    EngineState a, b;
    a.setSampleRate(rate);
    b.setSampleRate(rate);
    std::copy(std::begin(controls.values), std::end(controls.values), a.controls);
    std::copy(std::begin(controls.values), std::end(controls.values), b.controls);
    if (skewRight) a.pitchShifter[1].phase = b.pitchShifter[1].phase = 0.3f;
    SliceConstants sa, sb;
    prepare(a, sa);
    prepare(b, sb);
    const int length = static_cast<int>(rate * 0.5);
    reference = {bursts(length, 5), bursts(length, 6)};
    fast = reference;
    const std::vector<float> steps = stepValues(length);
    int start = 0;
    for (int slice = 0; start < length; ++slice) {
        const int n = std::min(kSliceLengths[slice % 8], length - start);
        for (int i = start; i < start + n; ++i)
            perSample(a, sa, steps[size_t(i)], reference.left[size_t(i)],
                      reference.right[size_t(i)]);
        perSlice(b, sb, &steps[size_t(start)], &fast.left[size_t(start)],
                 &fast.right[size_t(start)], n);
        start += n;
    }
}

TEST(PitchShifterSlice, MatchesTheReferenceBitForBit) {
    struct Case {
        double rate;
        float shift, randomize;
        bool ringModOn, skew;
    };
    // clang-format off
    const Case cases[] = {
        {44100.0, 0.5f,  0.0f, false, false}, // ratio 1
        {48000.0, 1.0f,  0.0f, false, false}, // two octaves up
        {96000.0, 0.0f,  0.0f, false, false}, // two octaves down
        {44100.0, 0.6f,  0.8f, false, false}, // a random interval per step
        {44100.0, 0.6f,  0.8f, true,  false}, // the ring modulator turns it off
        {48000.0, 0.7f,  0.5f, false, true},  // channels out of step
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        EngineControls t = fixture::neutralControls();
        t[control::pitchShift] = c.shift;
        t[control::pitchMix] = 0.8f;
        t[control::stepRandomize] = c.randomize;
        t[control::ringModMix] = c.ringModOn ? 0.5f : 0.0f;
        Pair reference, fast;
        runBoth(c.rate, t, preparePitchShifter, processPitchShifter, processPitchShifterSlice,
                reference, fast, c.skew);
        EXPECT_EQ(firstDifference(reference.left, fast.left), -1);
        EXPECT_EQ(firstDifference(reference.right, fast.right), -1);
    }
}

TEST(ModulationSlice, DelayEffectsMatchBitForBitAndThePhaserWithinTolerance) {
    struct Case {
        double rate;
        float type, rate01, depth, feedback;
    };
    // clang-format off
    const Case cases[] = {
        {44100.0, 0.0f, 0.3f, 0.7f, 0.0f}, // chorus
        {48000.0, 0.2f, 0.6f, 1.0f, 0.9f}, // flanger
        {96000.0, 0.6f, 0.2f, 0.5f, 0.0f}, // vibrato
        {44100.0, 0.8f, 1.0f, 1.0f, 0.0f}, // vibrato with amplitude wobble
        {44100.0, 0.4f, 0.5f, 1.0f, 0.8f}, // phaser
        {48000.0, 0.4f, 1.0f, 0.3f, 1.0f}, // phaser
        {8000.0,  0.4f, 1.0f, 1.0f, 0.5f}, // phaser at its frequency limit
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " type " << c.type);
        EngineControls t = fixture::neutralControls();
        t[control::modType] = c.type;
        t[control::modRate] = c.rate01;
        t[control::modDepth] = c.depth;
        t[control::modFeedback] = c.feedback;
        t[control::modMix] = 0.9f;
        Pair reference, fast;
        runBoth(
            c.rate, t, prepareModulation,
            [](EngineState& s, const SliceConstants& k, float, float& l, float& r) {
                processModulation(s, k, l, r);
            },
            [](EngineState& s, const SliceConstants& k, const float*, float* l, float* r, int n) {
                processModulationSlice(s, k, l, r, n);
            },
            reference, fast);
        const bool phaser = std::min(static_cast<int>(c.type * 5.0f), 4) == 2;
        if (!phaser) {
            EXPECT_EQ(firstDifference(reference.left, fast.left), -1);
            EXPECT_EQ(firstDifference(reference.right, fast.right), -1);
            continue;
        }
        for (const Difference& d :
             {compare(reference.left, fast.left), compare(reference.right, fast.right)}) {
            EXPECT_LT(d.rmsRatio, 2e-6);
            EXPECT_LT(d.maxAbs, 1e-5);
        }
    }
}

// Against the reference arithmetic with powf. Near the Nyquist limit the tangent's slope
// magnifies the power's last-place error up to about ten times.
TEST(FilterLfo, SeriesCutoffStaysCloseToThePowerOfTheReference) {
    for (double rate : {8000.0, 44100.0, 48000.0, 96000.0}) {
        FilterConstants f;
        f.sampleRate = static_cast<float>(rate);
        f.maxCutoff = 0.45f * f.sampleRate;
        double worst = 0.0;
        for (int k = -100; k <= 100100; ++k) {
            const float p = static_cast<float>(k) / 100000.0f;
            const float fc = std::min(30.0f * powf(600.0f, std::clamp(p, 0.0f, 1.0f)), f.maxCutoff);
            const float g = fastTan(fc * 3.14159265358979f / f.sampleRate);
            worst = std::max(worst, std::fabs(lfoCutoffCoefficient(f, p) / g - 1.0));
        }
        EXPECT_LT(worst, 4e-6) << rate;
    }
}

} // namespace
} // namespace vexlo
