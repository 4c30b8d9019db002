// Cost of one engine slice for a few representative control settings: time per frame and
// the realtime factor (seconds of audio processed per second).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/engine_controls.h"
#include "engine/engine_state.h"
#include "engine/kernels.h"

#include "bench_support.h"
#include "engine_fixture.h"

namespace {

using namespace vexlo;

// Feeds 128-frame slices through an EngineState and times the process calls under a fixed set of
// control targets. Each benchmark gets its targets from a builder function and passes them to
// runSlices, which holds the common set-up and loop. The engine state is local to that call, so
// nothing left in it carries over from one benchmark to the next.
constexpr int kSlice = 128;
constexpr double kSampleRate = 48000.0;

EngineControls toneShaping() {
    EngineControls c = fixture::neutralControls();
    c[control::driveAmount] = 0.6f;
    c[control::driveType] = 0.3f;
    c[control::filterCutoff] = 0.6f;
    c[control::filterResonance] = 0.7f;
    c[control::filterLfoDepth] = 0.5f;
    c[control::filterLfoRate] = 0.5f;
    c[control::formantMix] = 0.5f;
    c[control::formantVowel] = 0.3f;
    c[control::lowShelf] = 0.7f;
    c[control::tilt] = 0.3f;
    c[control::exciterAmount] = 0.4f;
    c[control::compressAmount] = 0.5f;
    return c;
}

EngineControls spaceAndTime() {
    EngineControls c = fixture::neutralControls();
    c[control::stutterChance] = 0.5f;
    c[control::pitchMix] = 0.5f;
    c[control::pitchShift] = 0.75f;
    c[control::modMix] = 0.5f;
    c[control::modType] = 0.5f;
    c[control::delayMix] = 0.4f;
    c[control::delayFeedback] = 0.6f;
    c[control::delayTime] = 0.5f;
    c[control::reverbMix] = 0.4f;
    c[control::reverbSize] = 0.7f;
    c[control::reverbDecay] = 0.5f;
    c[control::shimmer] = 0.3f;
    return c;
}

// Every control at a pseudo-random value: most units run at once.
EngineControls everything() {
    EngineControls c;
    // The fixed seed gives the same settings in every run. Values are drawn in index order, so
    // inserting a control shifts the values of those after it, and figures from before and after
    // no longer compare directly.
    uint32_t s = 99;
    for (int j = 0; j < kControlCount; ++j) {
        s = lcgNext(s);
        c[j] = 0.05f + 0.9f * lcgUniform(s);
    }
    // Has to follow the loop, which gives this control a random value too.
    c[control::wetAmount] = 1.0f;
    return c;
}

void runSlices(benchmark::State& bench, const EngineControls& targets) {
    // The floating-point mode belongs to the calling thread, so it is set here, on the thread that
    // runs the loop.
    perf::flushDenormalsToZero();
    EngineState state;
    state.setSampleRate(kSampleRate);
    std::vector<float> left(kSlice), right(kSlice), outLeft(kSlice), outRight(kSlice);
    for (int i = 0; i < kSlice; ++i) {
        left[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        right[static_cast<size_t>(i)] = 0.3f * std::sin(0.031f * static_cast<float>(i));
    }
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {outLeft.data(), outRight.data()};
    float stepRandoms[16];
    for (int i = 0; i < 16; ++i)
        stepRandoms[i] = static_cast<float>(i) / 15.0f;
    double position = 0.0;
    // Position is in beats: at 120 BPM a slice covers 2 * 128 / 48000, about 0.0053. The tempo
    // passed to process must match the one used here.
    const double beatsPerSlice = 120.0 / 60.0 * kSlice / kSampleRate;
    for (auto _ : bench) {
        // The same input frames go in each time, while the position moves on as it would in a
        // playing song. Output goes to separate buffers, so the input stays intact.
        state.process(in, out, kSlice, position, 120.0, targets, stepRandoms, 11);
        position += beatsPerSlice;
        benchmark::DoNotOptimize(outLeft.data());
        benchmark::ClobberMemory();
    }
    perf::reportFrames(bench, kSlice, kSampleRate);
}

void neutralChain(benchmark::State& bench) {
    runSlices(bench, fixture::neutralControls());
}
void toneShapingChain(benchmark::State& bench) {
    runSlices(bench, toneShaping());
}
void spaceAndTimeChain(benchmark::State& bench) {
    runSlices(bench, spaceAndTime());
}
void everythingOn(benchmark::State& bench) {
    runSlices(bench, everything());
}

} // namespace

BENCHMARK(neutralChain);
BENCHMARK(toneShapingChain);
BENCHMARK(spaceAndTimeChain);
BENCHMARK(everythingOn);

BENCHMARK_MAIN();
