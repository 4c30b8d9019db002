// The VST 3 build through our own VST 3 host, beside the VST 2.4 build through the VST 2.4
// host: the same sound bit for bit, the same parameters and texts, states that move between
// the two formats, and changes that land on the frame they were given.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "vst3_host.h"
#include "vst_host.h"

namespace {

using vst3::ParamID;

// For the plug-in's own parameters the id equals the index. These two follow at the indexes kCount
// and kCount + 1 but carry ids of their own, so a change must name the id and getParameterInfo the
// index.
constexpr ParamID kBypassId = 1000;
constexpr ParamID kProgramId = 1001;

// Makes the test input without any outside randomness: the noise starts from the same number in
// each call, so two calls with the same arguments give the same bits. Left and right differ only
// in the phase of the sine; their noise is equal.
std::vector<float> signal(size_t frames, double rate, double phase) {
    std::vector<float> out(frames);
    uint32_t noise = 7u;
    for (size_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        // Loud and quiet quarter seconds in turn. At 48000 Hz the divisor is 12000: frames 0 to
        // 11999 give 0, so 1.0, and frames 12000 to 23999 give 1, so 0.05. A rate under 4 would
        // divide by zero.
        const double burst = (i / static_cast<size_t>(rate / 4)) % 2 == 0 ? 1.0 : 0.05;
        // The top 24 bits of noise divided by 2^23 lie in 0 to just under 2, so the noise term
        // stays within -0.1 to 0.1 and the sum within 0.4 of zero.
        out[i] =
            static_cast<float>(burst * (0.3 * std::sin(2 * M_PI * 220 * t + phase) +
                                        0.1 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0)));
    }
    return out;
}

// Compares the bytes, not the values: 0.0 and -0.0 count as different, and a NaN equals a NaN with
// the same bits, which == would deny. first is written only when the answer is false; for unequal
// lengths it is 0.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b, size_t& first) {
    if (a.size() != b.size()) return first = 0, false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return first = i, false;
    return true;
}

class Vst3Test : public ::testing::Test {
protected:
    // Runs before each test, so each starts with a plug-in of its own. The variable has to be set
    // before create loads the plug-in, and it stays set for the VST 2.4 instances the tests make
    // later. A failed ASSERT here makes GoogleTest skip the test body, so the tests use plugin
    // without checking it.
    void SetUp() override {
        // The starter library must not change the values under test.
        setenv("QEL_PLUGIN_FOLDER", VEXLO_NO_PRESETS_PATH, 1);
        std::string error;
        plugin = vst3host::Plugin::create(VEXLO_VST3_PLUGIN_PATH, error);
        ASSERT_TRUE(plugin) << error;
    }
    std::unique_ptr<vst3host::Plugin> plugin;
};

