// The loader thread through the plug-in's own interface: every scenario runs in a child
// process with the plug-in folder pointing at a small fixture library.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "preset_fixture.h"
#include "vst_host.h"

namespace vexlo {
namespace {

using fixture::runInChild;
using fixture::waitUntil;
using vsthost::Instance;

constexpr float kBanks = 5.0f; // Bank and Engine: six choices
constexpr float kModes = 11.0f;
constexpr float kAttemptStep = 0.0137f;
// Alpha holds Amber, Broken, Grit and the long name: a Preset value of i / 3 picks index i.
constexpr float kAmber = 0.0f, kBroken = 1.0f / 3.0f, kGrit = 2.0f / 3.0f;

std::unique_ptr<Instance> createInstance() {
    std::string error;
    std::unique_ptr<Instance> fx = Instance::create(VEXLO_PLUGIN_PATH, error);
    EXPECT_NE(fx, nullptr) << error;
    return fx;
}

float textValueFor(int engine, int mode) {
    return static_cast<float>(mode + 12 * engine) / 71.0f;
}

bool near(float a, float b) {
    return std::fabs(a - b) < 1e-5f;
}

// Two passes guarantee that one of them read the selection after every earlier change.
void waitForTwoPasses(Instance& fx) {
    for (int pass = 0; pass < 2; ++pass)
        EXPECT_TRUE(fixture::waitForLoaderPass({&fx}))
            << "the loader did not follow Engine and Mode";
}

bool waitForLoaded(Instance& fx, const std::string& text, float counter) {
    return waitUntil([&] {
        return fx.parameterDisplay(param::loaded) == text &&
               std::fabs(fx.getParameter(param::loaded) - counter) < 1e-5f;
    });
}

// counter: the Loaded value before, which only a load attempt moves.
void expectNothingLoaded(Instance& fx, float counter = 0.0f) {
    EXPECT_EQ(fx.getParameter(param::loaded), counter) << "a load was attempted";
    EXPECT_EQ(fx.parameterDisplay(param::loaded), "no preset loaded");
}

class LoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture::usePresetLibrary(); }
};

void libraryTextsAfterTheScan() {
    auto fx = createInstance();
    ASSERT_TRUE(waitUntil([&] { return fx->parameterDisplay(param::folder) != "scanning..."; }));
    EXPECT_EQ(fx->parameterDisplay(param::folder), "Alpha");
    EXPECT_EQ(fx->parameterDisplay(param::preset), "Amber");
    fx->setParameter(param::preset, 1.0f);
    // Shortened to 30 characters and "~", all of which reach the host's display.
    EXPECT_EQ(fx->parameterDisplay(param::preset), std::string(fixture::kLongPreset, 30) + "~");
    fx->setParameter(param::bank, 2.0f / kBanks);
    EXPECT_EQ(fx->parameterDisplay(param::folder), "(no presets found)");
    EXPECT_EQ(fx->parameterDisplay(param::preset), "(no presets found)");
}

TEST_F(LoaderTest, LibraryTextsAfterTheScan) {
    EXPECT_TRUE(runInChild(libraryTextsAfterTheScan));
}

