// The LV2 build through its real boundary: the bundle's shared object driven
// by a host, rendering side by side with Vexlo.so driven through VST 2.4 the
// same way. The two formats share the effect, so they must agree bit for bit.
// Built twice: with our own loader (every target) and, natively, with lilv.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "lv2_host.h"
#include "vst_host.h"

#ifdef VEXLO_LV2_LILV
#include <lilv/lilv.h>
#endif

namespace {

// Renders one fixed test signal through the LV2 bundle and the VST 2.4 build and compares the
// results bit by bit, then checks saved state, bad port values, bypass and broken transport events
// and, with lilv, presets and Turtle data. Settings in user units reach the two sides through
// applyVst and applyLv2; a Case adds rate, block size and transport, and renderVst and renderLv2
// turn it into buffers for firstDifference. Both renderers set the controls before resume or
// activate, cut the signal at the same frames and change settings at the same block, or the bits
// would differ. A failed open records a test failure and returns null, which a caller must check
// before use.
std::unique_ptr<lv2host::Instance> openBundle(double rate) {
    std::string error;
#ifdef VEXLO_LV2_LILV
    auto instance = lv2host::openWithLilv(VEXLO_LV2_BUNDLE_PATH, rate, error);
#else
    auto instance = lv2host::Instance::open(VEXLO_LV2_BUNDLE_PATH, rate, error);
#endif
    EXPECT_TRUE(instance) << error;
    return instance;
}

// What the user set: the same values reach both formats.
struct Settings {
    // Engine and mode folded into one number from 0 to 71: record 40 is engine 3, mode index 4.
    // The LV2 mode port takes it whole, while applyVst has to split it.
    int record = 0; // engine * 12 + mode
    // Percentages, as are mix and the macros; input and output are in dB. The file-render test
    // leaves several ports unset and relies on the bundle's defaults being equal to these.
    float effect = 50.0f, macros[4] = {50.0f, 50.0f, 50.0f, 30.0f};
    float input = 0.0f, output = 0.0f, mix = 100.0f, flip = 0.0f;
};

// Each value is acted out on both sides: renderVst by what the host answers when asked for the
// time, renderLv2 by which position events it queues and when.
enum class Transport {
    None,         // no time information at all
    Unconnected,  // LV2: the optional transport port left unconnected
    PlayingOnce,  // one position at the start, then the plug-in's own count
    PlayingEvery, // a position with every block, as some hosts send
    Stopped,      // tempo and position given, transport not rolling
    BarBeat,      // position as bar and beat in bar, no absolute beat
    MidBlock,     // the position arrives inside the first block
};

// One comparison run. The block must be shorter than the signal for the second settings to be
// reached, and longer than 100 frames for MidBlock, which splits its first block there.
struct Case {
    const char* name;
    double rate;
    int block;
    Settings first, second; // the second takes over half way, as automation
    Transport transport;
    // Held in quarter notes for both formats; positionAt converts them to beatUnit notes for LV2
    // alone, so the VST side needs no conversion.
    double bpm, beat; // quarter notes per minute, quarter notes
    int beatUnit = 4; // the LV2 host counts in these notes
};

// Nine significant digits are enough to bring any finite float back unchanged from decimal text.
// With fewer, the VST side could receive a slightly different value from the LV2 port and the bit
// comparison would fail.
std::string number(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// Sets the parameters through their display text, so the plug-in itself converts user units to its
// normalised range. An ASSERT that fails here leaves only this helper; the caller goes on
// rendering with the test already marked as failed.
void applyVst(vsthost::Instance& vst, const Settings& s) {
    using namespace vexlo;
    ASSERT_TRUE(vst.setParameterFromText(param::engine, kEngineNames[s.record / 12]));
    // The text counts modes from 1 while the record counts from 0: record 53 gives engine 53 / 12
    // = 4 and mode 53 % 12 + 1 = 6.
    ASSERT_TRUE(vst.setParameterFromText(param::mode, std::to_string(s.record % 12 + 1)));
    const std::pair<int, float> values[] = {
        {param::output, s.output}, {param::effect, s.effect}, {param::m1, s.macros[0]},
        {param::m2, s.macros[1]},  {param::m3, s.macros[2]},  {param::m4, s.macros[3]},
        {param::input, s.input},   {param::mix, s.mix},       {param::flip, s.flip}};
    for (const auto& [index, value] : values)
        ASSERT_TRUE(vst.setParameterFromText(index, number(value)));
}

// Writes plain user values to the ports with no clamping of its own, which lets the out-of-range
// test send nonsense through the same helper.
void applyLv2(lv2host::Instance& lv2, const Settings& s) {
    lv2.setControl("mode", static_cast<float>(s.record));
    lv2.setControl("output", s.output);
    lv2.setControl("effect", s.effect);
    lv2.setControl("m1", s.macros[0]);
    lv2.setControl("m2", s.macros[1]);
    lv2.setControl("m3", s.macros[2]);
    lv2.setControl("m4", s.macros[3]);
    lv2.setControl("input", s.input);
    lv2.setControl("mix", s.mix);
    lv2.setControl("flip", s.flip);
}

struct Stereo {
    std::vector<float> left, right;
};

// Two sines of different pitch plus a little noise of opposite sign in each channel, so swapped or
// merged channels would show. The fixed seed makes repeated calls return the same samples.
Stereo testSignal(size_t frames) {
    Stereo signal{std::vector<float>(frames), std::vector<float>(frames)};
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the noise sequence is the same on
        // each target.
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly; dividing by 2^24 and taking off 0.5 gives values
        // from -0.5 up to, but not including, 0.5. Scaled by 0.1 below, that keeps the left
        // channel within about 0.65.
        const float hiss = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
        const float t = static_cast<float>(i);
        signal.left[i] = 0.6f * std::sin(0.031f * t) + 0.1f * hiss;
        signal.right[i] = 0.5f * std::sin(0.017f * t + 1.0f) - 0.1f * hiss;
    }
    return signal;
}

// The settings change at the first block starting at or after frame 3000. Among the listed cases
// only the block of 300 divides 6000 evenly, so the others also end with a short block.
constexpr size_t kFrames = 6000;

// Plays a case through a fresh VST instance. If creation fails, the result is silence of full
// length, which the caller's energy check reports as a second failure instead of comparing
// nothing.
Stereo renderVst(const Case& c, const Stereo& in) {
    std::string error;
    auto vst = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    EXPECT_TRUE(vst) << error;
    Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
    if (!vst) return out;
    vst->setSampleRate(c.rate);
    vst->setBlockSize(c.block);
    applyVst(*vst, c.first);
    vsthost::Transport& time = vst->transport();
    // VST has no port to leave unconnected, so both cases without time become a host that gives no
    // answer when asked.
    time.answerTimeInfo = c.transport != Transport::None && c.transport != Transport::Unconnected;
    time.playing = c.transport != Transport::Stopped;
    time.tempo = c.bpm;
    time.ppqPosition = c.beat;
    // Comes after the settings and the transport are in place, as activate does in renderLv2;
    // otherwise the two sides could start from different values.
    vst->resume();
    size_t done = 0;
    if (c.transport == Transport::MidBlock) {
        // The LV2 side splits its first block where the position arrives.
        time.answerTimeInfo = false;
        float* inputs[2] = {const_cast<float*>(in.left.data()),
                            const_cast<float*>(in.right.data())};
        float* outputs[2] = {out.left.data(), out.right.data()};
        vst->process(inputs, outputs, 100);
        time.answerTimeInfo = true;
        time.ppqPosition = c.beat; // the host counted no time before its first answer
        float* restIn[2] = {inputs[0] + 100, inputs[1] + 100};
        float* restOut[2] = {outputs[0] + 100, outputs[1] + 100};
        vst->process(restIn, restOut, c.block - 100);
        // The two partial calls add up to one block, so the loop below goes on at the same block
        // boundaries as the LV2 render.
        done = static_cast<size_t>(c.block);
    }
    for (size_t blockIndex = 0; done < in.left.size(); ++blockIndex) {
        // True for just one block, the first that starts in the second half. With 6000 frames and
        // a block of 512 that is frame 3072, since 3072 - 512 = 2560 is still below 3000. The
        // subtraction cannot wrap, because a start in the second half is at least one block in.
        if (done >= in.left.size() / 2 && done - static_cast<size_t>(c.block) < in.left.size() / 2)
            applyVst(*vst, c.second);
        const size_t n = std::min(static_cast<size_t>(c.block), in.left.size() - done);
        float* inputs[2] = {const_cast<float*>(in.left.data()) + done,
                            const_cast<float*>(in.right.data()) + done};
        float* outputs[2] = {out.left.data() + done, out.right.data() + done};
        vst->process(inputs, outputs, static_cast<int>(n));
        done += n;
    }
    return out;
}

// Converts a place in quarter notes to the fields of an LV2 position, which counts in beatUnit
// notes. For the six-eight case, 90 quarters per minute at beat 6 become 180 eighths per minute at
// beat 12.
lv2host::Position positionAt(const Case& c, double beat) {
    lv2host::Position position;
    position.bpm = c.bpm * c.beatUnit / 4.0;
    // Speed 0 means the transport stands still while tempo and beat remain valid, matching playing
    // = false on the VST side.
    position.speed = c.transport == Transport::Stopped ? 0.0 : 1.0;
    position.beat = beat * c.beatUnit / 4.0;
    position.beatUnit = c.beatUnit;
    if (c.transport == Transport::BarBeat) {
        position.withBeat = false;
        // Splits the beat into whole bars of four quarter notes and a rest: 13.5 gives bar 3 and
        // beat 1.5. The rest is not scaled by beatUnit, so this branch needs a beatUnit of 4, as
        // its one case has.
        position.bar = static_cast<int64_t>(beat / 4.0);
        position.barBeat = static_cast<float>(beat - 4.0 * static_cast<double>(position.bar));
    }
    return position;
}

// The LV2 twin of renderVst. Positions are queued before the run call they belong to, and the
// block sizes and the point where settings change follow the same arithmetic, so that a difference
// in the output comes from the plug-in.
Stereo renderLv2(const Case& c, const Stereo& in) {
    Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
    auto lv2 = openBundle(c.rate);
    if (!lv2) return out;
    applyLv2(*lv2, c.first);
    // Leaving the port unconnected differs from connecting it and sending no event: the plug-in
    // must cope with both, and both are compared with a VST host that gives no time.
    lv2->connectTransport(c.transport != Transport::Unconnected);
    lv2->activate();
    double beat = c.beat;
    size_t done = 0;
    for (size_t blockIndex = 0; done < in.left.size(); ++blockIndex) {
        if (done >= in.left.size() / 2 && done - static_cast<size_t>(c.block) < in.left.size() / 2)
            applyLv2(*lv2, c.second);
        const size_t n = std::min(static_cast<size_t>(c.block), in.left.size() - done);
        const bool first = blockIndex == 0;
        switch (c.transport) {
        case Transport::None:
        case Transport::Unconnected:
            break;
        case Transport::MidBlock:
            if (first) {
                lv2host::Position position = positionAt(c, beat);
                // Frames count from the start of the block, so the plug-in must render 100 frames
                // before this position takes effect.
                position.frame = 100;
                lv2->queuePosition(position);
            }
            break;
        case Transport::PlayingEvery:
            lv2->queuePosition(positionAt(c, beat));
            break;
        default:
            // One position at the start for the playing, stopped and bar-and-beat cases. From then
            // on the plug-in has to count time itself, and must arrive at the same beats as the
            // VST build, whose host can be asked again.
            if (first) lv2->queuePosition(positionAt(c, beat));
            break;
        }
        lv2->run(in.left.data() + done, in.right.data() + done, out.left.data() + done,
                 out.right.data() + done, static_cast<uint32_t>(n));
        // The host's own count, the way the VST 2.4 host moves its position on.
        const size_t counted = c.transport == Transport::MidBlock && first ? n - 100 : n;
        // Frames over frames per minute, times the tempo: 64 frames at 44100 Hz and 140 bpm move
        // the beat on by about 0.0034. Only PlayingEvery reads the new value, as the other cases
        // queue nothing after the first block.
        beat += c.bpm * static_cast<double>(counted) / (c.rate * 60.0);
        done += n;
    }
    return out;
}

// The first sample where two renders differ, or -1.
long firstDifference(const Stereo& a, const Stereo& b) {
    // Compares bits and not values, so 0.0 and -0.0 count as different while two identical NaNs
    // count as equal. Lengths are not compared: b must be at least as long as a, and an empty a
    // gives -1, so callers check size or energy where that matters.
    for (size_t i = 0; i < a.left.size(); ++i)
        if (std::memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0 ||
            std::memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0)
            return static_cast<long>(i);
    return -1;
}

// Sum of squares over both channels. The tests use it to rule out that two renders agree merely
// because both are silent.
double energy(const Stereo& s) {
    double sum = 0.0;
    for (size_t i = 0; i < s.left.size(); ++i)
        sum += static_cast<double>(s.left[i]) * s.left[i] +
               static_cast<double>(s.right[i]) * s.right[i];
    return sum;
}

// The arguments follow the order effect, four macros, input, output, mix, flip. Input comes before
// output here, while applyVst and applyLv2 write output first, so take care when adding a case.
Settings settings(int record, float effect, float m1, float m2, float m3, float m4, float input,
                  float output, float mix, float flip) {
    Settings s;
    s.record = record;
    s.effect = effect;
    s.macros[0] = m1;
    s.macros[1] = m2;
    s.macros[2] = m3;
    s.macros[3] = m4;
    s.input = input;
    s.output = output;
    s.mix = mix;
    s.flip = flip;
    return s;
}

// clang-format off
const Case kCases[] = {
    {"defaults, no time",          44100, 512,  Settings(), Settings(),                                          Transport::None,         120.0, 0.0},
    {"no transport port",          48000, 256,  settings(24, 70, 40, 60, 50, 30, 0, 0, 100, 0), settings(25, 30, 90, 10, 20, 80, -6, 3, 60, 1), Transport::Unconnected, 120.0, 0.0},
    {"playing, one position",      48000, 300,  settings(24, 80, 50, 50, 50, 30, 0, 0, 100, 0), settings(30, 60, 20, 70, 40, 10, 3, -3, 80, 0), Transport::PlayingOnce,  97.5, 6.0},
    {"playing, every block",       44100, 64,   settings(36, 65, 35, 75, 50, 30, 2, 0, 90, 1),  settings(50, 45, 60, 40, 70, 20, 0, -1.5f, 100, 0), Transport::PlayingEvery, 140.0, 1.25},
    {"stopped with a tempo",       96000, 1024, settings(28, 100, 50, 50, 50, 30, 0, 0, 100, 0), settings(53, 20, 10, 10, 90, 90, -12, 6, 50, 1), Transport::Stopped,    90.0, 32.0},
    {"bar and beat",               22050, 128,  settings(28, 55, 80, 20, 60, 40, -3, 1, 75, 0), settings(71, 100, 0, 100, 0, 100, 12, -24, 100, 1), Transport::BarBeat,   128.0, 13.5},
    {"position inside a block",    48000, 256,  settings(24, 50, 50, 50, 50, 30, 0, 0, 100, 0), settings(13, 75, 25, 85, 15, 55, 6, -6, 40, 0), Transport::MidBlock,     120.0, 4.0},
    {"odd block sizes",            44100, 37,   settings(24, 90, 10, 90, 30, 70, 1.5f, -2, 100, 1), settings(8, 35, 65, 45, 55, 25, -1, 2, 85, 0), Transport::PlayingOnce, 110.0, 0.0},
    {"six-eight time",             48000, 512,  settings(28, 75, 50, 60, 50, 30, 0, 0, 100, 0), settings(24, 60, 30, 50, 70, 40, 0, 0, 100, 0), Transport::PlayingOnce,  90.0, 6.0, 8},
};
// clang-format on

TEST(Lv2, RendersBitForBitLikeTheVstBuildForEveryPortAndTransport) {
    const Stereo in = testSignal(kFrames);
    for (const Case& c : kCases) {
        // Names the case in each failure message, including those raised inside the render
        // helpers.
        SCOPED_TRACE(c.name);
        const Stereo vst = renderVst(c, in);
        const Stereo lv2 = renderLv2(c, in);
        EXPECT_GT(energy(vst), 1.0);
        EXPECT_EQ(firstDifference(vst, lv2), -1);
    }
}

TEST(Lv2, TheTransportReachesTheEngine) {
    // A tempo-synced mode renders differently at another tempo, so the
    // comparison above is not blind to the position events.
    const Stereo in = testSignal(kFrames);
    // Index 2 is the case with one position at the start, at 97.5 bpm, and it begins on record 24.
    // A row inserted above it in the table would silently change what this test renders.
    Case a = kCases[2], b = kCases[2];
    b.bpm = 150.0;
    EXPECT_NE(firstDifference(renderLv2(a, in), renderLv2(b, in)), -1);
}

// Runs an instance as it stands: it neither sets controls nor activates, so the caller does both
// first. Sound left in the instance from an earlier call carries on into this one.
Stereo renderFor(lv2host::Instance& lv2, const Stereo& in, int block) {
    Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
    for (size_t done = 0; done < in.left.size(); done += static_cast<size_t>(block)) {
        const size_t n = std::min(static_cast<size_t>(block), in.left.size() - done);
        lv2.run(in.left.data() + done, in.right.data() + done, out.left.data() + done,
                out.right.data() + done, static_cast<uint32_t>(n));
    }
    return out;
}

TEST(Lv2, SavedStateRestoresTheSoundInANewInstanceAndMidSession) {
    const Stereo in = testSignal(kFrames);
    const Settings chosen = settings(40, 85, 20, 70, 60, 45, -2, 1.5f, 90, 1);
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        auto original = openBundle(rate);
        ASSERT_TRUE(original);
        applyLv2(*original, chosen);
        original->activate();
        const Stereo reference = renderFor(*original, in, 256);
        // Saved after rendering on purpose: what has already been played must not find its way
        // into the state, or the restored instances could not match a render that started fresh.
        lv2host::SavedState saved;
        ASSERT_TRUE(original->save(saved));
#ifdef VEXLO_LV2_LILV
        // The lilv host keeps the whole state as one Turtle text, so the property is searched for
        // inside it. If the entry is absent, the lookup creates an empty one and the search fails
        // as it should.
        const std::vector<uint8_t>& text = saved.properties["turtle"].value;
        EXPECT_NE(std::string(text.begin(), text.end()).find("urn:keldravon:vexlo:extraState"),
                  std::string::npos);
#else
        EXPECT_EQ(saved.properties.count("urn:keldravon:vexlo:extraState"), 1u);
#endif

        // A session reload: a fresh instance at its defaults gets the state.
        auto reloaded = openBundle(rate);
        ASSERT_TRUE(reloaded);
        ASSERT_TRUE(reloaded->restore(saved));
        // No control was set on this instance, so a value of 40 can only have come from the
        // restore.
        EXPECT_EQ(reloaded->control("mode"), 40.0f);
        reloaded->activate();
        EXPECT_EQ(firstDifference(reference, renderFor(*reloaded, in, 256)), -1);

        // Restoring into a running instance starts that sound afresh too.
        auto running = openBundle(rate);
        ASSERT_TRUE(running);
        // Each of these values differs from the chosen ones, so a setting that the restore missed
        // would change the output.
        applyLv2(*running, settings(5, 30, 90, 10, 20, 80, 6, -6, 50, 0));
        running->activate();
        // The output is thrown away; the run only fills the effect's filters, delays and other
        // memory with sound from another mode.
        renderFor(*running, in, 256);
        ASSERT_TRUE(running->restore(saved));
        // There is no second activate after the restore, so the plug-in has to clear its own
        // running state for this render to equal the reference.
        EXPECT_EQ(firstDifference(reference, renderFor(*running, in, 256)), -1);
    }
}

