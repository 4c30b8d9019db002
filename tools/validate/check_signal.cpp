// Silence after loud input (no subnormal numbers) and recovery from one bad input
// sample (NaN, infinity, a huge value).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "checks.h"
#include "fp_state.h"

namespace vexlo::validate {

namespace {

int trapReportFd = -1;

// The denormal-operand trap fires inside the plug-in's code: report the case and end
// the child at once (only async-signal-safe calls here).
void onDenormalTrap(int, siginfo_t*, void*) {
    static char line[768];
    const char* head = "R FAIL subnormal number in the plug-in's arithmetic (denormal-operand "
                       "trap) during ";
    size_t length = 0;
    auto append = [&](const char* text) {
        const size_t n = std::min(std::strlen(text), sizeof line - 2 - length);
        std::memcpy(line + length, text, n);
        length += n;
    };
    append(head);
    append(currentCase());
    line[length++] = '\n';
    [[maybe_unused]] ssize_t written = write(trapReportFd, line, length);
    _exit(0);
}

} // namespace

Outcome checkSilence(Context& context) {
    const double rate = 44100.0;
    const int block = 512;
    auto instance = context.instance(rate, block, false);
    Buffers buffers(*instance, block);
    const int programs = context.programsToVisit(*instance);
    const int loudFrames = static_cast<int>(0.5 * rate);
    const int quietFrames = static_cast<int>(context.scale.silenceSeconds * rate);
    const uint32_t host = readControl();
    const uint32_t trapped = withDenormalTrap(host);
    if (kHasDenormalTrap) {
        struct sigaction action {};
        action.sa_sigaction = onDenormalTrap;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGFPE, &action, nullptr);
        trapReportFd = context.reportChannel();
    }
    for (int p = 0; p < programs; ++p) {
        if (instance->numPrograms() > 0) instance->setProgram(p);
        instance->resume();
        Signal loud(0.9f, 7u + static_cast<uint32_t>(p));
        for (int done = 0; done < loudFrames + quietFrames; done += block) {
            const bool quiet = done >= loudFrames;
            context.now(format("%s %.2f s into the %s", describeProgram(*instance, p).c_str(),
                               (quiet ? done - loudFrames : done) / rate,
                               quiet ? "silence after loud input" : "loud input"));
            if (quiet) {
                for (int c = 0; c < buffers.inputs(); ++c)
                    std::fill_n(buffers.inputChannel(c).begin(), block, 0.0f);
            } else {
                loud.fill(buffers, block, rate);
            }
            buffers.markOutputs(block);
            if (kHasDenormalTrap) writeControl(trapped);
            instance->process(buffers.in(), buffers.out(), block);
            if (kHasDenormalTrap) writeControl(host);
            for (int c = 0; c < buffers.outputs(); ++c) {
                for (int i = 0; i < block; ++i) {
                    const float value = buffers.outputChannel(c)[static_cast<size_t>(i)];
                    if (isSubnormalSample(value))
                        return fail(format("subnormal output %.3g at output %d sample %d, ",
                                           static_cast<double>(value), c + 1, i) +
                                    currentCase());
                }
            }
            const std::string problem = outputProblem(buffers, block, 1000.0f);
            if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
        }
        instance->suspend();
    }
    return pass(format("%d program%s, 0.5 s of loud input then %.1f s of silence: no subnormal "
                       "number in the output%s",
                       programs, programs == 1 ? "" : "s", context.scale.silenceSeconds,
                       kHasDenormalTrap ? " or the arithmetic (denormal-operand trap)"
                                        : " (samples looked at; this processor has no trap)"));
}

namespace {

Outcome badInput(Context& context, float bad, const char* what) {
    const double rate = 44100.0;
    const int block = 256;
    auto instance = context.instance(rate, block, false);
    Buffers buffers(*instance, block);
    const int programs = context.programsToVisit(*instance);
    const int before = static_cast<int>(0.5 * rate);
    const int badAt = before + 100; // inside a block, not at its start
    const int recoverBy = badAt + static_cast<int>(rate);
    const int total = recoverBy + static_cast<int>(0.5 * rate);
    const float bound = 100.0f;
    int longestBad = 0; // frames of unsound output after the bad sample, over the programs
    for (int p = 0; p < programs; ++p) {
        if (instance->numPrograms() > 0) instance->setProgram(p);
        instance->resume();
        Signal signal(0.5f, 3u);
        int lastUnsound = -1, lastNonFinite = -1;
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
                    const bool finite = isFiniteSample(value);
                    if (!finite) lastNonFinite = std::max(lastNonFinite, at);
                    if (!finite || std::fabs(value) > bound)
                        lastUnsound = std::max(lastUnsound, at);
                }
            }
        }
        instance->suspend();
        if (lastUnsound >= 0 && lastUnsound < badAt)
            return fail(format("output not sound before the %s sample (at %.3f s) in ", what,
                               lastUnsound / rate) +
                        describeProgram(*instance, p));
        if (lastUnsound >= recoverBy) {
            const char* state = lastNonFinite >= recoverBy ? "not finite" : "beyond +40 dBFS";
            if (lastUnsound >= total - block)
                return fail(format("output still %s when the render ended, %.1f s after one %s "
                                   "input sample, in ",
                                   state, (total - badAt) / rate, what) +
                            describeProgram(*instance, p));
            return fail(format("output %s until %.2f s after one %s input sample (more than 1 s) "
                               "in ",
                               state, (lastUnsound - badAt) / rate, what) +
                        describeProgram(*instance, p));
        }
        if (lastNonFinite >= 0) longestBad = std::max(longestBad, lastNonFinite - badAt + 1);
    }
    if (longestBad > 0)
        return warn(format("non-finite output for up to %.1f ms after one %s input sample, then "
                           "sound again within 1 s (%d program%s)",
                           1000.0 * longestBad / rate, what, programs, programs == 1 ? "" : "s"));
    return pass(format("output stayed finite after one %s input sample and was sound 1 s "
                       "later (%d program%s)",
                       what, programs, programs == 1 ? "" : "s"));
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
