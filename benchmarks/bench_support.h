#pragma once

// Shared by the engine benchmarks: the host's floating-point mode and the per-frame counters.

#include <benchmark/benchmark.h>

#include <cstdint>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace perf {

// The host's audio thread runs with flush-to-zero; the benchmarks call the engine directly.
inline void flushDenormalsToZero() {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

// Frames processed, seconds per frame (shown with an SI prefix, ns) and the realtime factor
// (seconds of audio per second), for a benchmark that runs one slice per iteration.
inline void reportFrames(benchmark::State& state, int sliceFrames, double sampleRate) {
    const double frames = static_cast<double>(state.iterations()) * sliceFrames;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.counters["per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] =
        benchmark::Counter(frames / sampleRate, benchmark::Counter::kIsRate);
}

} // namespace perf
