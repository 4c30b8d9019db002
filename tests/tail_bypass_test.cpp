// What the built plug-in tells a host about its tail, against the tail it renders, and its
// bypass: a fade to the input without a click, the tail ringing out, nothing of it in the state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "host/vst2.h"
#include "mode_render.h"
#include "preset_fixture.h"
#include "vst_host.h"

namespace vexlo {
namespace {

constexpr double kRate = 44100.0;
constexpr size_t kSecond = 44100;

struct Stereo {
    std::vector<float> left, right;
};

std::unique_ptr<vsthost::Instance> makeInstance() {
    std::string error;
    auto fx = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    EXPECT_TRUE(fx) << error;
    if (fx) {
        fx->setSampleRate(kRate);
        fx->setBlockSize(512);
        fx->transport().playing = true;
        fx->transport().tempo = 120.0;
    }
    return fx;
}

void selectMode(vsthost::Instance& fx, int engine, int mode) {
    fx.setParameter(param::engine, engine / 5.0f);
    fx.setParameter(param::mode, mode / 11.0f);
    fx.setParameter(param::effect, 0.8f);
    fx.transport().ppqPosition = 0.0;
    fx.suspend();
    fx.resume();
}

// Levels in dB of both channels over consecutive windows from `from` on.
std::vector<double> levels(const Stereo& x, size_t from, size_t window) {
    std::vector<double> out;
    for (size_t start = from; start + window <= x.left.size(); start += window) {
        double sum = 0.0;
        for (size_t i = start; i < start + window; ++i)
            sum += static_cast<double>(x.left[i]) * x.left[i] +
                   static_cast<double>(x.right[i]) * x.right[i];
        out.push_back(10.0 * std::log10(sum / (2.0 * static_cast<double>(window)) + 1e-30));
    }
    return out;
}

// The programme for two seconds, then silence; the seconds from the stop until the output
// stays 60 dB below its level in the last second before the stop.
double measuredTail(vsthost::Instance& fx, double seconds) {
    const size_t signal = 2 * kSecond, window = kSecond / 20;
    Stereo in{fixture::programme(signal, kRate, 0.0), fixture::programme(signal, kRate, 0.9)};
    in.left.resize(signal + static_cast<size_t>(seconds * kRate), 0.0f);
    in.right.resize(in.left.size(), 0.0f);
    Stereo out;
    fx.processStereo(in.left, in.right, out.left, out.right, 512);
    const double atStop = levels(out, signal - kSecond, kSecond)[0];
    const std::vector<double> after = levels(out, signal, window);
    size_t loud = after.size();
    while (loud > 0 && after[loud - 1] < atStop - 60.0)
        --loud;
    return static_cast<double>(loud * window) / kRate;
}

// Every mode at Effect 80 %: the tail the plug-in answers against the one its render has. A
// mode without a delay or reverb answers 1 (no tail) and falls silent within a quarter second;
// modes that sound on their own answer the longest tail, 60 s.
TEST(Tail, TheAnswerIsTheRenderedTailToMinus60Db) {
    auto fx = makeInstance();
    ASSERT_TRUE(fx);
    std::ostringstream wrong;
    int measured = 0;
    for (int e = 0; e < kEngineCount; ++e) {
        for (int m = 0; m < kModesPerEngine; ++m) {
            selectMode(*fx, e, m);
            const intptr_t samples = fx->dispatch(vst2::effGetTailSize);
            const double answered = static_cast<double>(samples) / kRate;
            const std::string where = std::string(kEngineNames[e]) + " " + modeAt(e, m).name;
            if (answered >= 59.0) { // hiss, crackle or noise: the sound never ends
                if (samples != static_cast<intptr_t>(60 * kSecond))
                    wrong << " " << where << " answers " << samples << " samples;";
                continue;
            }
            const double rendered = measuredTail(*fx, std::min(30.0, 1.5 * answered + 1.0));
            ++measured;
            if (samples == 1) {
                if (rendered > 0.25)
                    wrong << " " << where << " answers none, sounds " << rendered << " s;";
            } else if (std::fabs(rendered - answered) > std::max(0.25 * answered, 0.1)) {
                wrong << " " << where << " answers " << answered << " s, sounds " << rendered
                      << " s;";
            }
        }
    }
    EXPECT_EQ(wrong.str(), "");
    EXPECT_GT(measured, 60);
}

// The answer follows the sample rate and the host's tempo (a tempo delay's repeats), and Mix 0
// leaves no tail at all.
TEST(Tail, TheAnswerFollowsRateTempoAndMix) {
    auto fx = makeInstance();
    ASSERT_TRUE(fx);
    selectMode(*fx, 1, 6); // KAVRO Echo Chamber: a tempo delay into a reverb
    std::vector<float> in(512, 0.0f), out;
    auto answerAt = [&](double tempo) {
        fx->transport().tempo = tempo;
        fx->processStereo(in, in, out, out, 512); // the plug-in learns the tempo from a block
        return fx->dispatch(vst2::effGetTailSize);
    };
    const intptr_t at120 = answerAt(120.0), at60 = answerAt(60.0);
    EXPECT_NEAR(static_cast<double>(at60), 2.0 * static_cast<double>(at120), 2.0);
    fx->setSampleRate(2 * kRate);
    EXPECT_NEAR(static_cast<double>(fx->dispatch(vst2::effGetTailSize)),
                2.0 * static_cast<double>(at60), 2.0);
    fx->setParameter(param::mix, 0.0f);
    EXPECT_EQ(fx->dispatch(vst2::effGetTailSize), 1);
}

std::vector<float> sine(size_t frames, double frequency, double amplitude) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * i / kRate));
    return x;
}