void selectionAtCreationIsAdoptedAndAMoveLoadsEveryValue() {
    auto fx = createInstance();
    waitForTwoPasses(*fx); // Bank, Folder and Preset at 0 select Amber since creation
    expectNothingLoaded(*fx);

    fx->setParameter(param::mix, 0.37f);
    fx->setParameter(param::preset, kGrit);
    ASSERT_TRUE(waitForLoaded(*fx, "Grit  [Neon Grit]", kAttemptStep));
    // clang-format off
    const struct { int index; float normalised; const char* what; } expected[] = {
        {param::engine, 0.0f,          "bank slot 0"},
        {param::mode,   3.0f / kModes, "Neon Grit, mode 3"},
        {param::effect, 0.8f,          "80 %"},
        {param::m1,     0.1f,          "10 %"},
        {param::m2,     0.2f,          "20 %"},
        {param::m3,     0.3f,          "30 %"},
        {param::m4,     0.4f,          "40 %"},
        {param::input,  0.88886f,      "level 1.0: +8.0 dB"},
        {param::output, 0.55438f,      "level 0.5: -4.0 dB"},
        {param::flip,   1.0f,          "on"},
        {param::mix,    0.37f,         "never written by a load"},
        {param::loaded, kAttemptStep,  "one attempt"},
    };
    // clang-format on
    for (const auto& e : expected)
        EXPECT_NEAR(fx->getParameter(e.index), e.normalised, 1e-4f) << e.what;

    // The next pass sees the new engine and mode and moves the text parameters.
    EXPECT_TRUE(waitUntil([&] {
        for (int k = param::modename; k <= param::l4; ++k)
            if (!near(fx->getParameter(k), textValueFor(0, 3))) return false;
        return true;
    }));
    EXPECT_EQ(fx->parameterDisplay(param::modename), "Neon Grit");
}

TEST_F(LoaderTest, SelectionAtCreationIsAdoptedAndAMoveLoadsEveryValue) {
    EXPECT_TRUE(runInChild(selectionAtCreationIsAdoptedAndAMoveLoadsEveryValue));
}

void bankOrFolderAloneKeepsTheRelativePosition() {
    auto fx = createInstance();
    waitForTwoPasses(*fx);
    fx->setParameter(param::preset, 1.0f);
    // Empty preset name: no brackets; the host's display keeps 31 characters.
    ASSERT_TRUE(waitForLoaded(*fx, std::string(fixture::kLongPreset, 31), kAttemptStep));
    EXPECT_NEAR(fx->getParameter(param::effect), 0.6f, 1e-4f);

    fx->setParameter(param::folder, 0.5f); // Beta, whose one preset takes every value
    ASSERT_TRUE(waitForLoaded(*fx, "Solo  [Solo]", 2.0f * kAttemptStep));

    fx->setParameter(param::bank, 1.0f / kBanks); // KAVRO: one folder, last of two presets
    ASSERT_TRUE(waitForLoaded(*fx, "k2  [Found Tape]", 3.0f * kAttemptStep));
    EXPECT_NEAR(fx->getParameter(param::engine), 1.0f / kBanks, 1e-6f);
    EXPECT_NEAR(fx->getParameter(param::mode), 1.0f / kModes, 1e-6f);
    EXPECT_NEAR(fx->getParameter(param::loaded), 3.0f * kAttemptStep, 1e-5f);
}

TEST_F(LoaderTest, BankOrFolderAloneKeepsTheRelativePosition) {
    EXPECT_TRUE(runInChild(bankOrFolderAloneKeepsTheRelativePosition));
}

void failedReadCountsAsAnAttemptButKeepsLoadedAndValues() {
    auto fx = createInstance();
    waitForTwoPasses(*fx);
    fx->setParameter(param::preset, kGrit);
    ASSERT_TRUE(waitForLoaded(*fx, "Grit  [Neon Grit]", kAttemptStep));
    fx->setParameter(param::m1, 0.66f);

    fx->setParameter(param::preset, kBroken);
    ASSERT_TRUE(waitUntil([&] { return fx->getParameter(param::loaded) > 1.5f * kAttemptStep; }));
    waitForTwoPasses(*fx);
    EXPECT_EQ(fx->parameterDisplay(param::loaded), "Grit  [Neon Grit]");
    EXPECT_NEAR(fx->getParameter(param::m1), 0.66f, 1e-6f);
    EXPECT_NEAR(fx->getParameter(param::loaded), 2.0f * kAttemptStep, 1e-5f)
        << "the failed entry is tried once";
}

TEST_F(LoaderTest, FailedReadCountsAsAnAttemptButKeepsLoadedAndValues) {
    EXPECT_TRUE(runInChild(failedReadCountsAsAnAttemptButKeepsLoadedAndValues));
}

