// Two instances in one process must render as each renders alone in its own: a plug-in
// that keeps state in a global lets its instances hear each other. The two get different
// input, so that one instance's signal in the other's output shows.

#include <memory>

#include "checks.h"
#include "notes.h"

namespace vexlo::validate {

namespace {

constexpr int kBlock = 256;

struct Voice {
    std::unique_ptr<vsthost::Instance> instance;
    std::unique_ptr<Buffers> buffers;
    Signal signal;
    std::unique_ptr<NotePlayer> player;
    std::vector<std::vector<float>> kept;
};

Voice voice(Context& context, uint32_t seed) {
    Voice made{context.instance(44100.0, kBlock, true), nullptr, Signal(0.5f, seed), nullptr, {}};
    made.buffers = std::make_unique<Buffers>(*made.instance, kBlock);
    if (isInstrument(*made.instance)) made.player = std::make_unique<NotePlayer>(44100.0, 0.1);
    made.kept.resize(static_cast<size_t>(made.buffers->outputs()));
    return made;
}

void step(Voice& v) {
    v.signal.fill(*v.buffers, kBlock, 44100.0);
    if (v.player) v.player->play(*v.instance, kBlock);
    processBlock(*v.instance, *v.buffers, kBlock);
    for (size_t c = 0; c < v.kept.size(); ++c) {
        const float* out = v.buffers->out()[c];
        v.kept[c].insert(v.kept[c].end(), out, out + kBlock);
    }
}

} // namespace

Outcome checkIsolation(Context& context) {
    const int frames = context.settings.quick ? 8192 : 32768;
    auto alone = [&](uint32_t seed) {
        return renderApart(context, frames, [&] {
            Voice v = voice(context, seed);
            for (int done = 0; done < frames; done += kBlock)
                step(v);
            return v.kept;
        });
    };
    context.now("each of two instances alone in a process of its own");
    const auto first = alone(1u), second = alone(2u);
    context.now("two instances in one process, processed in turn");
    // Both renders in one child, one after the other in each channel.
    const auto both = renderApart(context, 2 * frames, [&] {
        Voice a = voice(context, 1u), b = voice(context, 2u);
        for (int done = 0; done < frames; done += kBlock) {
            step(a);
            step(b);
        }
        for (size_t c = 0; c < a.kept.size(); ++c)
            a.kept[c].insert(a.kept[c].end(), b.kept[c].begin(), b.kept[c].end());
        return a.kept;
    });
    std::vector<std::vector<float>> together[2];
    for (const auto& channel : both) {
        together[0].emplace_back(channel.begin(), channel.begin() + frames);
        together[1].emplace_back(channel.begin() + frames, channel.end());
    }
    const std::vector<std::vector<float>>* alones[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        const std::string found = difference(*alones[i], together[i]);
        if (found.empty()) continue;
        context.now("one instance alone once more");
        const std::string again = difference(*alones[i], alone(i == 0 ? 1u : 2u));
        if (!again.empty())
            return warn("two renders of one instance alone differ (" + again +
                        "), so instances together were not compared");
        return fail(format("instance %d of 2 in one process renders otherwise than alone in a "
                           "process of its own (they share state): ",
                           i + 1) +
                    found);
    }
    return pass(format("two instances in one process, on different input, each rendered %d "
                       "frames bit for bit as alone in a process of its own",
                       frames));
}

} // namespace vexlo::validate
