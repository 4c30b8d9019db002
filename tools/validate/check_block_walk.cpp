// Block sizes beyond the fixed grid: every size from 1 to 1024 once in a seeded random
// order, a seeded random walk up to the announced largest block, and a few odd sizes
// announced with effSetBlockSize, so a fault at one size outside the round ones is found.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "checks.h"
#include "notes.h"

namespace vexlo::validate {

Outcome checkRandomBlocks(Context& context) {
    constexpr int kLargest = 4096; // announced; larger blocks are outside the contract
    constexpr int kEvery = 1024;
    constexpr float kNoBound = std::numeric_limits<float>::max();
    const double rate = 44100.0;
    auto instance = context.instance(rate, kLargest, true);
    Buffers buffers(*instance, kLargest);
    Signal signal;
    std::unique_ptr<NotePlayer> player;
    if (isInstrument(*instance)) player = std::make_unique<NotePlayer>(rate, 0.1);
    long long frames = 0;
    auto run = [&](int block, int count) {
        const std::string problem =
            renderPlaying(*instance, buffers, signal, player.get(), block * count, block, kNoBound);
        frames += static_cast<long long>(block) * count;
        return problem.empty() ? problem : currentCase() + std::string(": ") + problem;
    };
    std::vector<int> sizes(kEvery);
    std::iota(sizes.begin(), sizes.end(), 1);
    std::shuffle(sizes.begin(), sizes.end(), context.random);
    for (int block : sizes) {
        context.now(format("a block of %d frame%s (every size up to %d, in random order)", block,
                           block == 1 ? "" : "s", kEvery));
        const std::string problem = run(block, 1);
        if (!problem.empty()) return fail(problem);
    }
    // Steps of every scale, from a frame to half the range.
    const int steps = context.settings.quick ? 64 : 256;
    int block = kEvery;
    for (int n = 0; n < steps; ++n) {
        const double scale = std::pow(2.0, context.uniform() * 11.0);
        const int move = static_cast<int>(std::lround((context.uniform() * 2.0 - 1.0) * scale));
        block = std::clamp(block + (move == 0 ? 1 : move), 1, kLargest);
        context.now(format("a block of %d frame%s (step %d of a random walk)", block,
                           block == 1 ? "" : "s", n + 1));
        const std::string problem = run(block, 1);
        if (!problem.empty()) return fail(problem);
    }
    const int announced = context.settings.quick ? 4 : 12;
    for (int n = 0; n < announced; ++n) {
        const int size = 1 + static_cast<int>(context.random() % kLargest);
        context.now(format("blocks of %d frame%s announced with effSetBlockSize", size,
                           size == 1 ? "" : "s"));
        instance->suspend();
        instance->setBlockSize(size);
        instance->resume();
        const std::string problem = run(size, 4);
        if (!problem.empty()) return fail(problem);
    }
    return pass(format("every block size from 1 to %d in random order, a %d-step random walk up "
                       "to %d and %d odd sizes announced, %.1f M frames: output written and "
                       "finite",
                       kEvery, steps, kLargest, announced, static_cast<double>(frames) / 1e6));
}

} // namespace vexlo::validate
