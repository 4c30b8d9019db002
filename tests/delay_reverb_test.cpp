// Tempo delay and reverb, measured on impulse responses and tones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/engine_state.h"
#include "engine/kernels.h"
#include "engine_fixture.h"

namespace vexlo {
namespace {

using fixture::neutralControls;
using fixture::runEngine;

std::vector<float> impulse(int length, float amplitude = 0.5f) {
    std::vector<float> x(static_cast<size_t>(length), 0.0f);
    x[0] = amplitude;
    return x;
}

int peakIndex(const std::vector<float>& x, int from) {
    int best = from;
    for (int i = from; i < static_cast<int>(x.size()); ++i)
        if (fabsf(x[static_cast<size_t>(i)]) > fabsf(x[static_cast<size_t>(best)])) best = i;
    return best;
}

double energy(const std::vector<float>& x, int from, int to) {
    double sum = 0.0;
    for (int i = std::max(from, 0); i < std::min(to, static_cast<int>(x.size())); ++i)
        sum += static_cast<double>(x[static_cast<size_t>(i)]) * x[static_cast<size_t>(i)];
    return sum;
}

TEST(TempoDelay, FirstEchoArrivesAfterTheDivisionAtTheTempo) {
    struct Case {
        double rate;
        double tempo;
        float delayTime;
        int expected;
    };
    // clang-format off
    const Case cases[] = {
        {44100.0, 120.0, 0.5f,         11025},  // eighth
        {48000.0,  90.0, 4.0f / 12.0f, 32000},  // quarter
        {96000.0, 150.0, 8.0f / 12.0f,  9600},  // sixteenth
        {44100.0,  30.0, 0.0f,         262135}, // four bars: 32 s, limited to the line
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EngineState state;
        state.setSampleRate(c.rate);
        EngineControls t = neutralControls();
        t[control::delayMix] = 1.0f;
        t[control::delayTime] = c.delayTime;
        t[control::delayTone] = 1.0f;
        const std::vector<float> in = impulse(c.expected + 400);
        const auto out = runEngine(state, in, in, t, c.tempo);
        EXPECT_NEAR(peakIndex(out.left, 8), c.expected, 2);
        EXPECT_NEAR(peakIndex(out.right, 8), c.expected, 2);
    }
}

TEST(TempoDelay, PingPongEchoesAlternateSides) {
    const int delay = 11025; // eighth at 120 BPM
    for (const bool pingPong : {false, true}) {
        SCOPED_TRACE(pingPong);
        EngineState state;
        state.setSampleRate(44100.0);
        EngineControls t = neutralControls();
        t[control::delayMix] = 1.0f;
        t[control::delayTime] = 0.5f;
        t[control::delayTone] = 1.0f;
        t[control::delayFeedback] = 0.8f;
        t[control::delayPingPong] = pingPong ? 1.0f : 0.0f;
        const std::vector<float> left = impulse(4 * delay + 200);
        const std::vector<float> right(left.size(), 0.0f);
        const auto out = runEngine(state, left, right, t);
        for (int echo = 1; echo <= 4; ++echo) {
            SCOPED_TRACE(echo);
            const int at = echo * delay;
            const double l = energy(out.left, at - 40, at + 40);
            const double r = energy(out.right, at - 40, at + 40);
            const bool onLeft = !pingPong || echo % 2 == 1;
            EXPECT_GT(onLeft ? l : r, 1e-4);
            EXPECT_LT(onLeft ? r : l, 1e-3 * (onLeft ? l : r));
        }
    }
}

TEST(TempoDelay, FullFeedbackStaysBounded) {
    EngineState state;
    state.setSampleRate(44100.0);
    EngineControls t = neutralControls();
    t[control::delayMix] = 1.0f;
    t[control::delayTime] = 12.0f / 12.0f; // sixty-fourth: many passes round the loop
    t[control::delayFeedback] = 1.0f;
    t[control::delayTone] = 1.0f;
    const std::vector<float> in = fixture::sine(220.0, 44100.0, 44100, 1.0f);
    runEngine(state, in, in, t);
    float peak = 0.0f;
    for (const DelayLine& line : state.delayLine)
        for (float v : line.buffer) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, fabsf(v));
        }
    // The input plus a soft-clipped return.
    EXPECT_LE(peak, 2.0f);
    EXPECT_GT(peak, 1.0f);
}

