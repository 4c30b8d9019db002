// Host requests: the effect record, the parameter callbacks and every dispatcher
// opcode, driven through the built plug-in like a host would, plus the limits and
// MIDI intake on a probe effect in-process where the plug-in cannot show them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "effect/vexlo.h"
#include "host/entry_point.h"
#include "probe_plugin.h"
#include "vst_host.h"

namespace {

// The marker is not zero, so a stray terminating zero shows up as clearly as a stray letter. A
// plug-in that wrote this very value would go unnoticed.
constexpr unsigned char kCanaryByte = 0xA5;

// A host buffer pre-filled with a marker, so a test sees exactly which bytes were written.
struct Canary {
    unsigned char bytes[192];
    Canary() { std::memset(bytes, kCanaryByte, sizeof bytes); }
    void* data() { return bytes; }
    // Tells a request that wrote nothing from one that wrote an empty text, since the latter
    // leaves a zero in the first byte and fails here.
    bool untouched() const {
        for (unsigned char b : bytes)
            if (b != kCanaryByte) return false;
        return true;
    }
    // The text, its terminating zero right after it, and nothing written beyond.
    ::testing::AssertionResult holds(const std::string& text) const {
        // Room is needed for the text, its zero and at least one marker byte behind it, or the
        // overrun check below would have nothing to look at. A text of 190 bytes just passes (190
        // + 2 = 192), one of 191 is refused.
        if (text.size() + 2 > sizeof bytes) return ::testing::AssertionFailure() << "too long";
        // The text is compared by length and its zero checked separately. The failure message
        // measures the buffer with strnlen because a faulty answer may hold no zero at all.
        if (std::memcmp(bytes, text.data(), text.size()) != 0 || bytes[text.size()] != 0)
            return ::testing::AssertionFailure()
                   << "buffer holds \""
                   << std::string(reinterpret_cast<const char*>(bytes),
                                  strnlen(reinterpret_cast<const char*>(bytes), sizeof bytes))
                   << "\", expected \"" << text << "\"";
        // Starts one past the zero. For "dB" the letters sit in bytes 0 and 1, the zero in byte 2,
        // and bytes 3 to 191 must still hold the marker.
        for (size_t i = text.size() + 1; i < sizeof bytes; ++i)
            if (bytes[i] != kCanaryByte)
                return ::testing::AssertionFailure() << "byte " << i << " written past the zero";
        return ::testing::AssertionSuccess();
    }
};

// Gives each test its own freshly created instance of the built plug-in, so a test may change
// parameters and the program without putting them back.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        fx = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use fx
        // without checking it for null.
        ASSERT_TRUE(fx) << error;
    }
    // The values a host controls; the loader thread moves the text parameters' own.
    std::vector<float> allValues() {
        std::vector<float> values;
        // Relies on the text parameters being numbered from `loaded` upwards. A host-controlled
        // parameter added behind that index would silently drop out of the before-and-after
        // comparisons.
        for (int i = 0; i < vexlo::param::loaded; ++i)
            values.push_back(fx->getParameter(i));
        return values;
    }
    // Owns the instance. It is released with the fixture after each test, so no pointer obtained
    // from it may be kept longer.
    std::unique_ptr<vsthost::Instance> fx;
};

TEST_F(DispatcherTest, FreshRecordDescribesTheEffect) {
    const vst2::AEffect& r = *fx->effect();
    // These literals are what hosts and saved projects see, so they are spelled out here instead
    // of being taken from the plug-in's own constants. A change to the code cannot then move the
    // expectation along with it.
    EXPECT_EQ(r.magic, 0x56737450);
    EXPECT_EQ(r.numPrograms, 6);
    EXPECT_EQ(r.numParams, 20);
    EXPECT_EQ(r.numInputs, 2);
    EXPECT_EQ(r.numOutputs, 2);
    // In VST 2 terms 48 is 16 + 32: the effect can replace its output, and it saves its state as
    // chunks. The editor bit, 1, is absent, which agrees with the editor requests being answered
    // with 0 in the opcode table.
    EXPECT_EQ(r.flags, 48);
    EXPECT_EQ(r.initialDelay, 0);
    EXPECT_EQ(r.uniqueID, 0x45727245);
    EXPECT_EQ(r.version, 1000);
    EXPECT_EQ(r.ioRatio, 1.0f);
    EXPECT_EQ(r.process, nullptr);
    // No double-precision callback is offered, which has to agree with the answer 0 to a request
    // for 64-bit precision in the opcode table.
    EXPECT_EQ(r.processDoubleReplacing, nullptr);
    EXPECT_NE(r.dispatcher, nullptr);
    EXPECT_NE(r.setParameter, nullptr);
    EXPECT_NE(r.getParameter, nullptr);
    EXPECT_NE(r.processReplacing, nullptr);
    EXPECT_NE(r.object, nullptr);
    // reserved1 is the host's; everything else the plug-in leaves zero.
    EXPECT_EQ(r.reserved2, 0);
    EXPECT_EQ(r.realQualities, 0);
    EXPECT_EQ(r.offQualities, 0);
    EXPECT_EQ(r.user, nullptr);
    for (char c : r.future)
        EXPECT_EQ(c, 0);
}

// The host's answer to the version question, seen from inside the process.
int versionQuestions = 0;
// Counted apart from the version question, so the test can prove that the entry point asks nothing
// more once it has been refused.
int otherQuestions = 0;
// Answers 0 to whatever it is asked. The counters are globals because the callback has no
// parameter through which a test could pass its own state.
intptr_t refusingHost(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float) {
    (opcode == vst2::audioMasterVersion ? versionQuestions : otherQuestions)++;
    return 0;
}

// Checks the refusal twice: through the built plug-in with a test host that reports version 0,
// then by calling the entry point directly, where the questions can be counted.
TEST(Dispatcher, AHostAnsweringZeroToTheVersionGetsNothing) {
    vsthost::Options options;
    options.hostVersion = 0;
    std::string error;
    EXPECT_FALSE(vsthost::Instance::create(VEXLO_PLUGIN_PATH, error, options));

    // The counters outlive a test, so they are cleared right before the call whose questions are
    // counted.
    versionQuestions = otherQuestions = 0;
    EXPECT_EQ(VSTPluginMain(refusingHost), nullptr);
    EXPECT_EQ(versionQuestions, 1);
    EXPECT_EQ(otherQuestions, 0);
}