TEST_F(Vst3Test, TheFactoryNamesBothClassesAndMakesWhatItNames) {
    std::string error;
    auto module = vst3host::Module::open(VEXLO_VST3_PLUGIN_PATH, error);
    ASSERT_TRUE(module) << error;
    vst3::IPluginFactory* factory = module->factory();
    vst3::PFactoryInfo info{};
    ASSERT_EQ(factory->getFactoryInfo(&info), vst3::kResultOk);
    EXPECT_STREQ(info.vendor, "KELDRAVON");
    ASSERT_EQ(factory->countClasses(), 2);
    void* object = nullptr;
    ASSERT_EQ(factory->queryInterface(vst3::kIPluginFactory3Iid.bytes, &object), vst3::kResultOk);
    auto* factory3 = static_cast<vst3::IPluginFactory3*>(object);
    const char* categories[] = {"Audio Module Class", "Component Controller Class"};
    for (int32_t i = 0; i < 2; ++i) {
        vst3::PClassInfoW wide{};
        ASSERT_EQ(factory3->getClassInfoUnicode(i, &wide), vst3::kResultOk);
        EXPECT_STREQ(wide.category, categories[i]);
        EXPECT_EQ(vst3host::narrow(wide.name, 64), "Vexlo");
        EXPECT_EQ(wide.cardinality, vst3::kManyInstances);
        vst3::PClassInfo2 narrow{};
        ASSERT_EQ(factory3->getClassInfo2(i, &narrow), vst3::kResultOk);
        EXPECT_STREQ(narrow.subCategories, i == 0 ? "Fx" : "");
    }
    // With two classes, index 2 is the first one past the end.
    vst3::PClassInfo none{};
    EXPECT_NE(factory->getClassInfo(2, &none), vst3::kResultOk);
    // The other 13 bytes are zero, which makes an id that neither class has.
    const char unknown[16] = {1, 2, 3};
    EXPECT_NE(factory->createInstance(unknown, vst3::kIComponentIid.bytes, &object),
              vst3::kResultOk);
    // object still held the factory pointer from the query above, so null here shows that
    // createInstance cleared it when it refused.
    EXPECT_EQ(object, nullptr);

    // Each object answers for the interfaces it has and refuses others.
    EXPECT_EQ(plugin->component->queryInterface(vst3::kIEditControllerIid.bytes, &object),
              vst3::kNoInterface);
    EXPECT_EQ(plugin->controller->queryInterface(vst3::kIAudioProcessorIid.bytes, &object),
              vst3::kNoInterface);
    EXPECT_EQ(plugin->component->getBusCount(vst3::kAudio, vst3::kInput), 1);
    EXPECT_EQ(plugin->component->getBusCount(vst3::kEvent, vst3::kInput), 0);
    vst3::BusInfo bus{};
    ASSERT_EQ(plugin->component->getBusInfo(vst3::kAudio, vst3::kOutput, 0, bus), vst3::kResultOk);
    EXPECT_EQ(bus.channelCount, 2);
    EXPECT_EQ(plugin->processor->canProcessSampleSize(vst3::kSample64), vst3::kResultFalse);
    vst3::SpeakerArrangement mono = 0x80000, stereo = vst3::kStereo;
    EXPECT_EQ(plugin->processor->setBusArrangements(&mono, 1, &stereo, 1), vst3::kResultFalse);
    vst3::ProcessSetup silly{0, vst3::kSample32, 512, 0.0};
    EXPECT_EQ(plugin->processor->setupProcessing(silly), vst3::kResultFalse);
}

// Every mode at two settings renders bit for bit as the VST 2.4 build does with the same host
// timeline: one plain, one with moved macros, Mix, a playing transport and odd blocks.
TEST_F(Vst3Test, EveryModeSoundsAsInTheVst2Build) {
    struct Setting {
        double rate, tempo;
        bool playing;
        float effect, mix;
        int block;
        float macros[4];
    };
    const Setting settings[] = {
        {44100.0, 117.0, true, 0.5f, 1.0f, 512, {0.5f, 0.5f, 0.5f, 0.3f}},
        {48000.0, 140.0, true, 0.8f, 0.7f, 333, {0.9f, 0.15f, 0.7f, 0.35f}},
    };
    // A multiple of neither block size: 512 goes in 11 times and leaves 368 frames, 333 goes in 18
    // times and leaves 6.
    const size_t frames = 6000;
    std::string error;
    auto vst2 = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(vst2) << error;
    for (const Setting& s : settings) {
        const std::vector<float> inL = signal(frames, s.rate, 0.0),
                                 inR = signal(frames, s.rate, 1.0);
        vst2->setSampleRate(s.rate);
        vst2->setBlockSize(s.block);
        vst2->transport().tempo = plugin->transport.tempo = s.tempo;
        vst2->transport().playing = plugin->transport.playing = s.playing;
        ASSERT_TRUE(plugin->start(s.rate, s.block));
        for (int mode = 0; mode < vexlo::kModeCount; ++mode) {
            // Splits the running number into engine and mode within it. With 12 modes to an
            // engine, mode 27 is engine 2, mode 3.
            const int e = mode / vexlo::kModesPerEngine, m = mode % vexlo::kModesPerEngine;
            // Pairs of parameter index and normalised value; the index is kept as a float and cast
            // back below. A choice among n is sent as choice / (n - 1), so with six engines engine
            // 2 is 0.4 and the last is 1.
            const float values[][2] = {
                {vexlo::param::engine, static_cast<float>(e) / (vexlo::kEngineCount - 1)},
                {vexlo::param::mode, static_cast<float>(m) / (vexlo::kModesPerEngine - 1)},
                {vexlo::param::effect, s.effect},
                {vexlo::param::mix, s.mix},
                {vexlo::param::m1, s.macros[0]},
                {vexlo::param::m2, s.macros[1]},
                {vexlo::param::m3, s.macros[2]},
                {vexlo::param::m4, s.macros[3]},
            };
            for (const auto& v : values)
                vst2->setParameter(static_cast<int>(v[0]), v[1]);
            // Both timelines go back to 2.5 quarter notes before each render, so that no mode
            // depends on where the one before it ended.
            vst2->transport().ppqPosition = plugin->transport.ppqPosition = 2.5;
            // The VST 2.4 way to a cleared engine, matching restart below. The values are set
            // before it, while the VST 3 side gets them afterwards, with the first block it
            // processes.
            vst2->suspend();
            vst2->resume();
            std::vector<float> refL, refR, outL, outR;
            vst2->processStereo(inL, inR, refL, refR, s.block);

            plugin->restart(); // every render starts from a cleared engine
            for (const auto& v : values)
                plugin->change(static_cast<ParamID>(v[0]), v[1]);
            plugin->processStereo(inL, inR, outL, outR, s.block);
            size_t at = 0;
            const std::string where = std::string(vexlo::kEngineNames[e]) + " " +
                                      vexlo::modeAt(e, m).name + " at " +
                                      std::to_string(static_cast<int>(s.rate)) + " Hz";
            EXPECT_TRUE(sameBits(refL, outL, at)) << where << ": left differs from frame " << at;
            EXPECT_TRUE(sameBits(refR, outR, at)) << where << ": right differs from frame " << at;
        }
    }
}