#ifndef VEXLO_LV2_LILV
TEST(Lv2, DamagedStateIsIgnoredAndTheRestoreStillCounts) {
    // Only our own host can hand the plug-in arbitrary property sets.
    const Stereo in = testSignal(2048);
    auto original = openBundle(48000.0);
    ASSERT_TRUE(original);
    applyLv2(*original, settings(30, 60, 20, 70, 40, 10, 0, 0, 100, 0));
    original->activate();
    lv2host::SavedState saved;
    ASSERT_TRUE(original->save(saved));
    // With exactly one property, the key taken below is the plug-in's own, and replacing or
    // clearing it damages nothing else in the saved state.
    ASSERT_EQ(saved.properties.size(), 1u);
    const std::string key = saved.properties.begin()->first;
    Stereo reference;
    {
        auto clean = openBundle(48000.0);
        ASSERT_TRUE(clean->restore(saved));
        clean->activate();
        // The reference comes from an intact restore. The damaged ones must sound the same,
        // because the copied state still holds the port values and only the extra property is
        // spoilt.
        reference = renderFor(*clean, in, 128);
    }

    // present tells a property that is absent from one that is there with no bytes: the first
    // clears the set, the second stores an empty value under the key.
    struct Damage {
        const char* name;
        std::string type;
        std::vector<uint8_t> value;
        bool present;
    };
    const Damage damages[] = {
        {"missing", "", {}, false},
        {"wrong type", "http://lv2plug.in/ns/ext/atom#String", {'V', 'X', 'L', '1'}, true},
        {"empty", "http://lv2plug.in/ns/ext/atom#Chunk", {}, true},
        {"garbage", "http://lv2plug.in/ns/ext/atom#Chunk", {0xff, 0x00, 0x13}, true},
        {"oversized", "http://lv2plug.in/ns/ext/atom#Chunk", std::vector<uint8_t>(1 << 20, 0xab),
         true},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        lv2host::SavedState damaged = saved;
        if (damage.present)
            damaged.properties[key] = {damage.type, damage.value};
        else
            damaged.properties.clear();
        auto instance = openBundle(48000.0);
        ASSERT_TRUE(instance);
        // The restore must report success even though the property is unusable; a failure here
        // could make a host drop the port values too.
        EXPECT_TRUE(instance->restore(damaged));
        instance->activate();
        EXPECT_EQ(firstDifference(reference, renderFor(*instance, in, 128)), -1);
    }
}
#endif