// Values outside 0 to 1 are pulled to the nearer end, and an index outside the list is ignored on
// writing and reads as 0.
TEST_F(DispatcherTest, SetParameterClampsAndIgnoresBadIndexes) {
    struct Case {
        int index;
        float value;
        float stored;
    };
    const Case cases[] = {
        {vexlo::param::mix, 1.7f, 1.0f},
        {vexlo::param::mix, -0.2f, 0.0f},
        {vexlo::param::mix, 0.5f, 0.5f},
        {vexlo::param::output, 0.25f, 0.25f},
        // Not-a-number would reach every conversion; it counts as 0.
        {vexlo::param::input, std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {vexlo::param::engine, 1.0f, 1.0f},
        {vexlo::param::m4, 0.123456f, 0.123456f},
    };
    // The cases run in order on one instance. Mix goes to 1, then 0, then 0.5, so each stored
    // value differs from the one before it and an ignored write would be noticed.
    for (const Case& c : cases) {
        fx->setParameter(c.index, c.value);
        // Compared exactly, not approximately: a value within range has to come back bit for bit,
        // as with 0.123456, and must not be rounded to a step on the way.
        EXPECT_EQ(fx->getParameter(c.index), c.stored) << c.index << " <- " << c.value;
    }

    const std::vector<float> before = allValues();
    // 20 is the first index past the end and -1 the last one before the start. INT32_MIN would
    // catch arithmetic done on the index before it is checked.
    for (int bad : {20, -1, 1000, INT32_MIN}) {
        fx->setParameter(bad, 0.75f);
        EXPECT_EQ(fx->getParameter(bad), 0.0f) << bad;
    }
    // A write through a bad index could land in a neighbouring cell, so the other values are
    // compared too and not just the answer for the bad index.
    EXPECT_EQ(allValues(), before);
}

TEST(Dispatcher, ProcessWithoutFramesTouchesNothing) {
    // In-process, so the test can see that nothing was prepared.
    vst2::AEffect* record = VSTPluginMain(nullptr);
    ASSERT_NE(record, nullptr);
    // The cast is valid because the in-process entry point creates a vexlo::Vexlo. The pointer
    // must not be used after effClose, which deletes the object.
    auto* plugin = static_cast<vexlo::Vexlo*>(vst2host::pluginOf(record));
    std::vector<float> in(64, 0.5f), left(64, 3.0f), right(64, 3.0f);
    float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {left.data(), right.data()};
    // Zero and negative counts must return before the lazy preparation. Otherwise a negative count
    // could reach buffer sizes or loops as a huge number.
    for (int frames : {0, -1, -4096}) {
        record->processReplacing(record, inputs, outputs, frames);
        EXPECT_FALSE(plugin->prepared.load()) << frames;
    }
    EXPECT_EQ(left, std::vector<float>(64, 3.0f));
    EXPECT_EQ(right, std::vector<float>(64, 3.0f));

    // The counter-check: the same call with 64 frames does prepare. Without it, the checks above
    // would also pass if the flag were never set at all.
    record->processReplacing(record, inputs, outputs, 64);
    EXPECT_TRUE(plugin->prepared.load());
    EXPECT_EQ(record->dispatcher(record, vst2::effClose, 0, 0, nullptr, 0.0f), 0);
}

// The row's position is the parameter index, so inserting or reordering a parameter breaks this
// test. That matters because hosts store automation by index.
TEST_F(DispatcherTest, ParametersHaveTheirNamesUnitsAutomationAndDefaults) {
    struct Row {
        const char* name;
        const char* unit;
        bool automatable;
        float normalisedDefault;
    };
    // clang-format off
    const Row rows[20] = {
        {"Output",       "dB", true,  0.6666667f},
        {"Engine",       "",   true,  0.0f},
        {"Mode",         "",   true,  0.0f},
        {"Effect",       "%",  true,  0.5f},
        {"Macro 1",      "%",  true,  0.5f},
        {"Macro 2",      "%",  true,  0.5f},
        {"Macro 3",      "%",  true,  0.5f},
        {"Macro 4",      "%",  true,  0.3f},
        {"Input",        "dB", true,  0.6666667f},
        {"Mix",          "%",  true,  1.0f},
        {"Flip",         "",   true,  0.0f},
        {"Bank",         "",   true,  0.0f},
        {"Folder",       "",   true,  0.0f},
        {"Preset",       "",   true,  0.0f},
        {"Loaded",       "",   false, 0.0f},
        {"Mode Name",    "",   false, 0.0f},
        {"Macro 1 Name", "",   false, 0.0f},
        {"Macro 2 Name", "",   false, 0.0f},
        {"Macro 3 Name", "",   false, 0.0f},
        {"Macro 4 Name", "",   false, 0.0f},
    };
    // clang-format on
    ASSERT_EQ(fx->numParameters(), 20);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fx->parameterName(i), rows[i].name);
        EXPECT_EQ(fx->parameterLabel(i), rows[i].unit);
        EXPECT_EQ(fx->canBeAutomated(i), rows[i].automatable);
        // The defaults are compared with a small tolerance. 0.6666667 is 0 dB on the gain scale,
        // which runs from -24 to 12: (0 + 24) / 36.
        EXPECT_FLOAT_EQ(fx->getParameter(i), rows[i].normalisedDefault);
    }
}

// A program sets the sound parameters but leaves the preset browser's bank, folder and preset
// alone.
TEST_F(DispatcherTest, ProgramsAreNamedAndProgramFourSelectsItsValues) {
    const char* const names[6] = {"ZAI - Wide Halo",      "KAVRO - Found Tape", "TESSIL - Chop 16",
                                  "QUORB - Lab Sequence", "MIRVA - Riser Verb", "PENTU - Glue"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fx->programNameIndexed(i), names[i]);
    EXPECT_EQ(fx->program(), 0);
    EXPECT_EQ(fx->programName(), names[0]);

    // Moved off their defaults of 0 first. Had they stayed at 0, a program that reset them would
    // look the same as one that left them alone.
    fx->setParameter(vexlo::param::bank, 0.6f);
    fx->setParameter(vexlo::param::folder, 0.25f);
    fx->setParameter(vexlo::param::preset, 0.75f);
    fx->setProgram(4);
    EXPECT_EQ(fx->program(), 4);
    EXPECT_EQ(fx->programName(), names[4]);
    // The engine is one of six choices spread evenly over 0 to 1, so choice 4 is stored as 4 / 5 =
    // 0.8. The effect value below moves from its default of 0.5 to 0, which shows that the
    // program's own values were loaded.
    EXPECT_EQ(fx->getParameter(vexlo::param::engine), 0.8f);
    EXPECT_EQ(fx->getParameter(vexlo::param::mode), 0.0f);
    EXPECT_EQ(fx->getParameter(vexlo::param::effect), 0.0f);
    EXPECT_FLOAT_EQ(fx->getParameter(vexlo::param::m4), 0.3f);
    EXPECT_EQ(fx->getParameter(vexlo::param::mix), 1.0f);
    EXPECT_EQ(fx->getParameter(vexlo::param::bank), 0.6f);
    EXPECT_EQ(fx->getParameter(vexlo::param::folder), 0.25f);
    EXPECT_EQ(fx->getParameter(vexlo::param::preset), 0.75f);

    // Out-of-range selections change nothing.
    for (intptr_t bad : {6, -1, 100}) {
        // Sent as a raw request, so the value reaches the plug-in's own range check unchanged. 6
        // is the first number past the list of six.
        fx->dispatch(vst2::effSetProgram, 0, bad);
        EXPECT_EQ(fx->program(), 4) << bad;
    }
    EXPECT_EQ(fx->getParameter(vexlo::param::engine), 0.8f);
}