// A change lands on the frame it names: the same as a VST 2.4 host that splits its block there.
TEST_F(Vst3Test, ChangesLandOnTheirFrame) {
    const size_t frames = 2048;
    const std::vector<float> inL = signal(frames, 48000.0, 0.0), inR = signal(frames, 48000.0, 1.0);
    std::string error;
    auto vst2 = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(vst2) << error;
    vst2->setSampleRate(48000.0);
    vst2->setBlockSize(512);
    // Neither host offers a timeline, so the different block splits cannot bring different time
    // information into the two renders.
    vst2->transport().answerTimeInfo = false;
    plugin->transport.present = false;
    vst2->setParameter(vexlo::param::engine, 0.4f);
    vst2->resume();
    std::vector<float> refL(frames), refR(frames), outL(frames), outR(frames);
    // Renders the frames from up to but not including to as one block, so the places where the
    // calls meet are the places where setParameter can take effect.
    auto run2 = [&](size_t from, size_t to) {
        float* in[2] = {const_cast<float*>(inL.data()) + from,
                        const_cast<float*>(inR.data()) + from};
        float* out[2] = {refL.data() + from, refR.data() + from};
        vst2->process(in, out, static_cast<int>(to - from));
    };
    run2(0, 512);
    run2(512, 512 + 100);
    // Set between two calls, so they hold from frame 612 on, which is 100 frames into the block
    // that starts at 512.
    vst2->setParameter(vexlo::param::output, 0.2f);
    vst2->setParameter(vexlo::param::m2, 0.9f);
    run2(612, 1024);
    run2(1024, 1024 + 7);
    vst2->setParameter(vexlo::param::output, 0.9f);
    run2(1031, frames);

    ASSERT_TRUE(plugin->start(48000.0, 512));
    plugin->change(vexlo::param::engine, 0.4);
    auto run3 = [&](size_t from, size_t to) {
        float* in[2] = {const_cast<float*>(inL.data()) + from,
                        const_cast<float*>(inR.data()) + from};
        float* out[2] = {outL.data() + from, outR.data() + from};
        plugin->process(in, out, static_cast<int32_t>(to - from));
    };
    run3(0, 512);
    // The third argument counts from the start of the next block: 512 + 100 is frame 612, where
    // the VST 2.4 host changed the same two values. The later change works alike, with 1024 + 7 =
    // 1031.
    plugin->change(vexlo::param::output, 0.2, 100);
    plugin->change(vexlo::param::m2, 0.9, 100);
    run3(512, 1024);
    plugin->change(vexlo::param::output, 0.9, 7);
    run3(1024, frames);
    size_t at = 0;
    EXPECT_TRUE(sameBits(refL, outL, at)) << "left differs from frame " << at;
    EXPECT_TRUE(sameBits(refR, outR, at)) << "right differs from frame " << at;
}