// The network's first arrival comes after the pre-delay plus the shortest line, less its
// modulation; the pre-delay part must not scale with the rate.
TEST(Reverb, PreDelayIs440SamplesAtEveryRate) {
    for (const double rate : {22050.0, 44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        Reverb reverb;
        reverb.setSampleRate(rate);
        reverb.reset();
        reverb.setParameters(0.0f, 0.5f, 0.5f);
        const float shortest = *std::min_element(reverb.combLength, reverb.combLength + 8);
        int first = -1;
        for (int i = 0; i < 4000 && first < 0; ++i) {
            float l = 0.0f, r = 0.0f;
            reverb.process(i == 0 ? 1.0f : 0.0f, i == 0 ? 1.0f : 0.0f, 0.0f, l, r);
            if (fabsf(l) + fabsf(r) > 1e-9f) first = i;
        }
        ASSERT_GE(first, 0);
        EXPECT_NEAR(first - shortest, 440.0f, 8.0f);
    }
}

// Decay time from the slope of the impulse response's energy in dB.
double measuredDecaySeconds(double rate, float decay) {
    Reverb reverb;
    reverb.setSampleRate(rate);
    reverb.reset();
    reverb.setParameters(0.5f, decay, 0.0f);
    const double expected = 0.25 + 9.0 * decay * decay;
    const int length = static_cast<int>(rate * std::min(0.6 * expected + 0.3, 6.0));
    const int window = static_cast<int>(rate * 0.02);
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, acc = 0.0;
    int windows = 0;
    for (int i = 0; i < length; ++i) {
        float l = 0.0f, r = 0.0f;
        reverb.process(i == 0 ? 1.0f : 0.0f, i == 0 ? 1.0f : 0.0f, 0.0f, l, r);
        acc += static_cast<double>(l) * l + static_cast<double>(r) * r;
        if ((i + 1) % window != 0) continue;
        const double seconds = (i + 1 - window / 2) / rate;
        const double level = 10.0 * std::log10(acc / window + 1e-30);
        acc = 0.0;
        if (seconds < 0.1) continue; // skip the build-up
        sx += seconds;
        sy += level;
        sxx += seconds * seconds;
        sxy += seconds * level;
        ++windows;
    }
    const double slope = (windows * sxy - sx * sy) / (windows * sxx - sx * sx); // dB per second
    return -60.0 / slope;
}

TEST(Reverb, DecayTimeFollowsTheDecayControl) {
    struct Case {
        double rate;
        float decay;
    };
    const Case cases[] = {{44100.0, 0.2f}, {44100.0, 0.5f}, {44100.0, 1.0f}, {96000.0, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decay);
        const double expected = 0.25 + 9.0 * c.decay * c.decay;
        // The damping takes the highs down a little faster than the set time.
        EXPECT_NEAR(measuredDecaySeconds(c.rate, c.decay), expected, 0.2 * expected);
    }
}

TEST(Reverb, FullSizeNetworkFitsItsLines) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        Reverb reverb;
        reverb.setSampleRate(rate);
        reverb.reset();
        reverb.setParameters(1.0f, 1.0f, 0.0f);
        for (int i = 0; i < 8; ++i) {
            const float wanted = 2.25f * kCombLengths[i] * static_cast<float>(rate) / 44100.0f;
            EXPECT_NEAR(reverb.combLength[i], wanted, 0.01f * wanted);
            // Longest read: the length plus the modulation and the interpolation neighbour.
            EXPECT_LT(reverb.combLength[i] + 8.0f, static_cast<float>(reverb.combLine[i].mask));
        }
        float peak = 0.0f;
        for (int i = 0; i < static_cast<int>(rate); ++i) {
            float l = 0.0f, r = 0.0f;
            reverb.process(i < 100 ? 1.0f : 0.0f, i < 100 ? 1.0f : 0.0f, 0.0f, l, r);
            ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
            peak = std::max(peak, std::max(fabsf(l), fabsf(r)));
        }
        EXPECT_GT(peak, 1e-3f);
        EXPECT_LT(peak, 4.0f);
    }
}