// Every opcode with a plain answer, and the text ones with their buffers.
TEST_F(DispatcherTest, OpcodesAnswerAsTheirTableSays) {
    // Chooses what goes into the pointer argument: nothing, the row's text as input, or a marked
    // buffer in which the answer is inspected afterwards.
    enum class Arg { Null, Text, Buffer };
    // The rows share one fresh instance and run in order. Several of them, such as the tail size,
    // the program name and the displays, expect the state of program 0, so a row that changed a
    // value would upset the ones below it.
    struct Row {
        const char* what;
        int32_t opcode;
        int32_t index;
        intptr_t value;
        Arg arg;
        const char* text;  // Arg::Text: the text handed in; Arg::Buffer: the expected text
        // The result does not tell whether a text was written. Asking for a parameter name answers
        // 0 and still fills the buffer, while asking for the effect name answers 1 even without a
        // buffer. That is why result and buffer are checked separately.
        intptr_t expected; // result
    };
    using namespace vst2;
    // clang-format off
    const Row rows[] = {
        {"vst version",            effGetVstVersion,            0,  0, Arg::Null,   nullptr, 2400},
        {"vendor version",         effGetVendorVersion,         0,  0, Arg::Null,   nullptr, 1000},
        {"category",               effGetPlugCategory,          0,  0, Arg::Null,   nullptr, kPlugCategEffect},
        {"tail size",              effGetTailSize,              0,  0, Arg::Null,   nullptr, 153910}, // Wide Halo's reverb: 3.49 s
        {"program",                effGetProgram,               0,  0, Arg::Null,   nullptr, 0},
        {"precision 32",           effSetProcessPrecision,      0,  0, Arg::Null,   nullptr, 1},
        {"precision 64",           effSetProcessPrecision,      0,  1, Arg::Null,   nullptr, 0},
        {"midi in channels",       effGetNumMidiInputChannels,  0,  0, Arg::Null,   nullptr, 0},
        {"midi out channels",      effGetNumMidiOutputChannels, 0,  0, Arg::Null,   nullptr, 0},
        {"open",                   effOpen,                     0,  0, Arg::Null,   nullptr, 0},
        {"set program name",       effSetProgramName,           0,  0, Arg::Text,   "Mine",  0},
        {"bypass",                 effSetBypass,                0,  1, Arg::Null,   nullptr, 1},
        {"editor rect",            13,                          0,  0, Arg::Buffer, nullptr, 0},
        {"editor open",            14,                          0,  0, Arg::Null,   nullptr, 0},
        {"start process",          effStartProcess,             0,  0, Arg::Null,   nullptr, 0},
        {"unknown opcode",         999,                         0,  0, Arg::Buffer, nullptr, 0},
        {"mains off",              effMainsChanged,             0,  0, Arg::Null,   nullptr, 0},
        {"effect name",            effGetEffectName,            0,  0, Arg::Buffer, "Vexlo", 1},
        {"vendor",                 effGetVendorString,          0,  0, Arg::Buffer, "KELDRAVON", 1},
        {"product",                effGetProductString,         0,  0, Arg::Buffer, "Vexlo", 1},
        {"effect name, no buffer", effGetEffectName,            0,  0, Arg::Null,   nullptr, 1},
        {"vendor, no buffer",      effGetVendorString,          0,  0, Arg::Null,   nullptr, 1},
        {"product, no buffer",     effGetProductString,         0,  0, Arg::Null,   nullptr, 1},
        {"program name",           effGetProgramName,           0,  0, Arg::Buffer, "ZAI - Wide Halo", 0},
        {"program name, no buf",   effGetProgramName,           0,  0, Arg::Null,   nullptr, 0},
        {"program 5",              effGetProgramNameIndexed,    5,  0, Arg::Buffer, "PENTU - Glue", 1},
        {"program 6",              effGetProgramNameIndexed,    6,  0, Arg::Buffer, nullptr, 0},
        {"program -1",             effGetProgramNameIndexed,   -1,  0, Arg::Buffer, nullptr, 0},
        {"program 0, no buffer",   effGetProgramNameIndexed,    0,  0, Arg::Null,   nullptr, 1},
        {"program 6, no buffer",   effGetProgramNameIndexed,    6,  0, Arg::Null,   nullptr, 0},
        {"name 16",                effGetParamName,            16,  0, Arg::Buffer, "Macro 1 Name", 0},
        {"name 0",                 effGetParamName,             0,  0, Arg::Buffer, "Output", 0},
        {"name 20",                effGetParamName,            20,  0, Arg::Buffer, nullptr, 0},
        {"name -1",                effGetParamName,            -1,  0, Arg::Buffer, nullptr, 0},
        {"label 0",                effGetParamLabel,            0,  0, Arg::Buffer, "dB", 0},
        {"label 9",                effGetParamLabel,            9,  0, Arg::Buffer, "%", 0},
        {"label 1",                effGetParamLabel,            1,  0, Arg::Buffer, "", 0},
        {"label 20",               effGetParamLabel,           20,  0, Arg::Buffer, nullptr, 0},
        {"display output",         effGetParamDisplay,          0,  0, Arg::Buffer, "0.0", 0},
        {"display engine",         effGetParamDisplay,          1,  0, Arg::Buffer, "ZAI", 0},
        {"display mode",           effGetParamDisplay,          2,  0, Arg::Buffer, "Wide Halo", 0},
        {"display effect",         effGetParamDisplay,          3,  0, Arg::Buffer, "50", 0},
        {"display flip",           effGetParamDisplay,         10,  0, Arg::Buffer, "Off", 0},
        {"display, no buffer",     effGetParamDisplay,          0,  0, Arg::Null,   nullptr, 0},
        {"display 20",             effGetParamDisplay,         20,  0, Arg::Buffer, nullptr, 0},
        {"display -1",             effGetParamDisplay,         -1,  0, Arg::Buffer, nullptr, 0},
        {"automatable 13",         effCanBeAutomated,          13,  0, Arg::Null,   nullptr, 1},
        {"automatable 14",         effCanBeAutomated,          14,  0, Arg::Null,   nullptr, 0},
        {"automatable 20",         effCanBeAutomated,          20,  0, Arg::Null,   nullptr, 0},
        {"automatable -1",         effCanBeAutomated,          -1,  0, Arg::Null,   nullptr, 0},
        {"properties 20",          effGetParameterProperties,  20,  0, Arg::Buffer, nullptr, 0},
        {"properties, no buffer",  effGetParameterProperties,   0,  0, Arg::Null,   nullptr, 0},
        {"text to value 20",       effString2Parameter,        20,  0, Arg::Text,   "1",     0},
        {"text to value, null",    effString2Parameter,         0,  0, Arg::Null,   nullptr, 0},
        {"input pin 2",            effGetInputProperties,       2,  0, Arg::Buffer, nullptr, 0},
        {"input pin -1",           effGetInputProperties,      -1,  0, Arg::Buffer, nullptr, 0},
        {"input pin, no record",   effGetInputProperties,       0,  0, Arg::Null,   nullptr, 0},
        {"output pin 2",           effGetOutputProperties,      2,  0, Arg::Buffer, nullptr, 0},
        {"chunk, no pointer",      effGetChunk,                 0,  0, Arg::Null,   nullptr, 0},
        {"set chunk, no data",     effSetChunk,                 0, 280, Arg::Null,  nullptr, 0},
        {"set chunk, bad size",    effSetChunk,                 0, -1, Arg::Buffer, nullptr, 0},
        {"events, no list",        effProcessEvents,            0,  0, Arg::Null,   nullptr, 1},
        {"can do events in",       effCanDo,                    0,  0, Arg::Text,   "receiveVstEvents", -1},
        {"can do midi in",         effCanDo,                    0,  0, Arg::Text,   "receiveVstMidiEvent", -1},
        {"can do events out",      effCanDo,                    0,  0, Arg::Text,   "sendVstEvents", -1},
        {"can do midi out",        effCanDo,                    0,  0, Arg::Text,   "sendVstMidiEvent", -1},
        {"can do time info",       effCanDo,                    0,  0, Arg::Text,   "receiveVstTimeInfo", 1},
        {"can do bypass",          effCanDo,                    0,  0, Arg::Text,   "bypass", 1},
        {"can do offline",         effCanDo,                    0,  0, Arg::Text,   "offline", -1},
        {"can do, other case",     effCanDo,                    0,  0, Arg::Text,   "ReceiveVstTimeInfo", 0},
        {"can do, prefix",         effCanDo,                    0,  0, Arg::Text,   "receiveVstTime", 0},
        {"can do, unknown",        effCanDo,                    0,  0, Arg::Text,   "plugAsChannelInsert", 0},
        {"can do, null",           effCanDo,                    0,  0, Arg::Null,   nullptr, 0},
    };
    // clang-format on
    const std::vector<float> before = allValues();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new buffer for each row, so bytes left by one answer cannot pass for the answer of the
        // next.
        Canary buffer;
        void* ptr = nullptr;
        // The request takes a plain void pointer for both directions, so the cast is needed even
        // though these texts are literals. A plug-in that wrote to one would be writing to
        // constant memory.
        if (row.arg == Arg::Text) ptr = const_cast<char*>(row.text);
        if (row.arg == Arg::Buffer) ptr = buffer.data();
        EXPECT_EQ(fx->dispatch(row.opcode, row.index, row.value, ptr), row.expected);
        if (row.arg == Arg::Buffer) {
            // Null and "" mean different things here. Label 20 is no parameter and must leave the
            // buffer alone, while label 1 has an empty unit and must write a single zero.
            if (row.text == nullptr)
                EXPECT_TRUE(buffer.untouched());
            else
                EXPECT_TRUE(buffer.holds(row.text));
        }
    }
    // None of these requests changes a value or the program.
    EXPECT_EQ(allValues(), before);
    EXPECT_EQ(fx->program(), 0);
}

