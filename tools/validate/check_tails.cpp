// Long tails: silence long enough for a slow decay to reach subnormal numbers (a tail
// that starts seconds after the input stopped), and an instrument's release after its
// notes end. Both look at every output sample and, where the processor has one, run the
// plug-in with the denormal-operand trap on.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "apart.h"
#include "checks.h"
#include "fp_state.h"
#include "notes.h"

namespace vexlo::validate {

namespace {

// Two checks choose a plug-in instance, its programs, block size and length of silence, then share
// one render loop that excites the plug-in, goes quiet and searches the output. A subnormal number
// reaches the verdict by one of two paths: the loop finds it in an output sample and returns a
// failure, or the processor traps on it in mid-call and the signal handler reports it and ends the
// process. The handler can take no arguments of its own, so it depends on this descriptor and on
// the current case text, both set before the trap is switched on.
int trapFd = -1;

// Only async-signal-safe calls: the trap fires inside the plug-in's code.
void onTrap(int, siginfo_t*, void*) {
    static char line[768];
    size_t length = 0;
    auto append = [&](const char* text) {
        // Text that does not fit is cut: at most 766 of the 768 bytes are filled, so the newline
        // that ends the report always has room.
        const size_t n = std::min(std::strlen(text), sizeof line - 2 - length);
        std::memcpy(line + length, text, n);
        length += n;
    };
    append("R FAIL subnormal number in the plug-in's arithmetic (denormal-operand trap) during ");
    append(currentCase());
    line[length++] = '\n';
    [[maybe_unused]] ssize_t written = write(trapFd, line, length);
    // Returning would run the trapping instruction again. The verdict is in the line just written,
    // not in the exit status, and _exit skips the exit handlers and stdio flushing, which are not
    // async-signal-safe.
    _exit(0);
}

} // namespace

// Expects a suspended instance, since each program is resumed and suspended here in turn.
Outcome listenForSubnormals(Context& context, vsthost::Instance& instance, int programs,
                            Excite excite, double quietSeconds, int block, uint32_t seed) {
    const double rate = instance.sampleRate();
    Buffers buffers(instance, block);
    const int loudFrames = static_cast<int>(0.5 * rate);
    const int quietFrames = static_cast<int>(quietSeconds * rate);
    const char* loudName = excite == Excite::Notes ? "notes" : "loud input";
    const char* quietName =
        excite == Excite::Notes ? "silence after the notes ended" : "silence after loud input";
    const uint32_t host = readControl();
    const uint32_t trapped = withDenormalTrap(host);
    if (kHasDenormalTrap) {
        struct sigaction action {};
        action.sa_sigaction = onTrap;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGFPE, &action, nullptr);
        trapFd = context.reportChannel();
    }
    for (int p = 0; p < programs; ++p) {
        if (instance.numPrograms() > 0) instance.setProgram(p);
        instance.resume();
        Signal loud(0.9f, seed + static_cast<uint32_t>(p));
        NotePlayer player(rate, 0.1);
        for (int done = 0; done < loudFrames + quietFrames; done += block) {
            // A block counts as loud or quiet by its first frame. At 44100 Hz the loud part is
            // 22050 frames, so with blocks of 512 or 2048 the silence really starts at frame
            // 22528.
            const bool quiet = done >= loudFrames;
            context.now(format("%s %.2f s into the %s", describeProgram(instance, p).c_str(),
                               (quiet ? done - loudFrames : done) / rate,
                               quiet ? quietName : loudName));
            if (quiet || excite == Excite::Notes) {
                for (int c = 0; c < buffers.inputs(); ++c)
                    std::fill_n(buffers.inputChannel(c).begin(), block, 0.0f);
            } else {
                loud.fill(buffers, block, rate);
            }
            if (excite == Excite::Notes) {
                if (!quiet) player.play(instance, block);
                // True for the first quiet block only: 22528 - 22050 = 478 is less than one block,
                // and the next start is a whole block further on.
                if (quiet && done - loudFrames < block) player.release(instance);
            }
            buffers.markOutputs(block);
            // The trap covers the plug-in's call alone; the host's value is back before the
            // samples are examined, so arithmetic of the check itself cannot set it off.
            if (kHasDenormalTrap) writeControl(trapped);
            instance.process(buffers.in(), buffers.out(), block);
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
            const std::string problem = outputProblem(buffers, block, kAnyLevel);
            if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
        }
        instance.suspend();
    }
    return pass(format("%d program%s, 0.5 s of %s then %.1f s of silence: no subnormal number "
                       "in the output%s",
                       programs, programs == 1 ? "" : "s", loudName, quietSeconds,
                       kHasDenormalTrap ? " or the arithmetic (denormal-operand trap)"
                                        : " (samples looked at; this processor has no trap)"));
}

Outcome checkLongSilence(Context& context) {
    // Long enough for a tail that starts late; large blocks keep it fast.
    const double seconds = context.settings.quick ? 10.0 : 12.0;
    const int block = 2048;
    auto instance = context.instance(44100.0, block, false);
    // Each program costs about 270 blocks at 12 s, hence the cap.
    const int programs =
        std::min(context.programsToVisit(*instance), context.settings.quick ? 1 : 4);
    const Excite excite = isInstrument(*instance) ? Excite::Notes : Excite::Input;
    return listenForSubnormals(context, *instance, programs, excite, seconds, block, 11u);
}

Outcome checkInstrumentSilence(Context& context) {
    const int block = 512;
    auto instance = context.instance(44100.0, block, false);
    if (!isInstrument(*instance)) return pass(kNotInstrument);
    return listenForSubnormals(context, *instance, context.programsToVisit(*instance),
                               Excite::Notes, context.scale.silenceSeconds, block, 11u);
}

} // namespace vexlo::validate
