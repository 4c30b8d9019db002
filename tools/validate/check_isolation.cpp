// Two instances in one process must render as each renders alone in its own: a plug-in
// that keeps its audio state in a global lets its instances hear each other. The two get
// different input (instruments: the same notes at other velocities), and the
// check tells a real sharing (one instance's output follows the other's input) from a
// dependence on what else the process does (a random generator for the whole process,
// drawn as often whatever the input), which only warns.

#include <memory>

#include "checks.h"
#include "notes.h"

namespace vexlo::validate {

namespace {

constexpr int kBlock = 256;

struct Setup {
    uint32_t seed; // of the input signal, and the variant of the notes
};

struct Voice {
    std::unique_ptr<vsthost::Instance> instance;
    std::unique_ptr<Buffers> buffers;
    Signal signal;
    std::unique_ptr<NotePlayer> player;
    std::vector<std::vector<float>> kept;
};

Voice voice(Context& context, Setup setup) {
    Voice made{
        context.instance(44100.0, kBlock, true), nullptr, Signal(0.5f, setup.seed), nullptr, {}};
    made.buffers = std::make_unique<Buffers>(*made.instance, kBlock);
    if (isInstrument(*made.instance))
        made.player = std::make_unique<NotePlayer>(44100.0, 0.1, static_cast<int>(setup.seed));
    made.kept.resize(static_cast<size_t>(made.buffers->outputs()));
    return made;
}

void step(Voice& v) {
    v.signal.fill(*v.buffers, kBlock, v.instance->sampleRate());
    if (v.player) v.player->play(*v.instance, kBlock);
    processBlock(*v.instance, *v.buffers, kBlock);
    for (size_t c = 0; c < v.kept.size(); ++c) {
        const float* out = v.buffers->out()[c];
        v.kept[c].insert(v.kept[c].end(), out, out + kBlock);
    }
}

using Render = std::vector<std::vector<float>>;

} // namespace

Outcome checkIsolation(Context& context) {
    const int frames = context.settings.quick ? 8192 : 32768;
    const Setup one{1u}, two{2u}, other{3u};
    auto alone = [&](Setup setup) {
        return renderApart(context, frames, [&] {
            Voice v = voice(context, setup);
            for (int done = 0; done < frames; done += kBlock)
                step(v);
            return v.kept;
        });
    };
    // Both renders in one child, one after the other in each channel, processed in turn.
    auto together = [&](Setup first, Setup second) {
        const Render both = renderApart(context, 2 * frames, [&] {
            Voice a = voice(context, first), b = voice(context, second);
            for (int done = 0; done < frames; done += kBlock) {
                step(a);
                step(b);
            }
            for (size_t c = 0; c < a.kept.size(); ++c)
                a.kept[c].insert(a.kept[c].end(), b.kept[c].begin(), b.kept[c].end());
            return a.kept;
        });
        std::pair<Render, Render> split;
        for (const auto& channel : both) {
            split.first.emplace_back(channel.begin(), channel.begin() + frames);
            split.second.emplace_back(channel.begin() + frames, channel.end());
        }
        return split;
    };
    context.now("each of two instances alone in a process of its own");
    const Render firstAlone = alone(one), secondAlone = alone(two);
    context.now("two instances in one process, processed in turn");
    const auto pair = together(one, two);
    std::string found = difference(firstAlone, pair.first);
    int which = 1;
    if (found.empty()) {
        found = difference(secondAlone, pair.second);
        which = 2;
    }
    if (found.empty())
        return pass(format("two instances in one process, on different input, each rendered %d "
                           "frames bit for bit as alone in a process of its own",
                           frames));
    context.now("two instances in one process, the other one on other input");
    const std::string hearsSecond = difference(pair.first, together(one, other).first);
    const std::string hearsFirst = difference(pair.second, together(other, two).second);
    context.now("the same two instances in one process once more");
    const std::string again =
        difference(pair.first, together(one, two).first) + difference(firstAlone, alone(one));
    if (!again.empty())
        return warn("two renders of the same instances differ (" + again +
                    "), so instances together were not compared");
    if (!hearsSecond.empty() || !hearsFirst.empty())
        return fail(format("instance %d of 2 in one process renders otherwise when the other "
                           "gets other input (they share state): ",
                           hearsSecond.empty() ? 2 : 1) +
                    (hearsSecond.empty() ? hearsFirst : hearsSecond));
    return warn(format("instance %d of 2 in one process renders otherwise than alone (%s), but "
                       "not by the other's input: it depends on what else the process does (a "
                       "random generator or counter for the whole process)",
                       which, found.c_str()));
}

} // namespace vexlo::validate