// Text is turned into a value per kind of parameter: choices match their exact name or a number
// counted from 1, numbers may carry spaces and a unit, and text that cannot be read leaves the
// cell as it was.
TEST_F(DispatcherTest, TextsBecomeValues) {
    using namespace vexlo;
    // The order of the rows matters. A refused text is expected to leave what the row above it
    // stored, so "tessil" still finds the 0.4 of "TESSIL", and "abc" finds the 0.5 of "50".
    struct Row {
        int index;
        const char* text;
        bool applied;
        // Output spans 36 dB from -24, so "-6" gives 18 / 36 = 0.5 and "3.5" gives 27.5 / 36.
        // "TESSIL" is the third of six engines, 2 / 5 = 0.4. For the twelve modes "3" means the
        // third, 2 / 11. A mix of "250" is limited to 100 and so gives 1.
        float normalised; // the cell afterwards
        const char* display;
    };
    // clang-format off
    const Row rows[] = {
        {param::engine, "TESSIL",  true,  0.4f,  "TESSIL"},
        {param::engine, "tessil",  false, 0.4f,  "TESSIL"},
        {param::engine, "TESSIL ", false, 0.4f,  "TESSIL"},
        {param::engine, "PENTU",   true,  1.0f,  "PENTU"},
        {param::mix,    "50",      true,  0.5f,  "50"},
        {param::mix,    "abc",     false, 0.5f,  "50"},
        {param::mix,    "250",     true,  1.0f,  "100"},
        {param::output, "-6",      true,  0.5f,  "-6.0"},
        {param::output, " 3.5 dB", true,  27.5f / 36.0f, "3.5"},
        {param::output, "",        false, 27.5f / 36.0f, "3.5"},
        {param::flip,   "1",       true,  1.0f,  "On"},
        {param::mode,   "3",       true,  2.0f / 11.0f, nullptr},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.index) + " \"" + row.text + "\"");
        EXPECT_EQ(fx->setParameterFromText(row.index, row.text), row.applied);
        EXPECT_FLOAT_EQ(fx->getParameter(row.index), row.normalised);
        // The mode's name depends on the selected engine, so its row leaves the display out and
        // checks the stored value alone.
        if (row.display != nullptr) {
            EXPECT_EQ(fx->parameterDisplay(row.index), row.display);
        }
    }
    // The way back: 0.5 * 36 - 24 = -6, so the same number has to appear whether the value came in
    // as text or as a float.
    fx->setParameter(param::output, 0.5f);
    EXPECT_EQ(fx->parameterDisplay(param::output), "-6.0");
}

TEST_F(DispatcherTest, PinsAreTwoStereoPairs) {
    struct Row {
        int32_t opcode;
        int32_t index;
        const char* label;
        const char* shortLabel;
        // In VST 2 terms bit 1 marks an active pin and bit 2 the first pin of a stereo pair. The
        // left pin of each pair therefore has 3 and the right one 1.
        int32_t flags;
    };
    // clang-format off
    const Row rows[] = {
        {vst2::effGetInputProperties,  0, "In 1",  "In1",  3},
        {vst2::effGetInputProperties,  1, "In 2",  "In2",  1},
        {vst2::effGetOutputProperties, 0, "Out 1", "Out1", 3},
        {vst2::effGetOutputProperties, 1, "Out 2", "Out2", 1},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        vst2::VstPinProperties pin;
        // Filled with a marker first, so a field the plug-in forgets to write shows up instead of
        // happening to be zero.
        std::memset(&pin, 0xA5, sizeof pin);
        ASSERT_EQ(fx->dispatch(row.opcode, row.index, 0, &pin), 1);
        EXPECT_STREQ(pin.label, row.label);
        EXPECT_STREQ(pin.shortLabel, row.shortLabel);
        EXPECT_EQ(pin.flags, row.flags);
        EXPECT_EQ(pin.arrangementType, 0);
        // Every byte outside the texts is zero.
        vst2::VstPinProperties expected;
        // Uses memset and not an initialiser, because the whole record is compared byte by byte
        // below and an initialiser need not clear padding bytes.
        std::memset(&expected, 0, sizeof expected);
        std::strcpy(expected.label, row.label);
        std::strcpy(expected.shortLabel, row.shortLabel);
        expected.flags = row.flags;
        EXPECT_EQ(std::memcmp(&pin, &expected, sizeof pin), 0);
    }
}

// Choices are described as integer ranges with a step of one, the on/off parameter as a switch,
// and the rest carry no flags and no range.
TEST_F(DispatcherTest, ParameterPropertiesFollowTheKind) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        vst2::VstParameterProperties p;
        std::memset(&p, 0xA5, sizeof p);
        ASSERT_EQ(fx->dispatch(vst2::effGetParameterProperties, i, 0, &p), 1);

        const std::string name = fx->parameterName(i);
        vst2::VstParameterProperties expected;
        std::memset(&expected, 0, sizeof expected);
        std::strcpy(expected.label, name.c_str());
        // Copies at most seven characters. The record was zeroed just before, so the text stays
        // terminated even when it is cut: "Macro 1 Name" becomes "Macro 1", while "Output" fits
        // whole.
        std::strncpy(expected.shortLabel, name.c_str(), 7);
        // The highest choice number, one less than the number of choices: 5 for six engines or
        // banks, 11 for twelve modes. -1 stands for parameters that are not choices and selects
        // the branch without a range.
        const int maxChoice = i == vexlo::param::engine || i == vexlo::param::bank ? 5
                              : i == vexlo::param::mode                            ? 11
                                                                                   : -1;
        if (maxChoice > 0) {
            expected.flags = vst2::kVstParameterUsesIntegerMinMax | vst2::kVstParameterUsesIntStep;
            expected.maxInteger = maxChoice;
            expected.stepInteger = 1;
            expected.largeStepInteger = 1;
        } else if (i == vexlo::param::flip) {
            expected.flags = vst2::kVstParameterIsSwitch;
        }
        EXPECT_EQ(p.flags, expected.flags);
        EXPECT_EQ(p.maxInteger, expected.maxInteger);
        EXPECT_STREQ(p.shortLabel, expected.shortLabel);
        // Covers what the named checks above do not, such as the reserved bytes and the tails of
        // both texts. Those checks come first because they give a readable message.
        EXPECT_EQ(std::memcmp(&p, &expected, sizeof p), 0);
    }
}

