// Instruments: the grid of rates and block sizes and the cost, each with notes played,
// so an instrument is not judged on the silence it makes without them. Effects pass
// these at once: processing.grid and cost.process judge them.

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "checks.h"
#include "notes.h"

namespace vexlo::validate {

namespace {
// Loudness alone is no fault: only unwritten and non-finite samples are.
constexpr float kNoBound = std::numeric_limits<float>::max();

// Only the difference of two readings means anything, since the monotonic clock counts from an
// arbitrary point; setting the system time does not bend it. 12 s and 500000000 ns give 12.5.
double seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
} // namespace

Outcome checkInstrumentGrid(Context& context) {
    const Scale& scale = context.scale;
    auto instance = context.instance(scale.rates[0], 4096, false);
    if (!isInstrument(*instance)) return pass(kNotInstrument);
    // Made once for the whole grid, so no entry of scale.blockSizes may exceed these 4096 frames.
    Buffers buffers(*instance, 4096);
    Signal signal;
    float peak = 0.0f;
    long long frames = 0;
    for (double rate : scale.rates) {
        // The instance is off here: it was made inactive, and each pass of the inner loop ends
        // with suspend. Rate and block size are thus both changed while off, and resume comes
        // after them.
        instance->setSampleRate(rate);
        for (int block : scale.blockSizes) {
            context.now(
                format("notes at %g Hz, blocks of %d frame%s", rate, block, block == 1 ? "" : "s"));
            instance->setBlockSize(block);
            instance->resume();
            NotePlayer player(rate, 0.05);
            // A block longer than gridFrames still gets rendered whole: if gridFrames were 2048, a
            // block of 4096 would give 4096 frames and a block of 64 would give 2048.
            const int total = std::max(block, scale.gridFrames);
            const std::string problem =
                renderPlaying(*instance, buffers, signal, &player, total, block, kNoBound, &peak);
            if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
            player.release(*instance);
            frames += total;
            instance->suspend();
        }
    }
    if (!controlChange().empty()) return fail(controlChange());
    const std::string detail =
        format("notes played at %zu rates x %zu block sizes, %.1f M frames: all written, "
               "finite, peak %.2f",
               scale.rates.size(), scale.blockSizes.size(), static_cast<double>(frames) / 1e6,
               static_cast<double>(peak));
    // Silence passes the written and finite tests without showing that the notes sound at all,
    // hence a warning.
    if (peak == 0.0f) return warn("silent: " + detail);
    return pass(detail);
}

Outcome checkInstrumentCost(Context& context) {
    const double rate = 48000.0;
    const int block = 512;
    auto instance = context.instance(rate, block, true);
    if (!isInstrument(*instance)) return pass(kNotInstrument);
    Buffers buffers(*instance, block);
    Signal signal;
    NotePlayer player(rate, 0.1);
    // The blocks in costSeconds of audio, rounded down: 10 s give 10 * 48000 / 512 = 937. The
    // limit below ends a slow run early, at 7 s of processing for the same 10 s.
    const int wanted = static_cast<int>(context.scale.costSeconds * rate / block);
    const double wallLimit = context.scale.costSeconds * 0.5 + 2.0;
    std::vector<double> times;
    double spent = 0.0;
    float peak = 0.0f;
    std::string problem;
    context.now("timing blocks with notes playing");
    // Eight untimed blocks, about 85 ms of audio, keep the cost of first use out of the figures.
    for (int n = 0; n < 8; ++n) {
        signal.fill(buffers, block, rate);
        player.play(*instance, block);
        processBlock(*instance, buffers, block);
    }
    while (static_cast<int>(times.size()) < wanted && spent < wallLimit) {
        signal.fill(buffers, block, rate);
        player.play(*instance, block);
        // Marking and checking the outputs stay outside the two clock readings, so only process is
        // charged. The limit on spent therefore bounds processing time, not the time the whole
        // loop takes.
        buffers.markOutputs(block);
        const double start = seconds();
        instance->process(buffers.in(), buffers.out(), block);
        const double took = seconds() - start;
        times.push_back(took);
        spent += took;
        if (problem.empty()) problem = outputProblem(buffers, block, kNoBound, &peak);
    }
    if (!problem.empty()) return fail("with notes playing: " + problem);
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    // With 937 sorted times this is index 927 and the median is index 468; with a single time both
    // are 0.
    const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    const double audio = static_cast<double>(times.size()) * block / rate;
    // The floor keeps the division defined if the clock saw no time pass. 4 s of audio processed
    // in 0.5 s give a factor of 8.
    const double factor = audio / std::max(spent, 1e-9);
    const std::string detail =
        format("with notes playing (a new one every 0.1 s, peak %.2f): realtime factor %.1f "
               "(%.1f s of audio at %g Hz in %d-frame blocks); per block median %.3f ms, 99th "
               "percentile %.3f ms, max %.3f ms",
               static_cast<double>(peak), factor, audio, rate, block, 1000.0 * median, 1000.0 * p99,
               1000.0 * times.back());
    if (peak == 0.0f) return warn("silent " + detail);
    if (factor < 1.0) return warn("slower than real time on this machine " + detail);
    return pass(detail);
}

} // namespace vexlo::validate
