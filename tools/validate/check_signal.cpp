// Silence after loud input (no subnormal numbers) and recovery from one bad input
// sample (NaN, infinity, a huge value that must decay).

#include <algorithm>
#include <cmath>
#include <limits>

#include "apart.h"
#include "checks.h"
#include "fp_state.h"

namespace vexlo::validate {

Outcome checkSilence(Context& context) {
    const int block = 512;
    auto instance = context.instance(44100.0, block, false);
    return listenForSubnormals(context, *instance, context.programsToVisit(*instance),
                               Excite::Input, context.scale.silenceSeconds, block, 7u);
}

namespace {

// After one NaN or infinite sample the output must become finite again by itself: a
// non-finite stretch that ends (a delay line giving the sample back once) is a warning, one
// still there after 6 s has latched and fails. A huge finite sample may give a huge finite
// answer, as any linear plug-in does; it fails only when that answer is not finite or does
// not decay.
Outcome badInput(Context& context, float bad, const char* what) {
    const double rate = 44100.0;
    const int block = 256;
    auto instance = context.instance(rate, block, false);
    Buffers buffers(*instance, block);
    const int programs = context.programsToVisit(*instance);
    const bool finiteInput = isFiniteSample(bad);
    const int before = static_cast<int>(0.5 * rate);
    const int badAt = before + 100; // inside a block, not at its start
    // A plug-in that transforms whole blocks spreads the sample over the block holding it.
    const int badBlockStart = badAt / block * block;
    const int firstListen = badAt + static_cast<int>(rate); // then on while it matters
    const int window = static_cast<int>(0.5 * rate);        // the decay is followed in these
    const int longest = badAt + static_cast<int>(6.0 * rate);
    int longestBad = 0;  // frames of non-finite output after the bad sample, over the programs
    std::string loudest; // the largest answer that decayed, described
    float loudestPeak = 0.0f;
    for (int p = 0; p < programs; ++p) {
        if (instance->numPrograms() > 0) instance->setProgram(p);
        instance->resume();
        Signal signal(0.5f, 3u);
        int lastNonFinite = -1;
        float peakBefore = 0.0f, peakAfter = 0.0f;
        std::vector<float> peaks; // of each window after the bad sample
        int total = firstListen + window;
        // Back near the level before, or falling from one window to the next and below the
        // first window after the bad sample (which holds the direct answer to it).
        auto settled = [&] { return peaks.back() <= std::max(4.0f * peakBefore, 1.0f); };
        auto decaying = [&] {
            const size_t last = peaks.size() - 1;
            return last >= 2 && peaks[last] <= 0.9f * peaks[last - 1] &&
                   peaks[last] <= 0.9f * peaks[1];
        };
        context.now(std::string("one ") + what + " input sample in " +
                    describeProgram(*instance, p));
        for (int done = 0; done < total; done += block) {
            signal.fill(buffers, block, rate);
            if (badAt >= done && badAt < done + block)
                buffers.inputChannel(0)[static_cast<size_t>(badAt - done)] = bad;
            processBlock(*instance, buffers, block);
            for (int c = 0; c < buffers.outputs(); ++c) {
                for (int i = 0; i < block; ++i) {
                    const float value = buffers.outputChannel(c)[static_cast<size_t>(i)];
                    const int at = done + i;
                    if (isUnwritten(value))
                        return fail(format("output %d sample %d not written", c + 1, at));
                    if (!isFiniteSample(value)) {
                        if (at < badBlockStart)
                            return fail(format("output not finite before the %s sample (at "
                                               "%.3f s) in ",
                                               what, at / rate) +
                                        describeProgram(*instance, p));
                        lastNonFinite = std::max(lastNonFinite, at);
                        continue;
                    }
                    const float magnitude = std::fabs(value);
                    if (at < badAt) {
                        peakBefore = std::max(peakBefore, magnitude);
                        continue;
                    }
                    peakAfter = std::max(peakAfter, magnitude);
                    const size_t w = static_cast<size_t>((at - badAt) / window);
                    if (peaks.size() <= w) peaks.resize(w + 1, 0.0f);
                    peaks[w] = std::max(peaks[w], magnitude);
                }
            }
            // A huge answer that is still there may be a long decay, and a non-finite one may
            // still end: listen on, to 6 s.
            if (done + block >= total && total < longest) {
                const bool stillBad = lastNonFinite >= done + block - window;
                const bool stillHuge =
                    finiteInput && lastNonFinite < 0 && !settled() && !decaying();
                if (stillBad || stillHuge) total = std::min(longest, total + window);
            }
        }
        instance->suspend();
        if (lastNonFinite >= total - block)
            return fail(format("output still not finite when the render ended, %.1f s after "
                               "one %s input sample, in ",
                               (total - badAt) / rate, what) +
                        describeProgram(*instance, p));
        // A finite input sample, however large, has a finite answer.
        if (finiteInput && lastNonFinite >= 0)
            return fail(format("output not finite until %.3f s after one %s input sample in ",
                               (lastNonFinite - badAt) / rate, what) +
                        describeProgram(*instance, p));
        if (lastNonFinite >= 0) longestBad = std::max(longestBad, lastNonFinite - badAt + 1);
        if (!finiteInput) continue;
        if (!settled() && !decaying())
            return fail(format("output does not decay after one %s input sample: peak %.3g, "
                               "still %.3g %.1f s later, in ",
                               what, static_cast<double>(peakAfter),
                               static_cast<double>(peaks.back()), (total - badAt) / rate) +
                        describeProgram(*instance, p));
        if (peakAfter > loudestPeak) {
            loudestPeak = peakAfter;
            loudest = format("peak %.3g, %s %.3g %.1f s later", static_cast<double>(peakAfter),
                             settled() ? "back to" : "decaying to",
                             static_cast<double>(peaks.back()), (total - badAt) / rate);
        }
    }
    const std::string plural = format("%d program%s", programs, programs == 1 ? "" : "s");
    if (longestBad > 0)
        return warn(format("non-finite output for up to %d sample%s (%.2f ms) after one %s input "
                           "sample, then finite again by itself (",
                           longestBad, longestBad == 1 ? "" : "s", 1000.0 * longestBad / rate,
                           what) +
                    plural + ")");
    if (finiteInput)
        return pass(format("output stayed finite after one %s input sample and decayed (", what) +
                    plural + "; loudest answer: " + loudest + ")");
    return pass(format("output stayed finite after one %s input sample (", what) + plural + ")");
}

} // namespace

Outcome checkNaN(Context& context) {
    return badInput(context, std::numeric_limits<float>::quiet_NaN(), "NaN");
}
Outcome checkInfinity(Context& context) {
    return badInput(context, std::numeric_limits<float>::infinity(), "infinite");
}
Outcome checkHuge(Context& context) {
    return badInput(context, 1e30f, "huge (1e30)");
}

} // namespace vexlo::validate
