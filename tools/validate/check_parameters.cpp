// Parameters: every parameter at its ends and at random values while processing, value
// texts across the range, and values set from a second thread while a third processes.

#include <atomic>
#include <cmath>
#include <thread>

#include "apart.h"
#include "checks.h"
#include "guarded.h"

namespace vexlo::validate {

namespace {
// Settings may be loud (gain ranges of +60 dB are common): only unwritten or non-finite
// output is a fault; the loudest setting is reported.
std::string processSome(vsthost::Instance& instance, Buffers& buffers, Signal& signal,
                        float* peak = nullptr) {
    // Two blocks of 512 frames for each setting. peak may be left null when the level is of no
    // interest.
    return render(instance, buffers, signal, 1024, 512, kAnyLevel, peak);
}

// Keeps the highest peak and the case it came from. The comparison is strict, so the first of
// equal peaks stays and a peak of 0 never names a setting; an empty setting therefore means that
// no sound was measured. The text is copied because the current case changes with the next
// announcement.
struct Loudest {
    float peak = 0.0f;
    std::string setting;
    void measure(float found, const char* what) {
        if (found > peak) peak = found, setting = what;
    }
    std::string text() const {
        return setting.empty() ? std::string("silent throughout")
                               : "loudest " + levelText(peak) + " with " + setting;
    }
};
} // namespace

Outcome checkParameterExtremes(Context& context) {
    auto instance = context.instance(44100.0, 512, true);
    const int count = instance->numParameters();
    Buffers buffers(*instance, 512);
    Signal signal;
    // Read before anything is set, so each parameter can return to its starting value before the
    // next one is tried.
    std::vector<float> defaults(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        defaults[static_cast<size_t>(i)] = instance->getParameter(i);
    std::string odd;
    Loudest loudest;
    auto set = [&](int index, float value) {
        instance->setParameter(index, value);
        const float back = instance->getParameter(index);
        // Written as a negated range so that NaN counts as odd too: both comparisons are false for
        // it, while a test for below 0 or above 1 would let it through. Only the first odd value
        // is kept, and it leads to a warning, not a failure. Restoring a default goes through here
        // as well.
        if (odd.empty() && !(back >= 0.0f && back <= 1.0f))
            odd = format("parameter %d reads back as %g after being set to %g", index,
                         static_cast<double>(back), static_cast<double>(value));
    };
    for (int i = 0; i < count; ++i) {
        const float values[] = {0.0f, 1.0f, static_cast<float>(context.uniform())};
        for (float value : values) {
            context.now(format("parameter %d (%s) at %g", i, instance->parameterName(i).c_str(),
                               static_cast<double>(value)));
            set(i, value);
            // Starts from zero for each setting, so a loud one does not lend its level to those
            // after it.
            float peak = 0.0f;
            const std::string problem = processSome(*instance, buffers, signal, &peak);
            if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
            loudest.measure(peak, currentCase());
        }
        set(i, defaults[static_cast<size_t>(i)]);
    }
    const char* const together[] = {"all parameters at 0", "all parameters at 1",
                                    "all parameters at random values"};
    // The round number serves as the value in rounds 0 and 1; round 2 draws a separate value for
    // each parameter.
    for (int round = 0; round < 3; ++round) {
        context.now(together[round]);
        for (int i = 0; i < count; ++i)
            set(i, round == 2 ? static_cast<float>(context.uniform()) : static_cast<float>(round));
        float peak = 0.0f;
        const std::string problem = processSome(*instance, buffers, signal, &peak);
        if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
        loudest.measure(peak, currentCase());
    }
    const std::string detail = format("%d parameters each at 0, 1 and a random value, then all "
                                      "together: output written and finite; ",
                                      count) +
                               loudest.text();
    if (!odd.empty()) return warn(odd + "; " + detail);
    return pass(detail);
}

// The instance is never switched on here, so the texts have to be available without processing. A
// text that would overrun even a roomy host's buffer fails at once; one that is only too long for
// the strict size is noted and the check goes on, ending in a warning.
Outcome checkValueTexts(Context& context) {
    auto instance = context.instance(44100.0, 512, false);
    const int count = instance->numParameters();
    int checked = 0;
    std::string noted;
    for (int i = 0; i < count; ++i) {
        const float original = instance->getParameter(i);
        for (int step = 0; step <= 10; ++step) {
            // Divided from a whole step instead of adding 0.1 repeatedly, so rounding does not
            // build up and the last point is exactly 1.
            const float value = static_cast<float>(step) / 10.0f;
            context.now(format("value text of parameter %d at %g", i, static_cast<double>(value)));
            instance->setParameter(i, value);
            for (int32_t opcode : {vst2::effGetParamDisplay, vst2::effGetParamLabel}) {
                const ParameterText answer = askParameterText(*instance, opcode, i);
                // Counts answers, not parameters: 11 points with a text and a unit each make 22
                // for one parameter, 110 for five.
                ++checked;
                if (answer.problem.empty()) continue;
                const std::string text =
                    opcodeName(opcode) + " " + currentCase() + ": " + answer.problem;
                if (!answer.fitsInRoomyHosts) return fail(text);
                if (noted.empty())
                    noted = text + format(", which fits in the %zu bytes most hosts give",
                                          kRoomyParameterTextSize);
            }
        }
        instance->setParameter(i, original);
    }
    const std::string detail =
        format("%d value texts and units of %d parameters at 11 points", checked, count);
    if (!noted.empty()) return warn(noted + "; " + detail);
    return pass(detail + ": all end within their 32-byte buffers");
}

namespace {

// Random parameter changes between blocks on one thread: as many per block as the threads
// gave, or, after a crash left no count, a spread from one to hundreds. A setting may be
// hit by chance, so it runs for twice the time of the threaded run.
std::string replayOnOneThread(Context& context, uint64_t seed, long perBlock) {
    // The caller must have ruled out a plug-in without parameters, since the index below is a
    // remainder by count. An empty result means that the time ran out without a fault.
    auto alone = context.instance(44100.0, 512, true);
    const int count = alone->numParameters();
    Buffers buffers(*alone, 512);
    Signal signal;
    // With the seed of the automation thread, and the same two draws for each change, this gives
    // the same sequence of parameters and values; only their grouping into blocks differs.
    std::mt19937_64 random(seed);
    const long spread[] = {1, 16, 256};
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration<double>(2.0 * context.scale.threadSeconds);
    for (long block = 0; std::chrono::steady_clock::now() < until; ++block) {
        // Without a count the blocks take 1, 16, 256, 1, 16 and so on, so both sparse and dense
        // changes get a turn.
        const long changes = perBlock > 0 ? perBlock : spread[block % 3];
        for (long n = 0; n < changes; ++n) {
            const int index = static_cast<int>(random() % static_cast<uint64_t>(count));
            // The remainder runs from 0 to 1000, so both ends of the range can come up: 437 gives
            // 0.437 and 1000 gives 1.
            alone->setParameter(index, static_cast<float>(random() % 1001) / 1000.0f);
        }
        const std::string problem = render(*alone, buffers, signal, 512, 512, kAnyLevel);
        if (!problem.empty()) return problem;
    }
    return {};
}

// Serves as the name of the case and as the subject of both verdicts after a crash, so its wording
// has to fit before "give a fault too" and "run without a fault".
constexpr const char* kOneThread =
    "the same kind of parameter changes between blocks on one thread";

} // namespace

Outcome checkParameterThreads(Context& context) {
    auto instance = context.instance(44100.0, 512, true);
    const int count = instance->numParameters();
    if (count == 0) return pass("no parameters");
    // Drawn before the cases part, so the draw is made at the same point whichever of them runs.
    const uint64_t seed = context.random();
    // After a crash on two threads the parent runs the check again from the next case: the
    // same changes on one thread tell a setting at fault from the threads.
    if (!context.beginCase(0, "parameters set from one thread while another processes")) {
        // Closed first, so the replay's own instance is not accompanied by a second one in the
        // process.
        instance.reset();
        if (!context.beginCase(1, kOneThread)) return pass("replayed on one thread");
        context.now(kOneThread);
        // The 0 stands for an unknown number of changes per block, as the crash took the counters
        // with it.
        const std::string alone = replayOnOneThread(context, seed, 0);
        if (!alone.empty())
            return fail(std::string(kOneThread) + " give a fault too: " + alone +
                        ", so a setting is at fault, not only the threads");
        return fail(std::string(kOneThread) + " run without a fault, so the threads are at fault");
    }
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0}, changes{0}, changesWhileAudio{0};
    // A plain string: only the audio thread touches it while the threads run, and this thread
    // reads it after the join, which makes the write visible. Reading it earlier would be a data
    // race.
    std::string problem;
    context.now("parameters set from one thread while another processes");
    std::thread audio([&] {
        Buffers buffers(*instance, 512);
        Signal signal;
        while (!stop.load() && problem.empty()) {
            problem = render(*instance, buffers, signal, 512, 512, kAnyLevel);
            ++blocks;
            // Noted after each block, so changes made after the audio thread has stopped on a
            // problem do not count towards the rate per block. The automation thread carries on
            // until the time is up.
            changesWhileAudio = changes.load();
        }
    });
    std::thread automation([&] {
        std::mt19937_64 random(seed);
        while (!stop.load()) {
            const int index = static_cast<int>(random() % static_cast<uint64_t>(count));
            // No lock is held around these calls: parameter access overlapping with processing is
            // what is being tried.
            instance->setParameter(index, static_cast<float>(random() % 1001) / 1000.0f);
            (void)instance->getParameter(index);
            ++changes;
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(context.scale.threadSeconds));
    stop.store(true);
    // Both threads use the instance, so both must have ended before it is closed or the result is
    // read.
    automation.join();
    audio.join();
    if (!problem.empty()) {
        instance.reset();
        context.now("the same parameter changes between blocks on one thread");
        // 6000 changes over 200 blocks give 30 per block. The outer minimum of 1 matters when the
        // division gives 0, which the replay would take for an unknown count.
        const long perBlock = std::max(1L, changesWhileAudio.load() / std::max(1L, blocks.load()));
        // Only whether the replay finds a fault counts here; the problem reported is the one from
        // the threaded run.
        if (!replayOnOneThread(context, seed, perBlock).empty())
            return fail("while another thread set parameters: " + problem +
                        "; the same changes on one thread give it too, so a setting is at "
                        "fault, not the threads");
        return fail("while another thread set parameters: " + problem +
                    "; the same changes on one thread do not");
    }
    return pass(format("%ld parameter changes from one thread during %ld blocks on another",
                       changes.load(), blocks.load()));
}

} // namespace vexlo::validate