// Takes a fresh VST 2.4 instance as the reference and asks the controller the same things index by
// index, first the description and then the texts at four values. Both get each value, as a text
// may depend on other parameters.
TEST_F(Vst3Test, ParametersAndTextsAreTheVst2Builds) {
    std::string error;
    auto vst2 = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(vst2) << error;
    vst3::IEditController& controller = *plugin->controller;
    // Folder and Preset name what the library scan found: both scans must have ended.
    auto scanned = [&] {
        vst3::String128 folder{};
        controller.getParamStringByValue(vexlo::param::folder, 0.0, folder);
        return vst2->parameterDisplay(vexlo::param::folder) != "scanning..." &&
               vst3host::narrow(folder) != "scanning...";
    };
    // Asks before each sleep and gives the scans at most 1000 times 10 ms, so 10 s.
    for (int wait = 0; wait < 1000 && !scanned(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(controller.getParameterCount(), vexlo::param::kCount + 2);
    struct Steps {
        int index, steps;
    };
    // stepCount is one less than the number of choices, so 6 engines give 5 and a switch gives 1;
    // 0 means a continuous parameter.
    const Steps lists[] = {{vexlo::param::engine, 5}, {vexlo::param::mode, 11},
                           {vexlo::param::flip, 1},   {vexlo::param::bank, 5},
                           {vexlo::param::effect, 0}, {vexlo::param::output, 0}};
    for (const Steps& list : lists) {
        vst3::ParameterInfo info{};
        ASSERT_EQ(controller.getParameterInfo(list.index, info), vst3::kResultOk);
        EXPECT_EQ(info.stepCount, list.steps) << vst2->parameterName(list.index);
    }
    for (int index = 0; index < vexlo::param::kCount; ++index) {
        vst3::ParameterInfo info{};
        ASSERT_EQ(controller.getParameterInfo(index, info), vst3::kResultOk);
        EXPECT_EQ(info.id, static_cast<ParamID>(index));
        EXPECT_EQ(vst3host::narrow(info.title), vst2->parameterName(index));
        EXPECT_EQ(vst3host::narrow(info.units), vst2->parameterLabel(index));
        const bool text = index >= vexlo::param::loaded;
        EXPECT_EQ((info.flags & vst3::ParameterInfo::kIsReadOnly) != 0, text) << index;
        if (!text) {
            // getParameter gives the default only because nothing has set this index yet; the loop
            // below changes it afterwards.
            EXPECT_FLOAT_EQ(static_cast<float>(info.defaultNormalizedValue),
                            vst2->getParameter(index));
        }
        // The text of a value is the VST 2.4 build's display of it.
        for (float value : {0.0f, 0.3f, 0.71f, 1.0f}) {
            if (text) break;
            vst2->setParameter(index, value);
            controller.setParamNormalized(static_cast<ParamID>(index), value);
            vst3::String128 shown{};
            ASSERT_EQ(controller.getParamStringByValue(static_cast<ParamID>(index), value, shown),
                      vst3::kResultOk);
            EXPECT_EQ(vst3host::narrow(shown), vst2->parameterDisplay(index))
                << vst2->parameterName(index) << " at " << value;
            // Turning a text back into a value is optional. Where it works, the value may differ
            // from the one set, since the text can be rounded, but it has to show as the same text
            // again.
            vst3::ParamValue back = -1.0;
            if (controller.getParamValueByString(static_cast<ParamID>(index), shown, back) ==
                vst3::kResultOk) {
                vst3::String128 again{};
                controller.getParamStringByValue(static_cast<ParamID>(index), back, again);
                EXPECT_EQ(vst3host::narrow(again), vst3host::narrow(shown));
            }
        }
    }
    // The read-only texts follow the controller's values, as the VST 2.4 build's do.
    controller.setParamNormalized(vexlo::param::engine, 0.4);
    controller.setParamNormalized(vexlo::param::mode, 1.0);
    vst2->setParameter(vexlo::param::engine, 0.4f);
    vst2->setParameter(vexlo::param::mode, 1.0f);
    // The 0.0 passed with each index plays no part here: the texts come from the engine and mode
    // set above.
    for (int index = vexlo::param::modename; index < vexlo::param::kCount; ++index) {
        vst3::String128 shown{};
        ASSERT_EQ(controller.getParamStringByValue(static_cast<ParamID>(index), 0.0, shown),
                  vst3::kResultOk);
        EXPECT_EQ(vst3host::narrow(shown), vst2->parameterDisplay(index));
    }

    vst3::ParameterInfo bypass{}, program{};
    ASSERT_EQ(controller.getParameterInfo(vexlo::param::kCount, bypass), vst3::kResultOk);
    EXPECT_EQ(bypass.id, kBypassId);
    EXPECT_TRUE(bypass.flags & vst3::ParameterInfo::kIsBypass);
    ASSERT_EQ(controller.getParameterInfo(vexlo::param::kCount + 1, program), vst3::kResultOk);
    EXPECT_EQ(program.id, kProgramId);
    EXPECT_TRUE(program.flags & vst3::ParameterInfo::kIsProgramChange);
    EXPECT_EQ(program.stepCount, 5);
    ASSERT_NE(plugin->units, nullptr);
    vst3::UnitInfo unit{};
    ASSERT_EQ(plugin->units->getUnitInfo(0, unit), vst3::kResultOk);
    vst3::ProgramListInfo list{};
    ASSERT_EQ(plugin->units->getProgramListInfo(0, list), vst3::kResultOk);
    EXPECT_EQ(unit.programListId, list.id);
    ASSERT_EQ(list.programCount, 6);
    for (int32_t i = 0; i < list.programCount; ++i) {
        vst3::String128 name{};
        ASSERT_EQ(plugin->units->getProgramName(list.id, i, name), vst3::kResultOk);
        EXPECT_EQ(vst3host::narrow(name), vst2->programNameIndexed(i));
    }
    vst3::ParameterInfo none{};
    EXPECT_NE(controller.getParameterInfo(vexlo::param::kCount + 2, none), vst3::kResultOk);
    EXPECT_EQ(controller.createView("editor"), nullptr);
}

// A state saved by either format loads in the other with the same values; damaged data is
// refused and changes nothing.
TEST_F(Vst3Test, StatesMoveBetweenTheFormats) {
    std::string error;
    // The values a chunk gives the VST 2.4 build, up to Bank: Folder and Preset follow the
    // library, which the loader thread reads at its own pace.
    auto valuesOf = [&](const std::vector<uint8_t>& chunk) {
        // A new instance for each chunk, so nothing from an earlier load shows in the result. A
        // chunk that is refused gives an empty list.
        auto reader = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
        std::vector<float> values;
        if (!reader || !reader->setChunk(chunk)) return values;
        for (int i = 0; i <= vexlo::param::bank; ++i)
            values.push_back(reader->getParameter(i));
        return values;
    };
    auto vst2 = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(vst2) << error;
    const float values[][2] = {{vexlo::param::engine, 0.6f},  {vexlo::param::mode, 3.0f / 11.0f},
                               {vexlo::param::effect, 0.83f}, {vexlo::param::m3, 0.12f},
                               {vexlo::param::flip, 1.0f},    {vexlo::param::output, 0.25f}};
    ASSERT_TRUE(plugin->start(48000.0, 256));
    for (const auto& v : values)
        plugin->change(static_cast<ParamID>(v[0]), v[1]);
    std::vector<float> in(256, 0.0f), outL(256), outR(256);
    float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {outL.data(), outR.data()};
    // Changes reach the component with a processed block, so one block of silence has to run
    // before its state is read.
    plugin->process(inputs, outputs, 256);
    const std::vector<uint8_t> saved = plugin->componentState();
    ASSERT_FALSE(saved.empty());
    ASSERT_TRUE(vst2->setChunk(saved));
    for (const auto& v : values)
        EXPECT_FLOAT_EQ(vst2->getParameter(static_cast<int>(v[0])), v[1]);

    // Back: the VST 2.4 build's chunk reaches the component and, through the host, the
    // controller.
    vst2->setParameter(vexlo::param::m4, 0.77f);
    vst2->setParameter(vexlo::param::engine, 0.2f);
    const std::vector<uint8_t> chunk = vst2->getChunk();
    auto fresh = vst3host::Plugin::create(VEXLO_VST3_PLUGIN_PATH, error);
    ASSERT_TRUE(fresh) << error;
    ASSERT_TRUE(fresh->setComponentState(chunk));
    EXPECT_FLOAT_EQ(static_cast<float>(fresh->controller->getParamNormalized(vexlo::param::m4)),
                    0.77f);
    EXPECT_FLOAT_EQ(static_cast<float>(fresh->controller->getParamNormalized(vexlo::param::engine)),
                    0.2f);
    EXPECT_EQ(valuesOf(fresh->componentState()), valuesOf(vst2->getChunk()));

    // Damaged: cut short, wrong magic, empty, and a stream far larger than any state.
    std::vector<uint8_t> wrongMagic = saved;
    wrongMagic[0] ^= 0x20;
    std::vector<uint8_t> huge(3u << 20, 0x51);
    const std::vector<uint8_t> damaged[] = {
        std::vector<uint8_t>(saved.begin(), saved.begin() + saved.size() / 2),
        wrongMagic,
        {},
        huge};
    for (const auto& bytes : damaged) {
        EXPECT_FALSE(fresh->setComponentState(bytes)) << bytes.size() << " bytes";
        // The values must still be those of the last good chunk, so a load that applied part of
        // the data before it failed would show here.
        EXPECT_EQ(valuesOf(fresh->componentState()), valuesOf(vst2->getChunk()))
            << bytes.size() << " bytes";
    }
}

// Bypass fades to the input; the program list's change loads a factory program.
TEST_F(Vst3Test, BypassAndProgramsWork) {
    const size_t frames = 9600;
    const std::vector<float> inL = signal(frames, 48000.0, 0.0), inR = signal(frames, 48000.0, 1.0);
    ASSERT_TRUE(plugin->start(48000.0, 480));
    plugin->change(vexlo::param::effect, 1.0);
    plugin->change(kBypassId, 1.0);
    std::vector<float> outL, outR;
    plugin->processStereo(inL, inR, outL, outR, 480);
    // The first 4800 frames, 0.1 s at 48000 Hz, are left for the fade. After it the output must
    // follow the input with no delay, frame for frame.
    for (size_t i = frames / 2; i < frames; ++i) {
        ASSERT_NEAR(outL[i], inL[i], 1e-6f) << i;
        ASSERT_NEAR(outR[i], inR[i], 1e-6f) << i;
    }
    // Six programs lie at n / 5, so this picks program 2. Bypass is lifted in the same block, as
    // both changes go in with the next process call.
    plugin->change(kProgramId, 2.0 / 5.0);
    plugin->change(kBypassId, 0.0);
    float* in[2] = {const_cast<float*>(inL.data()), const_cast<float*>(inR.data())};
    float* out[2] = {outL.data(), outR.data()};
    plugin->process(in, out, 480);
    // The values the program changed go back to the host; unchanged ones do not.
    bool engineReported = false;
    for (const auto& [id, value] : plugin->reported) {
        EXPECT_NE(id, static_cast<ParamID>(vexlo::param::m1)) << "Macro 1 did not change";
        if (id == static_cast<ParamID>(vexlo::param::engine)) {
            // Without this flag an empty list would pass the loop unnoticed.
            engineReported = true;
            EXPECT_FLOAT_EQ(static_cast<float>(value), 0.4f);
        }
    }
    EXPECT_TRUE(engineReported);
    plugin->process(in, out, 480);
    // The second block brought no change, so a value must be reported once and not with every
    // block.
    EXPECT_TRUE(plugin->reported.empty()) << "reported again: " << plugin->reported.size();
    std::string error;
    auto vst2 = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(vst2) << error;
    vst2->setProgram(2);
    const std::vector<uint8_t> state = plugin->componentState();
    ASSERT_TRUE(vst2->setChunk(state));
    EXPECT_EQ(vst2->parameterDisplay(vexlo::param::engine), "TESSIL");
    // The controller is asked on its own here, with no block processed: setting the program must
    // move its engine value to 0.4 by itself.
    plugin->controller->setParamNormalized(kProgramId, 2.0 / 5.0);
    EXPECT_FLOAT_EQ(
        static_cast<float>(plugin->controller->getParamNormalized(vexlo::param::engine)), 0.4f);
}

} // namespace
