#pragma once

// The effect: its parameters and programs, the block frame around the engine,
// the value texts, and the preset loader thread's shared state.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine_controls.h"
#include "engine/engine_state.h"
#include "framework/plugin.h"
#include "presets/library_scan.h"

namespace vexlo {

constexpr int kSliceLength = 128;

// Host parameter indexes, in registration order.
namespace param {
// clang-format off
enum Index : int32_t {
    output   = 0,
    engine   = 1,
    mode     = 2,
    effect   = 3,
    m1       = 4,
    m2       = 5,
    m3       = 6,
    m4       = 7,
    input    = 8,
    mix      = 9,
    flip     = 10,
    bank     = 11,
    folder   = 12,
    preset   = 13,
    loaded   = 14,
    modename = 15,
    l1       = 16,
    l2       = 17,
    l3       = 18,
    l4       = 19,
};
// clang-format on
constexpr int32_t kCount = 20;
} // namespace param

// Whether an instance runs the preset loader thread over the library found next to it.
enum class PresetLoading { Library, None };

class Vexlo final : public qel::Plugin {
public:
    explicit Vexlo(PresetLoading presets = PresetLoading::Library);
    ~Vexlo() override;

    void prepare(double sampleRate, int32_t maxBlockSize) override;
    void reset() override;
    void process(const qel::ProcessContext& context) override;
    void saveExtraState(std::vector<uint8_t>& out) override;
    void loadExtraState(const uint8_t* data, int32_t size) override;
    bool formatValue(int32_t index, std::string& text, float plainValue) override;
    int32_t tailSamples() override;
    bool setBypass(bool on) override;

    EngineState engine;

    // Block frame.
    double songPosition = 0.0;
    float engineInput[2][kSliceLength] = {};
    float wetOutput[2][kSliceLength] = {};
    float dryInput[2][kSliceLength] = {};
    float inputGain = 0.0f, inputGainTarget = 0.0f, inputSmoothing = 1.0f;
    float outputGain = 0.0f, outputGainTarget = 0.0f, outputSmoothing = 1.0f;
    float mix = 0.0f, mixTarget = 0.0f, mixSmoothing = 1.0f;
    int32_t lastEngine = -1, lastMode = -1;
    // What the settings parameters last gave (NaN: not yet worked out).
    static constexpr int32_t kFollowedSettings = 11;
    float followedValues[kFollowedSettings] = {
        __builtin_nanf(""), __builtin_nanf(""), __builtin_nanf(""), __builtin_nanf(""),
        __builtin_nanf(""), __builtin_nanf(""), __builtin_nanf(""), __builtin_nanf(""),
        __builtin_nanf(""), __builtin_nanf(""), __builtin_nanf("")};
    uint32_t followedRevision = 0; // the values' revision they were last read at
    bool revisionFollowed = false;
    int32_t followedEngine = 0, followedMode = 0;
    EngineControls followedControls;
    uint32_t controlsRevision = 0; // counts the recomputations; never 0 once counted
    float followedInputGain = 1.0f, followedOutputGain = 1.0f, followedMix = 1.0f;
    float stepRandoms[16] = {};
    std::atomic<float> hostTempo{120.0f}; // the last block's, for the tail of tempo delays

    // Bypass: asked for on the host's thread, faded in and out on the audio thread. While it
    // is on, the engine hears silence (its tails ring out) and the input passes beside it.
    std::atomic<bool> bypassRequested{false};
    float bypassAmount = 0.0f; // 0 processing only, 1 the input only
    float bypassStep = 1.0f;   // per sample: the fade takes 10 ms
    float bypassDry[2][kSliceLength] = {};
    float bypassFed[2][kSliceLength] = {};

    // Preset loader (its thread runs loaderMain).
    PresetLibrary library;
    std::atomic<bool> scanComplete{false};
    std::atomic<bool> stopRequested{false};
    // Wakes the loader from its pause between polls, so closing an instance does not wait it out.
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    std::atomic<bool> resyncRequested{true};
    std::mutex loadedNameMutex;
    std::string loadedName = "no preset loaded";
    std::thread loaderThread;

private:
    // Works out the controls and gains from the settings parameters when one has moved.
    void followSettings();
    // The frame's two per-sample passes around the engine, for one slice.
    void feedEngine(const float* inLeft, const float* inRight, int32_t n);
    void mixOutput(float* outLeft, float* outRight, int32_t n);
    // One slice while the bypass fades or holds: the input split between the engine and the
    // output as bypassAmount moves toward target.
    void processBypassedSlice(const float* inLeft, const float* inRight, float* outLeft,
                              float* outRight, int32_t n, float target, double position,
                              double tempo, const EngineControls& controls, uint32_t seed);
};

} // namespace vexlo
