// The framework: parameter conversions, texts and text reading as tables, and the
// block routine around an effect (prepare and reset, MIDI order, output clearing,
// programs, flush-to-zero, the log line), on a probe effect in-process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "framework/log.h"
#include "framework/parameter.h"
#include "framework/plugin.h"
#include "probe_plugin.h"

namespace {

using qel::Parameter;
using qel::ParameterKind;

// The range is stored as given, unsorted: Kinds passes 10..0 for a reversed control and 5..5 for
// one with no width. Fields not set here keep Parameter's own defaults.
Parameter floatParameter(float minValue, float maxValue, int decimals = 2) {
    Parameter p;
    p.minValue = minValue;
    p.maxValue = maxValue;
    p.decimals = decimals;
    return p;
}

// One parameter for each shape the conversions treat differently. The tables in the tests hold
// references into a Kinds object, so it has to outlive them.
struct Kinds {
    Parameter output = floatParameter(-24.0f, 12.0f, 1);
    Parameter percent = floatParameter(0.0f, 100.0f, 0);
    Parameter frequency = [] {
        Parameter p = floatParameter(20.0f, 20000.0f);
        // A logarithmic scale needs both ends above 0. Halfway is the geometric mean: sqrt(20 x
        // 20000) = 632.4555.
        p.logarithmic = true;
        return p;
    }();
    Parameter skewed = [] {
        Parameter p = floatParameter(0.0f, 1.0f);
        // With a skew of 2 the tables expect a square root on the way to plain: 0.25 becomes 0.5,
        // and 0.5 goes back to 0.25.
        p.skew = 2.0f;
        return p;
    }();
    Parameter reversed = floatParameter(10.0f, 0.0f);
    // With no width a plain inverse would divide by zero; toNormalized() is expected to give 0 for
    // both 5 and 100.
    Parameter flat = floatParameter(5.0f, 5.0f);
    Parameter engines = qel::makeChoiceParameter(
        "engine", "Engine", {"ZAI", "KAVRO", "TESSIL", "QUORB", "MIRVA", "PENTU"}, 0);
    Parameter numbers = [] {
        std::vector<std::string> labels;
        for (int i = 1; i <= 12; ++i)
            labels.push_back(std::to_string(i));
        return qel::makeChoiceParameter("mode", "Mode", labels, 0);
    }();
    Parameter single = qel::makeChoiceParameter("one", "One", {"only"}, 0);
    // With no labels the maximum is expected to be 0 and not -1, the text is empty and no text can
    // be read back.
    Parameter empty = qel::makeChoiceParameter("none", "None", {}, 0);
    Parameter toggle = [] {
        Parameter p = floatParameter(0.0f, 1.0f);
        p.kind = ParameterKind::Switch;
        return p;
    }();
    Parameter whole = [] {
        Parameter p = floatParameter(0.0f, 10.0f);
        p.kind = ParameterKind::Integer;
        return p;
    }();
    // A negative range tells rounding away from zero from rounding up: 0.25 gives -10 + 2.5 =
    // -7.5, which is expected to become -8.
    Parameter negativeWhole = [] {
        Parameter p = floatParameter(-10.0f, 0.0f);
        p.kind = ParameterKind::Integer;
        return p;
    }();
};

TEST(ParameterModel, ConversionsBetweenNormalisedAndPlain) {
    const Kinds k;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Both tables share this record but swap the roles: toPlain feeds normalised and expects
    // plain, toNormalized the reverse. NaN is expected to land on the low end in both directions.
    struct Row {
        const char* what;
        const Parameter& p;
        // Values outside 0..1 are clamped, so 1.7 gives the maximum of 12. For six choices the
        // value is multiplied by 5 and rounded: 0.1 gives 0.5, then 1, while 0.09 gives 0.45, then
        // 0.
        float normalised;
        // Plain input is clamped to the range, but a choice is not rounded on the way in: 2.6 of
        // 0..5 gives 0.52. A switch does snap: 0.7 gives 1 and 0.3 gives 0. A frequency of 200
        // gives log(10) / log(1000) = 1/3.
        float plain;
    };
    // toPlain: normalised in, plain out.
    // clang-format off
    const Row toPlain[] = {
        {"output 0.5",        k.output,        0.5f,   -6.0f},
        {"output 1.7",        k.output,        1.7f,   12.0f},
        {"output -1",         k.output,       -1.0f,  -24.0f},
        {"output nan",        k.output,        nan,   -24.0f},
        {"log 0.5",           k.frequency,     0.5f,  632.4555f},
        {"log 0",             k.frequency,     0.0f,   20.0f},
        {"log 1",             k.frequency,     1.0f,  20000.0f},
        {"skew 0.25",         k.skewed,        0.25f,  0.5f},
        {"reversed 0.25",     k.reversed,      0.25f,  7.5f},
        {"flat",              k.flat,          0.3f,   5.0f},
        {"choice 6, 0.5",     k.engines,       0.5f,   3.0f},
        {"choice 6, 0.1",     k.engines,       0.1f,   1.0f},
        {"choice 6, 0.09",    k.engines,       0.09f,  0.0f},
        {"choice 6, 1",       k.engines,       1.0f,   5.0f},
        {"choice 12, 1",      k.numbers,       1.0f,  11.0f},
        {"choice of one",     k.single,        1.0f,   0.0f},
        {"switch 0.5",        k.toggle,        0.5f,   1.0f},
        {"switch 0.49",       k.toggle,        0.49f,  0.0f},
        {"integer 0.25",      k.whole,         0.25f,  3.0f},
        {"integer -10..0",    k.negativeWhole, 0.25f, -8.0f},
    };
    // toNormalized: plain in, normalised out.
    const Row toNormalized[] = {
        {"output 0",          k.output,        0.6666667f, 0.0f},
        {"output 100",        k.output,        1.0f,   100.0f},
        {"output -100",       k.output,        0.0f,  -100.0f},
        {"output nan",        k.output,        0.0f,   nan},
        {"log 200",           k.frequency,     0.3333333f, 200.0f},
        {"log 10",            k.frequency,     0.0f,   10.0f},
        {"skew 0.5",          k.skewed,        0.25f,  0.5f},
        {"reversed 2.5",      k.reversed,      0.75f,  2.5f},
        {"flat 5",            k.flat,          0.0f,   5.0f},
        {"flat 100",          k.flat,          0.0f,   100.0f},
        {"choice 6, 2",       k.engines,       0.4f,   2.0f},
        {"choice 6, 2.6",     k.engines,       0.52f,  2.6f},
        {"choice 6, 7",       k.engines,       1.0f,   7.0f},
        {"choice 6, -1",      k.engines,       0.0f,  -1.0f},
        {"choice of one",     k.single,        0.0f,   0.0f},
        {"choice of none",    k.empty,         0.0f,   3.0f},
        {"switch 0.7",        k.toggle,        1.0f,   0.7f},
        {"switch 0.3",        k.toggle,        0.0f,   0.3f},
        {"integer 3",         k.whole,         0.3f,   3.0f},
    };
    // clang-format on
    for (const Row& row : toPlain)
        EXPECT_NEAR(row.p.toPlain(row.normalised), row.plain, std::fabs(row.plain) * 1e-6f + 1e-6f)
            << row.what;
    // One fixed tolerance is enough here as normalised values stay in 0..1, while plain values
    // reach 20000 and need one that grows with them.
    for (const Row& row : toNormalized)
        EXPECT_NEAR(row.p.toNormalized(row.plain), row.normalised, 1e-6f) << row.what;

    // The two directions undo each other inside the range.
    for (const Parameter* p : {&k.output, &k.frequency, &k.skewed, &k.reversed}) {
        // The step of 1/16 is exact in binary, so the loop ends on exactly 1 and covers 17 points,
        // both ends included. Only parameters without rounding and with some width can be undone
        // this way.
        for (float n = 0.0f; n <= 1.0f; n += 0.0625f)
            EXPECT_NEAR(p->toNormalized(p->toPlain(n)), n, 2e-6f);
    }
}

TEST(ParameterModel, DefaultTexts) {
    const Kinds k;
    // 70 decimals would need 72 characters; the expected text stops at 63, "1." and 61 zeros, so
    // an oversized setting shortens the text.
    Parameter wide = floatParameter(0.0f, 1.0f, 70);
    struct Row {
        const Parameter& p;
        // Out-of-range and half values are deliberate. A choice is clamped and rounded, so 7 reads
        // as the last label and 2.5 as index 3; an integer is rounded but not clamped, so -2.5
        // gives "-3" though its range starts at 0. A number that rounds to zero loses its sign:
        // -0.04 reads "0.0", not "-0.0".
        float plain;
        std::string text;
    };
    // clang-format off
    const Row rows[] = {
        {k.output,        0.0f,    "0.0"},
        {k.output,       -0.04f,   "0.0"},
        {k.output,       -0.06f,   "-0.1"},
        {k.output,       -6.0f,    "-6.0"},
        {k.output,       12.0f,    "12.0"},
        {k.percent,      50.4f,    "50"},
        {k.percent,      -0.4f,    "0"},
        {k.frequency,    632.4555f, "632.46"},
        {k.engines,      7.0f,     "PENTU"},
        {k.engines,      -3.0f,    "ZAI"},
        {k.engines,      2.5f,     "QUORB"},
        {k.numbers,      11.0f,    "12"},
        {k.empty,        0.0f,     ""},
        {k.toggle,       0.5f,     "On"},
        {k.toggle,       0.49f,    "Off"},
        {k.whole,        2.5f,     "3"},
        {k.whole,        -2.5f,    "-3"},
        {wide,           1.0f,     "1." + std::string(61, '0')},
    };
    // clang-format on
    for (const Row& row : rows)
        EXPECT_EQ(row.p.defaultText(row.plain), row.text) << row.plain;
}

TEST(ParameterModel, ReadingTexts) {
    const Kinds k;
    struct Row {
        const Parameter& p;
        // A choice needs its label exactly, with the same case and no extra space, and an index
        // such as "2" is refused. The other kinds read a leading number and ignore what follows,
        // so "12 dB" gives 12.
        const char* text;
        bool gives;
        // The value comes back as written: 1e3 isn't clamped to the output's maximum of 12, and
        // 7.6 isn't rounded for the integer. Where gives is false this field isn't compared.
        float plain;
    };
    // clang-format off
    const Row rows[] = {
        {k.engines, "TESSIL",  true,  2.0f},
        {k.engines, "ZAI",     true,  0.0f},
        {k.engines, "tessil",  false, 0.0f},
        {k.engines, "TESSIL ", false, 0.0f},
        {k.engines, "TESS",    false, 0.0f},
        {k.engines, "2",       false, 0.0f},
        {k.engines, "",        false, 0.0f},
        {k.empty,   "x",       false, 0.0f},
        {k.numbers, "12",      true,  11.0f},
        {k.output,  "abc",     false, 0.0f},
        {k.output,  "",        false, 0.0f},
        {k.output,  " 3.5x",   true,  3.5f},
        {k.output,  "12 dB",   true,  12.0f},
        {k.output,  "-6",      true,  -6.0f},
        {k.output,  "1e3",     true,  1000.0f},
        {k.toggle,  "1",       true,  1.0f},
        {k.whole,   "7.6",     true,  7.6f},
    };
    // clang-format on
    for (const Row& row : rows) {
        const std::optional<float> value = row.p.parseText(row.text);
        EXPECT_EQ(value.has_value(), row.gives) << '"' << row.text << '"';
        if (value && row.gives) {
            EXPECT_EQ(*value, row.plain) << '"' << row.text << '"';
        }
    }
    EXPECT_FALSE(k.output.parseText(nullptr));
}

TEST(ParameterModel, HelpersBuildTheirRecords) {
    const Kinds k;
    EXPECT_EQ(k.engines.kind, ParameterKind::Choice);
    EXPECT_EQ(k.engines.id, "engine");
    EXPECT_EQ(k.engines.name, "Engine");
    EXPECT_EQ(k.engines.unit, "");
    EXPECT_EQ(k.engines.minValue, 0.0f);
    EXPECT_EQ(k.engines.maxValue, 5.0f);
    EXPECT_EQ(k.engines.choices.size(), 6u);
    EXPECT_EQ(k.empty.maxValue, 0.0f);
    EXPECT_EQ(qel::makeChoiceParameter("c", "C", {"a", "b", "c"}, 2).defaultValue, 2.0f);

    probe::ProbePlugin plugin;
    const Parameter& text = plugin.parameters[probe::kText];
    EXPECT_EQ(text.kind, ParameterKind::Float);
    EXPECT_EQ(text.id, "text");
    EXPECT_EQ(text.name, "Text");
    EXPECT_EQ(text.minValue, 0.0f);
    EXPECT_EQ(text.maxValue, 1.0f);
    EXPECT_EQ(text.defaultValue, 0.0f);
    EXPECT_EQ(text.decimals, 2);
    EXPECT_FALSE(text.automatable);
    // Registration stores the normalised default: Choice default index 1 of six labels.
    EXPECT_FLOAT_EQ(plugin.normalizedValue(probe::kChoice), 0.2f);
    EXPECT_FLOAT_EQ(plugin.normalizedValue(probe::kGain), 0.6666667f);
}

// ---- The block routine -----------------------------------------------------------

// Planar stereo buffers for one block.
struct Block {
    // The output fill of 9 is a marker: after a block, 0 means cleared, 0.5 means shared with an
    // input and 9 means untouched.
    explicit Block(int frames, float in = 0.5f, float out = 9.0f)
        : inLeft(static_cast<size_t>(frames), in), inRight(static_cast<size_t>(frames), in),
          outLeft(static_cast<size_t>(frames), out), outRight(static_cast<size_t>(frames), out) {}
    // The vectors have to be declared before the pointer arrays, since members are initialised in
    // declaration order and the arrays take their data(). A copied Block would still point into
    // the original's vectors.
    std::vector<float> inLeft, inRight, outLeft, outRight;
    float* inputs[2] = {inLeft.data(), inRight.data()};
    float* outputs[2] = {outLeft.data(), outRight.data()};
};

// A three-byte note-on message whose second byte, the key number, serves as a tag, so a test can
// tell events apart after sorting.
qel::MidiEvent note(int32_t deltaFrames, uint8_t tag) {
    qel::MidiEvent e;
    e.deltaFrames = deltaFrames;
    e.data[0] = 0x90;
    e.data[1] = tag;
    e.data[2] = 100;
    e.length = 3;
    return e;
}

TEST(BlockRoutine, EventsAreSortedStablyAndKeptInsideTheBlock) {
    // Events are sorted by their original offset and only then limited to the last frame, 63. That
    // is why F (63), D (64) and A (70) come out in this order; limiting first would make all three
    // equal and leave them in queue order, A, D, F. B and C share offset 3 and keep theirs.
    probe::ProbePlugin plugin;
    for (const qel::MidiEvent& e :
         {note(70, 'A'), note(3, 'B'), note(3, 'C'), note(64, 'D'), note(0, 'E'), note(63, 'F')})
        ASSERT_TRUE(plugin.queueInputEvent(e));
    Block block(64);
    plugin.processBlock(block.inputs, block.outputs, 64);

    // clang-format off
    const std::vector<std::pair<char, int32_t>> expected = {
        {'E', 0}, {'B', 3}, {'C', 3}, {'F', 63}, {'D', 63}, {'A', 63},
    };
    // clang-format on
    ASSERT_EQ(plugin.events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(plugin.events[i].data[1], expected[i].first) << i;
        EXPECT_EQ(plugin.events[i].deltaFrames, expected[i].second) << i;
    }
    EXPECT_EQ(plugin.lastContext.numEvents, 6);
    EXPECT_EQ(plugin.inputEventCount, 0);

    // The queue is emptied whether or not the effect looked at it.
    plugin.processBlock(block.inputs, block.outputs, 64);
    EXPECT_TRUE(plugin.events.empty());
}

TEST(BlockRoutine, TheQueueHoldsAtMost1024Events) {
    probe::ProbePlugin plugin;
    int accepted = 0;
    for (int i = 0; i < 1100; ++i)
        accepted += plugin.queueInputEvent(note(i % 100, static_cast<uint8_t>(i & 0x7f)));
    EXPECT_EQ(accepted, 1024);
    Block block(128);
    plugin.processBlock(block.inputs, block.outputs, 128);
    EXPECT_EQ(plugin.events.size(), 1024u);
}

TEST(BlockRoutine, PrepareRunsOnceAndTheBlockSizeGrowsWithoutAnother) {
    probe::ProbePlugin plugin;
    Block big(300);
    plugin.processBlock(big.inputs, big.outputs, 100);
    // The probe logs a letter per call: p for prepare, r for reset, x for a processed block. A
    // first block without resume() prepares but doesn't reset.
    EXPECT_EQ(plugin.calls, "px");
    EXPECT_EQ(plugin.preparedBlockSize, 128); // the announced size, not the block's
    EXPECT_EQ(plugin.preparedRate, 44100.0);

    // 300 exceeds the announced 128, so blockSize is raised, yet no second p appears: an effect
    // can't count on prepare() having seen the largest block.
    plugin.processBlock(big.inputs, big.outputs, 300);
    EXPECT_EQ(plugin.blockSize.load(), 300);
    plugin.processBlock(big.inputs, big.outputs, 200);
    EXPECT_EQ(plugin.blockSize.load(), 300);
    EXPECT_EQ(plugin.calls, "pxxx");

    // With no announced size the first block's length is used.
    probe::ProbePlugin unannounced;
    unannounced.blockSize.store(0);
    unannounced.processBlock(big.inputs, big.outputs, 77);
    EXPECT_EQ(unannounced.preparedBlockSize, 77);
}

TEST(BlockRoutine, ResumePreparesOnceAndResetsEachTime) {
    probe::ProbePlugin plugin;
    plugin.queueInputEvent(note(0, 'A'));
    plugin.resume();
    plugin.resume();
    EXPECT_EQ(plugin.calls, "prr");
    EXPECT_EQ(plugin.inputEventCount, 0);
    Block block(32);
    plugin.processBlock(block.inputs, block.outputs, 32);
    EXPECT_EQ(plugin.calls, "prrx");
}

TEST(BlockRoutine, OutputsAreClearedUnlessTheyAreInputs) {
    enum Buffer { OutL, OutR, InL, InR, None };
    struct Case {
        const char* what;
        // The right output may share the left input's memory, so each output has to be compared
        // with every input and not just the one of its own index.
        Buffer out0, out1;
        // Without input pointers no output can count as in place, so even the input's own buffer
        // is cleared in the last row.
        bool nullInputs;
        float expected0, expected1; // what the output buffers hold when the effect runs
    };
    // clang-format off
    const Case cases[] = {
        {"separate buffers",              OutL, OutR, false, 0.0f, 0.0f},
        {"in place",                      InL,  InR,  false, 0.5f, 0.5f},
        {"left in place",                 InL,  OutR, false, 0.5f, 0.0f},
        {"right is the left input",       OutL, InL,  false, 0.0f, 0.5f},
        {"a missing output",              OutL, None, false, 0.0f, 0.0f},
        {"no inputs: every output",       InL,  OutR, true,  0.0f, 0.0f},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        probe::ProbePlugin plugin;
        Block block(16);
        float* const buffers[] = {block.outLeft.data(), block.outRight.data(), block.inLeft.data(),
                                  block.inRight.data(), nullptr};
        float* outputs[2] = {buffers[c.out0], buffers[c.out1]};
        plugin.processBlock(c.nullInputs ? nullptr : block.inputs, outputs, 16);
        // These runs set no onProcess, so the probe leaves the outputs as it got them, and their
        // contents afterwards show what the effect was handed.
        EXPECT_EQ(std::vector<float>(outputs[0], outputs[0] + 16),
                  std::vector<float>(16, c.expected0));
        if (outputs[1] != nullptr)
            EXPECT_EQ(std::vector<float>(outputs[1], outputs[1] + 16),
                      std::vector<float>(16, c.expected1));
        else
            EXPECT_EQ(block.outRight, std::vector<float>(16, 9.0f)); // untouched
    }
}

TEST(BlockRoutine, ProgramsSetTheirValuesAndOneResetFollows) {
    probe::ProbePlugin plugin;
    const std::vector<float> before = [&] {
        std::vector<float> v;
        for (int i = 0; i < plugin.parameterCount(); ++i)
            v.push_back(plugin.normalizedValue(i));
        return v;
    }();
    // The values change at once, while the reset is only requested here and carried out by the
    // next block.
    plugin.setProgram(2);
    EXPECT_EQ(plugin.currentProgram, 2);

    // Eleven values, eleven calls in index order, with the plain values after the round trip.
    // clang-format off
    const std::vector<std::pair<int32_t, float>> changes = {
        {0, 12.0f}, {1, 8.0f}, {2, 5.0f}, {3, 1.0f}, {4, 1.0f}, {5, 100.0f},
        {6, 100.0f}, {7, 100.0f}, {8, 100.0f}, {9, 100.0f}, {10, 100.0f},
    };
    // clang-format on
    ASSERT_EQ(plugin.changes.size(), changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(plugin.changes[i].first, changes[i].first);
        EXPECT_NEAR(plugin.changes[i].second, changes[i].second, 1e-4f) << i;
    }
    EXPECT_EQ(plugin.normalizedValue(probe::kGain), 1.0f);
    EXPECT_EQ(plugin.normalizedValue(probe::kChoice), 1.0f);
    for (int i = 11; i < plugin.parameterCount(); ++i)
        EXPECT_EQ(plugin.normalizedValue(i), before[static_cast<size_t>(i)]) << i;

    plugin.setProgram(0);
    Block block(16);
    plugin.processBlock(block.inputs, block.outputs, 16);
    // The second block shows that the first one used up the request: "prxx" has one r and no
    // further one before the last x.
    plugin.processBlock(block.inputs, block.outputs, 16);
    EXPECT_EQ(plugin.calls, "prxx"); // two programs, one reset, before the first process

    // Out-of-range programs change nothing and request no reset.
    plugin.changes.clear();
    for (int bad : {3, -1})
        plugin.setProgram(bad);
    EXPECT_EQ(plugin.currentProgram, 0);
    EXPECT_TRUE(plugin.changes.empty());
    EXPECT_FALSE(plugin.stateChanged.load());
}

TEST(BlockRoutine, TheContextCarriesTheBlockAndTransportDefaults) {
    probe::ProbePlugin plugin;
    plugin.sampleRate.store(96000.0);
    Block block(40);
    plugin.processBlock(block.inputs, block.outputs, 40);
    const qel::ProcessContext& c = plugin.lastContext;
    EXPECT_EQ(c.inputs, block.inputs);
    EXPECT_EQ(c.outputs, block.outputs);
    EXPECT_EQ(c.numInputs, 2);
    EXPECT_EQ(c.numOutputs, 2);
    EXPECT_EQ(c.numFrames, 40);
    EXPECT_EQ(c.sampleRate, 96000.0);
    EXPECT_FALSE(c.hasTimeInfo || c.playing || c.recording || c.cycleActive || c.tempoValid ||
                 c.ppqValid);
    EXPECT_EQ(c.tempo, 120.0);
    EXPECT_EQ(c.ppqPosition, 0.0);
    EXPECT_EQ(c.barStartPosition, 0.0);
    EXPECT_EQ(c.cycleStart, 0.0);
    EXPECT_EQ(c.cycleEnd, 0.0);
    EXPECT_EQ(c.samplePosition, 0.0);
    EXPECT_EQ(c.timeSigNumerator, 4);
    EXPECT_EQ(c.timeSigDenominator, 4);
}

// A host side that records what the block routine hands over.
class RecordingHost : public qel::HostConnection {
public:
    bool readTransport(qel::ProcessContext& context) override {
        ++transportRequests;
        if (!answer) return false;
        context.tempo = 90.0;
        return true;
    }
    void sendEvents(const qel::MidiEvent* events, int32_t count) override {
        // A copy is taken because the events lie in the plug-in's own output queue, whose count is
        // set back after sending.
        sent.assign(events, events + count);
        ++sends;
    }
    bool answer = true;
    int transportRequests = 0;
    int sends = 0;
    std::vector<qel::MidiEvent> sent;
};

// emitTwoNotes() receives only the context, so it reaches the plug-in through this pointer, which
// has to be set before the block runs.
probe::ProbePlugin* emitting = nullptr;
void emitTwoNotes(const qel::ProcessContext&) {
    emitting->outputEvents[0] = note(1, 'X');
    emitting->outputEvents[1] = note(5, 'Y');
    emitting->outputEventCount = 2;
}

TEST(BlockRoutine, TransportIsAskedEveryBlockAndOutgoingEventsGoOnlyWhenDeclared) {
    for (bool midiOutput : {true, false}) {
        SCOPED_TRACE(midiOutput);
        probe::ProbePlugin plugin;
        auto* host = new RecordingHost;
        plugin.host.reset(host);
        plugin.midiOutput = midiOutput;
        plugin.onProcess = emitTwoNotes;
        emitting = &plugin;
        Block block(16);
        plugin.processBlock(block.inputs, block.outputs, 16);
        EXPECT_EQ(host->transportRequests, 1);
        EXPECT_TRUE(plugin.lastContext.hasTimeInfo);
        EXPECT_EQ(plugin.lastContext.tempo, 90.0);
        EXPECT_EQ(host->sends, midiOutput ? 1 : 0);
        if (midiOutput) {
            ASSERT_EQ(host->sent.size(), 2u);
            EXPECT_EQ(host->sent[0].data[1], 'X');
            EXPECT_EQ(host->sent[1].deltaFrames, 5);
            EXPECT_EQ(plugin.outputEventCount, 0);
        }
        // In the second block the host gives no answer and no events are written. The tempo is
        // back at 120, so the context isn't carried over from the block before; with MIDI output
        // declared, sends stays at 1, so an empty queue isn't sent.
        host->answer = false;
        plugin.onProcess = nullptr;
        plugin.processBlock(block.inputs, block.outputs, 16);
        EXPECT_EQ(host->transportRequests, 2);
        EXPECT_FALSE(plugin.lastContext.hasTimeInfo);
        EXPECT_EQ(plugin.lastContext.tempo, 120.0);
        EXPECT_EQ(host->sends, midiOutput ? 1 : 0);
    }
    // The last plug-in is already gone with its loop pass, so the pointer would otherwise dangle.
    emitting = nullptr;
}

// The denormal product of two normal numbers, from inputs the compiler cannot see.
float denormalProduct() {
    // 1e-30 x 1e-10 is 1e-40, below the smallest normal float of about 1.18e-38 but still above 0
    // as a subnormal. volatile forces the multiplication to happen at run time, under the
    // processor mode in force at that moment.
    volatile float a = 1e-30f;
    volatile float b = 1e-10f;
    return a * b;
}

float insideResult = -1.0f;
void storeDenormal(const qel::ProcessContext& context) {
    context.outputs[0][0] = denormalProduct();
    insideResult = context.outputs[0][0];
}

TEST(BlockRoutine, SubnormalResultsAreFlushedInsideTheBlockOnly) {
    // Before and after the block the processor keeps its gradual underflow.
    const float before = denormalProduct();
    // Without gradual underflow to begin with, the zero checked below would say nothing about the
    // block routine, so the test stops here.
    ASSERT_GT(before, 0.0f);
    ASSERT_LT(before, std::numeric_limits<float>::min());

    probe::ProbePlugin plugin;
    plugin.onProcess = storeDenormal;
    Block block(8);
    plugin.processBlock(block.inputs, block.outputs, 8);
    // qemu models the flush bit of the ARM control register, so this holds on both builds.
    EXPECT_EQ(block.outLeft[0], 0.0f);
    EXPECT_EQ(insideResult, 0.0f);

    EXPECT_EQ(denormalProduct(), before);
}

TEST(Log, AMessageIsOneTaggedLineOnStandardError) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Pending output goes to the old standard error first, so it can't end up in the captured
    // text.
    std::fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    dup2(pipeEnds[1], STDERR_FILENO);
    // Standard error now holds a second descriptor for the write end. This one has to be closed,
    // or read() below would never see the end of the data.
    close(pipeEnds[1]);

    qel::logMessage("Vexlo: parameter count mismatch");
    qel::logMessage("Vexlo: presets %s (%d files)", "found", 12);
    std::fflush(stderr);
    // Restoring standard error closes the last write end, which lets the read loop finish, and
    // sends later messages to the usual place.
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);

    std::string captured;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        captured.append(buffer, static_cast<size_t>(n));
    close(pipeEnds[0]);
    EXPECT_EQ(captured, "[plugin] Vexlo: parameter count mismatch\n"
                        "[plugin] Vexlo: presets found (12 files)\n");
}

} // namespace