// Saving hands out a pointer into memory the plug-in owns, and the next save writes to the same
// place. A host has to copy the bytes before it asks again.
TEST_F(DispatcherTest, ChunkRequestsUseOneReusedBuffer) {
    void* first = nullptr;
    void* second = nullptr;
    EXPECT_EQ(fx->dispatch(vst2::effGetChunk, 0, 0, &first), 280);
    // Changed between the two saves, so the second chunk has to be written anew. The restore below
    // proves it by bringing back this 0.25.
    fx->setParameter(vexlo::param::mix, 0.25f);
    // Bank and program requests get the same chunk.
    EXPECT_EQ(fx->dispatch(vst2::effGetChunk, 1, 0, &second), 280);
    EXPECT_EQ(first, second);
    // An own copy, so that restoring does not read from the very buffer the plug-in reuses.
    const std::vector<uint8_t> saved(static_cast<uint8_t*>(second),
                                     static_cast<uint8_t*>(second) + 280);

    // Set to something else before restoring. Otherwise the value read back could simply be the
    // one that was still there.
    fx->setParameter(vexlo::param::mix, 0.75f);
    EXPECT_EQ(fx->dispatch(vst2::effSetChunk, 0, 280, const_cast<uint8_t*>(saved.data())), 1);
    EXPECT_EQ(fx->getParameter(vexlo::param::mix), 0.25f);
    // A cut-short chunk answers 0.
    EXPECT_EQ(fx->dispatch(vst2::effSetChunk, 1, 100, const_cast<uint8_t*>(saved.data())), 0);
}

// ---- In-process, on the probe effect -------------------------------------------

struct ProbeRecord {
    // Just the object pointer is filled in; the callbacks stay null, so requests go straight to
    // vst2host::dispatch. Never send effClose here: it deletes the object and frees the record,
    // and both are members of this struct.
    ProbeRecord() { record.object = &plugin; }
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f) {
        return vst2host::dispatch(&record, opcode, index, value, ptr, opt);
    }
    probe::ProbePlugin plugin;
    vst2::AEffect record{};
};