// Each line's length swings by up to 6 samples at 0.7 Hz, a phase of its own. The wave is
// evaluated every eight samples and followed in straight steps between: over a whole cycle each
// read's delay stays on the wave (the reverb's own phase, so the phase's rounding does not count,
// and the delay as rounded to a float near the line's length at a group's start), and it reaches
// the full swing.
TEST(Reverb, ModulationFollowsTheWaveBetweenItsEvaluations) {
    for (const double rate : {44100.0, 96000.0}) {
        SCOPED_TRACE(rate);
        Reverb reverb;
        reverb.setSampleRate(rate);
        reverb.reset();
        reverb.setParameters(0.5f, 0.5f, 0.5f);
        const double groupStep = 5.6 / rate;
        double worst = 0.0;
        double lowest = 0.0, highest = 0.0;
        for (int n = 0; n < static_cast<int>(1.5 * rate); ++n) {
            float l = 0.0f, r = 0.0f;
            reverb.process(0.0f, 0.0f, 0.0f, l, r);
            if (n < 8) continue;                        // the first group starts from rest
            const int done = (reverb.lfoCount + 7) & 7; // steps since the group's start
            const double phase = reverb.lfoPhase - groupStep * (1.0 - done / 8.0);
            for (int i = 0; i < 8; ++i) {
                const float swing = (i & 1) ? 6.0f : -6.0f;
                const float wave =
                    swing * parabolicWave(static_cast<float>(phase + 1.0) + 0.125f * i);
                const float length = reverb.combLength[i];
                const double swung = static_cast<double>(length) - reverb.readWhole[i] -
                                     static_cast<double>(reverb.readFraction[i]);
                const float above = length + 8.0f; // a float as coarse as any delay near it
                const double rounding = 0.5 * (nextafterf(above, 1e9f) - above);
                worst = std::max(worst, fabs(swung - wave) - rounding);
                lowest = std::min(lowest, swung);
                highest = std::max(highest, swung);
            }
        }
        EXPECT_LT(worst, 2e-5);
        EXPECT_NEAR(lowest, -6.0, 0.01);
        EXPECT_NEAR(highest, 6.0, 0.01);
    }
}

// The shimmer feeds an octave above the reverb's own output back into it; without shimmer
// the tail holds the tone alone.
TEST(Reverb, ShimmerAddsTheOctaveToTheTail) {
    const double rate = 44100.0;
    double octaveRatio[2] = {};
    for (int on = 0; on < 2; ++on) {
        EngineState state;
        state.setSampleRate(rate);
        EngineControls t = neutralControls();
        t[control::reverbMix] = 1.0f;
        t[control::reverbSize] = 0.5f;
        t[control::reverbDecay] = 0.6f;
        t[control::reverbDamping] = 0.2f;
        t[control::shimmer] = on ? 1.0f : 0.0f;
        std::vector<float> in = fixture::sine(440.0, rate, 3 * 44100, 0.3f);
        std::fill(in.begin() + 44100, in.end(), 0.0f);
        const auto out = runEngine(state, in, in, t);
        const std::vector<float> tail(out.left.begin() + 44100 + 4410, out.left.end());
        octaveRatio[on] =
            fixture::toneAmplitude(tail, 880.0, rate) / fixture::toneAmplitude(tail, 440.0, rate);
    }
    EXPECT_LT(octaveRatio[0], 0.05);
    EXPECT_GT(octaveRatio[1], 0.2);
}