TEST(Lv2, OutOfRangeAndNonsensePortValuesAreHeldInRange) {
    // Hosts may send anything; the plug-in clamps as the VST 2.4 parameters do.
    const Stereo in = testSignal(2048);
    auto wild = openBundle(44100.0);
    auto tame = openBundle(44100.0);
    ASSERT_TRUE(wild && tame);
    // Paired with the tame values below: record 500 is held at 71, effect 1000 at 100, macro 1
    // from -50 to 0, input 99 at 12 dB, output -99 at -24 dB and flip 7 at 1.
    applyLv2(*wild, settings(500, 1000, -50, 200, 50, 30, 99, -99, 150, 7));
    // Must follow applyLv2, which writes 50 to the same port. NaN fails ordinary comparisons, so a
    // clamp needs care to catch it; the expected result is the lower limit, 0.
    wild->setControl("m3", std::nanf(""));
    applyLv2(*tame, settings(71, 100, 0, 100, 50, 30, 12, -24, 100, 1));
    tame->setControl("m3", 0.0f);
    wild->activate();
    tame->activate();
    const Stereo a = renderFor(*wild, in, 512), b = renderFor(*tame, in, 512);
    EXPECT_EQ(firstDifference(a, b), -1);
    // The bit comparison would also accept two renders holding the same NaNs, so the samples are
    // checked on their own. One render is enough once both are known to be equal.
    for (float sample : a.left)
        ASSERT_TRUE(std::isfinite(sample));
}