TEST(DispatcherProbe, TextsAreCutAtTheirLimits) {
    ProbeRecord probe;
    // Makes the long name the current program's, so the request for the current name and the
    // indexed one for program 2 are held to the same limit.
    probe.plugin.setProgram(2);
    struct Row {
        const char* what;
        int32_t opcode;
        int32_t index;
        // Counts characters without the terminating zero, so a name limited to 31 may fill 32
        // bytes of the host's buffer.
        size_t limit;
        std::string source;
    };
    const Row rows[] = {
        {"name", vst2::effGetParamName, probe::kSteps, 31, probe::kLongName},
        {"unit", vst2::effGetParamLabel, probe::kSteps, 31, probe.plugin.parameters[1].unit},
        {"display", vst2::effGetParamDisplay, probe::kText, 31, probe::kLongText},
        {"effect name", vst2::effGetEffectName, 0, 32, probe.plugin.name},
        {"vendor", vst2::effGetVendorString, 0, 64, probe::kLongVendor},
        {"product", vst2::effGetProductString, 0, 64, probe.plugin.name},
        {"program", vst2::effGetProgramName, 0, 24, probe::kLongProgramName},
        {"program 2", vst2::effGetProgramNameIndexed, 2, 24, probe::kLongProgramName},
        {"program 1", vst2::effGetProgramNameIndexed, 1, 24, "Second"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Canary buffer;
        probe.dispatch(row.opcode, row.index, 0, buffer.data());
        // substr returns a shorter source whole, so "Second" is expected uncut under its limit of
        // 24, while longer sources are cut exactly at the limit.
        EXPECT_TRUE(buffer.holds(row.source.substr(0, row.limit)));
    }
    // Guards the test itself: if the probe's text shrank to 31 characters or fewer, the display
    // row would pass without cutting anything.
    EXPECT_EQ(std::string(probe::kLongText).size(), 40u);

    vst2::VstParameterProperties p;
    ASSERT_EQ(probe.dispatch(vst2::effGetParameterProperties, probe::kSteps, 0, &p), 1);
    // The properties record has room for the whole name, which the plain name request above cuts
    // at 31 characters. The short label holds seven.
    EXPECT_STREQ(p.label, probe::kLongName);
    EXPECT_STREQ(p.shortLabel, "A param");
    // Integer ranges are truncated toward zero.
    EXPECT_EQ(p.minInteger, -3);
    EXPECT_EQ(p.maxInteger, 8);
    EXPECT_EQ(p.flags, vst2::kVstParameterUsesIntegerMinMax | vst2::kVstParameterUsesIntStep);
}

TEST(DispatcherProbe, ProgramNamesWithoutOrOutsideTheProgramList) {
    ProbeRecord probe;
    // Written directly to the field, to reach a state in which the current program number points
    // past the list.
    probe.plugin.currentProgram = 3; // outside the list of three
    Canary outside;
    EXPECT_EQ(probe.dispatch(vst2::effGetProgramName, 0, 0, outside.data()), 0);
    // The current name always gets an answer, if need be an empty text, so a host never reads
    // stale bytes. The indexed request further down instead leaves the buffer alone and answers 0.
    EXPECT_TRUE(outside.holds(""));

    // An effect without programs still presents one, called "Default", at index 0. Index 1 is
    // already out of range.
    probe.plugin.programs.clear();
    Canary current, first, second;
    EXPECT_EQ(probe.dispatch(vst2::effGetProgramName, 0, 0, current.data()), 0);
    EXPECT_TRUE(current.holds("Default"));
    EXPECT_EQ(probe.dispatch(vst2::effGetProgramNameIndexed, 0, 0, first.data()), 1);
    EXPECT_TRUE(first.holds("Default"));
    EXPECT_EQ(probe.dispatch(vst2::effGetProgramNameIndexed, 1, 0, second.data()), 0);
    EXPECT_TRUE(second.untouched());
    // Index 0 has a name here but no program behind it. The current number is still 3 at this
    // point, so selecting 0 must be refused by the empty list and not merely because nothing would
    // change.
    probe.dispatch(vst2::effSetProgram, 0, 0);
    EXPECT_FALSE(probe.plugin.stateChanged.load());
}

// Receiving follows from being a synth or from declaring MIDI input, sending from declaring MIDI
// output alone. Being a synth decides the category: 2 instead of 1.
TEST(DispatcherProbe, MidiAndCapabilityAnswersFollowTheDeclaration) {
    struct Row {
        bool isSynth, midiInput, midiOutput;
        // -1 is a definite no, unlike the 0 an unknown capability text gets. The channel counts go
        // with the answers: 16 where the direction is supported, otherwise 0.
        intptr_t receives, sends, inputChannels, outputChannels, category;
    };
    // clang-format off
    const Row rows[] = {
        {false, false, false, -1, -1,  0,  0, 1},
        {true,  false, false,  1, -1, 16,  0, 2},
        {false, true,  false,  1, -1, 16,  0, 1},
        {false, false, true,  -1,  1,  0, 16, 1},
    };
    // clang-format on
    for (const Row& row : rows) {
        ProbeRecord probe;
        probe.plugin.isSynth = row.isSynth;
        probe.plugin.midiInput = row.midiInput;
        probe.plugin.midiOutput = row.midiOutput;
        SCOPED_TRACE(::testing::Message() << row.isSynth << row.midiInput << row.midiOutput);
        for (const char* text : {"receiveVstEvents", "receiveVstMidiEvent"})
            EXPECT_EQ(probe.dispatch(vst2::effCanDo, 0, 0, const_cast<char*>(text)), row.receives);
        for (const char* text : {"sendVstEvents", "sendVstMidiEvent"})
            EXPECT_EQ(probe.dispatch(vst2::effCanDo, 0, 0, const_cast<char*>(text)), row.sends);
        EXPECT_EQ(probe.dispatch(vst2::effGetNumMidiInputChannels), row.inputChannels);
        EXPECT_EQ(probe.dispatch(vst2::effGetNumMidiOutputChannels), row.outputChannels);
        EXPECT_EQ(probe.dispatch(vst2::effGetPlugCategory), row.category);
    }
}

// A VstEvents list with room for any number of pointers.
struct EventList {
    // VST declares the pointer list with a fixed length but lets it run on, so the memory is sized
    // by hand: the header plus one pointer per event, with two to spare. The events themselves are
    // not owned and must outlive the list.
    explicit EventList(size_t count)
        : storage(offsetof(vst2::VstEvents, events) + sizeof(vst2::VstEvent*) * (count + 2)) {
        list()->numEvents = static_cast<int32_t>(count);
    }
    vst2::VstEvents* list() { return reinterpret_cast<vst2::VstEvents*>(storage.data()); }
    // Indexes the raw memory and not the declared array, whose fixed length the longer lists
    // exceed. Slots that were not filled are null, since the storage starts out zeroed.
    vst2::VstEvent*& at(size_t i) {
        return reinterpret_cast<vst2::VstEvent**>(storage.data() +
                                                  offsetof(vst2::VstEvents, events))[i];
    }
    std::vector<unsigned char> storage;
};

vst2::VstMidiEvent midiEvent(int32_t deltaFrames, unsigned char status, unsigned char d1 = 0,
                             unsigned char d2 = 0) {
    vst2::VstMidiEvent e{};
    e.type = vst2::kVstMidiType;
    e.byteSize = sizeof e;
    e.deltaFrames = deltaFrames;
    e.midiData[0] = static_cast<char>(status);
    e.midiData[1] = static_cast<char>(d1);
    e.midiData[2] = static_cast<char>(d2);
    e.midiData[3] = 0x7f; // a fourth byte that is not part of the message
    return e;
}

TEST(DispatcherProbe, MidiIntakeStopsAt1024Events) {
    ProbeRecord probe;
    std::vector<vst2::VstMidiEvent> events;
    // Numbers the events across two 7-bit data bytes, so order and loss can be read back later.
    // Event 1023 carries 127 and 7, and 7 * 128 + 127 = 1023.
    for (int i = 0; i < 1100; ++i)
        events.push_back(midiEvent(0, 0x90, static_cast<unsigned char>(i & 0x7f),
                                   static_cast<unsigned char>(i >> 7)));
    EventList list(events.size());
    // The addresses are taken in a second loop because push_back may move the events while the
    // vector is still growing.
    for (size_t i = 0; i < events.size(); ++i)
        list.at(i) = reinterpret_cast<vst2::VstEvent*>(&events[i]);
    EXPECT_EQ(probe.dispatch(vst2::effProcessEvents, 0, 0, list.list()), 1);
    // The remaining 76 of the 1100 events are dropped, yet the request is still answered with 1,
    // so a host cannot tell from the result.
    EXPECT_EQ(probe.plugin.inputEventCount, 1024);

    float buffer[8] = {};
    float* channels[2] = {buffer, buffer};
    // Processing a block hands the queued events to the effect and empties the queue, which is
    // what makes room for the next 1024.
    probe.plugin.processBlock(channels, channels, 8);
    ASSERT_EQ(probe.plugin.events.size(), 1024u);
    for (int i = 0; i < 1024; ++i) // arrival order, nothing after the 1024th
        ASSERT_EQ(probe.plugin.events[static_cast<size_t>(i)].data[1] |
                      probe.plugin.events[static_cast<size_t>(i)].data[2] << 7,
                  i);
    EXPECT_EQ(probe.plugin.inputEventCount, 0);
}

// The message length follows from the status byte, negative offsets become 0, and list entries
// that are missing or not MIDI are skipped without taking up a place in the queue.
TEST(DispatcherProbe, MidiIntakeTakesLengthsOffsetsAndOnlyMidiEvents) {
    struct Row {
        unsigned char status;
        // Program change and channel pressure (0xC0 to 0xDF) take two bytes, other channel
        // messages three. Of the system messages 0xF1 and 0xF3 have two and 0xF2 three; the rest
        // here count as one. A status below 0x80 is treated as three bytes.
        uint8_t length;
    };
    // clang-format off
    const Row rows[] = {
        {0xF1, 2}, {0xF3, 2}, {0xF2, 3}, {0xF0, 1}, {0xF6, 1}, {0xF8, 1}, {0xFF, 1},
        {0xC0, 2}, {0xCF, 2}, {0xD0, 2}, {0xDF, 2}, {0xBF, 3}, {0xE0, 3}, {0x80, 3},
        {0x90, 3}, {0x40, 3}, {0x00, 3},
    };
    // clang-format on
    ProbeRecord probe;
    std::vector<vst2::VstMidiEvent> events;
    // The offsets count up from -5, so the first five events are negative, the sixth is 0 and the
    // eighth is 2. Both sides of the limit at 0 are covered.
    for (const Row& row : rows)
        events.push_back(midiEvent(-5 + static_cast<int32_t>(events.size()), row.status, 1, 2));
    vst2::VstEvent sysex{};
    sysex.type = 6; // not a MIDI event
    sysex.deltaFrames = 0;

    EventList list(events.size() + 2);
    size_t slot = 0;
    // The entries to be skipped come first. If one of them were queued, or left a gap, each event
    // after it would sit at the wrong index below.
    list.at(slot++) = nullptr;
    list.at(slot++) = &sysex;
    for (auto& e : events)
        list.at(slot++) = reinterpret_cast<vst2::VstEvent*>(&e);
    EXPECT_EQ(probe.dispatch(vst2::effProcessEvents, 0, 0, list.list()), 1);

    ASSERT_EQ(probe.plugin.inputEventCount, static_cast<int32_t>(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(static_cast<int>(rows[i].status));
        const qel::MidiEvent& queued = probe.plugin.inputEvents[i];
        EXPECT_EQ(queued.length, rows[i].length);
        EXPECT_EQ(queued.data[0], rows[i].status);
        // The data bytes are copied whatever the length is. A reader of the queue must go by the
        // length field and not by the bytes being zero.
        EXPECT_EQ(queued.data[1], 1);
        EXPECT_EQ(queued.data[2], 2);
        EXPECT_EQ(queued.deltaFrames, std::max(0, -5 + static_cast<int32_t>(i)));
    }

    // An empty list queues nothing.
    EventList empty(0);
    EXPECT_EQ(probe.dispatch(vst2::effProcessEvents, 0, 0, empty.list()), 1);
    // No block has been processed since the first list, so its events are still waiting. The empty
    // list must neither add to them nor clear them.
    EXPECT_EQ(probe.plugin.inputEventCount, static_cast<int32_t>(std::size(rows)));
}

// Changing the rate withdraws the prepared state, and the next activation prepares again with the
// values then in force.
TEST(DispatcherProbe, AudioConfigurationAndActivation) {
    ProbeRecord probe;
    qel::Plugin& plugin = probe.plugin;
    // Switching off an effect that was never switched on must not call into it, hence the empty
    // call log.
    EXPECT_EQ(probe.dispatch(vst2::effMainsChanged, 0, 0), 0);
    EXPECT_EQ(probe.plugin.calls, "");

    EXPECT_EQ(probe.dispatch(vst2::effMainsChanged, 0, 1), 0);
    EXPECT_EQ(probe.plugin.calls, "pr");
    // The rate and block size used when the host activates the effect before announcing either of
    // them.
    EXPECT_EQ(probe.plugin.preparedRate, 44100.0);
    EXPECT_EQ(probe.plugin.preparedBlockSize, 128);

    EXPECT_EQ(probe.dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f), 0);
    EXPECT_EQ(plugin.sampleRate.load(), 48000.0);
    // Block size and rate arrive in separate requests, so preparation waits for the activation and
    // then picks up both at once.
    EXPECT_FALSE(plugin.prepared.load());
    EXPECT_EQ(probe.dispatch(vst2::effSetBlockSize, 0, 512), 0);
    EXPECT_EQ(plugin.blockSize.load(), 512);
    EXPECT_EQ(probe.dispatch(vst2::effMainsChanged, 0, 1), 0);
    EXPECT_EQ(probe.plugin.calls, "prpr");
    EXPECT_EQ(probe.plugin.preparedRate, 48000.0);
    EXPECT_EQ(probe.plugin.preparedBlockSize, 512);

    // A rate that is not a whole number arrives as the float the host sent.
    probe.dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 44100.5f);
    EXPECT_EQ(plugin.sampleRate.load(), 44100.5);

    // The limits themselves are rates to run at.
    for (float edge : {8000.0f, 768000.0f, 44100.5f}) {
        // The order of this list matters: 44100.5 comes last because the refused rates below are
        // expected to leave exactly that value in place.
        probe.dispatch(vst2::effSetSampleRate, 0, 0, nullptr, edge);
        EXPECT_EQ(plugin.sampleRate.load(), edge);
    }

    // Rates no engine can run at are ignored: the last good one stays, still prepared.
    probe.dispatch(vst2::effMainsChanged, 0, 1);
    // 7999 and 768001 lie one step outside the accepted range. Not-a-number needs its own case
    // because comparisons with it are false, so a test for "too low or too high" alone would let
    // it through.
    for (float bad :
         {0.0f, -48000.0f, 1.0f, 7999.0f, 768001.0f, 1e9f, std::numeric_limits<float>::quiet_NaN(),
          std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(probe.dispatch(vst2::effSetSampleRate, 0, 0, nullptr, bad), 0);
        EXPECT_EQ(plugin.sampleRate.load(), 44100.5) << bad;
        // A refused rate must not withdraw the prepared state either, or the next block would
        // prepare again for no reason.
        EXPECT_TRUE(plugin.prepared.load()) << bad;
    }
}

// A host inside the test process: answers the version, a configurable time record
// and keeps what the plug-in hands over.
struct HostSide {
    vst2::VstTimeInfo time{};
    // Switched off to play a host that has no time information to give.
    bool answerTime = true;
    std::vector<vsthost::HostRequest> requests;
    std::vector<vst2::VstMidiEvent> received;
    // Starts at -1, so a 0 found later must have come from the list the plug-in sent.
    intptr_t reserved = -1;
} hostSide;

// Logs each request before answering it, so tests can check what was asked as well as how the
// answer was used.
intptr_t recordingHost(vst2::AEffect*, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                       float) {
    hostSide.requests.push_back({opcode, index, value});
    if (opcode == vst2::audioMasterVersion) return 2400;
    if (opcode == vst2::audioMasterGetTime) {
        // The time request passes its wishes in the value argument; the pointer must stay null.
        // The answer is the address of a record the host keeps.
        EXPECT_EQ(ptr, nullptr);
        return hostSide.answerTime ? reinterpret_cast<intptr_t>(&hostSide.time) : 0;
    }
    if (opcode == vst2::audioMasterProcessEvents) {
        const auto* list = static_cast<const vst2::VstEvents*>(ptr);
        // Everything of interest is copied during the call, because the sender's list need not
        // exist once the callback returns. The cast in the loop assumes that MIDI events alone are
        // sent.
        hostSide.reserved = list->reserved;
        for (int32_t i = 0; i < list->numEvents; ++i)
            hostSide.received.push_back(
                *reinterpret_cast<const vst2::VstMidiEvent*>(list->events[i]));
    }
    return 0;
}

TEST(Dispatcher, TheHostConnectionReadsTimeInformationByItsFlags) {
    // The host side is a global shared between tests, so it is put back to its initial state
    // before the entry point first calls it.
    hostSide = HostSide();
    vst2::AEffect* record = VSTPluginMain(recordingHost);
    ASSERT_NE(record, nullptr);
    qel::Plugin* plugin = vst2host::pluginOf(record);
    ASSERT_TRUE(plugin->host);

    // Each field gets a value that differs from its default. If one were used without its flag,
    // the rows below would show it.
    vst2::VstTimeInfo& t = hostSide.time;
    t.samplePos = 4410.0;
    t.ppqPos = 9.5;
    t.tempo = 90.0;
    t.barStartPos = 8.0;
    t.cycleStartPos = 4.0;
    t.cycleEndPos = 12.0;
    t.timeSigNumerator = 3;
    t.timeSigDenominator = 8;
    using namespace vst2;
    // A field without its flag keeps the default: tempo 120, 4/4 time, positions 0. In the second
    // row the host's record holds a tempo of 90, but just the position is marked valid, so 9.5 and
    // 120 are expected.
    struct Row {
        int32_t flags;
        bool playing, cycleActive, recording;
        double ppq, tempo, barStart, cycleStart, cycleEnd;
        int32_t numerator, denominator;
    };
    // clang-format off
    const Row rows[] = {
        {0,                                              false, false, false, 0.0, 120.0, 0.0, 0.0, 0.0,  4, 4},
        {kVstTransportPlaying | kVstPpqPosValid,         true,  false, false, 9.5, 120.0, 0.0, 0.0, 0.0,  4, 4},
        {kVstTempoValid | kVstBarsValid,                 false, false, false, 0.0, 90.0,  8.0, 0.0, 0.0,  4, 4},
        {kVstTransportCycleActive | kVstCyclePosValid,   false, true,  false, 0.0, 120.0, 0.0, 4.0, 12.0, 4, 4},
        {kVstTransportRecording | kVstTimeSigValid,      false, false, true,  0.0, 120.0, 0.0, 0.0, 0.0,  3, 8},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags);
        t.flags = row.flags;
        qel::ProcessContext c;
        // Cleared so the next check can insist on exactly one request per reading.
        hostSide.requests.clear();
        EXPECT_TRUE(plugin->host->readTransport(c));
        ASSERT_EQ(hostSide.requests.size(), 1u);
        EXPECT_EQ(hostSide.requests[0].opcode, audioMasterGetTime);
        EXPECT_EQ(hostSide.requests[0].index, 0);
        // The mask asks for position, tempo, bar start, cycle and time signature: 0x200 + 0x400 +
        // 0x800 + 0x1000 + 0x2000 = 0x3e00.
        EXPECT_EQ(hostSide.requests[0].value, 0x3e00);
        // The sample position has no validity flag in VST 2 and is therefore taken in each row,
        // even with no flags set.
        EXPECT_EQ(c.samplePosition, 4410.0);
        EXPECT_EQ(c.playing, row.playing);
        EXPECT_EQ(c.cycleActive, row.cycleActive);
        EXPECT_EQ(c.recording, row.recording);
        EXPECT_EQ(c.ppqValid, (row.flags & kVstPpqPosValid) != 0);
        EXPECT_EQ(c.tempoValid, (row.flags & kVstTempoValid) != 0);
        EXPECT_EQ(c.ppqPosition, row.ppq);
        EXPECT_EQ(c.tempo, row.tempo);
        EXPECT_EQ(c.barStartPosition, row.barStart);
        EXPECT_EQ(c.cycleStart, row.cycleStart);
        EXPECT_EQ(c.cycleEnd, row.cycleEnd);
        EXPECT_EQ(c.timeSigNumerator, row.numerator);
        EXPECT_EQ(c.timeSigDenominator, row.denominator);
    }
    hostSide.answerTime = false;
    qel::ProcessContext unanswered;
    EXPECT_FALSE(plugin->host->readTransport(unanswered));
    // Without an answer the context keeps its defaults, so an effect can go on with 120 beats per
    // minute instead of an undefined tempo.
    EXPECT_EQ(unanswered.tempo, 120.0);

    // Outgoing events are handed over as VST MIDI records.
    qel::MidiEvent events[2];
    events[0].deltaFrames = 7;
    events[0].data[0] = 0x90;
    events[0].data[1] = 60;
    events[0].data[2] = 100;
    events[1].deltaFrames = 9;
    events[1].data[0] = 0xC3;
    events[1].data[1] = 5;
    hostSide.requests.clear();
    plugin->host->sendEvents(events, 2);
    ASSERT_EQ(hostSide.requests.size(), 1u);
    EXPECT_EQ(hostSide.requests[0].opcode, audioMasterProcessEvents);
    EXPECT_EQ(hostSide.reserved, 0);
    ASSERT_EQ(hostSide.received.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const VstMidiEvent& m = hostSide.received[static_cast<size_t>(i)];
        // Zeroed first, so the comparison also demands that the fourth MIDI byte and the unused
        // fields of each record are zero.
        VstMidiEvent expected{};
        expected.type = kVstMidiType;
        expected.byteSize = 32;
        expected.deltaFrames = events[i].deltaFrames;
        for (int b = 0; b < 3; ++b)
            expected.midiData[b] = static_cast<char>(events[i].data[b]);
        EXPECT_EQ(std::memcmp(&m, &expected, sizeof m), 0) << i;
    }
    record->dispatcher(record, effClose, 0, 0, nullptr, 0.0f);

    // Without a host callback nothing is asked.
    vst2::AEffect* alone = VSTPluginMain(nullptr);
    ASSERT_NE(alone, nullptr);
    qel::ProcessContext c;
    // The host connection exists even without a callback, so an effect can call it without a null
    // check and is simply told that nothing was read.
    EXPECT_FALSE(vst2host::pluginOf(alone)->host->readTransport(c));
    alone->dispatcher(alone, effClose, 0, 0, nullptr, 0.0f);
}

