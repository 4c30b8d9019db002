// Instances come and go cleanly: the loader thread is joined before the object's
// members go, whatever it is doing (run under the sanitizer builds too).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "effect/vexlo.h"
#include "host/entry_point.h"
#include "preset_fixture.h"
#include "vst_host.h"

namespace {

TEST(Lifecycle, FiftyInstancesInARowThroughTheBoundary) {
    std::string error;
    auto library = vsthost::Library::open(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(library) << error;
    for (int i = 0; i < 50; ++i) {
        auto instance = vsthost::Instance::create(library, error);
        ASSERT_TRUE(instance) << error;
        if (i % 2 == 0) {
            // Every other one processes a little before it goes.
            instance->resume();
            std::vector<float> buffer(256, 0.25f);
            float* channels[2] = {buffer.data(), buffer.data()};
            instance->process(channels, channels, 256);
        }
    }
}

TEST(Lifecycle, DestroyingWhileTheLoaderSleepsReturnsPromptly) {
    auto* effect = new vexlo::Vexlo();
    // Past the scan, which the destructor waits out; then a few polls so the loader sleeps.
    ASSERT_TRUE(fixture::waitUntil([&] { return effect->scanComplete.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    const auto start = std::chrono::steady_clock::now();
    delete effect;
    const auto took = std::chrono::steady_clock::now() - start;
    // A 20 ms sleep plus a pass; the bound leaves room for an emulated target on two busy
    // cores and still fails a destructor that waits out a long sleep.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 5000);
}

TEST(Lifecycle, AHostThatRefusesTheVersionGetsNoInstance) {
    vsthost::Options options;
    options.hostVersion = 0;
    std::string error;
    EXPECT_FALSE(vsthost::Instance::create(VEXLO_PLUGIN_PATH, error, options));
}

TEST(Lifecycle, ANullHostCallbackStillGivesAWorkingInstance) {
    vsthost::Options options;
    options.nullHostCallback = true;
    std::string error;
    auto instance = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error, options);
    ASSERT_TRUE(instance) << error;
    instance->resume();
    std::vector<float> buffer(512, 0.5f), out(512);
    float* in[2] = {buffer.data(), buffer.data()};
    float* outputs[2] = {out.data(), out.data()};
    instance->process(in, outputs, 512);
    EXPECT_NE(out[511], 0.0f); // processed with the transport defaults
}

} // namespace