// The host's bypass (the lv2:enabled port) on a mode far quieter than its input (KAVRO Phone
// Line): the output fades to the input over 10 ms, with no step half again larger than the
// input's own (a switch without the fade steps by about the input's amplitude), then passes it
// unchanged; switched back on, the mode is heard again.
TEST(Lv2, TheEnabledPortBypassesWithAFade) {
    auto lv2 = openBundle(48000.0);
    ASSERT_TRUE(lv2);
    ASSERT_TRUE(lv2->hasControl("enabled"));
    EXPECT_EQ(lv2->control("enabled"), 1.0f);
    // Record 14 is engine 1, mode index 2.
    lv2->setControl("mode", 14.0f);
    lv2->activate();
    // 188 blocks, about one second. The switches below test for equality with done, so a length
    // that is not a multiple of 256 would never trigger them.
    const size_t frames = 48128; // whole blocks of 256
    std::vector<float> in(3 * frames);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(0.3 *
                                   std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 48000.0));
    std::vector<float> outL(in.size()), outR(in.size());
    for (size_t done = 0; done < in.size(); done += 256) {
        if (done == frames) lv2->setControl("enabled", 0.0f);
        if (done == 2 * frames) lv2->setControl("enabled", 1.0f);
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(256, in.size() - done));
        lv2->run(in.data() + done, in.data() + done, outL.data() + done, outR.data() + done, n);
    }
    double own = 0.0, steps = 0.0, passed = 0.0, heard = 0.0;
    for (size_t i = 1; i < in.size(); ++i) {
        // The sine's own largest step is about 0.3 * 2 * pi * 220 / 48000 = 0.0086, so the output
        // may step by about 0.013 at most. A hard switch would step by up to about 0.3.
        own = std::max(own, std::fabs(static_cast<double>(in[i]) - in[i - 1]));
        steps = std::max(steps, std::fabs(static_cast<double>(outL[i]) - outL[i - 1]));
    }
    // Starts 12032 frames, about a quarter of a second, after the switch, well past the fade, so
    // the output must by then be the input itself.
    for (size_t i = frames + frames / 4; i < 2 * frames; ++i)
        passed = std::max(passed, std::fabs(static_cast<double>(outL[i]) - in[i]));
    // Measures the distance from the input in the last half second, when the fade back is over. A
    // plug-in stuck in bypass would give nearly 0 here.
    for (size_t i = 2 * frames + frames / 2; i < 3 * frames; ++i)
        heard = std::max(heard, std::fabs(static_cast<double>(outL[i]) - in[i]));
    EXPECT_LE(steps, 1.5 * own);
    EXPECT_LT(passed, 1e-4);
    EXPECT_GT(heard, 0.05);
}