TEST(Dispatcher, AFailingPrepareDoesNotEscapeTheProcessCallback) {
    vst2::AEffect* record = VSTPluginMain(nullptr);
    ASSERT_NE(record, nullptr);
    // Kept so the real effect can be put back before closing. Closing with the probe in place
    // would delete an object on the stack and leak the real one.
    void* const effect = record->object;
    probe::ProbePlugin plugin; // the record's callbacks now reach the probe
    // Makes the first preparation fail and the second succeed, so one test covers both the failure
    // and the recovery.
    plugin.failingPrepares = 1;
    record->object = &plugin;

    std::vector<float> in(32, 0.5f), out(32, 1.0f);
    float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {out.data(), out.data()};
    record->processReplacing(record, inputs, outputs, 32);
    // After a failure the effect stays unprepared and the block is not processed. That is what
    // lets the next callback try again.
    EXPECT_FALSE(plugin.prepared.load());
    EXPECT_EQ(plugin.processCalls, 0);
    record->processReplacing(record, inputs, outputs, 32); // tried again
    EXPECT_TRUE(plugin.prepared.load());
    EXPECT_EQ(plugin.prepareCalls, 2);
    EXPECT_EQ(plugin.processCalls, 1);

    // Must come before the close, for the reason given where the pointer was saved.
    record->object = effect;
    record->dispatcher(record, vst2::effClose, 0, 0, nullptr, 0.0f);
}

