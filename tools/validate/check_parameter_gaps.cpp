// Parameters beyond the sweep at 44.1 kHz: every parameter at its ends and at random
// values at other rates and block sizes (a filter stable at one rate may not be at
// another), and NaN values, which hosts pass on from automation and scripts.

#include <cmath>
#include <limits>
#include <memory>

#include "checks.h"
#include "notes.h"

namespace vexlo::validate {

namespace {
// Loud settings are no fault; unwritten and non-finite output is.
constexpr float kNoBound = std::numeric_limits<float>::max();

// One pairing of rate and announced block size; the block size is also the length of the blocks
// rendered.
struct Setup {
    double rate;
    int block;
};

// A plug-in's exception out of a call (an allocation sized by NaN, say) is its failure
// in the case that was running.
template <typename Body> Outcome namingThrows(Body body) {
    // The case is read when the exception arrives, so the body has to announce each case before
    // the calls it covers. A CheckError is passed on unchanged, since it is the tool's own and no
    // verdict on the plug-in; anything not derived from std::exception also goes through.
    try {
        return body();
    } catch (const CheckError&) {
        throw;
    } catch (const std::exception& error) {
        return fail(std::string("exception ") + error.what() + " out of the plug-in on " +
                    currentCase());
    }
}

Outcome parametersAtRates(Context& context) {
    static const Setup kNormal[] = {{22050.0, 64}, {22050.0, 1000}, {48000.0, 37},
                                    {96000.0, 64}, {96000.0, 1000}, {192000.0, 512}};
    static const Setup kQuick[] = {{22050.0, 512}, {96000.0, 64}};
    const Setup* setups = context.settings.quick ? kQuick : kNormal;
    // The size is taken from the arrays themselves because setups is only a pointer and no longer
    // knows its length.
    const size_t count = context.settings.quick ? std::size(kQuick) : std::size(kNormal);
    int settingsTried = 0;
    int parameters = 0;
    for (size_t s = 0; s < count; ++s) {
        const Setup setup = setups[s];
        // A new instance for each setup, so no parameter value or audio state is carried from one
        // rate to another.
        auto instance = context.instance(setup.rate, setup.block, true);
        parameters = instance->numParameters();
        Buffers buffers(*instance, setup.block);
        Signal signal;
        std::unique_ptr<NotePlayer> player;
        if (isInstrument(*instance)) player = std::make_unique<NotePlayer>(setup.rate, 0.1);
        const std::string where = format("%g Hz, blocks of %d: ", setup.rate, setup.block);
        auto tryNow = [&](int frames) {
            // Each setup adds 1 for the starting settings, 3 for each parameter and 3 for the
            // joint rounds. 10 parameters give 34, or 204 over the six normal setups.
            ++settingsTried;
            const std::string problem = renderPlaying(*instance, buffers, signal, player.get(),
                                                      frames, setup.block, kNoBound);
            return problem.empty() ? problem : currentCase() + std::string(": ") + problem;
        };
        // The setup alone first, so a fault of the block size is not blamed on a parameter.
        context.now(where + "the settings the instance started with");
        if (const std::string problem = tryNow(2048); !problem.empty()) return fail(problem);
        for (int i = 0; i < parameters; ++i) {
            // Put back after the three values, so each parameter is tried with the others where
            // the instance started and a failure points to one parameter.
            const float original = instance->getParameter(i);
            const float values[] = {0.0f, 1.0f, static_cast<float>(context.uniform())};
            for (float value : values) {
                // Announced before the value is set, so a crash or exception inside setParameter
                // is already put down to this parameter and value.
                context.now(where + format("parameter %d (%s) at %g", i,
                                           instance->parameterName(i).c_str(),
                                           static_cast<double>(value)));
                instance->setParameter(i, value);
                const std::string problem = tryNow(2048);
                if (!problem.empty()) return fail(problem);
            }
            instance->setParameter(i, original);
        }
        const char* const together[] = {"all parameters at 0", "all parameters at 1",
                                        "all parameters at random values"};
        // In the first two rounds the round number is itself the value, 0 or 1; in the third each
        // parameter draws its own. Nothing is restored afterwards, as the instance ends with the
        // setup.
        for (int round = 0; round < 3; ++round) {
            context.now(where + together[round]);
            for (int i = 0; i < parameters; ++i)
                instance->setParameter(i, round == 2 ? static_cast<float>(context.uniform())
                                                     : static_cast<float>(round));
            const std::string problem = tryNow(4096);
            if (!problem.empty()) return fail(problem);
        }
    }
    std::string list;
    for (size_t s = 0; s < count; ++s)
        list += (s ? ", " : "") + format("%g Hz/%d", setups[s].rate, setups[s].block);
    return pass(format("%d parameters each at 0, 1 and a random value, then all together, at %s "
                       "(%d settings): output written and finite",
                       parameters, list.c_str(), settingsTried));
}

// Each parameter gets two renders, one while it is NaN and one after its old value is back; a
// final render has all of them at NaN. With no parameters only that last render runs, on the
// starting settings.
Outcome nanParameters(Context& context) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto instance = context.instance(44100.0, 512, true);
    const int count = instance->numParameters();
    Buffers buffers(*instance, 512);
    Signal signal;
    std::unique_ptr<NotePlayer> player;
    if (isInstrument(*instance)) player = std::make_unique<NotePlayer>(44100.0, 0.1);
    auto tryNow = [&] {
        const std::string problem =
            renderPlaying(*instance, buffers, signal, player.get(), 2048, 512, kNoBound);
        return problem.empty() ? problem : currentCase() + std::string(": ") + problem;
    };
    std::string readBack;
    for (int i = 0; i < count; ++i) {
        const float original = instance->getParameter(i);
        context.now(format("parameter %d (%s) set to NaN", i, instance->parameterName(i).c_str()));
        instance->setParameter(i, nan);
        // A NaN that can be read back is only worth a warning, and the first one stands for the
        // rest; the output decides about failure.
        if (readBack.empty() && std::isnan(instance->getParameter(i)))
            readBack = format("parameter %d reads back as NaN after NaN was set", i);
        std::string problem = tryNow();
        if (!problem.empty()) return fail(problem);
        context.now(format("parameter %d (%s) set back to %g after NaN", i,
                           instance->parameterName(i).c_str(), static_cast<double>(original)));
        // The second render finds a NaN that has settled in the audio state, such as a filter's
        // memory, where it would go on spoiling the output after the parameter itself is in order.
        instance->setParameter(i, original);
        problem = tryNow();
        if (!problem.empty()) return fail(problem);
    }
    // Several at once can reach code that a single NaN does not, for instance where one parameter
    // switches on what another controls.
    context.now("all parameters set to NaN at once");
    for (int i = 0; i < count; ++i)
        instance->setParameter(i, nan);
    const std::string problem = tryNow();
    if (!problem.empty()) return fail(problem);
    const std::string detail = format("%d parameters each set to NaN and back, then all at once: "
                                      "output written and finite",
                                      count);
    if (!readBack.empty()) return warn(readBack + "; " + detail);
    return pass(detail);
}

} // namespace

Outcome checkParametersAtRates(Context& context) {
    // The instance and its buffers belong to the body, so they are already gone when an exception
    // is turned into a failure.
    return namingThrows([&] { return parametersAtRates(context); });
}

Outcome checkNaNParameters(Context& context) {
    return namingThrows([&] { return nanParameters(context); });
}

} // namespace vexlo::validate