// Damaged transport sequences, each ending where a page that cannot be read begins: the
// plug-in reads only what the sequence claims, skips what does not fit and plays on.
TEST(Lv2, MalformedTransportSequencesAreNeverReadPastTheirEnd) {
    auto lv2 = openBundle(48000.0);
    ASSERT_TRUE(lv2);
    lv2->setControl("mode", 24.0f); // tempo-synced, so it reads the transport
    lv2->activate();
    lv2host::Position position;
    position.beat = 7.25;
    lv2->queuePosition(position);
    // A well-formed sequence holding the position just queued. Each damaged version is made from
    // it by overwriting a single 32-bit number.
    const std::vector<uint8_t> good = lv2->forgedSequence();
    // Offsets in the forged bytes: the sequence's size at 0, the event's body size at 24, the
    // object's first property's value size at 48.
    ASSERT_GE(good.size(), 64u);
    using Bytes = std::vector<uint8_t>;
    auto word = [](Bytes& bytes, size_t at) -> uint32_t& {
        return *reinterpret_cast<uint32_t*>(bytes.data() + at);
    };
    // at is the byte offset of the number to overwrite and value the size it will claim. The sums
    // in the table spell out where the cut falls: 8 + 12 leaves the 8-byte sequence body header
    // and 12 of an event header's 16 bytes.
    struct Damage {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const Damage damages[] = {
        {"an event that claims more than the sequence holds", 24, 4096},
        {"a property that claims more than its object holds", 48, 1u << 20},
        {"an object shorter than its own header", 24, 4},
        {"a number whose body is shorter than its type", 48, 2},
        {"a sequence cut in the middle of an event header", 0, 8 + 12},
        {"a sequence cut in the middle of an object", 0, 8 + 16 + 20},
        {"a sequence that claims less than its own body", 0, 4},
    };
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<uint8_t*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // Any access to the second page now stops the process at once, so a read beyond the sequence
    // cannot pass unnoticed as it might on the heap.
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    const std::vector<float> in(256, 0.25f);
    std::vector<float> outL(256), outR(256);
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Bytes bytes = good;
        // Works on a fresh copy, so damage does not build up from one row to the next.
        word(bytes, damage.at) = damage.value;
        // What the sequence claims, and no byte more, up to the unreadable page.
        const size_t claimed = std::min(bytes.size(), size_t{8} + word(bytes, 0));
        // Rounds the length up to a multiple of 8, because atoms must start on a 64-bit boundary.
        // A claim of 28 bytes starts 32 before the page end, so up to 7 zero bytes can lie between
        // the sequence and the unreadable page.
        const size_t start = page - ((claimed + 7) & ~size_t{7});
        // Clears what the previous row left, so that a longer sequence's bytes cannot be taken for
        // part of a shorter one.
        std::memset(pages, 0, page);
        std::memcpy(pages + start, bytes.data(), claimed);
        // The same instance takes all the damaged sequences in turn, so one that upset its state
        // could also show up in a later row.
        lv2->runWithSequence(pages + start, in.data(), in.data(), outL.data(), outR.data(), 256);
        for (size_t i = 0; i < outL.size(); ++i)
            ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << i;
    }
    // The intact sequence still reaches the engine afterwards.
    std::memcpy(pages + page - good.size(), good.data(), good.size());
    lv2->runWithSequence(pages + page - good.size(), in.data(), in.data(), outL.data(), outR.data(),
                         256);
    EXPECT_NE(outL[255], 0.0f);
    munmap(pages, 2 * page);
}

