// The slice-at-a-time kernels against their per-sample reference forms: bit for bit where the
// arithmetic is the same, within a stated tolerance where a series replaces a library call.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/engine_state.h"
#include "engine/fast_math.h"
#include "engine/kernels.h"
#include "engine/pitch_shifter.h"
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

TEST(Series, PowerOfTwoStaysWithinAFewUnitsInTheLastPlace) {
    double worst = 0.0;
    for (int k = 0; k <= 100000; ++k) {
        const float x = static_cast<float>(9.25 * k / 100000.0);
        worst = std::max(worst, std::fabs(exp2Series(x) / std::exp2(double(x)) - 1.0));
    }
    EXPECT_LT(worst, 3e-7);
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

// The reverb's place in the chain, sample by sample (processReverb) and a slice at a time
// (runReverb), on two engines with the same controls and the size gliding between slices.
struct ReverbCase {
    double rate;
    float size, decay, damping, shimmer;
};

// clang-format off
const ReverbCase kReverbCases[] = {
    {44100.0, 0.5f, 0.5f, 0.4f, 0.0f},
    {48000.0, 0.0f, 1.0f, 0.0f, 1.0f},    // shortest lines, full shimmer
    {96000.0, 1.0f, 0.2f, 1.0f, 0.3f},
    {44100.0, 0.8f, 0.9f, 0.6f, 0.0005f}, // feedback of the outputs without the shifter
    {8000.0,  0.0f, 0.7f, 0.3f, 1.0f},    // lines shorter than a slice
};
// clang-format on

TEST(ReverbSlice, MatchesThePerSampleReverbBitForBit) {
    qel::FlushToZeroScope flushToZero;
    for (const ReverbCase& c : kReverbCases) {
        SCOPED_TRACE(c.rate);
        EngineState reference, fast;
        reference.setSampleRate(c.rate);
        fast.setSampleRate(c.rate);
        const int length = static_cast<int>(c.rate * 0.6);
        std::vector<float> inL = bursts(length, 3), inR = bursts(length, 4);
        std::vector<float> refL = inL, refR = inR, fastL = inL, fastR = inR;
        float size = c.size;
        int start = 0;
        for (int slice = 0; start < length; ++slice) {
            const int n = std::min(kSliceLengths[slice % 8], length - start);
            size += (std::min(c.size + 0.2f, 1.0f) - size) * 0.35f;
            for (EngineState* e : {&reference, &fast}) {
                e->controls[control::reverbMix] = 0.8f;
                e->controls[control::shimmer] = c.shimmer;
                e->reverb.setParameters(size, c.decay, c.damping);
            }
            SliceConstants constants;
            prepareDelay(reference, constants);
            for (int i = start; i < start + n; ++i)
                processReverb(reference, constants, refL[size_t(i)], refR[size_t(i)]);
            std::copy_n(&fastL[size_t(start)], n, fast.signal.left);
            std::copy_n(&fastR[size_t(start)], n, fast.signal.right);
            runReverb(fast, fast.signal, constants, n);
            std::copy_n(fast.signal.left, n, &fastL[size_t(start)]);
            std::copy_n(fast.signal.right, n, &fastR[size_t(start)]);
            start += n;
        }
        EXPECT_EQ(firstDifference(refL, fastL), -1);
        EXPECT_EQ(firstDifference(refR, fastR), -1);
    }
}

// The plain form is the yardstick of the NEON and SSE2 forms: the same bits on every target.
TEST(ReverbSlice, VectorAndPlainFormsAgreeBitForBit) {
    qel::FlushToZeroScope flushToZero;
    for (const ReverbCase& c : kReverbCases) {
        SCOPED_TRACE(c.rate);
        EngineState native, plain;
        native.setSampleRate(c.rate);
        plain.setSampleRate(c.rate);
        const int length = static_cast<int>(c.rate * 0.6);
        const std::vector<float> inL = bursts(length, 7), inR = bursts(length, 8);
        std::vector<float> nativeL(inL.size()), nativeR(inL.size()), plainL(inL.size()),
            plainR(inL.size());
        native.reverb.setParameters(c.size, c.decay, c.damping);
        plain.reverb.setParameters(c.size, c.decay, c.damping);
        const float amount = 0.35f * c.shimmer;
        int start = 0;
        for (int slice = 0; start < length; ++slice) {
            const int n = std::min(kSliceLengths[slice % 8], length - start);
            const size_t at = static_cast<size_t>(start);
            native.reverb.processSliceWith<simd::Native>(
                &inL[at], &inR[at], n, amount, &native.shimmerShifter, &native.shimmerHighPass,
                &nativeL[at], &nativeR[at]);
            plain.reverb.processSliceWith<simd::Plain>(
                &inL[at], &inR[at], n, amount, &plain.shimmerShifter, &plain.shimmerHighPass,
                &plainL[at], &plainR[at]);
            start += n;
        }
        EXPECT_EQ(firstDifference(nativeL, plainL), -1);
        EXPECT_EQ(firstDifference(nativeR, plainR), -1);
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

// The shifter's four-at-a-time kernel, in its vector and plain forms, against the per-sample
// loop over ShifterTaps: through taps that sit on the slot just written (ratio 1), taps that
// straddle the ring's end, increments that change sign every few samples, and a ring too short
// for the vector groups.
TEST(ShifterKernel, FourAtATimeIsThePerSampleLoop) {
    struct Case {
        int length, window;
        float increments[3]; // taken in turn, one every 7 samples
        bool infinity;       // one infinite input sample
    };
    // clang-format off
    const Case cases[] = {
        {8192, 2400, {0.0f, 0.0f, 0.0f}, false},              // ratio 1: the tap one slot back
        {8192, 2400, {0.0f, 0.0f, 0.0f}, true},               // where the next slot shows
        {8192, 2400, {-1.0f / 2400.0f, -1.0f / 2400.0f, -1.0f / 2400.0f}, false}, // the shimmer's
        {4096, 2048, {3.0f / 2048.0f, -0.004f, 0.0017f}, false},      // up, down and back
        {2048, 2205, {-0.01f, -0.01f, -0.01f}, false},                // window longer than the ring
        {128, 100, {0.3f, -0.45f, 0.05f}, false},                     // fast wraps on a small ring
    };
    // clang-format on
    qel::FlushToZeroScope flushToZero;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const int total = 20000;
        std::vector<float> inL = bursts(total, 11), inR = bursts(total, 12);
        // A tap on a whole slot weighs the next one by zero: only a value that times zero is
        // no zero shows which value of it was read.
        if (c.infinity) inL[4321] = inR[4322] = std::numeric_limits<float>::infinity();
        auto increment = [&](int i) { return c.increments[(i / 7) % 3]; };
        // The per-sample loop.
        PitchShifter reference;
        reference.line.allocate(c.length);
        std::vector<float> referenceL(inL), lineR(static_cast<size_t>(c.length), 0.0f);
        std::vector<float> referenceR(inR);
        {
            float* data = reference.line.buffer.data();
            const int mask = reference.line.mask;
            int index = 0;
            float phase = 0.0f;
            for (int i = 0; i < total; ++i) {
                data[index] = inL[size_t(i)];
                lineR[size_t(index)] = inR[size_t(i)];
                index = (index + 1) & mask;
                phase = fracNear(phase + increment(i));
                const ShifterTaps taps(index, mask, phase, static_cast<float>(c.window));
                referenceL[size_t(i)] = inL[size_t(i)] + (taps.read(data) - inL[size_t(i)]) * 0.7f;
                referenceR[size_t(i)] =
                    inR[size_t(i)] + (taps.read(lineR.data()) - inR[size_t(i)]) * 0.7f;
            }
        }
        const auto run = [&](auto form, std::vector<float>& outL, std::vector<float>& outR) {
            using S = decltype(form);
            std::vector<float> ringL(static_cast<size_t>(c.length), 0.0f), ringR(ringL);
            float* data[2] = {ringL.data(), ringR.data()};
            outL = inL;
            outR = inR;
            int index = 0;
            float phase = 0.0f;
            for (int start = 0, slice = 0; start < total; ++slice) {
                const int n = std::min(kSliceLengths[slice % 8], total - start);
                const float* in[2] = {outL.data() + start, outR.data() + start};
                float* out[2] = {outL.data() + start, outR.data() + start};
                shiftLines<S, 2, true>(
                    data, c.length - 1, index, phase, static_cast<float>(c.window),
                    [&](int j) { return increment(start + j); }, in, out, 0.7f, n);
                start += n;
            }
        };
        std::vector<float> nativeL, nativeR, plainL, plainR;
        run(simd::Native{}, nativeL, nativeR);
        run(simd::Plain{}, plainL, plainR);
        EXPECT_EQ(firstDifference(referenceL, nativeL), -1);
        EXPECT_EQ(firstDifference(referenceR, nativeR), -1);
        EXPECT_EQ(firstDifference(referenceL, plainL), -1);
        EXPECT_EQ(firstDifference(referenceR, plainR), -1);
    }
}

TEST(ModulationSlice, MatchesTheReferenceBitForBit) {
    struct Case {
        double rate;
        float type, rate01, depth, feedback;
    };
    // clang-format off
    const Case cases[] = {
        {44100.0, 0.0f, 0.3f, 0.7f, 0.0f}, // chorus
        {48000.0, 0.2f, 0.6f, 1.0f, 0.9f}, // flanger
        {16000.0, 0.2f, 0.6f, 1.0f, 0.9f}, // flanger, its delay crossing five samples
        {8000.0,  0.6f, 0.8f, 1.0f, 0.0f}, // vibrato a few samples behind
        {96000.0, 0.6f, 0.2f, 0.5f, 0.0f}, // vibrato
        {44100.0, 0.8f, 1.0f, 1.0f, 0.0f}, // vibrato with amplitude wobble
        {44100.0, 0.4f, 0.5f, 1.0f, 0.8f}, // phaser
        {48000.0, 0.4f, 1.0f, 0.3f, 1.0f}, // phaser
        {8000.0,  0.4f, 1.0f, 1.0f, 0.5f}, // phaser at its frequency limit
        {44100.0, 0.45f, 0.3f, 0.8f, 0.35f},
        {48000.0, 0.45f, 0.6f, 1.0f, 0.5f},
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
        EXPECT_EQ(firstDifference(reference.left, fast.left), -1);
        EXPECT_EQ(firstDifference(reference.right, fast.right), -1);
    }
}

TEST(Series, PhaserPowerAndTangentAreCorrectlyRounded) {
    // Against the double-precision library functions rounded once (correctly rounded in all
    // but the rarest cases): a mismatch needs a value within 1e-14 of a rounding boundary.
    // The tangent's lanes once both below the short series' limit, once one above it.
    int mismatches = 0;
    for (int k = 0; k <= 200000; ++k) {
        const float x = static_cast<float>(k) / 200000.0f, other = 1.0f - x;
        const Double2 power = phaserPowerOfTwenty(Double2{x, other});
        mismatches += static_cast<float>(power[0]) !=
                      static_cast<float>(std::pow(20.0, static_cast<double>(x)));
        mismatches += static_cast<float>(power[1]) !=
                      static_cast<float>(std::pow(20.0, static_cast<double>(other)));
        const double w = 1.45f * x, small = 0.35f * x; // the float angles, exactly
        const Double2 tangent = phaserTangent(Double2{w, small});
        mismatches += static_cast<float>(tangent[0]) != static_cast<float>(std::tan(w));
        mismatches += static_cast<float>(tangent[1]) != static_cast<float>(std::tan(small));
        const Double2 both = phaserTangent(Double2{small, small});
        mismatches += static_cast<float>(both[0]) != static_cast<float>(std::tan(small));
    }
    EXPECT_LE(mismatches, 2);
}

TEST(Series, PumpExponentialIsCorrectlyRounded) {
    int mismatches = 0;
    for (int k = 0; k <= 600000; ++k) {
        const float a = -6.0f * (static_cast<float>(k) / 600000.0f);
        mismatches += pumpExponential(a) != static_cast<float>(std::exp(static_cast<double>(a)));
    }
    EXPECT_LE(mismatches, 2);
}

TEST(Series, CompressorPowerStaysWithinItsBound) {
    double worst = 0.0;
    for (int k = 1; k <= 600000; ++k) {
        const float x = static_cast<float>(k) / 600000.0f;
        const double exact = std::pow(static_cast<double>(x), static_cast<double>(0.7f));
        worst = std::max(worst, std::fabs(compressorPower(x) / exact - 1.0));
    }
    // Down to the quietest quotient a compressor meets too (a 1000-times-over envelope).
    for (float x = 1e-3f; x < 1.0f; x *= 1.0001f) {
        const double exact = std::pow(static_cast<double>(x), static_cast<double>(0.7f));
        worst = std::max(worst, std::fabs(compressorPower(x) / exact - 1.0));
    }
    EXPECT_LT(worst, 6e-7); // about 5 float steps: 5e-6 dB of gain
}

TEST(Series, SineFoldIsCorrectlyRounded) {
    // Signal-sized arguments densely, then the far ones a driven loud input reaches.
    int mismatches = 0, cases = 0;
    auto check = [&](float y) {
        ++cases;
        mismatches += sineFold(y) != static_cast<float>(std::sin(static_cast<double>(y)));
    };
    for (int k = -400000; k <= 400000; ++k)
        check(static_cast<float>(k) * 2.5e-5f);
    for (float y = 10.0f; y < 5e5f; y *= 1.0001f) {
        check(y);
        check(-y);
    }
    EXPECT_LE(mismatches, 2) << cases;
    EXPECT_EQ(sineFold(0.0f), 0.0f);
    const float far = 1e20f;
    EXPECT_EQ(sineFold(far), static_cast<float>(std::sin(static_cast<double>(far))));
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
