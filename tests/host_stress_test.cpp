// A host that does everything in a random order: rates, block sizes, activation,
// programs, saved state, automation of every parameter, odd and aliased blocks.
// Whatever the sequence, the plug-in keeps producing finite, bounded audio.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "effect/vexlo.h"
#include "vst_host.h"

namespace {

#if defined(__arm__) || defined(__aarch64__)
constexpr int kSteps = 600; // the emulator is about 25 times slower
#else
constexpr int kSteps = 4000;
#endif

TEST(HostStress, RandomHostSequencesKeepTheOutputFiniteAndBounded) {
    std::string error;
    auto instance = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(instance) << error;
    // VEXLO_STRESS_SEED explores other sequences by hand; the suite uses one fixed seed.
    const char* seedText = std::getenv("VEXLO_STRESS_SEED");
    std::mt19937 random(seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                 : 20261222u);
    auto uniform = [&](float low, float high) {
        return std::uniform_real_distribution<float>(low, high)(random);
    };
    auto pick = [&](int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); };

    const int maxFrames = 2048;
    std::vector<float> left(maxFrames), right(maxFrames), outLeft(maxFrames), outRight(maxFrames);
    const double rates[] = {22050.0, 44100.0, 48000.0, 88200.0, 96000.0};
    std::vector<uint8_t> saved = instance->getChunk();
    instance->setSampleRate(48000.0);
    instance->resume();
    bool active = true;
    double phase = 0.0;

    for (int step = 0; step < kSteps; ++step) {
        const int action = pick(20);
        if (action == 0) {
            if (active) instance->suspend();
            instance->setSampleRate(rates[pick(5)]);
            if (pick(2) == 0) instance->resume(); // some hosts process without resuming
            active = false;
        } else if (action == 1) {
            instance->setBlockSize(1 + pick(maxFrames));
        } else if (action == 2) {
            instance->setProgram(pick(6));
        } else if (action == 3) {
            if (pick(2) == 0)
                saved = instance->getChunk();
            else
                EXPECT_TRUE(instance->setChunk(saved));
        } else if (action == 4) {
            instance->transport().playing = pick(2) == 0;
            instance->transport().tempo = uniform(20.0f, 320.0f);
            if (pick(4) == 0) instance->transport().ppqPosition = uniform(0.0f, 64.0f); // a jump
        } else if (action == 5) {
            (void)instance->parameterDisplay(pick(vexlo::param::kCount));
        } else if (action < 10) {
            // Automation: any parameter, including the read-only text slots.
            instance->setParameter(pick(vexlo::param::kCount), uniform(-0.1f, 1.1f));
        } else {
            const int frames = pick(4) == 0 ? 1 + pick(maxFrames) : 1 + pick(300);
            for (int i = 0; i < frames; ++i) {
                phase += 0.0123 + 0.002 * std::sin(step * 0.1);
                left[i] = static_cast<float>(std::sin(phase) * (pick(50) == 0 ? 1.0 : 0.6));
                right[i] = static_cast<float>(std::sin(phase * 1.31) * 0.6);
            }
            if (pick(3) == 0) {
                float* channels[2] = {left.data(), right.data()}; // in place
                instance->process(channels, channels, frames);
                std::copy_n(left.begin(), frames, outLeft.begin());
                std::copy_n(right.begin(), frames, outRight.begin());
            } else {
                float* inputs[2] = {left.data(), right.data()};
                float* outputs[2] = {outLeft.data(), outRight.data()};
                instance->process(inputs, outputs, frames);
            }
            for (int i = 0; i < frames; ++i) {
                // At most the limiter's 2, widened to 4, times +12 dB of output gain.
                ASSERT_TRUE(std::isfinite(outLeft[i]) && std::isfinite(outRight[i]))
                    << "step " << step << " frame " << i;
                ASSERT_LE(std::fabs(outLeft[i]), 16.0f) << "step " << step;
                ASSERT_LE(std::fabs(outRight[i]), 16.0f) << "step " << step;
            }
        }
    }
}

} // namespace