#ifdef VEXLO_LV2_LILV
// Writes a 44-byte header followed by interleaved 32-bit float frames. For 4800 frames the data
// chunk holds 38400 bytes and the RIFF size is 38436, which leaves out the first 8 bytes of the
// file.
void writeFloatWav(const std::string& path, const Stereo& signal, uint32_t rate) {
    std::vector<uint8_t> bytes;
    // WAV numbers are stored low byte first; taking them apart with shifts gives that order
    // whatever the machine's own is.
    auto u32 = [&](uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
    };
    auto u16 = [&](uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    };
    const uint32_t dataSize = static_cast<uint32_t>(signal.left.size() * 8);
    bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
    u32(36 + dataSize);
    bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16);
    u16(3); // IEEE float
    u16(2);
    u32(rate);
    // Bytes per second and, on the next line, bytes per frame: two channels of four bytes make 8.
    u32(rate * 8);
    u16(8);
    u16(32);
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    u32(dataSize);
    for (size_t i = 0; i < signal.left.size(); ++i)
        for (float sample : {signal.left[i], signal.right[i]}) {
            uint32_t bits;
            // Copies the bits instead of converting the number, so the file holds exactly the
            // samples the VST side will render.
            std::memcpy(&bits, &sample, sizeof bits);
            u32(bits);
        }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// The frames of a stereo float WAV file, found by walking its chunks.
Stereo readFloatWav(const std::string& path) {
    // A file that cannot be opened or has no data chunk gives an empty result, which the caller's
    // length check turns into a failure. The format chunk is not read: the caller must know that
    // the file holds stereo 32-bit floats.
    Stereo out;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return out;
    std::vector<uint8_t> bytes;
    uint8_t buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
               static_cast<uint32_t>(bytes[at + 2]) << 16 |
               static_cast<uint32_t>(bytes[at + 3]) << 24;
    };
    // Begins after the 12 bytes of RIFF, size and WAVE. Chunks are padded to an even length that
    // their size field leaves out, so a chunk of 5 bytes is stepped over as 8 + 6. The condition
    // ensures that the 8 header bytes can be read.
    for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + ((u32(at + 4) + 1) & ~1u)) {
        if (std::memcmp(&bytes[at], "data", 4) != 0) continue;
        // Takes the smaller of the claimed size and what the file really holds, so a header with
        // too large a size does not lead past the end. A partial last frame is dropped.
        const size_t frames = std::min<size_t>(u32(at + 4), bytes.size() - at - 8) / 8;
        for (size_t i = 0; i < frames; ++i) {
            float left, right;
            std::memcpy(&left, &bytes[at + 8 + 8 * i], 4);
            std::memcpy(&right, &bytes[at + 12 + 8 * i], 4);
            out.left.push_back(left);
            out.right.push_back(right);
        }
        break;
    }
    return out;
}

TEST(Lv2File, AThirdPartyHostRendersAFileThroughTheBundleLikeTheVstBuild) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer build of the plug-in loads only into a sanitizer-built host";
#endif
    const Stereo in = testSignal(4800);
    const std::string folder = testing::TempDir();
    const std::string inPath = folder + "/vexlo-lv2file-in.wav";
    const std::string outPath = folder + "/vexlo-lv2file-out.wav";
    writeFloatWav(inPath, in, 48000);
    // Without this, a file left by an earlier run could be read as the result if the host wrote
    // nothing.
    std::remove(outPath.c_str());
    // LV2_PATH names the folder holding only our bundle.
    std::string bundleFolder = VEXLO_LV2_BUNDLE_PATH;
    // Cuts the last path component off, so the bundle path must contain a slash and not end in
    // one.
    bundleFolder.erase(bundleFolder.rfind('/'));
    // Ports not named here stay at the bundle's defaults, which have to agree with the 50, 50 and
    // 30 for macros 1, 3 and 4 and the 0 dB levels given to the VST side below.
    const std::string command = "LV2_PATH='" + bundleFolder + "' lv2file -i '" + inPath + "' -o '" +
                                outPath +
                                "' -p mode:24 -p effect:70 -p m2:80 -p flip:1 -p mix:90 "
                                "--ignore-clipping urn:keldravon:vexlo >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Stereo rendered = readFloatWav(outPath);
    // firstDifference indexes both renders by the length of the first, so this must hold before it
    // is called.
    ASSERT_EQ(rendered.left.size(), in.left.size());

    Case c{"lv2file", 48000, 512, {}, {}, Transport::None, 120.0, 0.0};
    c.first = settings(24, 70, 50, 80, 50, 30, 0, 0, 90, 1);
    // renderVst applies the second settings half way, while this host keeps its ports fixed, so
    // both halves have to be the same.
    c.second = c.first;
    const Stereo vst = renderVst(c, in);
    EXPECT_GT(energy(rendered), 1.0);
    EXPECT_EQ(firstDifference(vst, rendered), -1);
    std::remove(inPath.c_str());
    std::remove(outPath.c_str());
}

