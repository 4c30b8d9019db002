// Lifecycle: instances made and closed in a row, suspend and resume in the orders hosts
// use, and sample-rate changes while off (and, outside the contract, while on).

#include "apart.h"
#include "checks.h"

namespace vexlo::validate {

namespace {

// Buffers and signal are new on each call, so nothing on the host's side carries over from one
// render to the next. The instance must be on, and block must not exceed the size announced to it;
// the defaults give 4 blocks of 256.
std::string renderSome(vsthost::Instance& instance, int frames = 1024, int block = 256) {
    Buffers buffers(instance, block);
    Signal signal;
    return render(instance, buffers, signal, frames, block, kAnyLevel);
}
} // namespace

Outcome checkInstances(Context& context) {
    const int count = context.scale.instances;
    for (int i = 0; i < count; ++i) {
        context.now(format("instance %d of %d, closed without activation", i + 1, count));
        // The returned pointer is not kept, so the instance is closed at the end of this
        // statement, before the next one is made.
        context.instance(44100.0, 512, false);
    }
    for (int i = 0; i < count; ++i) {
        context.now(format("instance %d of %d, activated and processed", i + 1, count));
        auto instance = context.instance(48000.0, 256, true);
        const std::string problem = renderSome(*instance, 512);
        if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
    }
    // Several alive at once, processed in turn and closed in another order than made.
    context.now("four instances at once");
    std::vector<std::unique_ptr<vsthost::Instance>> alive;
    // The rates alternate between 44100 and 88200 Hz, so an instance that takes its rate from a
    // global set by its neighbour runs at the wrong one.
    for (int i = 0; i < 4; ++i)
        alive.push_back(context.instance(44100.0 * (1 + i % 2), 128, true));
    std::vector<Buffers> buffers;
    for (auto& instance : alive)
        buffers.emplace_back(*instance, 128);
    Signal signal;
    // Blocks are the outer loop: each instance gets one block before any gets its next, so state
    // shared between them would be mixed up at every block.
    for (int block = 0; block < 16; ++block) {
        for (size_t i = 0; i < alive.size(); ++i) {
            signal.fill(buffers[i], 128, alive[i]->sampleRate());
            processBlock(*alive[i], buffers[i], 128);
            const std::string problem = outputProblem(buffers[i], 128, kAnyLevel);
            if (!problem.empty())
                return fail(format("instance %zu of 4 alive at once: ", i + 1) + problem);
        }
    }
    // The second is closed first, then the fourth, then the remaining two. After the erase the
    // positions in alive no longer match those in buffers, so no processing may follow.
    alive.erase(alive.begin() + 1);
    alive.pop_back();
    alive.clear();
    return pass(format("%d instances made and closed in a row, half of them activated; 4 at "
                       "once",
                       2 * count));
}

Outcome checkSuspendResume(Context& context) {
    auto instance = context.instance(44100.0, 512, false);
    struct Step {
        const char* what;
        int action; // 1 resume, 0 suspend, 2 mains on alone, 3 mains off alone, 4 process
    };
    // Each process step comes while the instance is on. The two "again" steps send effMainsChanged
    // directly, so the plug-in gets the repeated switch by itself, and steps 13 and 14 switch on
    // and off with no block between.
    static const Step kSteps[] = {
        {"resume", 1},  {"process", 4}, {"suspend", 0},
        {"resume", 1},  {"process", 4}, {"resume again while on", 2},
        {"process", 4}, {"suspend", 0}, {"suspend again while off", 3},
        {"resume", 1},  {"process", 4}, {"suspend", 0},
        {"resume", 1},  {"suspend", 0}, {"resume", 1},
        {"process", 4},
    };
    int step = 0;
    for (const Step& s : kSteps) {
        ++step;
        context.now(format("step %d: %s", step, s.what));
        switch (s.action) {
        case 1:
            instance->resume();
            break;
        case 0:
            instance->suspend();
            break;
        case 2:
            instance->dispatch(vst2::effMainsChanged, 0, 1);
            break;
        case 3:
            instance->dispatch(vst2::effMainsChanged, 0, 0);
            break;
        // Renders 4 blocks of 256 frames, within the 512 announced, so only the order of the steps
        // is on trial.
        default: {
            const std::string problem = renderSome(*instance);
            if (!problem.empty()) return fail(format("at step %d (%s): ", step, s.what) + problem);
        }
        }
    }
    return pass(format("%d steps of suspend, resume and processing", step));
}

Outcome checkRateChange(Context& context) {
    // Hosts suspend before they change the rate or the block size: changes while on are
    // outside the contract, tried in a child, and at most a warning.
    const ApartRun run = runApart(context.settings.timeoutSeconds / 4, [&](const auto& now) {
        auto instance = context.instance(44100.0, 512, true);
        std::string problem = renderSome(*instance);
        for (double rate : {96000.0, 22050.0, 192000.0, 44100.0}) {
            // Matters on the first pass only, for the render before any change; later problems
            // return at the end of the pass.
            if (!problem.empty()) return problem;
            const std::string what = format("sample rate changed to %g Hz while on", rate);
            now(what);
            instance->setSampleRate(rate);
            problem = renderSome(*instance);
            if (!problem.empty()) return what + ": " + problem;
        }
        now("block size changed to 64 while on");
        instance->setBlockSize(64);
        problem = renderSome(*instance, 1024, 64);
        if (!problem.empty()) return "block size changed to 64 while on: " + problem;
        return std::string();
    });
    // Kept for the end rather than returned, so that a failure in the change while off takes
    // precedence. A child that did not finish is described by its ending and the last case it
    // announced.
    std::string outside;
    if (!run.finished) outside = run.ending + " on " + run.lastCase;
    if (run.finished && !run.problem.empty()) outside = run.problem;

    context.now("sample rate changed while off, then on again");
    // A new instance, untouched by what was done outside the contract.
    auto instance = context.instance(44100.0, 512, true);
    std::string problem = renderSome(*instance);
    // The order hosts keep: off, then rate and block size, then on. A problem from the first
    // render is held through these calls and reported below in place of a second render.
    instance->suspend();
    instance->setSampleRate(48000.0);
    instance->setBlockSize(512);
    instance->resume();
    if (problem.empty()) problem = renderSome(*instance);
    if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
    if (!outside.empty())
        return warn(outside + " (hosts suspend the plug-in first); the same change while off "
                              "is taken");
    return pass("rate changed 4 times and block size once while on, then once while off");
}

} // namespace vexlo::validate
