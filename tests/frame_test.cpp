// The block frame around the engine: parameters once per block, song position,
// slices, smoothed gains and mix. In-process where the frame's own state must be
// seen, through the built plug-in where a host's view is enough.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "vst_host.h"

namespace vexlo {
namespace {

// A host connection that answers the transport request from a script.
class ScriptedHost final : public qel::HostConnection {
public:
    bool answer = true;
    bool playing = false;
    bool ppqValid = false;
    bool tempoValid = false;
    double tempo = 120.0;
    double ppq = 0.0;
    int requests = 0;

    // Position and tempo are copied only when their flags are set; otherwise the context keeps
    // what the caller put there. The values are passed on as they are, so a test can mark a NaN
    // position as valid.
    bool readTransport(qel::ProcessContext& context) override {
        ++requests;
        if (!answer) return false;
        context.playing = playing;
        context.ppqValid = ppqValid;
        context.tempoValid = tempoValid;
        if (ppqValid) context.ppqPosition = ppq;
        if (tempoValid) context.tempo = tempo;
        return true;
    }
    void sendEvents(const qel::MidiEvent*, int32_t) override {}
};

// Joins one effect to one scripted host. The effect owns the connection; host is a plain pointer
// to it and holds only while the effect keeps that connection.
struct InProcess {
    std::unique_ptr<Vexlo> effect = std::make_unique<Vexlo>();
    ScriptedHost* host = nullptr;
    std::vector<float> left, right, outLeft, outRight;