// The bundle as a host built on lilv reads it, and the plug-in in it (null if missing).
struct LilvBundle {
    // Created before the constructor body runs, since the nodes made there belong to this world.
    LilvWorld* world = lilv_world_new();
    LilvNode* bundle = nullptr;
    LilvNode* uri = nullptr;
    // Owned by the world and not freed here; the pointer is valid only as long as this object
    // lives.
    const LilvPlugin* plugin = nullptr;
    LilvBundle() {
        // The slash is added because lilv expects a bundle's URI to end in one. Loading this
        // bundle alone keeps plug-ins installed on the machine out of the test.
        bundle = lilv_new_file_uri(world, nullptr, VEXLO_LV2_BUNDLE_PATH "/");
        lilv_world_load_bundle(world, bundle);
        uri = lilv_new_uri(world, "urn:keldravon:vexlo");
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    }
    ~LilvBundle() {
        // The nodes go first, because the world they were made in must still exist when they are
        // freed.
        lilv_node_free(uri);
        lilv_node_free(bundle);
        lilv_world_free(world);
    }
    // A copy would hold the same pointers, and the second destructor would free them again.
    LilvBundle(const LilvBundle&) = delete;
    LilvBundle& operator=(const LilvBundle&) = delete;
};

// Called by lilv for each port value in a preset, with user pointing to the map to fill. A value
// of another size is skipped, and the count of ten in the test then shows that it is missing.
void collectPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t) {
    if (size == sizeof(float))
        (*static_cast<std::map<std::string, float>*>(user))[symbol] =
            *static_cast<const float*>(value);
}

TEST(Lv2Presets, EachBundlePresetSoundsLikeTheVstProgramOfItsName) {
    const LilvBundle lv2Bundle;
    LilvWorld* world = lv2Bundle.world;
    const LilvPlugin* plugin = lv2Bundle.plugin;
    ASSERT_NE(plugin, nullptr);
    lv2host::UridMap map;
    LilvNode* presetClass = lilv_new_uri(world, "http://lv2plug.in/ns/ext/presets#Preset");
    LilvNodes* presets = lilv_plugin_get_related(plugin, presetClass);
    const Stereo in = testSignal(4096);
    int compared = 0;
    LILV_FOREACH(nodes, i, presets) {
        const LilvNode* preset = lilv_nodes_get(presets, i);
        // A preset's label and port values may sit in a file that the bundle only refers to; they
        // have to be loaded before a state can be built from them.
        lilv_world_load_resource(world, preset);
        LilvState* state = lilv_state_new_from_world(world, map.mapFeature(), preset);
        ASSERT_NE(state, nullptr);
        // Copied into a string because lilv's text goes away with the state, which is freed a few
        // lines below.
        const std::string label = lilv_state_get_label(state);
        std::map<std::string, float> ports;
        lilv_state_emit_port_values(state, collectPortValue, &ports);
        lilv_state_free(state);
        SCOPED_TRACE(label);

        std::string error;
        auto vst = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
        ASSERT_TRUE(vst) << error;
        // Stays at -1 when no program has the preset's label, which the assertion below reports
        // before it can reach setProgram.
        int program = -1;
        for (int p = 0; p < vst->numPrograms(); ++p)
            if (vst->programNameIndexed(p) == label) program = p;
        ASSERT_GE(program, 0);
        vst->setSampleRate(48000.0);
        vst->setBlockSize(256);
        vst->setProgram(program);
        // No position is queued on the LV2 side, so the VST host must not give a time either.
        vst->transport().answerTimeInfo = false;
        vst->resume();
        Stereo expected;
        vst->processStereo(in.left, in.right, expected.left, expected.right, 256);

        auto lv2 = openBundle(48000.0);
        ASSERT_TRUE(lv2);
        // As many as applyLv2 sets; the enabled port is left to the host. A preset without one of
        // them would leave that port at its default.
        EXPECT_EQ(ports.size(), 10u);
        for (const auto& [symbol, value] : ports)
            lv2->setControl(symbol, value);
        lv2->activate();
        EXPECT_EQ(firstDifference(expected, renderFor(*lv2, in, 256)), -1);
        ++compared;
    }
    // Guards against a loop that never ran: with no presets found, the comparisons above would all
    // be skipped and the test would pass.
    EXPECT_EQ(compared, 6);
    lilv_nodes_free(presets);
    lilv_node_free(presetClass);
}