double largestStep(const std::vector<float>& x, size_t from, size_t to) {
    double step = 0.0;
    for (size_t i = from + 1; i < to; ++i)
        step = std::max(step, std::fabs(static_cast<double>(x[i]) - x[i - 1]));
    return step;
}

// A 220 Hz sine at 0.3 through a mode, bypass switched on at `on` and off at `off`, each in the
// middle of a block as hosts do; the state saved just after the switch on.
struct Switched {
    std::vector<float> input, output;
    std::vector<uint8_t> stateBefore, stateBypassed;
};
constexpr size_t kOn = kSecond + 100, kOff = 2 * kSecond + 300, kFade = kSecond / 100;

Switched renderWithBypass(int engine, int mode) {
    Switched r;
    auto fx = makeInstance();
    if (!fx) return r;
    selectMode(*fx, engine, mode);
    // The loader thread moves the name parameters' values once it sees the new mode; the state
    // is compared once it has.
    const float named = static_cast<float>(mode + 12 * engine) / 71.0f;
    EXPECT_TRUE(::fixture::waitUntil(
        [&] { return std::fabs(fx->getParameter(param::modename) - named) < 1e-5f; }));
    r.stateBefore = fx->getChunk();
    const size_t frames = 3 * kSecond;
    r.input = sine(frames, 220.0, 0.3);
    r.output.assign(frames, 0.0f);
    std::vector<float> right(frames);
    for (size_t done = 0; done < frames;) {
        size_t next = std::min(frames, done + 256);
        for (size_t at : {kOn, kOff})
            if (done < at && at < next) next = at;
        if (done == kOn) {
            EXPECT_EQ(fx->dispatch(vst2::effSetBypass, 0, 1), 1);
            r.stateBypassed = fx->getChunk();
        }
        if (done == kOff) fx->dispatch(vst2::effSetBypass, 0, 0);
        const float* ins[2] = {r.input.data() + done, r.input.data() + done};
        float* outs[2] = {r.output.data() + done, right.data() + done};
        fx->process(const_cast<float**>(ins), outs, static_cast<int>(next - done));
        done = next;
    }
    return r;
}

// A band-limited mode far quieter than its input (KAVRO Phone Line): switching straight from
// one to the other would step by about the input's amplitude. Faded over 10 ms, no step is
// more than a quarter above the largest the input itself takes.
TEST(Bypass, SwitchesWithoutAClick) {
    auto fx = makeInstance();
    ASSERT_TRUE(fx);
    EXPECT_EQ(fx->canDo("bypass"), 1);
    const Switched r = renderWithBypass(1, 2);
    ASSERT_FALSE(r.output.empty());
    const double own = largestStep(r.input, 0, r.input.size());
    EXPECT_LE(largestStep(r.output, kOn - 64, kOn + kFade + 64), 1.25 * own);
    EXPECT_LE(largestStep(r.output, kOff - 64, kOff + kFade + 64), 1.25 * own);
    // Bypassed, the input passes unchanged (the mode leaves no tail to add).
    double worst = 0.0;
    for (size_t i = kOn + kFade + kSecond / 4; i < kOff; ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(r.output[i]) - r.input[i]));
    EXPECT_LT(worst, 1e-4);
    EXPECT_EQ(r.stateBypassed, r.stateBefore) << "the bypass is not part of the state";
}

// Bypassed, a reverb (KAVRO Plate 1974) rings out beside the input: what the output holds
// besides the input starts loud and fades.
TEST(Bypass, TheTailRingsOutWhileBypassed) {
    const Switched r = renderWithBypass(1, 4);
    ASSERT_FALSE(r.output.empty());
    std::vector<float> tail(r.output.size());
    for (size_t i = 0; i < tail.size(); ++i)
        tail[i] = r.output[i] - r.input[i];
    const std::vector<double> tenths = levels(Stereo{tail, tail}, kOn + kFade, kSecond / 10);
    EXPECT_GT(tenths[0], -40.0) << "the reverb's tail was cut";
    EXPECT_LT(tenths[8], tenths[0] - 6.0) << "the tail does not fade";
}

} // namespace
} // namespace vexlo