TEST(Dispatcher, ARecordWithoutObjectAnswersZeroToEverything) {
    vst2::AEffect record{}; // on the stack: a close that freed it would be caught
    Canary buffer;
    // The list includes the close request, 1, which must not free a record without an object.
    // Value and buffer are real, so an opcode that skipped the object check would have something
    // to work with.
    for (int32_t opcode : {0, 1, 3, 5, 8, 12, 23, 24, 25, 29, 35, 45, 49, 51, 58, 77})
        EXPECT_EQ(vst2host::dispatch(&record, opcode, 0, 1, buffer.data(), 0.0f), 0) << opcode;
    EXPECT_EQ(vst2host::dispatch(nullptr, vst2::effGetVstVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_TRUE(buffer.untouched());

    // The plug-in's own callbacks on a record whose object has gone.
    vst2::AEffect* real = VSTPluginMain(nullptr);
    ASSERT_NE(real, nullptr);
    void* const effect = real->object;
    // Detaches the effect while the record and its callbacks live on, like a host that calls once
    // more after the object is gone.
    real->object = nullptr;
    std::vector<float> in(16, 0.5f), out(16, 2.0f);
    float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {out.data(), out.data()};
    real->setParameter(real, 0, 0.5f);
    EXPECT_EQ(real->getParameter(real, 0), 0.0f);
    real->processReplacing(real, inputs, outputs, 16);
    // The output keeps what the host put there; it is not even cleared to silence.
    EXPECT_EQ(out, std::vector<float>(16, 2.0f));
    // Closing without an object must leave the record itself alone too, as the next line goes on
    // using it.
    EXPECT_EQ(real->dispatcher(real, vst2::effClose, 0, 0, nullptr, 0.0f), 0);
    real->object = effect;
    EXPECT_EQ(real->getParameter(real, 0), 0.6666667f); // untouched by the call above
    // With the object back in place this close really deletes the effect and frees the record.
    // Neither may be touched afterwards.
    real->dispatcher(real, vst2::effClose, 0, 0, nullptr, 0.0f);
}

TEST(Dispatcher, CloseDeletesTheObjectAndFreesTheRecord) {
    // The sanitizer builds see a leak or a double free here if close gets it wrong.
    for (int i = 0; i < 3; ++i) {
        vst2::AEffect* record = VSTPluginMain(nullptr);
        ASSERT_NE(record, nullptr);
        // The record is gone once this returns, so the result is the last thing that can be
        // checked. Each round therefore starts with a new record.
        EXPECT_EQ(record->dispatcher(record, vst2::effClose, 0, 0, nullptr, 0.0f), 0);
    }
}

} // namespace