    // The pointer is taken before the move, since connection is empty afterwards. The sample rate
    // is stored before resume() because resume() is where the preparation for that rate happens.
    explicit InProcess(double rate, int frames = 4096) {
        auto connection = std::make_unique<ScriptedHost>();
        host = connection.get();
        effect->host = std::move(connection);
        effect->sampleRate.store(rate);
        effect->resume();
        left.assign(static_cast<size_t>(frames), 0.0f);
        right = outLeft = outRight = left;
    }
    // offset moves inputs and outputs together, so successive calls can walk through one long
    // signal; with the default 0 each call reads the same start again. offset + frames must not
    // exceed the length given to the constructor.
    void block(int frames, size_t offset = 0) {
        float* in[2] = {left.data() + offset, right.data() + offset};
        float* out[2] = {outLeft.data() + offset, outRight.data() + offset};
        effect->processBlock(in, out, frames);
    }
};

// The expected figures agree with 1 - exp(-1 / (0.03 x rate)): at 44100 Hz, 0.03 s is 1323
// samples, which gives 0.00075557, and at 48000 Hz 1440 samples give 0.00069420. At 33 and 20 Hz
// the product is 0.99 and 0.6, less than one sample, and the coefficient is expected to be 1, a
// jump with no glide.
TEST(Frame, SmoothingCoefficientsFollowTheSampleRate) {
    struct Case {
        double rate;
        float coefficient;
    };
    for (const Case& c : {Case{44100.0, 0.00075557f}, Case{48000.0, 0.00069420f}, Case{33.0, 1.0f},
                          Case{20.0, 1.0f}}) {
        Vexlo effect;
        effect.prepare(c.rate, 128);
        EXPECT_NEAR(effect.inputSmoothing, c.coefficient, 2e-8f) << c.rate;
        EXPECT_EQ(effect.outputSmoothing, effect.inputSmoothing);
        EXPECT_EQ(effect.mixSmoothing, effect.inputSmoothing);
    }
}

TEST(Frame, SongPositionFollowsAPlayingHostAndRunsOnItsOwnClockOtherwise) {
    InProcess p(48000.0);
    // Stopped, no position: the frame's clock runs at 120 BPM from 0.
    p.block(300);
    // songPosition is read after the block and so holds the position at its end: 300 frames x 120
    // / (48000 x 60) = 0.0125 beats.
    EXPECT_NEAR(p.effect->songPosition, 0.0125, 1e-12);
    p.block(300);
    EXPECT_NEAR(p.effect->songPosition, 0.025, 1e-12);

    // The host starts playing at beat 8 with 90 BPM: the next block starts exactly there.
    p.host->playing = p.host->ppqValid = p.host->tempoValid = true;
    p.host->ppq = 8.0;
    p.host->tempo = 90.0;
    p.block(480);
    EXPECT_NEAR(p.effect->songPosition, 8.0 + 90.0 * 480 / (48000.0 * 60.0), 1e-12);

    // A jump while playing is followed at once.
    p.host->ppq = 2.5;
    p.block(480);
    EXPECT_NEAR(p.effect->songPosition, 2.5 + 0.015, 1e-12);

    // Stopped again (position still valid): the frame continues from where it was.
    p.host->playing = false;
    // A position far from the running one shows that a stopped host's position is ignored even
    // while flagged valid. The tempo of 90 still counts, so this block again adds 0.015.
    p.host->ppq = 100.0;
    p.block(480);
    EXPECT_NEAR(p.effect->songPosition, 2.5 + 0.03, 1e-12);

    // No valid tempo: 120 BPM.
    p.host->tempoValid = false;
    p.block(480);
    EXPECT_NEAR(p.effect->songPosition, 2.5 + 0.03 + 0.02, 1e-12);
    EXPECT_EQ(p.host->requests, 6); // one time request per block
}

TEST(Frame, SlicesStartAtTheBlockPositionPlusTheirOffset) {
    // A host block of 1000 frames runs slices of 7 x 128 and 104 frames. Host blocks of those
    // lengths, placed where each slice should start, must give the very same audio.
    constexpr double kRate = 48000.0, kTempo = 120.0;
    constexpr int kBlock = 1000, kBlocks = 30;
    InProcess whole(kRate, kBlock * kBlocks), sliced(kRate, kBlock * kBlocks);
    for (InProcess* p : {&whole, &sliced}) {
        p->effect->setPlain(param::engine, 2.0f); // "Chop 16": its gate follows the position
        p->effect->setPlain(param::effect, 100.0f);
        p->host->playing = p->host->ppqValid = p->host->tempoValid = true;
        p->host->tempo = kTempo;
        for (size_t i = 0; i < p->left.size(); ++i) {
            p->left[i] = 0.5f * std::sin(0.031f * static_cast<float>(i));
            p->right[i] = 0.5f * std::sin(0.017f * static_cast<float>(i));
        }
    }
    for (int b = 0; b < kBlocks; ++b) {
        const size_t first = static_cast<size_t>(b) * kBlock;
        const double start = 3.0 + kTempo * static_cast<double>(first) / (kRate * 60.0);
        whole.host->ppq = start;
        whole.block(kBlock, first);
        for (int offset = 0; offset < kBlock; offset += kSliceLength) {
            // The position a slice should have inside the whole block: the second slice, at offset
            // 128, starts 120 x 128 / 2880000 = 0.00533 beats after start.
            sliced.host->ppq = start + kTempo * offset / (kRate * 60.0);
            // The last pass has offset 896 and runs min(104, 128) = 104 frames, so no sample of
            // the next block is touched.
            sliced.block(std::min(kBlock - offset, kSliceLength),
                         first + static_cast<size_t>(offset));
        }
    }
    EXPECT_EQ(whole.outLeft, sliced.outLeft);
    EXPECT_EQ(whole.outRight, sliced.outRight);
    // 1000 frames at 48 kHz and 120 BPM are 1/24 beat.
    EXPECT_NEAR(whole.effect->songPosition, 3.0 + kBlocks / 24.0, 1e-12);
}

TEST(Frame, AHostPositionOrTempoThatIsNotANumberCountsAsNotGiven) {
    InProcess p(44100.0);
    p.effect->setPlain(param::engine, 1.0f); // KAVRO "Echo Chamber": a delay that would keep a NaN
    p.effect->setPlain(param::mode, 5.0f);
    p.effect->setPlain(param::effect, 100.0f);
    for (size_t i = 0; i < p.left.size(); ++i)
        p.left[i] = p.right[i] = (i % 500 == 0) ? 1.0f : 0.0f;
    p.host->playing = p.host->ppqValid = p.host->tempoValid = true;
    p.host->ppq = 4.0;
    p.block(512);
    const double before = p.effect->songPosition;

    // ppqValid stays true, so the effect has to test the number itself and can't rely on the flag.
    p.host->ppq = std::nan("");
    p.block(512); // runs on its own clock
    EXPECT_NEAR(p.effect->songPosition, before + 120.0 * 512 / (44100.0 * 60.0), 1e-9);
    p.host->ppq = 4.0;
    p.host->tempo = std::numeric_limits<double>::infinity();
    p.block(512); // 120 BPM instead
    // The two values are judged apart: the position of 4 is taken although the tempo beside it is
    // rejected.
    EXPECT_NEAR(p.effect->songPosition, 4.0 + 120.0 * 512 / (44100.0 * 60.0), 1e-9);

    p.host->tempo = 120.0;
    // The same 512 input frames run 40 times, about 0.46 s at 44.1 kHz, so that anything not
    // finite that the two blocks above left in the delay has time to come back out.
    for (int i = 0; i < 40; ++i) {
        p.block(512);
        for (size_t k = 0; k < 512; ++k)
            ASSERT_TRUE(std::isfinite(p.outLeft[k]) && std::isfinite(p.outRight[k]))
                << i << " " << k;
    }
}

TEST(Frame, ResetJumpsGainsAndMixAndClearsThePosition) {
    InProcess p(44100.0);
    p.effect->setPlain(param::output, -24.0f);
    p.effect->setPlain(param::input, 12.0f);
    p.effect->setPlain(param::mix, 25.0f);
    // The settings changed after resume(), so gains and mix are still on their way: 64 frames are
    // about 1.5 ms, far short of the 30 ms or so that the smoothing coefficients imply. The block
    // also moves the position off 0.
    p.block(64);
    p.effect->reset();
    // Decibels become a gain as 10^(dB / 20): -24 dB gives 0.0631 and +12 dB gives 3.981. Mix is a
    // percentage, 25 / 100.
    EXPECT_NEAR(p.effect->outputGain, 0.0630957f, 1e-6f);
    EXPECT_NEAR(p.effect->inputGain, 3.9810717f, 1e-5f);
    EXPECT_FLOAT_EQ(p.effect->mix, 0.25f);
    EXPECT_EQ(p.effect->outputGain, p.effect->outputGainTarget);
    EXPECT_EQ(p.effect->songPosition, 0.0);
}

TEST(Frame, WithoutResetTheGainsGlideAndSettleExactly) {
    Vexlo effect; // never resumed: gains and mix start from 0
    std::vector<float> in(44100, 1.0f), outLeft(44100), outRight(44100);
    float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {outLeft.data(), outRight.data()};
    effect.setPlain(param::mix, 0.0f); // dry path: output = input x output gain
    // The first block prepares the effect but does not reset it, which is why the gains begin at 0
    // and not at their targets.
    effect.processBlock(inputs, outputs, 4410);
    EXPECT_GT(outLeft[0], 0.0f);
    // One smoothing step at 44.1 kHz covers about 0.00076 of the way to a gain of 1, so the first
    // sample is above 0 yet well below 0.01.
    EXPECT_LT(outLeft[0], 0.01f); // fades in
    EXPECT_LT(outLeft[100], outLeft[200]);
    for (int i = 0; i < 9; ++i)
        effect.processBlock(inputs, outputs, 4410);
    // Ten blocks of 4410 frames make one second, over 30 time constants. A plain exponential in
    // float can stall just short of its target, so equality means the gain really lands on it.
    EXPECT_EQ(effect.outputGain, effect.outputGainTarget); // settled exactly
    EXPECT_EQ(effect.mix, effect.mixTarget);
}

TEST(Frame, StepRandomsAreSeededOnAModeChangeOnlyAndSurviveReset) {
    InProcess p(44100.0);
    p.block(16);
    EXPECT_EQ(p.effect->lastEngine, 0);
    EXPECT_EQ(p.effect->lastMode, 0);
    const float first = p.effect->stepRandoms[1];
    EXPECT_NEAR(first, 0.8854231f, 1e-6f); // seed 11
    p.effect->setPlain(param::engine, 5.0f);
    p.effect->setPlain(param::mode, 11.0f);
    p.block(16);
    EXPECT_NEAR(p.effect->stepRandoms[1], 0.5112602f, 1e-6f); // seed 122
    // reset() has to leave both the remembered engine and the seeded values alone; a forgotten
    // engine would look like a mode change to the next block.
    p.effect->reset();
    EXPECT_EQ(p.effect->lastEngine, 5);
    EXPECT_NEAR(p.effect->stepRandoms[1], 0.5112602f, 1e-6f);
}

// ---- Through the built plug-in ----

std::unique_ptr<vsthost::Instance> makeInstance(double rate, int blockSize = 512) {
    std::string error;
    auto instance = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    // EXPECT, since ASSERT needs a function returning void. On failure the caller gets null and
    // has to assert on the instance before using it.
    EXPECT_TRUE(instance) << error;
    if (!instance) return nullptr;
    instance->setSampleRate(rate);
    instance->setBlockSize(blockSize);
    return instance;
}

void setPlain(vsthost::Instance& instance, int index, const char* text) {
    ASSERT_TRUE(instance.setParameterFromText(index, text)) << index << " " << text;
}

// The same arguments give the same samples on every run; salt changes only the hiss, so two
// channels can share their tones and still differ. The sum stays within 1.05 x amplitude: 0.6 x
// 1.5 from the tones plus 0.15 from the hiss.
std::vector<float> testSignal(size_t frames, double rate, float amplitude, unsigned salt = 0) {
    std::vector<float> signal(frames);
    uint32_t noise = 12345u + salt;
    for (size_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        const double tone =
            std::sin(2.0 * M_PI * 220.0 * t) + 0.5 * std::sin(2.0 * M_PI * 1760.0 * t);
        const double burst = (i / 2048) % 2 == 0 ? 1.0 : 0.2; // rhythmic level changes
        // The top 24 bits over 2^24 give a value from 0 up to but not including 1, which is then
        // shifted and scaled to -0.15..0.15.
        const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.3;
        signal[i] = static_cast<float>(amplitude * burst * (0.6 * tone + hiss));
    }
    return signal;
}

TEST(FrameThroughHost, MixZeroGivesTheRawInputTimesTheOutputGain) {
    auto instance = makeInstance(44100.0);
    ASSERT_TRUE(instance);
    setPlain(*instance, param::mix, "0");
    setPlain(*instance, param::input, "12");
    setPlain(*instance, param::output, "-6");
    setPlain(*instance, param::engine, "TESSIL"); // a mode that gates hard
    // Resuming after the settings makes the gains jump to them; otherwise the first samples would
    // still be gliding.
    instance->resume();
    const auto left = testSignal(8192, 44100.0, 0.8f), right = testSignal(8192, 44100.0, 0.5f, 7);
    std::vector<float> outLeft, outRight;
    instance->processStereo(left, right, outLeft, outRight, 300);
    const float gain = std::pow(10.0f, 0.05f * -6.0f);
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_FLOAT_EQ(outLeft[i], left[i] * gain) << i;
        ASSERT_FLOAT_EQ(outRight[i], right[i] * gain) << i;
    }
}

// The default Input and Output of 0 dB are unity gains: Mix 0 % gives back every bit of a
// float signal, in every mode.
TEST(FrameThroughHost, MixZeroAtDefaultLevelsReturnsTheInputBitForBit) {
    auto instance = makeInstance(44100.0);
    ASSERT_TRUE(instance);
    setPlain(*instance, param::mix, "0");
    const auto left = testSignal(4096, 44100.0, 0.9f), right = testSignal(4096, 44100.0, 0.4f, 3);
    for (int engine = 0; engine < kEngineCount; ++engine) {
        for (int mode = 0; mode < kModesPerEngine; ++mode) {
            // A choice's normalised value is its index over the last index, so 5 and 11 belong to
            // six engines and twelve modes and have to change along with kEngineCount and
            // kModesPerEngine.
            instance->setParameter(param::engine, engine / 5.0f);
            instance->setParameter(param::mode, mode / 11.0f);
            instance->setParameter(param::effect, 1.0f);
            instance->suspend();
            instance->resume();
            std::vector<float> outLeft, outRight;
            instance->processStereo(left, right, outLeft, outRight, 256);
            ASSERT_EQ(outLeft, left) << kEngineNames[engine] << " " << modeAt(engine, mode).name;
            ASSERT_EQ(outRight, right) << kEngineNames[engine] << " " << modeAt(engine, mode).name;
        }
    }
}

TEST(FrameThroughHost, ZeroWetAmountPassesTheInputSampleForSample) {
    // "Neon Grit" with drive from Macro 1 and Effect 0: the mode runs fully dry.
    auto instance = makeInstance(44100.0);
    ASSERT_TRUE(instance);
    setPlain(*instance, param::mode, "4");
    setPlain(*instance, param::effect, "0");
    // This clears Macro 1 as well, so its 50 has to be set after the loop. The loop relies on m1
    // to m4 being consecutive indices.
    for (int m = param::m1; m <= param::m4; ++m)
        setPlain(*instance, m, "0");
    setPlain(*instance, param::m1, "50");
    instance->resume();
    const auto left = testSignal(6000, 44100.0, 0.9f), right = testSignal(6000, 44100.0, 0.4f, 3);
    std::vector<float> outLeft, outRight;
    instance->processStereo(left, right, outLeft, outRight, 256);
    // The Input default round-trips through its normalised value to a few
    // millionths of a decibel, so the engine input is the host input to 1e-6.
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_NEAR(outLeft[i], left[i], 1e-6f) << i;
        ASSERT_NEAR(outRight[i], right[i], 1e-6f) << i;
    }
}

