// Processing: the grid of sample rates and block sizes, blocks larger than announced,
// in-place buffers, and the floating-point control register a plug-in must leave as
// it found it.

#include <algorithm>
#include <cmath>

#include "apart.h"
#include "checks.h"
#include "fp_state.h"

namespace vexlo::validate {

// One instance goes through the whole grid, so trouble that depends on state left from an earlier
// rate or size can show as well. Rate and block size change only while the plug-in is suspended,
// and each resume() starts it with the new values. The peak and the frame total run on across the
// renders and feed the closing message.
Outcome checkGrid(Context& context) {
    const Scale& scale = context.scale;
    auto instance = context.instance(scale.rates[0], 4096, false);
    // The buffers are made once and serve every render below, so an entry in scale.blockSizes must
    // not exceed 4096.
    Buffers buffers(*instance, 4096);
    Signal signal;
    float peak = 0.0f;
    long long frames = 0;
    for (double rate : scale.rates) {
        instance->setSampleRate(rate);
        for (int block : scale.blockSizes) {
            context.now(format("%g Hz, blocks of %d frame%s", rate, block, block == 1 ? "" : "s"));
            instance->setBlockSize(block);
            instance->resume();
            // At least one full block is rendered even if gridFrames is smaller: with gridFrames
            // at 1000, blocks of 64 give a total of 1000 and a block of 4096 gives 4096.
            const int total = std::max(block, scale.gridFrames);
            const std::string problem =
                render(*instance, buffers, signal, total, block, kAnyLevel, &peak);
            if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
            frames += total;
            instance->suspend();
        }
        // Hosts also send blocks of any size up to the one they announced.
        context.now(format("%g Hz, blocks of changing sizes up to 4096", rate));
        instance->setBlockSize(4096);
        instance->resume();
        for (int n = 0; n < 24; ++n) {
            // The remainder runs from 0 to 4095, so the block has 1 to 4096 frames. Passing it as
            // both total and block size makes each render one block long.
            const int block = 1 + static_cast<int>(context.random() % 4096);
            const std::string problem =
                render(*instance, buffers, signal, block, block, kAnyLevel, &peak);
            if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
            frames += block;
        }
        instance->suspend();
    }
    // Looked at once after the whole grid, so an output problem is reported ahead of a changed
    // register, and the message cannot say which rate or size changed it.
    if (!controlChange().empty()) return fail(controlChange());
    return pass(format("%zu rates from %g to %g Hz x %zu block sizes from %d to %d, %.1f M "
                       "frames: all written, finite, peak %.2f (%s), %s unchanged",
                       scale.rates.size(), scale.rates.front(), scale.rates.back(),
                       scale.blockSizes.size(), scale.blockSizes.front(), scale.blockSizes.back(),
                       static_cast<double>(frames) / 1e6, static_cast<double>(peak),
                       levelText(peak).c_str(), kControlRegisterName));
}

Outcome checkLargeBlocks(Context& context) {
    // The announced block size is the largest a host sends: larger blocks are outside the
    // contract, tried in a child, and at most a warning.
    struct Case {
        int announced, sent;
    };
    // The largest size sent must fit the 8192-frame buffers below, and the sizes in the closing
    // message are written by hand, so both follow any change here.
    const Case cases[] = {{64, 4096}, {512, 2048}, {512, 8192}, {1, 1024}};
    const ApartRun run = runApart(context.settings.timeoutSeconds / 4, [&](const auto& now) {
        for (const Case& c : cases) {
            const std::string what =
                format("a %d-frame block after announcing %d", c.sent, c.announced);
            // Reported before the plug-in runs: if the child crashes or hangs it returns no text,
            // and this case is what the parent has left to name.
            now(what);
            auto instance = context.instance(44100.0, c.announced, true);
            Buffers buffers(*instance, 8192);
            Signal signal;
            // Blocks of the announced size come first, so a plug-in that fails within the contract
            // is not blamed on the larger block. For {64, 4096} that is 256 frames in blocks of
            // 64, then 12288 frames in blocks of 4096.
            std::string problem =
                render(*instance, buffers, signal, c.announced * 4, c.announced, kAnyLevel);
            if (problem.empty())
                problem = render(*instance, buffers, signal, c.sent * 3, c.sent, kAnyLevel);
            if (!problem.empty()) return what + ": " + problem;
        }
        return std::string();
    });
    const char* const outside = " (hosts send no block larger than the size they announce)";
    if (!run.finished) return warn(run.ending + " on " + run.lastCase + outside);
    if (!run.problem.empty()) return warn(run.problem + outside);
    return pass("blocks up to 8192 frames after announcing 1, 64 and 512: written and finite");
}

Outcome checkInPlace(Context& context) {
    // The lower bound of 1 gives a plug-in without programs one comparison too; renderProgram then
    // skips setProgram.
    const int programs = std::clamp(context.settings.numPrograms, 1, context.scale.maxPrograms);
    // Both lengths are whole numbers of 256-frame blocks: 16 in quick mode, otherwise 44.
    const int frames = context.settings.quick ? 4096 : 11264;
    // Each render from a new instance in a child of this process, which has none alive.
    auto renderProgram = [&](int program, bool inPlace) {
        return renderApart(context, frames, [&] {
            auto instance = context.instance(44100.0, 256, false);
            if (instance->numPrograms() > 0) instance->setProgram(program);
            instance->resume();
            return renderKept(*instance, inPlace, frames, 256);
        });
    };
    for (int p = 0; p < programs; ++p) {
        context.now(format("in-place buffers in program %d", p));
        const auto reference = renderProgram(p, false);
        const auto aliased = renderProgram(p, true);
        const std::string found = difference(reference, aliased);
        if (found.empty()) continue;
        context.now(format("separate buffers once more in program %d", p));
        // A difference alone does not convict in-place processing, since a plug-in with random or
        // time-dependent output differs from itself. A second render with separate buffers tells
        // the two apart: if it also departs from the reference, the result is only a warning.
        const std::string again = difference(reference, renderProgram(p, false));
        // Created after the last child render and just before a return, so no instance is alive in
        // this process while renderProgram runs.
        auto named = context.instance(44100.0, 256, false);
        if (!again.empty())
            return warn("two renders of the same input differ (" + again + " in " +
                        describeProgram(*named, p) + "), so in-place output was not compared");
        return fail("in-place output differs from separate buffers in " +
                    describeProgram(*named, p) + ": " + found);
    }
    return pass(format("%d program%s: in-place output bit for bit the same as with separate "
                       "buffers",
                       programs, programs == 1 ? "" : "s"));
}

Outcome checkControlState(Context& context) {
    const uint32_t hostDefault = readControl() & ~kFlushBits;
    // The plug-in meets a host with the flush bits clear and one with them set, so setting them
    // for good and clearing them for good both show. Each program gets 48 calls: 2 rates, 3 block
    // sizes, 2 host states and 4 repeats.
    const uint32_t hostStates[] = {hostDefault, hostDefault | kFlushBits};
    auto instance = context.instance(44100.0, 512, false);
    Buffers buffers(*instance, 512);
    Signal signal;
    const int programs = context.programsToVisit(*instance);
    int calls = 0;
    for (double rate : {44100.0, 96000.0}) {
        instance->setSampleRate(rate);
        for (int p = 0; p < programs; ++p) {
            if (instance->numPrograms() > 0) instance->setProgram(p);
            instance->resume();
            for (int block : {1, 64, 512}) {
                for (uint32_t host : hostStates) {
                    for (int n = 0; n < 4; ++n) {
                        signal.fill(buffers, block, rate);
                        buffers.markOutputs(block);
                        // The register is written last before the call and read first after it, so
                        // the signal and buffer code does not run under the host state being
                        // tried. The default goes back before anything else, including the failure
                        // message, is computed.
                        writeControl(host);
                        instance->process(buffers.in(), buffers.out(), block);
                        const uint32_t after = readControl();
                        writeControl(hostDefault);
                        ++calls;
                        // Only the bits in kControlBits count; a change in the others is accepted.
                        if ((after & kControlBits) != (host & kControlBits))
                            return fail(format("%s was 0x%0*x before and 0x%0*x after a %d-frame "
                                               "block at %g Hz in ",
                                               kControlRegisterName, kControlDigits, host,
                                               kControlDigits, after, block, rate) +
                                        describeProgram(*instance, p));
                    }
                }
            }
            instance->suspend();
        }
    }
    return pass(format("%s unchanged after %d calls (host states 0x%0*x and 0x%0*x)",
                       kControlRegisterName, calls, kControlDigits, hostStates[0], kControlDigits,
                       hostStates[1]));
}

} // namespace vexlo::validate