// With the longest decay the shimmer loop used to close on itself below audio and hold a
// level for ever. Now every second of the tail is quieter than the one before, and it falls
// 60 dB below its level at the stop within twice the decay time.
TEST(Reverb, ShimmerTailDiesAwayWithinTwiceTheDecayTime) {
    struct Case {
        float size, decay, damping, shimmer;
    };
    // clang-format off
    const Case cases[] = {
        {1.0f, 1.0f,  0.0f, 1.0f},
        {0.8f, 0.75f, 0.4f, 0.4f},
        {0.5f, 1.0f,  0.0f, 1.0f},
        {0.0f, 1.0f,  0.0f, 1.0f},
    };
    // clang-format on
    const int rate = 44100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", decay " << c.decay);
        EngineState state;
        state.setSampleRate(rate);
        EngineControls t = neutralControls();
        t[control::reverbMix] = 1.0f;
        t[control::reverbSize] = c.size;
        t[control::reverbDecay] = c.decay;
        t[control::reverbDamping] = c.damping;
        t[control::shimmer] = c.shimmer;
        const double decaySeconds = 0.25 + 9.0 * c.decay * c.decay;
        const int seconds = 2 + static_cast<int>(std::ceil(2.0 * decaySeconds));
        // A plucked tone for two seconds, then silence.
        std::vector<float> in(static_cast<size_t>(seconds * rate), 0.0f);
        for (int i = 0; i < 2 * rate; ++i) {
            const double time = static_cast<double>(i) / rate;
            in[static_cast<size_t>(i)] = static_cast<float>(
                0.5 * std::exp(-3.0 * time) * std::sin(2.0 * fixture::kTestPi * 220.0 * time));
        }
        const auto out = runEngine(state, in, in, t);
        std::vector<double> level; // per second, in dB
        for (int s = 0; s < seconds; ++s)
            level.push_back(10.0 *
                            std::log10(energy(out.left, s * rate, (s + 1) * rate) / rate + 1e-30));
        // Down to -96 dBFS; below that what is left is rounding noise.
        for (int s = 4; s < seconds && level[static_cast<size_t>(s - 1)] > -96.0; ++s)
            EXPECT_LE(level[static_cast<size_t>(s)], level[static_cast<size_t>(s - 1)] + 0.5)
                << "second " << s;
        const double atStop = level[1];
        const auto bound = static_cast<int>(2.0 + 2.0 * decaySeconds);
        EXPECT_LT(level[static_cast<size_t>(std::min(bound, seconds - 1))], atStop - 60.0);
    }
}

// Every delay-based unit at its most extreme settings, fed loud noise: the loops must stay
// finite and the output inside the limiter's range at every rate and tempo.
TEST(Tails, FullSettingsStayBoundedAtEveryRateAndTempo) {
    EngineControls t = neutralControls();
    for (int j : {control::delayMix,      control::delayFeedback, control::delayPingPong,
                  control::delayTone,     control::reverbSize,    control::reverbDecay,
                  control::reverbMix,     control::shimmer,       control::pitchMix,
                  control::modMix,        control::modDepth,      control::modFeedback,
                  control::stutterChance, control::reverseChance, control::tapeStop,
                  control::tempoWarp,     control::wowFlutter,    control::crackle,
                  control::tapeHiss,      control::noiseAmount})
        t[j] = 1.0f;
    t[control::modType] = 0.3f; // flanger, the unit with a feedback loop in the line
    t[control::delayTime] = 1.0f;
    t[control::pitchShift] = 1.0f;
    for (const double rate : {44100.0, 48000.0, 96000.0})
        for (const double tempo : {30.0, 120.0, 300.0}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << tempo << " BPM");
            EngineState state;
            state.setSampleRate(rate);
            std::vector<float> left(static_cast<size_t>(rate / 2)), right(left.size());
            uint32_t noise = 9;
            for (size_t i = 0; i < left.size(); ++i) {
                noise = lcgNext(noise);
                left[i] = 2.0f * lcgUniform(noise) - 1.0f;
                noise = lcgNext(noise);
                right[i] = 2.0f * lcgUniform(noise) - 1.0f;
            }
            const auto out = runEngine(state, left, right, t, tempo, 3.7);
            for (size_t i = 0; i < left.size(); ++i) {
                ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
                ASSERT_LE(fabsf(out.left[i]), 2.0f) << i;
                ASSERT_LE(fabsf(out.right[i]), 2.0f) << i;
            }
        }
}

} // namespace
} // namespace vexlo