// What a host built on lilv shows: the Turtle as it reads it.
TEST(Lv2Turtle, PortsShowTheParameterTableWithModeNamesAndPresets) {
    const LilvBundle lv2Bundle;
    LilvWorld* world = lv2Bundle.world;
    const LilvPlugin* plugin = lv2Bundle.plugin;
    ASSERT_NE(plugin, nullptr);
    LilvNode* name = lilv_plugin_get_name(plugin);
    EXPECT_STREQ(lilv_node_as_string(name), "Vexlo");
    lilv_node_free(name);
    // The ten controls, enabled, the transport input and two audio channels each way make 16.
    EXPECT_EQ(lilv_plugin_get_num_ports(plugin), 16u);
    // The bypass a host switches: the port designated lv2:enabled, a toggle on by default.
    LilvNode* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);
    LilvNode* enabledDesignation = lilv_new_uri(world, LV2_CORE__enabled);
    const LilvPort* enabled =
        lilv_plugin_get_port_by_designation(plugin, inputClass, enabledDesignation);
    lilv_node_free(enabledDesignation);
    lilv_node_free(inputClass);
    ASSERT_NE(enabled, nullptr);
    // The symbol belongs to the port and must not be freed, unlike the name and range nodes in
    // this test, which lilv hands over to the caller.
    EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin, enabled)), "enabled");
    LilvNode *defaultValue = nullptr, *lowest = nullptr, *highest = nullptr;
    lilv_port_get_range(plugin, enabled, &defaultValue, &lowest, &highest);
    EXPECT_EQ(lilv_node_as_float(defaultValue), 1.0f);
    lilv_node_free(defaultValue);
    lilv_node_free(lowest);
    lilv_node_free(highest);

    // Gives the expected names, defaults and limits straight from the effect's parameter table, so
    // a change there without the matching change in the Turtle fails here.
    const vexlo::Vexlo effect(vexlo::PresetLoading::None);
    // Links a port to the one parameter it stands for. The mode port has no row because it
    // combines Engine and Mode, and is checked by its labels further down.
    struct Row {
        const char* symbol;
        int parameter;
        const char* unit; // units: name, or empty
        bool toggled;
    };
    using namespace vexlo;
    // clang-format off
    const Row rows[] = {
        {"output", param::output, "db", false}, {"effect", param::effect, "pc", false},
        {"m1",     param::m1,     "pc", false}, {"m2",     param::m2,     "pc", false},
        {"m3",     param::m3,     "pc", false}, {"m4",     param::m4,     "pc", false},
        {"input",  param::input,  "db", false}, {"mix",    param::mix,    "pc", false},
        {"flip",   param::flip,   "",   true},
    };
    // clang-format on
    LilvNode* unitPredicate = lilv_new_uri(world, "http://lv2plug.in/ns/extensions/units#unit");
    LilvNode* toggled = lilv_new_uri(world, "http://lv2plug.in/ns/lv2core#toggled");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.symbol);
        LilvNode* symbol = lilv_new_string(world, row.symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, symbol);
        lilv_node_free(symbol);
        ASSERT_NE(port, nullptr);
        const qel::Parameter& parameter = effect.parameters[static_cast<size_t>(row.parameter)];
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, port, &def, &min, &max);
        // Exact equality is meant: the ports use the parameters' own user units, which is what
        // lets one Settings value drive both formats.
        EXPECT_EQ(lilv_node_as_float(def), parameter.defaultValue);
        EXPECT_EQ(lilv_node_as_float(min), parameter.minValue);
        EXPECT_EQ(lilv_node_as_float(max), parameter.maxValue);
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
        LilvNode* portName = lilv_port_get_name(plugin, port);
        EXPECT_EQ(parameter.name, lilv_node_as_string(portName));
        lilv_node_free(portName);
        LilvNodes* units = lilv_port_get_value(plugin, port, unitPredicate);
        // Anything but exactly one unit becomes an empty string: right for flip, and a mismatch
        // for the ports that should have one. The text is copied before the nodes are freed.
        const std::string unit = units != nullptr && lilv_nodes_size(units) == 1
                                     ? lilv_node_as_uri(lilv_nodes_get_first(units))
                                     : "";
        lilv_nodes_free(units);
        EXPECT_EQ(unit, *row.unit ? std::string("http://lv2plug.in/ns/extensions/units#") + row.unit
                                  : std::string());
        EXPECT_EQ(lilv_port_has_property(plugin, port, toggled), row.toggled);
    }
    lilv_node_free(unitPredicate);
    lilv_node_free(toggled);

    LilvNode* modeSymbol = lilv_new_string(world, "mode");
    const LilvPort* mode = lilv_plugin_get_port_by_symbol(plugin, modeSymbol);
    lilv_node_free(modeSymbol);
    ASSERT_NE(mode, nullptr);
    LilvScalePoints* points = lilv_port_get_scale_points(plugin, mode);
    // Six engines of twelve modes. The points may come in any order, so the labels are placed by
    // their value and not by their position in the loop.
    EXPECT_EQ(lilv_scale_points_size(points), 72u);
    std::vector<std::string> labels(72);
    LILV_FOREACH(scale_points, i, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, i);
        const int value = static_cast<int>(lilv_node_as_float(lilv_scale_point_get_value(point)));
        // Checked before the value is used as an index, so a wrong number in the Turtle ends the
        // test and does not write outside the vector.
        ASSERT_TRUE(value >= 0 && value < 72);
        labels[static_cast<size_t>(value)] = lilv_node_as_string(lilv_scale_point_get_label(point));
    }
    lilv_scale_points_free(points);
    EXPECT_EQ(labels[0], "ZAI \u00b7 Wide Halo");
    // 13 is 1 * 12 + 1, the second mode of the second engine, and 24 below is the first mode of
    // the third. Together they show that the labels follow the record numbering of applyVst.
    EXPECT_EQ(labels[13], "KAVRO \u00b7 Found Tape");
    EXPECT_EQ(labels[24], "TESSIL \u00b7 Chop 16");
    const std::set<std::string> distinct(labels.begin(), labels.end());
    EXPECT_EQ(distinct.size(), 72u);
    // Needed beside the count of distinct labels: if two points shared a value, one slot would
    // stay empty, and 71 labels plus the empty one would still make 72.
    EXPECT_EQ(distinct.count(""), 0u);
    LilvNode* enumeration = lilv_new_uri(world, "http://lv2plug.in/ns/lv2core#enumeration");
    EXPECT_TRUE(lilv_port_has_property(plugin, mode, enumeration));
    lilv_node_free(enumeration);
}
#endif

} // namespace