void chunkRestoreAndResetAdoptTheSelection() {
    // A saved state that selects Grit and holds its own Macro 1.
    std::vector<uint8_t> saved;
    {
        auto other = createInstance();
        waitForTwoPasses(*other);
        other->setParameter(param::preset, kGrit);
        ASSERT_TRUE(waitForLoaded(*other, "Grit  [Neon Grit]", kAttemptStep));
        other->setParameter(param::m1, 0.77f);
        saved = other->getChunk();
        ASSERT_FALSE(saved.empty());
    }

    auto fx = createInstance();
    fx->setSampleRate(44100.0);
    fx->setBlockSize(64);
    fx->resume();
    waitForTwoPasses(*fx);
    ASSERT_TRUE(fx->setChunk(saved));
    std::vector<float> in(64, 0.0f), outL(64), outR(64);
    float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    fx->process(inputs, outputs, 64); // the block after a restore also resets
    waitForTwoPasses(*fx);
    const float restoredCounter = fx->getParameter(param::loaded); // saved with the state
    expectNothingLoaded(*fx, restoredCounter);
    EXPECT_NEAR(fx->getParameter(param::m1), 0.77f, 1e-6f) << "restored macro kept";

    // A selection change followed at once by a reset (a second activation): adopted too. A
    // pass may still fall between the change and the reset and try the file; Broken holds no
    // values, so either way nothing is loaded (only the attempt count could tell them apart).
    fx->setParameter(param::preset, kBroken);
    fx->suspend();
    fx->resume();
    waitForTwoPasses(*fx);
    EXPECT_EQ(fx->parameterDisplay(param::loaded), "no preset loaded");

    // A later move loads again, and moves the Loaded value on from where it stands (the
    // restored value, or one attempt on), so a polling host sees the new text.
    const float counter = fx->getParameter(param::loaded);
    fx->setParameter(param::preset, kAmber);
    EXPECT_TRUE(waitForLoaded(*fx, "Amber  [Wide Halo]", counter + kAttemptStep));
}

TEST_F(LoaderTest, ChunkRestoreAndResetAdoptTheSelection) {
    EXPECT_TRUE(runInChild(chunkRestoreAndResetAdoptTheSelection));
}

void attemptCounterWrapsAfter73Attempts() {
    auto fx = createInstance();
    waitForTwoPasses(*fx);
    float previous = 0.0f;
    for (int attempt = 1; attempt <= 73; ++attempt) {
        // Amber and Broken in turn: both count, whether the read succeeds or not.
        fx->setParameter(param::preset, attempt % 2 == 1 ? kBroken : kAmber);
        ASSERT_TRUE(waitUntil([&] { return fx->getParameter(param::loaded) != previous; }))
            << "attempt " << attempt;
        previous = fx->getParameter(param::loaded);
        ASSERT_GE(previous, 0.0f);
        ASSERT_LE(previous, 1.0f);
        if (attempt == 72) {
            EXPECT_NEAR(previous, 0.9864f, 1e-4f);
        }
    }
    EXPECT_NEAR(previous, 0.0001f, 1e-4f);
    EXPECT_LT(previous, 0.001f);
}

TEST_F(LoaderTest, AttemptCounterWrapsAfter73Attempts) {
    EXPECT_TRUE(runInChild(attemptCounterWrapsAfter73Attempts));
}

void engineAndModeMoveTheTextParameters() {
    auto fx = createInstance();
    // clang-format off
    const struct { int engine; int mode; } moves[] = {{3, 7}, {3, 8}, {0, 0}, {5, 11}};
    // clang-format on
    for (const auto& m : moves) {
        fx->setParameter(param::engine, static_cast<float>(m.engine) / kBanks);
        fx->setParameter(param::mode, static_cast<float>(m.mode) / kModes);
        const float v = textValueFor(m.engine, m.mode);
        EXPECT_TRUE(waitUntil([&] {
            for (int k = param::modename; k <= param::l4; ++k)
                if (!near(fx->getParameter(k), v)) return false;
            return true;
        })) << "engine "
            << m.engine << ", mode " << m.mode;
        const Mode& shown = modeAt(m.engine, m.mode);
        EXPECT_EQ(fx->parameterDisplay(param::modename), shown.name);
        EXPECT_EQ(fx->parameterDisplay(param::l4), shown.macroNames[3]);
    }
    expectNothingLoaded(*fx);
}