TEST(FrameThroughHost, InPlaceProcessingMatchesSeparateBuffers) {
    for (const char* engineName : {"ZAI", "TESSIL", "MIRVA"}) {
        auto separate = makeInstance(48000.0);
        auto inPlace = makeInstance(48000.0);
        ASSERT_TRUE(separate && inPlace);
        for (auto* instance : {separate.get(), inPlace.get()}) {
            setPlain(*instance, param::engine, engineName);
            setPlain(*instance, param::mode, "3");
            instance->resume();
        }
        const auto left = testSignal(5000, 48000.0, 0.7f),
                   right = testSignal(5000, 48000.0, 0.6f, 9);
        std::vector<float> outLeft, outRight;
        separate->processStereo(left, right, outLeft, outRight, 333);

        std::vector<float> bufferLeft = left, bufferRight = right;
        for (size_t offset = 0; offset < left.size(); offset += 333) {
            const int n = static_cast<int>(std::min<size_t>(333, left.size() - offset));
            float* channels[2] = {bufferLeft.data() + offset, bufferRight.data() + offset};
            // Inputs and outputs are the very same pointers, so a stage that wrote an output
            // sample before its input had been fully read, for the dry mix for instance, would
            // change the result.
            inPlace->process(channels, channels, n);
        }
        EXPECT_EQ(bufferLeft, outLeft) << engineName;
        EXPECT_EQ(bufferRight, outRight) << engineName;
    }
}

