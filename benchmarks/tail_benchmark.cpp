// Cost of the reverb and delay tails after loud input, as they decay in silence. With
// flush-to-zero on, the per-frame cost stays flat over the minute; without it, the cost
// climbs as the tails turn denormal.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "engine/engine_controls.h"
#include "engine/engine_state.h"
#include "engine/kernels.h"

#include "bench_support.h"
#include "engine_fixture.h"

namespace {

using namespace vexlo;

constexpr int kSlice = 128;
constexpr double kSampleRate = 48000.0;
constexpr double kTempo = 120.0;

// Tails that reach the denormal range within a minute: a 1.7 s reverb and a sixteenth delay
// losing about 6 dB per pass.
EngineControls tails() {
    EngineControls c = fixture::neutralControls();
    c[control::delayMix] = 0.6f;
    c[control::delayTime] = 8.0f / 12.0f;
    c[control::delayFeedback] = 0.5f;
    c[control::delayTone] = 0.7f;
    c[control::reverbMix] = 0.6f;
    c[control::reverbSize] = 0.8f;
    c[control::reverbDecay] = 0.4f;
    c[control::reverbDamping] = 0.3f;
    c[control::shimmer] = 0.3f;
    return c;
}

struct Tail {
    EngineState state;
    double position = 0.0;
    float stepRandoms[16] = {};
    std::vector<float> silence = std::vector<float>(kSlice, 0.0f);
    std::vector<float> outLeft = std::vector<float>(kSlice), outRight = std::vector<float>(kSlice);

    void slice(const float* left, const float* right) {
        const float* in[2] = {left, right};
        float* out[2] = {outLeft.data(), outRight.data()};
        state.process(in, out, kSlice, position, kTempo, tails(), stepRandoms, 5);
        position += kTempo / 60.0 * kSlice / kSampleRate;
    }
    void silentSlice() { slice(silence.data(), silence.data()); }
};

// Two seconds of full-scale noise, then the given seconds of silence; built once per point.
const Tail& preparedTail(int silentSeconds) {
    static std::map<int, std::unique_ptr<Tail>> cache;
    std::unique_ptr<Tail>& tail = cache[silentSeconds];
    if (tail) return *tail;
    tail = std::make_unique<Tail>();
    tail->state.setSampleRate(kSampleRate);
    std::vector<float> left(kSlice), right(kSlice);
    uint32_t noise = 77;
    for (int s = 0; s < static_cast<int>(2.0 * kSampleRate) / kSlice; ++s) {
        for (int i = 0; i < kSlice; ++i) {
            noise = lcgNext(noise);
            left[static_cast<size_t>(i)] = 2.0f * lcgUniform(noise) - 1.0f;
            noise = lcgNext(noise);
            right[static_cast<size_t>(i)] = 2.0f * lcgUniform(noise) - 1.0f;
        }
        tail->slice(left.data(), right.data());
    }
    for (int s = 0; s < static_cast<int>(silentSeconds * kSampleRate) / kSlice; ++s)
        tail->silentSlice();
    return *tail;
}

void silenceAfterLoudInput(benchmark::State& bench) {
    perf::flushDenormalsToZero();
    Tail tail = preparedTail(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        tail.silentSlice();
        benchmark::DoNotOptimize(tail.outLeft.data());
        benchmark::ClobberMemory();
    }
    perf::reportFrames(bench, kSlice, kSampleRate);
}

} // namespace

// Seconds of silence before the measurement.
BENCHMARK(silenceAfterLoudInput)->Arg(0)->Arg(5)->Arg(20)->Arg(40)->Arg(60);

BENCHMARK_MAIN();