TEST_F(LoaderTest, EngineAndModeMoveTheTextParameters) {
    EXPECT_TRUE(runInChild(engineAndModeMoveTheTextParameters));
}

void withoutALibraryNothingLoadsAndTextsStillFollow() {
    fixture::TempFolder empty;
    setenv("QEL_PLUGIN_FOLDER", empty.path().c_str(), 1);
    auto fx = createInstance();
    ASSERT_TRUE(waitUntil([&] { return fx->parameterDisplay(param::folder) != "scanning..."; }));
    EXPECT_EQ(fx->parameterDisplay(param::folder), "(no presets found)");
    EXPECT_EQ(fx->parameterDisplay(param::preset), "(no presets found)");
    EXPECT_TRUE(fixture::waitForLoaderPass({fx.get()}));
    fx->setParameter(param::preset, 1.0f);
    fx->setParameter(param::bank, 1.0f / kBanks);
    waitForTwoPasses(*fx);
    expectNothingLoaded(*fx);
}

TEST_F(LoaderTest, WithoutALibraryNothingLoadsAndTextsStillFollow) {
    EXPECT_TRUE(runInChild(withoutALibraryNothingLoadsAndTextsStillFollow));
}

void hostAudioAndLifecycleThreadsTogether() {
    std::string error;
    std::shared_ptr<vsthost::Library> library = vsthost::Library::open(VEXLO_PLUGIN_PATH, error);
    ASSERT_NE(library, nullptr) << error;
    std::unique_ptr<Instance> fx = Instance::create(library, error);
    ASSERT_NE(fx, nullptr) << error;
    constexpr int kBlock = 128;
    fx->setSampleRate(44100.0);
    fx->setBlockSize(kBlock);
    fx->resume();

    std::atomic<bool> stop{false};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        std::vector<float> in(kBlock), outL(kBlock), outR(kBlock);
        for (int i = 0; i < kBlock; ++i)
            in[static_cast<size_t>(i)] = 0.25f * std::sin(0.05f * static_cast<float>(i));
        float* inputs[2] = {in.data(), in.data()};
        float* outputs[2] = {outL.data(), outR.data()};
        while (!stop.load()) {
            fx->process(inputs, outputs, kBlock);
            if (!std::isfinite(outL[0]) || !std::isfinite(outR[kBlock - 1])) finite = false;
        }
    });
    std::thread lifecycle([&] {
        std::string lifecycleError;
        for (int i = 0; !stop.load(); ++i) {
            std::unique_ptr<Instance> shortLived = Instance::create(library, lifecycleError);
            if (!shortLived) continue;
            if (i % 2 == 1) {
                // Give it time to scan and pick up a move before it goes.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                shortLived->setParameter(param::preset, kGrit);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                shortLived->parameterDisplay(param::loaded);
            }
        }
    });

    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::vector<uint8_t> saved = fx->getChunk();
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        const int which = param::bank + round % 3;
        fx->setParameter(which, unit(random));
        for (int index : {2, 12, 13, 14, 15, 16, 19})
            EXPECT_FALSE(fx->parameterDisplay(index).empty()) << index;
        if (round % 50 == 0) fx->setChunk(saved);
        if (round % 50 == 25) saved = fx->getChunk();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    audio.join();
    lifecycle.join();
    EXPECT_TRUE(finite.load());
    fx.reset();
}

TEST_F(LoaderTest, HostAudioAndLifecycleThreadsTogether) {
    EXPECT_TRUE(runInChild(hostAudioAndLifecycleThreadsTogether, 120));
}

} // namespace
} // namespace vexlo