// Every mode at the corners and the middle of its controls stays finite and bounded.
// The limiter holds the engine to +-2 before the width stage, which can widen a
// fully one-sided pair up to +-4; the output gain is 0 dB here.
void checkAllModesBounded(double rate) {
    auto instance = makeInstance(rate, 1024);
    ASSERT_TRUE(instance);
    instance->transport().playing = true;
    instance->resume();
    const size_t frames = 3072;
    const auto left = testSignal(frames, rate, 1.0f), right = testSignal(frames, rate, 1.0f, 5);
    std::vector<float> outLeft, outRight;
    const char* levels[3] = {"0", "50", "100"};
    // 6 x 12 x 3 x 3 = 648 settings follow one another on one instance without another resume(),
    // so each run also starts from the state the previous one left, and modes change while the
    // effect is running.
    for (int engine = 0; engine < 6; ++engine) {
        for (int mode = 0; mode < 12; ++mode) {
            instance->setParameter(param::engine, engine / 5.0f);
            instance->setParameter(param::mode, mode / 11.0f);
            for (const char* effect : levels) {
                for (const char* macro : levels) {
                    setPlain(*instance, param::effect, effect);
                    for (int m = param::m1; m <= param::m4; ++m)
                        setPlain(*instance, m, macro);
                    instance->processStereo(left, right, outLeft, outRight, 1024);
                    float peak = 0.0f;
                    bool finite = true;
                    for (size_t i = 0; i < frames; ++i) {
                        // Finiteness is collected on its own because std::max compares with <,
                        // which is false for NaN, so peak could miss one.
                        finite &= std::isfinite(outLeft[i]) && std::isfinite(outRight[i]);
                        peak = std::max({peak, std::fabs(outLeft[i]), std::fabs(outRight[i])});
                    }
                    ASSERT_TRUE(finite) << engine << "/" << mode << " effect " << effect
                                        << " macros " << macro << " at " << rate;
                    ASSERT_LE(peak, 4.0f) << engine << "/" << mode << " effect " << effect
                                          << " macros " << macro << " at " << rate;
                }
            }
        }
    }
}

TEST(FrameThroughHost, AllModesStayFiniteAndBoundedAt44100) {
    checkAllModesBounded(44100.0);
}
TEST(FrameThroughHost, AllModesStayFiniteAndBoundedAt48000) {
    checkAllModesBounded(48000.0);
}
TEST(FrameThroughHost, AllModesStayFiniteAndBoundedAt96000) {
    checkAllModesBounded(96000.0);
}

TEST(FrameThroughHost, TimeInformationIsRequestedOncePerBlock) {
    auto instance = makeInstance(44100.0);
    ASSERT_TRUE(instance);
    instance->resume();
    // Drops whatever was requested while the instance was created and resumed, so that the seven
    // counted below come from the seven blocks.
    instance->clearRequests();
    std::vector<float> in(512, 0.1f), outLeft(512), outRight(512);
    float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {outLeft.data(), outRight.data()};
    for (int i = 0; i < 7; ++i)
        instance->process(inputs, outputs, 512);
    EXPECT_EQ(instance->countRequests(vst2::audioMasterGetTime), 7);
    for (const auto& request : instance->requests())
        if (request.opcode == vst2::audioMasterGetTime) {
            EXPECT_EQ(request.value, 0x3e00);
        }
}

} // namespace
} // namespace vexlo
