// Runs the built vexlo tool on small generated files, as a user would from a shell.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <cairo.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "effect/mode_table.h"
#include "presets/preset_reader.h"
#include "vst_host.h"

#include "cli_harness.h"

namespace {

using namespace cli_harness;

// Lines that start with prefix (the plug-in may add log lines of its own).
int countLines(const std::string& text, const std::string& prefix) {
    // Only a match at position 0 counts, since rfind with a start of 0 cannot look further into
    // the line. A last line without a newline is counted too. Tests use this with "vexlo: " to
    // prove that the tool said exactly one thing of its own.
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) ++count;
    return count;
}

// Writes a file, making the folders above it.
void writeTreeFile(const std::string& path, const std::string& bytes) {
    // The search starts at 1 so the leading slash of an absolute path does not yield an empty
    // folder name. For "/t/a/b.patch" it makes "/t" and then "/t/a". The result of mkdir is not
    // looked at because most of these folders already exist after the first file of a tree; a real
    // failure shows up when the file itself is written.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    writeFile(path, bytes);
}

// The value text of one parameter in the output of 'params --json'.
std::string jsonValue(const std::string& json, const std::string& name) {
    // The quotes are part of the key, so asking for "Mode" cannot match a longer name that merely
    // contains it.
    const std::string key = "\"name\": \"" + name + "\"";
    size_t at = json.find(key);
    // A missing name or value comes back as readable text instead of an exception, so the
    // comparison in the test fails and prints what was not there.
    if (at == std::string::npos) return "(no " + name + ")";
    // This takes the first value after the name, which relies on each record giving its name
    // before its value.
    at = json.find("\"value\": \"", at);
    if (at == std::string::npos) return "(no value)";
    // Ten is the length of the text "value": " with its quotes, colon and space, so the position
    // now stands on the first character of the value. The value runs up to the next quote; escaped
    // quotes inside a value are not handled.
    at += 10;
    return json.substr(at, json.find('"', at) - at);
}

// Fixture for the tests below. It adds to the shared harness one sample preset library, which the
// preset tests list, load by path and choose through parameters, so a change to its files changes
// the counts and names expected in several tests.
class CliTest : public CliHarness {
protected:
    // A plug-in folder with a library: two bank folders (one with a presets folder), a
    // sub-folder, loose files, and what the scan leaves out.
    std::string makeLibrary() {
        // The returned path is the plug-in folder, while the library itself lies two levels lower
        // in Content/Quav. Callers pass the outer folder to --plugin-folder or QEL_PLUGIN_FOLDER
        // and add the lower part themselves when they need a preset's path.
        const std::string folder = path("Plugin");
        const std::string root = folder + "/Content/Quav";
        // The preset is a run of separate JSON objects, not one array. Some values are out of
        // range on purpose: Effect 2.5 must end at 100 %, and the tiny Output level must end at
        // -24.0 dB, the bottom of what that parameter takes. Tests that measure the rendered level
        // depend on that -24 dB.
        const std::string tape = R"({"key": "preset", "valueName": "Tape Echo Slap"}
            {"key": "effect", "value": 2.5} {"key": "variation", "value": 0.2}
            {"key": "var1", "value": 0.7} {"key": "input", "value": 1.0}
            {"key": "output", "value": 0.0001} {"key": "flip", "value": 1})";
        // Of these nine files four count as presets: Tape Echo Slap, Short, Loose One and Wide.
        // Short has an upper-case extension and must still be found. The others are left out for
        // being a folder too deep, beside the presets folder, hidden, in a folder tied to no bank,
        // or directly in the root.
        for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
                 {"Kavro Tapes/presets/Delays/Tape Echo Slap.patch", tape},
                 {"Kavro Tapes/presets/Delays/Fills/Short.PATCH",
                  R"({"key": "var2", "value": 0.9})"},
                 {"Kavro Tapes/presets/Delays/Fills/Deep/unlisted.patch", "{}"},
                 {"Kavro Tapes/presets/Loose One.patch", R"({"key": "amount", "value": 0.1})"},
                 {"Kavro Tapes/beside-presets.patch", "{}"},
                 {"Kavro Tapes/presets/.hidden.patch", "{}"},
                 {"zai-extras/Pentu Styles/Wide.patch", R"({"key": "effect", "value": 0.4})"},
                 {"Unnamed/other.patch", "{}"},
                 {"top.patch", "{}"},
             })
            writeTreeFile(root + "/" + name, bytes);
        return folder;
    }
};

// A single full-scale click at the given time in otherwise silent stereo.
Audio click(int rate, double seconds, double at) {
    Audio audio;
    audio.channels = 2;
    audio.rate = rate;
    // Samples are interleaved, so the buffer holds two floats for each frame: one second at 44100
    // Hz makes 88200 values.
    audio.samples.assign(static_cast<size_t>(seconds * rate) * 2, 0.0f);
    // The time is cut down to a whole frame, so 0.1 s at 44100 Hz is frame 4410. It must lie
    // inside the given length, as the index is not checked before the write.
    size_t frame = static_cast<size_t>(at * rate);
    audio.samples[frame * 2] = audio.samples[frame * 2 + 1] = 0.9f;
    return audio;
}

// Root mean square over all channels between two times in seconds. The end is limited to the
// length of the audio, and a range that is empty or starts past the end gives 0.0 instead of
// dividing by zero.
double rms(const Audio& audio, double from, double to) {
    size_t begin = static_cast<size_t>(from * audio.rate);
    size_t end = std::min(audio.frames(), static_cast<size_t>(to * audio.rate));
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        for (int c = 0; c < audio.channels; ++c)
            sum += audio.at(i, c) * audio.at(i, c);
    // The divisor is the number of samples, not frames, so a stereo signal with equal channels
    // gives the same level as its mono form.
    return end > begin ? std::sqrt(sum / ((end - begin) * audio.channels)) : 0.0;
}

// Frames from the click to the loudest point of the output after it (its first echo).
long echoDelay(const Audio& audio, double clickAt) {
    // The search begins 500 frames after the click so the click itself, louder than its echoes,
    // cannot win. An echo closer than about 11 ms at 44100 Hz would therefore be missed.
    size_t start = static_cast<size_t>(clickAt * audio.rate) + 500;
    size_t best = start;
    float peak = 0.0f;
    // Both channels are read, so the audio must be stereo. The strict comparison keeps the first
    // of several equal peaks, and with pure silence the position stays at the start, which makes
    // the function return 500.
    for (size_t i = start; i < audio.frames(); ++i) {
        float level = std::fabs(audio.at(i, 0)) + std::fabs(audio.at(i, 1));
        if (level > peak) peak = level, best = i;
    }
    // The distance is counted from the click and not from the start of the search, so the 500
    // skipped frames are included in it.
    return static_cast<long>(best) - static_cast<long>(clickAt * audio.rate);
}

// Mix 0 must pass the input through untouched whatever the effect does, the file type is, or the
// block size. The comparison is exact, so any gain, delay or rounding on the dry path shows as
// changed samples.
TEST_F(CliTest, MixZeroReproducesTheInputBitForBit) {
    struct Case {
        const char* name;
        int channels;
        int format;
        const char* block;
    };
    // The block sizes cover a single frame, sizes that do not divide the 24000 frames of input
    // (512, 4096 and 333 leave a short last block) and one that does (100). A tool that padded or
    // dropped the short block would fail the frame count below.
    const Case cases[] = {
        {"mono16.wav", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "512"},
        {"stereo24.wav", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "100"},
        {"float.wav", 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "1"},
        {"stereo.flac", 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "4096"},
        {"stereo.aiff", 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Audio input = testSignal(c.channels, 48000, 0.5);
        writeAudio(path(c.name), input, c.format);
        // The reference is the file read back, not the generated signal, because storing in 16 or
        // 24 bits already rounds the samples. Comparing with the original floats would report that
        // rounding as a change made by the tool.
        Audio stored = readAudio(path(c.name));
        std::string out = path(std::string("out-") + c.name);
        // A busy mode, so the dry path is what Mix 0 must leave.
        RunResult result = run({"render", path(c.name), out, "--engine", "QUORB", "--mode", "3",
                                "--effect", "100", "--mix", "0", "--block", c.block, "-q"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        Audio output = readAudio(out);
        // A mono input also gives a stereo file.
        ASSERT_EQ(output.channels, 2);
        EXPECT_EQ(output.rate, 48000);
        ASSERT_EQ(output.frames(), stored.frames());
        // Output 0 dB is a gain of exactly 1: every sample comes back as it was stored.
        size_t changed = 0;
        // For a mono input the channel index is limited to 0, so both output channels are compared
        // with the single stored one.
        for (size_t i = 0; i < output.frames(); ++i) {
            for (int ch = 0; ch < 2; ++ch)
                if (output.at(i, ch) != stored.at(i, std::min(ch, c.channels - 1))) ++changed;
        }
        EXPECT_EQ(changed, 0u);
    }
}

TEST_F(CliTest, TempoMovesTheEchoAndTailRendersItPastTheEnd) {
    // Dub Echo's delay is a third of a beat with Macro 1 at 50: 0.1667 s at 120 BPM.
    writeAudio(path("click.wav"), click(44100, 1.0, 0.1), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // These settings are shared by the renders with and without a tail. Full Effect makes the echo
    // loud enough to be found as the highest peak after the click.
    const std::vector<std::string> settings = {"--mode", "Dub Echo", "--effect", "100",
                                               "--m4",   "0",        "-q"};
    long delays[2];
    const char* tempos[2] = {"120", "60"};
    for (int t = 0; t < 2; ++t) {
        std::vector<std::string> arguments = {"render", path("click.wav"),
                                              path(std::string("echo") + tempos[t] + ".wav"),
                                              "--tempo", tempos[t]};
        arguments.insert(arguments.end(), settings.begin(), settings.end());
        RunResult result = run(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        Audio output = readAudio(path(std::string("echo") + tempos[t] + ".wav"));
        // Without --tail the output is exactly as long as the input, whatever still sounds at the
        // end.
        ASSERT_EQ(output.frames(), 44100u);
        delays[t] = echoDelay(output, 0.1);
    }
    // At 120 BPM a beat lasts 0.5 s or 22050 frames, and a third of it is 7350. At 60 BPM the beat
    // is twice as long, so the delay is 14700. The 40 frames of tolerance, under 1 ms, allow for a
    // peak that is not exactly on the computed frame.
    EXPECT_NEAR(delays[0], 7350, 40);
    EXPECT_NEAR(delays[1], 14700, 40);

    // A click near the end: its echo only exists when the tail is rendered.
    writeAudio(path("late.wav"), click(44100, 0.5, 0.45), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // The click sits at 0.45 s in a file of 0.5 s, so its echo falls at about 0.617 s, beyond the
    // input.
    std::vector<std::string> withTail = {"render", path("late.wav"), path("tail.wav"), "--tail",
                                         "1.5"};
    withTail.insert(withTail.end(), settings.begin(), settings.end());
    ASSERT_EQ(run(withTail).exitCode, 0);
    Audio tail = readAudio(path("tail.wav"));
    // Half a second of input and 1.5 s of tail make 2 s, or 88200 frames.
    ASSERT_EQ(tail.frames(), 44100u * 2);
    EXPECT_NEAR(echoDelay(tail, 0.45), 7350, 40);
    // This window starts 0.1 s after the click and contains the echo at about 0.617 s, so the
    // level measured here is the effect's and not the click's.
    EXPECT_GT(rms(tail, 0.55, 1.0), 1e-3);
}

TEST_F(CliTest, StartBeatShiftsTheRhythmicPattern) {
    // A steady tone through a sixteenth-note gate: starting half a beat later must give the
    // pattern of the first render half a beat (11025 frames at 120 BPM) further on.
    Audio tone;
    tone.channels = 2;
    tone.rate = 44100;
    // Three seconds give 300 envelope windows, enough for the comparison below to look up to 50
    // windows ahead of its 200th without running out.
    for (int i = 0; i < 44100 * 3; ++i) {
        float v = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * i / 44100.0));
        tone.samples.push_back(v);
        tone.samples.push_back(v);
    }
    writeAudio(path("tone.wav"), tone, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    Audio renders[2];
    const char* starts[2] = {"0", "0.5"};
    for (int r = 0; r < 2; ++r) {
        std::string out = path(std::string("gate") + starts[r] + ".wav");
        RunResult result = run({"render", path("tone.wav"), out, "--mode", "Chop 16", "--effect",
                                "100", "--m4", "0", "--start-beat", starts[r], "-q"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        renders[r] = readAudio(out);
    }
    // Envelopes in 441-frame windows; the lag (in windows) where the later start matches.
    auto envelope = [](const Audio& audio) {
        std::vector<double> levels;
        // Only whole windows are taken, so a remainder shorter than 441 frames is dropped. One
        // window is 10 ms at 44100 Hz, which smooths the 440 Hz tone into a level but still
        // follows the gate.
        for (size_t w = 0; (w + 1) * 441 <= audio.frames(); ++w) {
            double sum = 0.0;
            for (size_t i = w * 441; i < (w + 1) * 441; ++i)
                sum += std::fabs(audio.at(i, 0));
            levels.push_back(sum / 441);
        }
        return levels;
    };
    std::vector<double> first = envelope(renders[0]);
    std::vector<double> later = envelope(renders[1]);
    int bestLag = -1;
    double bestMismatch = 1e9;
    // Half a beat is 11025 frames, or 25 windows, so the search goes to twice the expected lag and
    // a wrong shift in either direction can show up as another result.
    for (int lag = 0; lag <= 50; ++lag) {
        double mismatch = 0.0;
        // The first 100 ms are skipped so the start of the render does not weigh in. The highest
        // index used is 199 + 50 = 249, below the 300 windows there are, so every lag adds up the
        // same 190 differences and the sums can be compared fairly.
        for (size_t w = 10; w + lag < first.size() && w < 200; ++w)
            mismatch += std::fabs(later[w] - first[w + lag]);
        // The strict comparison keeps the smallest of equally good lags. A pattern that repeated
        // exactly every half beat would thus end at 0, so the test needs a gate whose steps differ
        // half a beat apart.
        if (mismatch < bestMismatch) bestMismatch = mismatch, bestLag = lag;
    }
    EXPECT_EQ(bestLag, 25);
}

TEST_F(CliTest, RampSweepsAParameterAcrossTheRender) {
    writeAudio(path("tone.wav"), testSignal(2, 44100, 2.0), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // With Mix at 0 only the Output gain acts on the signal, so the level of the file shows the
    // ramp directly.
    RunResult result = run({"render", path("tone.wav"), path("ramp.wav"), "--mix", "0", "--ramp",
                            "Output=-24:0", "-q"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Audio input = readAudio(path("tone.wav"));
    Audio output = readAudio(path("ramp.wav"));
    // The level in dB follows the sweep: -24 dB at the start, -12 in the middle, 0 at the end.
    auto gainDb = [&](double from, double to) {
        // Dividing by the input over the same window cancels the signal's own changes in level and
        // leaves the gain.
        return 20.0 * std::log10(rms(output, from, to) / rms(input, from, to));
    };
    // Each window averages a short part of the sweep, so the ends do not read exactly -24 and 0.
    // The sweep moves 12 dB per second: the middle of the first window, 0.025 s, is at about -23.7
    // dB, and the middle of the last, 1.975 s, at about -0.3 dB. Both lie well inside the 1 dB
    // tolerance.
    EXPECT_NEAR(gainDb(0.0, 0.05), -23.5, 1.0);
    EXPECT_NEAR(gainDb(0.975, 1.025), -12.0, 1.0);
    EXPECT_NEAR(gainDb(1.95, 2.0), -0.5, 1.0);
}

// A boost of 12 dB is a factor of about 3.98, so input samples beyond roughly 0.25 leave the
// 16-bit range. They must stay at the limit of their own side.
TEST_F(CliTest, IntegerOutputClipsAtFullScaleInsteadOfWrapping) {
    Audio input = testSignal(2, 44100, 0.3);
    writeAudio(path("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    RunResult result = run({"render", path("in.wav"), path("loud.wav"), "--mix", "0", "--output",
                            "12", "--format", "pcm16", "-q"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Audio loud = readAudio(path("loud.wav"));
    ASSERT_EQ(loud.samples.size(), input.samples.size());
    size_t flipped = 0;
    // Integer overflow would turn a loud positive sample negative or the reverse, so a changed
    // sign betrays wrapping. Samples within 0.05 of zero are passed over because their sign means
    // little for that question.
    for (size_t i = 0; i < input.samples.size(); ++i) {
        if (std::fabs(input.samples[i]) > 0.05f && (loud.samples[i] > 0) != (input.samples[i] > 0))
            ++flipped;
    }
    EXPECT_EQ(flipped, 0u);
    // The 16-bit range is not symmetrical: the largest value is 32767 / 32768, the smallest
    // exactly -1. Reaching both proves that the signal really was driven into the limit, without
    // which the sign check would say nothing.
    EXPECT_EQ(*std::max_element(loud.samples.begin(), loud.samples.end()), 32767.0f / 32768.0f);
    EXPECT_EQ(*std::min_element(loud.samples.begin(), loud.samples.end()), -1.0f);
}

TEST_F(CliTest, SettingsByNameReachThePlugin) {
    // No engine is given: the mode's name alone must pick TESSIL. "Rate" is what Chop 16 calls its
    // second macro, so setting it by that name must appear as Macro 2 at 80.
    RunResult result = run({"params", "--mode", "Chop 16", "--set", "Rate=80", "--output", "-3.5",
                            "--flip", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* expected : {"\"name\": \"Engine\", \"unit\": \"\", \"value\": \"TESSIL\"",
                                 "\"name\": \"Mode\", \"unit\": \"\", \"value\": \"Chop 16\"",
                                 "\"name\": \"Macro 2\", \"unit\": \"%\", \"value\": \"80\"",
                                 "\"name\": \"Output\", \"unit\": \"dB\", \"value\": \"-3.5\"",
                                 "\"name\": \"Flip\", \"unit\": \"\", \"value\": \"On\""}) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
    }

    RunResult program = run({"params", "--program", "4"});
    ASSERT_EQ(program.exitCode, 0) << program.err;
    EXPECT_NE(program.out.find("Riser Verb"), std::string::npos) << program.out;

    RunResult modes = run({"modes", "--json"});
    ASSERT_EQ(modes.exitCode, 0) << modes.err;
    // The names are counted by their key, and 72 is six engines with twelve modes each.
    size_t records = 0;
    for (size_t at = modes.out.find("\"name\""); at != std::string::npos;
         at = modes.out.find("\"name\"", at + 1))
        ++records;
    EXPECT_EQ(records, 72u);
    // The record shows the two ways of numbering a mode: number 1 within engine 2 is control value
    // 2 * 12 + 0 = 24, as one counts from 1 and the other from 0.
    EXPECT_NE(modes.out.find(
                  "{\"engine\": \"TESSIL\", \"engineIndex\": 2, \"number\": 1, "
                  "\"lv2Mode\": 24, \"name\": \"Chop 16\", \"macros\": [\"Pattern\", \"Rate\", "
                  "\"Smooth\", \"Space\"]}"),
              std::string::npos)
        << modes.out;
}

TEST_F(CliTest, EveryErrorNamesTheProblemAndLeavesTheOutputAlone) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(path("six.wav"), testSignal(6, 44100, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Rates the plug-in cannot run at: a damaged header's 1 Hz, and beyond 768 kHz.
    writeAudio(path("slow.wav"), testSignal(2, 1, 10.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // One million is above the upper limit of 768000, and the file is short because nothing of it
    // is to be rendered.
    writeAudio(path("fast.wav"), testSignal(2, 1000000, 0.01), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeFile(path("text.wav"), "not audio at all");
    writeFile(path("fake.so"), "not a shared object");
    writeFile(path("plain-file"), "x");
    // These bytes stand in the output's place before each case, so a tool that opened or truncated
    // the output before finding the error would be noticed.
    const std::string previous = "an earlier render that must survive";
    const std::string in = path("in.wav");
    const std::string out = path("out.wav");
    // A real shared library without a plug-in entry point: the one holding sf_open.
    Dl_info library{};
    // The address of sf_open leads to the library file that contains it, which avoids a fixed path
    // that differs between systems. dladdr returns 0 when it finds no such file, hence the check
    // before its name is used.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&sf_open), &library), 0);
    const std::string notPlugin = library.dli_fname;
    // Four folders deep, so no folder the tool looks at for an engine name is random.
    const std::string noEngine = path("a/b/c/d/values.patch");
    writeTreeFile(noEngine, R"({"key": "effect", "value": 0.5})");
    // An object with a value but no key is read without trouble yet sets nothing, which must be
    // told apart from a file that cannot be read.
    writeTreeFile(path("a/b/c/d/empty.patch"), "{\"value\": 1}");

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    };
    // The exit code sorts the causes: 2 for the command line, 3 for an input, 4 for the plug-in
    // and 5 for an output. Each message is a fragment, so wording around it may change, but the
    // part that names the offending value or the allowed choices may not.
    const std::vector<Case> cases = {
        {{"render", path("missing.wav"), out}, 3, "cannot read input"},
        {{"render", path("text.wav"), out}, 3, "the types libsndfile reads"},
        {{"render", path("six.wav"), out}, 3, "has 6 channels"},
        {{"render", path("slow.wav"), out},
         3,
         "has a sample rate of 1 Hz; rates from 8000 to 768000 Hz can be rendered"},
        {{"render", path("fast.wav"), out}, 3, "has a sample rate of 1000000 Hz; rates from"},
        {{"render", in, out, "--engine", "BOGUS"},
         2,
         "unknown engine 'BOGUS'; choose one of: ZAI, KAVRO, TESSIL, QUORB, MIRVA, PENTU"},
        {{"render", in, out, "--mode", "72"},
         2,
         "no engine has a mode '72'; modes are numbered 1-12 within an engine, or 0-71 as the "
         "LV2 Mode control numbers them"},
        {{"render", in, out, "--mix", "150"}, 2, "Mix 150 is out of range; Mix takes 0 to 100 %"},
        {{"render", in, out, "--output", "-30"}, 2, "takes -24.0 to 12.0 dB"},
        {{"render", in, out, "--effect", "lots"}, 2, "'lots' is not a number"},
        {{"render", in, out, "--set", "Flip=maybe"}, 2, "choose one of: Off, On"},
        {{"render", in, out, "--set", "Wobble=3"}, 2, "unknown parameter 'Wobble'; parameters:"},
        {{"render", in, out, "--set", "Mix"}, 2, "--set needs NAME=VALUE"},
        {{"render", in, out, "--ramp", "Mix=0"}, 2, "--ramp needs PARAM=FROM:TO"},
        {{"render", in, out, "--program", "9"}, 2, "unknown program '9'; programs: 0 'ZAI"},
        {{"render", in, out, "--preset", noEngine},
         2,
         "names one; add --engine with one of: ZAI, KAVRO, TESSIL, QUORB, MIRVA, PENTU"},
        {{"render", in, out, "--preset", noEngine, "--engine", "BOGUS"}, 2, "unknown engine"},
        {{"render", in, out, "--preset", path("a/missing.patch")}, 3, "cannot read preset"},
        {{"render", in, out, "--preset", path("a/b")}, 3, "is a folder"},
        {{"render", in, out, "--preset", path("a/b/c/d/empty.patch"), "--engine", "ZAI"},
         3,
         "holds no values"},
        {{"render", in, out, "--tempo", "0"}, 2, "--tempo '0' is not valid"},
        {{"render", in, out, "--block", "0"}, 2, "--block '0' is not valid"},
        {{"render", in, out, "--bogus"}, 2, "unknown option '--bogus'"},
        {{"render", in}, 2, "render needs an input and an output"},
        {{"render", in, path("out.xyz")}, 2, "name it .wav, .aiff, .aif, .au,"},
        {{"render", in, path("out.ogg"), "--format", "pcm16"}, 2, "leave out --format"},
        {{"render", in, path("out.opus"), "--rate", "44100"},
         2,
         "Opus files take 8000, 12000, 16000, 24000 or 48000 Hz, not --rate 44100"},
        {{"render", in, "-", "--type", "doc"}, 2, "unknown file type 'doc' for --type"},
        {{"render", in, out, "--tail", "forever"}, 2, "the tail is 'auto' or a length"},
        {{"render", in, out, "--save-state", path("state.txt")}, 2, "name it .fxp"},
        // Found before any audio is made, not once the output is committed.
        {{"render", in, out, "--save-state", path("missing/state.fxp")},
         5,
         "cannot write state file"},
        {{"render", in, out, "--state", path("missing.fxp")}, 3, "cannot read state file"},
        {{"render", in, out, "--state", in}, 3, "instead of 'CcnK'"},
        {{"render", in, path("out.flac"), "--format", "float"}, 2, "cannot hold float"},
        {{"render", in, out, "--plugin", path("nothing.so")}, 4, "not found"},
        {{"render", in, out, "--plugin", path("fake.so")}, 4, "a VST 2.4 plug-in built for"},
        {{"render", in, out, "--plugin", notPlugin}, 4, "is not a VST 2.4 plug-in"},
        {{"render", in, path("no-folder/out.wav")}, 5, "folder"},
        {{"render", in, path("plain-file/out.wav")}, 5, "cannot write output"},
        {{"render", in, dir}, 2, "cannot tell the file type"},
        {{"render", in, out, "--plot", path("no-folder/p.png")}, 5, "does not exist"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"inspect", "a.so", "b.so"}, 2, "inspect takes one plug-in file"},
        {{"presets", "--plugin", path("nothing.so")}, 4, "not found"},
        {{"presets", "extra"}, 2, "presets takes no file names"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& word : c.arguments)
            shown += " " + word;
        SCOPED_TRACE(shown);
        // The output is written afresh before the folder is listed, so the listing taken here
        // includes it and one failing case cannot spoil the next.
        writeFile(out, previous);
        std::vector<std::string> before = listing();
        RunResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Exactly one line of the tool's own: an error must neither be silent nor be reported
        // twice on its way out. Lines that the plug-in logs have another prefix and are not
        // counted.
        EXPECT_EQ(countLines(result.err, "vexlo: "), 1) << result.err;
        EXPECT_EQ(readFile(out), previous);
        // Comparing the whole folder catches leftovers under any name, such as a partial file or a
        // state file that was begun before the error.
        EXPECT_EQ(listing(), before);
    }
    // The codes are documented where a user looks for them.
    RunResult help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* code : {"  2    bad command line", "  3    the input", "  4    the plug-in",
                             "  5    an output", "  130  interrupted"})
        EXPECT_NE(help.out.find(code), std::string::npos) << code;
}

// Each signal that ends a session, once or twice in a row (as timeout(1) sends them): no
// partial file stays, the earlier output is kept, and the exit code is 128 + the signal.
TEST_F(CliTest, AnInterruptedRenderLeavesNothingBehind) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // clang-format off
    const struct { int signal; int count; } cases[] = {
        {SIGINT, 1}, {SIGINT, 2}, {SIGTERM, 2}, {SIGHUP, 1}, {SIGHUP, 3},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " x" + std::to_string(c.count));
        // The earlier content lets the test tell a kept file from one that was emptied or
        // replaced.
        writeFile(path("out.wav"), "earlier");
        // A ten-minute tail keeps the render busy long enough to be stopped midway.
        pid_t pid = start({"render", path("in.wav"), path("out.wav"), "--tail", "600", "-q"});
        // The limit only ends a failed wait: an emulated start on two busy cores takes seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The signal is sent only once a partial file exists. Sent earlier, it could arrive before
        // there was anything to clean up, and the test would pass without proving anything.
        bool partialSeen = false;
        while (!partialSeen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const std::string& name : listing())
                if (name.find(".partial-") != std::string::npos) partialSeen = true;
        }
        ASSERT_TRUE(partialSeen);
        // The signals follow each other without a pause, so a second one can arrive while the
        // first is still being handled. The cleanup must survive that.
        for (int k = 0; k < c.count; ++k)
            kill(pid, c.signal);
        RunResult result = finish(pid);
        // A shell reports death by a signal the same way: SIGINT is 2 and gives 130, SIGHUP is 1
        // and gives 129, SIGTERM is 15 and gives 143.
        EXPECT_EQ(result.exitCode, 128 + c.signal);
        // The message is required only after a single signal; with several, the exit code and the
        // clean folder are what is checked.
        if (c.count == 1) {
            EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
        }
        EXPECT_EQ(readFile(path("out.wav")), "earlier");
        EXPECT_EQ(listing(), (std::vector<std::string>{"in.wav", "out.wav"}));
    }
}

// A render to standard output that the caller closed, or opened for reading only, stops with
// an output error before any audio is made, instead of writing into another stream.
TEST_F(CliTest, AClosedStandardOutputIsRefused) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The first form leaves descriptor 1 closed, the second opens it for reading only. A closed
    // descriptor matters because the system gives the lowest free number to the next file opened,
    // so audio meant for standard output could otherwise land in an unrelated file.
    for (const char* redirect : {">&-", "1</dev/null"}) {
        SCOPED_TRACE(redirect);
        // The command goes through a shell because the redirections are what is being tested. The
        // paths are in single quotes so that spaces in them do no harm.
        const std::string command = std::string(VEXLO_CLI_PATH) + " render '" + path("in.wav") +
                                    "' - " + redirect + " 2>'" + path("err.txt") + "'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 5);
        const std::string err = readFile(path("err.txt"));
        EXPECT_NE(err.find("vexlo: standard output is "), std::string::npos) << err;
        // The beginning of a WAV file in the error text would mean that the audio had been sent to
        // the wrong stream.
        EXPECT_EQ(err.find("RIFF"), std::string::npos) << "audio went to standard error";
    }
}

// Output and state names up to the system's limit of 255 bytes can be written: the partial
// file beside them takes a shorter name when theirs leaves no room.
TEST_F(CliTest, NamesUpToTheSystemsLimitAreWritten) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // 251 letters and a four-character extension make exactly 255 bytes. Any suffix added for a
    // partial file would pass the limit and make the system refuse the name.
    const std::string audio = std::string(251, 'a') + ".wav",
                      state = std::string(251, 's') + ".fxp";
    RunResult result =
        run({"render", path("in.wav"), path(audio), "--save-state", path(state), "-q"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // 0.2 s at 44100 Hz are 8820 frames, so the audio is complete and not just present.
    EXPECT_EQ(readAudio(path(audio)).frames(), 8820u);
    EXPECT_GT(readFile(path(state)).size(), 0u);
    // The exact listing also proves that the partial files with their shorter names have been
    // renamed and not left beside the results.
    EXPECT_EQ(listing(), (std::vector<std::string>{audio, "in.wav", state}));
}

// On a terminal the progress line shows, though the plug-in's log (which shares standard
// error) is hidden.
TEST_F(CliTest, ProgressShowsOnATerminal) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // A WAV stream without end: its header gives the largest lengths, and silence follows.
    std::string header = readFile(path("in.wav")).substr(0, 44);
    // In a plain 44-byte WAV header the size of the whole file is at offset 4 and the size of the
    // audio data at offset 40. Both are set to the largest 32-bit value, so the header no longer
    // tells how long the stream is.
    header.replace(4, 4, "\xff\xff\xff\xff");
    header.replace(40, 4, "\xff\xff\xff\xff");
    writeFile(path("stream-header"), header);
    const std::string tool = VEXLO_CLI_PATH;
    struct Case {
        std::string render; // the shell's words, stopped after 4 s
        const char* shown;
    };
    // Neither render can finish within its 4 s: timeout interrupts both, and the endless cat ends
    // when nobody reads its pipe any more.
    const Case cases[] = {
        // A ten-minute tail (slowed by small blocks): a known length, in per cent.
        {"timeout -s INT 4 " + tool + " render '" + path("in.wav") + "' '" + path("out.wav") +
             "' --tail 600 --block 8",
         "vexlo: rendering "},
        // A pipe of unknown length: the time rendered so far.
        {"{ cat '" + path("stream-header") + "'; cat /dev/zero; } | timeout -s INT 4 " + tool +
             " render - '" + path("out.wav") + "'",
         " s so far"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // script(1) gives the tool a terminal; the line shows once a render has taken 2 s.
        const std::string command =
            "script -q -e -c \"" + c.render + "\" '" + path("terminal.txt") + "' >/dev/null";
        // The exit status is ignored on purpose. The render is always interrupted, and -e makes
        // script pass that failure on; what counts is the text recorded from the terminal.
        std::system(command.c_str());
        const std::string shown = readFile(path("terminal.txt"));
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        EXPECT_EQ(shown.find("[plugin]"), std::string::npos) << shown;
    }
}

TEST_F(CliTest, DemoWritesEveryProgramAndAPictureThatDecodes) {
    RunResult result = run({"demo", path("demo")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(path("demo") + "/demo.png"), std::string::npos) << result.out;

    Audio dry = readAudio(path("demo/0-dry-loop.wav"));
    // Four bars of four beats at 0.5 s each are 8 s.
    ASSERT_EQ(dry.frames(), 8u * 44100); // four bars at 120 BPM
    EXPECT_GT(rms(dry, 0.0, 8.0), 0.05);
    const char* programs[] = {"1-zai-wide-halo.wav",    "2-kavro-found-tape.wav",
                              "3-tessil-chop-16.wav",   "4-quorb-lab-sequence.wav",
                              "5-mirva-riser-verb.wav", "6-pentu-glue.wav"};
    for (const char* name : programs) {
        SCOPED_TRACE(name);
        Audio wet = readAudio(path("demo/") + name);
        // Eight seconds of loop and two of tail.
        ASSERT_EQ(wet.frames(), 10u * 44100); // the loop and a two-second tail
        double difference = 0.0;
        // The sum runs over the dry loop only, because the wet file is longer, and compares
        // samples at the same index, so both files need the same number of channels. The average
        // per sample must pass 1e-4, which rules out a program that merely copies the loop.
        for (size_t i = 0; i < dry.samples.size(); ++i)
            difference += std::fabs(wet.samples[i] - dry.samples[i]);
        EXPECT_GT(difference / dry.samples.size(), 1e-4) << "the program left the loop as it was";
    }

    // Reading the picture with cairo is itself the check that it is a valid PNG: a bad file gives
    // a surface whose status is an error, not a null pointer.
    cairo_surface_t* picture = cairo_image_surface_create_from_png(path("demo/demo.png").c_str());
    ASSERT_EQ(cairo_surface_status(picture), CAIRO_STATUS_SUCCESS);
    const int width = cairo_image_surface_get_width(picture);
    const int height = cairo_image_surface_get_height(picture);
    EXPECT_GE(width, 1600);
    // Seven rows, the dry loop and six programs, of more than 200 pixels each on average.
    EXPECT_GT(height, 7 * 200); // a row per file
    // Left and right are drawn apart, blue and orange: in the widening program's row the
    // two traces differ, column by column, far more than in the dry loop's, whose channels
    // match (the legend's colours count in both).
    const unsigned char* pixels = cairo_image_surface_get_data(picture);
    // A row of the picture may be longer in memory than its visible pixels, so the distance
    // between rows is taken from cairo and not computed from the width.
    const int stride = cairo_image_surface_get_stride(picture);
    // Takes one of seven equal bands of the picture and, for each column in its left third, counts
    // bluish and reddish pixels. The column differences are added up: where both traces cover the
    // same height the counts are nearly equal, and where one channel reaches further they part.
    auto traceDifference = [&](int row) {
        double difference = 0.0;
        for (int x = 0; x < width / 3; ++x) {
            int count[2] = {0, 0};
            for (int y = height * row / 7; y < height * (row + 1) / 7; ++y) {
                // The row offset is in bytes and is added before the cast; the column is added
                // after it and so counts whole 32-bit pixels. Swapping the two would read from the
                // wrong place.
                const auto* pixel = reinterpret_cast<const uint32_t*>(pixels + y * stride) + x;
                const int red = (*pixel >> 16) & 0xff, blue = *pixel & 0xff;
                // The margin of 80 leaves out white, grey and black, where red and blue are nearly
                // the same, so background and text do not count.
                if (blue > red + 80) ++count[0];
                if (red > blue + 80) ++count[1];
            }
            difference += std::abs(count[0] - count[1]);
        }
        return difference;
    };
    // Row 0 is the dry loop and row 1 the first program. The dry row serves as the measure because
    // whatever both rows share adds about the same to each.
    const double same = traceDifference(0), wide = traceDifference(1);
    EXPECT_GT(wide, 1.5 * same) << "left and right look the same (dry " << same << ", widened "
                                << wide << ")";
    // The pixel pointer belongs to this surface, so it may be released only after the last call of
    // the function that reads it.
    cairo_surface_destroy(picture);

    // Running it again replaces the files and leaves no temporary ones.
    ASSERT_EQ(run({"demo", path("demo"), "-q"}).exitCode, 0);
    // The -A option also counts hidden names, so a leftover temporary file that starts with a dot
    // would raise the count above 8: the dry loop, six programs and the picture.
    std::string command = "ls -A '" + path("demo") + "' | wc -l > '" + path("count") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(std::stoi(readFile(path("count"))), 8);
}

TEST_F(CliTest, RendersThroughAThirdPartyReverb) {
    std::string reverb;
    for (const char* candidate :
         {"/usr/lib/lxvst/DragonflyRoomReverb-vst.so", "/usr/lib/lxvst/DragonflyPlateReverb-vst.so",
          "/usr/lib/lxvst/DragonflyHallReverb-vst.so"}) {
        // The first of the listed plug-ins that is installed is used. Any of them will do, as the
        // checks below hold for a reverb in general, and without one the test is skipped and not
        // failed.
        if (reverb.empty() && exists(candidate)) reverb = candidate;
    }
    if (reverb.empty()) GTEST_SKIP() << "dragonfly-reverb-vst is not installed";

    RunResult inspect = run({"inspect", reverb});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("Audio:           2 in, 2 out"), std::string::npos) << inspect.out;

    // A short burst of noise, then silence: a reverb keeps sounding after it.
    Audio burst = testSignal(2, 44100, 0.3);
    writeAudio(path("burst.wav"), burst, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    RunResult result = run({"render", path("burst.wav"), path("wet.wav"), "--plugin", reverb,
                            "--tail", "1.5", "--block", "256", "-q"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Audio wet = readAudio(path("wet.wav"));
    // 0.3 s of input and 1.5 s of tail make 1.8 s, or 79380 frames.
    ASSERT_EQ(wet.frames(), static_cast<size_t>(1.8 * 44100));
    // The window from 0.4 to 0.8 s lies wholly after the 0.3 s burst, so sound there can come only
    // from the reverb.
    EXPECT_GT(rms(wet, 0.4, 0.8), 1e-3) << "no reverb tail after the input ended";
    // A factor of 10 is 20 dB between the early tail and its last tenth of a second, which tells a
    // decaying tail from a constant hum or noise.
    EXPECT_GT(rms(wet, 0.4, 0.8), 10.0 * rms(wet, 1.7, 1.8)) << "the tail does not decay";

    // Settings by name work on any plug-in's parameters.
    RunResult dry = run({"render", path("burst.wav"), path("dry.wav"), "--plugin", reverb, "--set",
                         "Dry Level=0", "--tail", "0.5", "-q"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    // During the burst most of the level is the direct sound. With Dry Level at 0 it must fall to
    // less than half, which proves that the setting reached a plug-in whose parameters the tool
    // does not know beforehand.
    EXPECT_LT(rms(readAudio(path("dry.wav")), 0.0, 0.3), 0.5 * rms(wet, 0.0, 0.3));
}

TEST_F(CliTest, PresetsListsTheLibraryThePluginWouldSee) {
    const std::string folder = makeLibrary();
    const std::string root = folder + "/Content/Quav";
    RunResult listed = run({"presets", "--plugin-folder", folder, "-q"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // The whole text is compared, so order and spacing are part of the contract. The bank for ZAI
    // comes from zai-extras itself, since it has no presets folder, while that for KAVRO starts
    // inside its presets folder. Presets one folder deeper belong to the folder above them, with
    // the sub-folder shown before the name as in "Fills / Short".
    EXPECT_EQ(listed.out, "Plug-in folder: " + folder + " (from --plugin-folder)\n" +
                              "Library:        " + root +
                              " (4 presets)\n"
                              "\n"
                              "Bank 0 ZAI: 1 preset in 1 folder, from " +
                              root +
                              "/zai-extras\n"
                              "  Pentu Styles: 1 preset\n"
                              "    Wide\n"
                              "\n"
                              "Bank 1 KAVRO: 3 presets in 2 folders, from " +
                              root +
                              "/Kavro Tapes/presets\n"
                              "  (loose): 1 preset\n"
                              "    Loose One\n"
                              "  Delays: 2 presets\n"
                              "    Tape Echo Slap\n"
                              "    Fills / Short\n"
                              "\n"
                              "Bank 2 TESSIL: no presets\n"
                              "Bank 3 QUORB: no presets\n"
                              "Bank 4 MIRVA: no presets\n"
                              "Bank 5 PENTU: no presets\n");

    // The folder is given with a slash at its end, and the expected paths below have none, so the
    // tool must remove it before it builds other paths from it.
    RunResult json = run({"presets", "--plugin-folder", folder + "/", "--json", "--counts"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    for (const std::string& expected :
         {"\"pluginFolder\": \"" + folder + "\"", "\"root\": \"" + root + "\"",
          std::string("\"fileCount\": 4"),
          "{\"index\": 1, \"engine\": \"KAVRO\", \"path\": \"" + root +
              "/Kavro Tapes/presets\", \"presetCount\": 3",
          std::string("{\"name\": \"Delays\", \"presetCount\": 2}"),
          std::string("{\"index\": 5, \"engine\": \"PENTU\", \"path\": null, \"presetCount\": 0, "
                      "\"folders\": []}")})
        EXPECT_NE(json.out.find(expected), std::string::npos) << expected << "\n" << json.out;
    EXPECT_EQ(json.out.find("Tape Echo Slap"), std::string::npos) << "--counts lists no presets";

    // No library: every place the plug-in looks is named, in its order.
    RunResult none = run({"presets", "--plugin-folder", path("Empty/Plugin")});
    // Having no library is an ordinary state and not an error, so the exit code is 0.
    ASSERT_EQ(none.exitCode, 0) << none.err;
    // The folder given is Empty/Plugin, so the last three places lie in the folder two levels
    // above it. The order matters to the user, because the first place that exists is the one that
    // is looked for first.
    EXPECT_NE(none.out.find("No preset library found. The plug-in looks for these folders, in "
                            "order:\n  " +
                            path("Empty/Plugin/Content/Quav") + "\n  " + dir + "/Quav\n  " + dir +
                            "/VST Sound Banks/Quav\n  " + dir + "/Tovalund Presets\n"),
              std::string::npos)
        << none.out;
}

TEST_F(CliTest, PresetsFindsThePluginFolderAsThePluginDoes) {
    // Only the file's place matters to the folder rules; it is not loaded.
    writeTreeFile(path("Marked/plugin.json"), "{}");
    writeTreeFile(path("Marked/x86_64/linux/lib.so"), "");
    writeTreeFile(path("Bundle/Vexlo.bundle/Contents/MacOS/lib.so"), "");
    writeTreeFile(path("Plain/VST/lib.so"), "");
    symlink(path("Plain/VST/lib.so").c_str(), path("link.so").c_str());
    struct Case {
        std::string plugin;
        std::string folder;
    };
    // Each case is one rule: a plugin.json in a folder above marks the plug-in folder, a bundle
    // uses its Resources folder, a plain file uses the parent of the folder it lies in, and a link
    // is followed first, so the link's own place has no say.
    const Case cases[] = {
        {path("Marked/x86_64/linux/lib.so"), path("Marked")},
        {path("Bundle/Vexlo.bundle/Contents/MacOS/lib.so"),
         path("Bundle/Vexlo.bundle/Contents/Resources")},
        {path("Plain/VST/lib.so"), path("Plain")},
        {path("link.so"), path("Plain")}, // the plug-in sees its file resolved
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        RunResult result = run({"presets", "--plugin", c.plugin});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // A start position of 0 makes this a test of how the output begins, so the same text
        // further down would not satisfy it.
        EXPECT_EQ(result.out.rfind("Plug-in folder: " + c.folder + " (found from the plug-in ", 0),
                  0u)
            << result.out;
    }

    // The library file still lies in Plain, but the variable names another folder and must win
    // over the place of the plug-in.
    ScopedEnvironment environment("QEL_PLUGIN_FOLDER", makeLibrary());
    RunResult fromEnvironment = run({"presets", "--plugin", path("Plain/VST/lib.so"), "-q"});
    ASSERT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.err;
    EXPECT_EQ(fromEnvironment.out.rfind(
                  "Plug-in folder: " + path("Plugin") + " (from QEL_PLUGIN_FOLDER)\nLibrary:", 0),
              0u)
        << fromEnvironment.out;
}

TEST_F(CliTest, PresetFileSetsTheParametersAsTheLoaderDoes) {
    const std::string root = makeLibrary() + "/Content/Quav";
    const std::string tape = root + "/Kavro Tapes/presets/Delays/Tape Echo Slap.patch";

    // The engine comes from the bank folder, the mode from the name and folder ("Echo
    // Chamber" wins for this name in Delays), out-of-range Effect is limited to 100 %, the
    // macros follow the variation scheme and the file's levels are converted to dB.
    RunResult applied = run({"params", "--preset", tape, "--json"});
    ASSERT_EQ(applied.exitCode, 0) << applied.err;
    // Two macros can be traced to the file directly: its variation of 0.2 gives Macro 1 at 20, and
    // its var1 of 0.7 gives Macro 2 at 70. Mix is not in the file, and 100 is expected for it.
    const std::pair<const char*, const char*> expected[] = {
        {"Engine", "KAVRO"}, {"Mode", "Echo Chamber"}, {"Effect", "100"}, {"Macro 1", "20"},
        {"Macro 2", "70"},   {"Macro 3", "50"},        {"Macro 4", "30"}, {"Input", "8.0"},
        {"Output", "-24.0"}, {"Flip", "On"},           {"Mix", "100"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(jsonValue(applied.out, name), value) << name;
    EXPECT_NE(applied.err.find("vexlo: preset 'Tape Echo Slap  [Tape Echo Slap]' (engine from "
                               "folder 'Kavro Tapes'; folder 'Delays'): Engine KAVRO, Mode Echo "
                               "Chamber, Effect 100 %"),
              std::string::npos)
        << applied.err;

    // --engine picks the bank the name is matched in; later options override the file.
    RunResult overridden = run({"params", "--preset", tape, "--engine", "PENTU", "--m1", "90",
                                "--mode", "3", "--json", "-q"});
    ASSERT_EQ(overridden.exitCode, 0) << overridden.err;
    EXPECT_EQ(overridden.err, "");
    EXPECT_EQ(jsonValue(overridden.out, "Engine"), "PENTU");
    // The table holds twelve modes for each engine in turn. PENTU is engine 5 and the user's mode
    // 3 is the third of its twelve, so the entry is 5 * 12 + 2 = 62.
    EXPECT_EQ(jsonValue(overridden.out, "Mode"), vexlo::kModeTable[5 * 12 + 2].name);
    EXPECT_EQ(jsonValue(overridden.out, "Macro 1"), "90");
    // Only Macro 1 was overridden on the command line, so Macro 2 must still hold the file's
    // value.
    EXPECT_EQ(jsonValue(overridden.out, "Macro 2"), "70");
    RunResult pentu = run({"params", "--preset", tape, "--engine", "PENTU", "--json", "-q"});
    ASSERT_EQ(pentu.exitCode, 0) << pentu.err;
    EXPECT_EQ(jsonValue(pentu.out, "Engine"), "PENTU");
    // The expected mode is asked of the plug-in's own matching code and not written down, so the
    // test checks that the tool agrees with the loader and stays valid when the matching rules
    // change.
    const int pentuMode = vexlo::matchMode(5, "Tape Echo Slap", "Delays");
    EXPECT_EQ(jsonValue(pentu.out, "Mode"), vexlo::kModeTable[5 * 12 + pentuMode].name);

    // Inside the plug-in's library the bank is the one the scan gives: the root's sub-folder
    // zai-extras, not the folder below it that names another engine.
    const std::string wide = root + "/zai-extras/Pentu Styles/Wide.patch";
    // The variable for the plug-in folder is not set by this test yet, so the file is just a path.
    // Of the folders above it the nearest that names an engine decides, which is Pentu Styles.
    RunResult byPath = run({"params", "--preset", wide, "--json"});
    ASSERT_EQ(byPath.exitCode, 0) << byPath.err;
    EXPECT_EQ(jsonValue(byPath.out, "Engine"), "PENTU") << "nearest folder naming an engine";
    {
        // The same file is now part of the library the plug-in uses, so the bank folder decides
        // instead: zai-extras gives ZAI. The braces limit the changed environment to these checks.
        ScopedEnvironment environment("QEL_PLUGIN_FOLDER", path("Plugin"));
        RunResult inLibrary = run({"params", "--preset", wide, "--json"});
        ASSERT_EQ(inLibrary.exitCode, 0) << inLibrary.err;
        EXPECT_EQ(jsonValue(inLibrary.out, "Engine"), "ZAI");
        EXPECT_EQ(jsonValue(inLibrary.out, "Effect"), "40");
        // The folder's name takes part in the match, as in the loader.
        const int zaiMode = vexlo::matchMode(0, "", "Pentu Styles");
        // ZAI is engine 0, so its modes start at the beginning of the table and the matched number
        // is the index. The name passed to the match above is empty because this preset's file
        // holds no name of its own.
        EXPECT_EQ(jsonValue(inLibrary.out, "Mode"), vexlo::kModeTable[zaiMode].name);
        EXPECT_NE(inLibrary.err.find("(engine from folder 'zai-extras' of the library; folder "
                                     "'Pentu Styles')"),
                  std::string::npos)
            << inLibrary.err;
    }

    // The render hears the preset: at Mix 0 only its Output level of -24 dB acts, until
    // --output overrides it.
    writeAudio(path("in.wav"), testSignal(2, 44100, 1.0), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    Audio input = readAudio(path("in.wav"));
    // A null entry means that the option is left out, so the first render uses the preset's level
    // and the second overrides it with 0 dB.
    const char* outputs[] = {nullptr, "0"};
    const double gains[] = {-24.0, 0.0};
    for (int r = 0; r < 2; ++r) {
        std::vector<std::string> arguments = {
            "render", path("in.wav"), path("out.wav"), "--preset", tape, "--mix", "0", "-q"};
        if (outputs[r]) arguments.insert(arguments.end(), {"--output", outputs[r]});
        RunResult rendered = run(arguments);
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
        Audio output = readAudio(path("out.wav"));
        ASSERT_EQ(output.frames(), input.frames());
        EXPECT_NEAR(20.0 * std::log10(rms(output, 0.5, 1.0) / rms(input, 0.5, 1.0)), gains[r], 0.2);
    }
}

// A reader of the program and bank exchange files, written from the format's description
// and independent of the tool: big-endian fields, "CcnK" records.
struct StateRecord {
    // The kind decides which of the other fields are filled: FxCk has values, FPCh and FBCh have a
    // chunk, FxBk has programs. The fields of the other kinds stay empty or 0. A bank contains
    // records of this same type, which a vector member allows.
    std::string kind; // FxCk, FPCh, FxBk or FBCh
    uint32_t version = 0;
    uint32_t pluginId = 0;
    uint32_t pluginVersion = 0;
    uint32_t count = 0; // parameters of a program, programs of a bank
    std::string name;   // programs only
    uint32_t currentProgram = 0;
    std::vector<float> values;         // FxCk
    std::vector<uint8_t> chunk;        // FPCh, FBCh
    std::vector<StateRecord> programs; // FxBk
    size_t size = 0;                   // bytes of the whole record
};

// Each byte is made unsigned before it is shifted; a plain char of 0x80 or more could be negative
// and would spread its sign over the higher bits. The bytes 00 00 00 30 in hexadecimal give 48.
// Reading past the end throws, because at() checks the index.
uint32_t bigEndian(const std::string& bytes, size_t at) {
    return (uint32_t(uint8_t(bytes.at(at))) << 24) | (uint32_t(uint8_t(bytes.at(at + 1))) << 16) |
           (uint32_t(uint8_t(bytes.at(at + 2))) << 8) | uint32_t(uint8_t(bytes.at(at + 3)));
}

StateRecord readStateRecord(const std::string& bytes, size_t at = 0) {
    StateRecord record;
    EXPECT_EQ(bytes.substr(at, 4), "CcnK");
    // The stored size leaves out the mark and the size field itself, so 8 is added to get the
    // length of the whole record. The caller needs that sum to find the next record in a bank.
    record.size = bigEndian(bytes, at + 4) + 8;
    record.kind = bytes.substr(at + 8, 4);
    record.version = bigEndian(bytes, at + 12);
    record.pluginId = bigEndian(bytes, at + 16);
    record.pluginVersion = bigEndian(bytes, at + 20);
    record.count = bigEndian(bytes, at + 24);
    // A program has its name at offset 28 and its content from 56 on, whereas a bank uses the same
    // place for the current program and a reserved area. The kind must therefore be known before
    // anything after offset 28 is read.
    if (record.kind == "FxCk" || record.kind == "FPCh") {
        // The name field is always 28 bytes and is cut at its first zero byte. A name that fills
        // the field has no zero, and then all 28 characters are kept.
        record.name = bytes.substr(at + 28, 28);
        record.name = record.name.substr(0, record.name.find('\0'));
        if (record.kind == "FxCk") {
            for (uint32_t i = 0; i < record.count; ++i) {
                uint32_t bits = bigEndian(bytes, at + 56 + 4 * i);
                float value;
                // The bits are copied, not converted, as the file holds the float's own
                // representation in big-endian order.
                std::memcpy(&value, &bits, 4);
                record.values.push_back(value);
            }
            EXPECT_EQ(record.size, 56 + 4 * record.count);
        } else {
            // The chunk has its own length at 56 and its bytes from 60 on. The size in the header
            // must agree with it, which is checked after the copy.
            uint32_t size = bigEndian(bytes, at + 56);
            record.chunk.assign(bytes.begin() + at + 60, bytes.begin() + at + 60 + size);
            EXPECT_EQ(record.size, 60 + size);
        }
    } else {
        // In a bank the current program is at 28, then 124 reserved bytes, which must be zero,
        // fill the space up to 156. Both bank kinds share this part.
        record.currentProgram = bigEndian(bytes, at + 28);
        EXPECT_EQ(bytes.substr(at + 32, 124), std::string(124, '\0'));
        if (record.kind == "FBCh") {
            uint32_t size = bigEndian(bytes, at + 156);
            record.chunk.assign(bytes.begin() + at + 160, bytes.begin() + at + 160 + size);
            EXPECT_EQ(record.size, 160 + size);
        } else {
            // Each program in a bank is a complete record with its own mark and size, so the
            // function calls itself and then moves on by the size it found. With no gap or overlap
            // the final position is the end of the bank, which is the check after the loop.
            size_t next = at + 156;
            for (uint32_t p = 0; p < record.count; ++p) {
                record.programs.push_back(readStateRecord(bytes, next));
                next += record.programs.back().size;
            }
            EXPECT_EQ(record.size, next - at);
        }
    }
    return record;
}

// The entries of the plug-in's chunk (one-byte name length, name, plain and normalised
// value) as raw bytes by name, without the six text parameters: their values only tell
// polling hosts that a text changed, and the plug-in's loader moves them on its own time.
std::map<std::string, std::string> settingsIn(const std::vector<uint8_t>& chunk) {
    // The chunk becomes a map so two chunks can be compared entry by entry, and a failed
    // comparison shows the name of the setting that differs.
    std::map<std::string, std::string> entries;
    const std::string bytes(chunk.begin(), chunk.end());
    // A chunk shorter than its 12-byte header, or with another mark, gives an empty map.
    if (bytes.size() < 12 || bytes.substr(0, 4) != "QELP") return entries;
    size_t at = 12;
    // The number of entries is stored in two bytes with the low one first, unlike the big-endian
    // fields of the file around the chunk.
    const uint32_t count = uint8_t(bytes[8]) | uint8_t(bytes[9]) << 8;
    for (uint32_t i = 0; i < count && at < bytes.size(); ++i) {
        size_t length = uint8_t(bytes[at]);
        std::string name = bytes.substr(at + 1, length);
        const char* const texts[] = {"loaded", "modename", "l1", "l2", "l3", "l4"};
        // Only the listed text parameters are skipped; the eight value bytes of every other entry
        // are kept raw, so even the smallest difference in a value counts.
        if (std::find(std::begin(texts), std::end(texts), name) == std::end(texts))
            entries[name] = bytes.substr(at + 1 + length, 8);
        // An entry takes one byte for the length, the name, and eight bytes of values, so a name
        // of six letters fills 15 bytes. The position must move on for skipped entries too, or the
        // next name would be read from the middle of a value.
        at += 1 + length + 8;
    }
    // Whatever follows the entries is compared as well, under a key in brackets, so data added
    // behind the settings cannot change unnoticed.
    entries["(extra)"] = bytes.substr(at);
    return entries;
}

std::unique_ptr<vsthost::Instance> freshInstance(const std::string& plugin) {
    // The reason for a failed load is delivered through this string, and the check prints it, so a
    // test that cannot load its plug-in says why.
    std::string error;
    auto instance = vsthost::Instance::create(plugin, error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
}

std::string displayOf(vsthost::Instance& plugin, const std::string& name) {
    // An unknown name gives a negative index, which is turned into a text that no real display
    // would equal, so the comparison fails and names the parameter.
    int index = plugin.findParameter(name);
    return index < 0 ? "(no " + name + ")" : plugin.parameterDisplay(index);
}

// Two decimals, to match how the tool prints a tail: 0.5 becomes "0.50".
std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

const char* const kEarlyReflections = "/usr/lib/lxvst/DragonflyEarlyReflections-vst.so";

TEST_F(CliTest, ClippingIsCountedAndReportedWhileTheFileIsStillWritten) {
    Audio input = testSignal(2, 44100, 0.5);
    writeAudio(path("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    struct Case {
        const char* format;
        const char* output; // Output level in dB
        bool quiet;
        bool clips;
    };
    // The cases separate what causes the warning: an integer format with too much gain clips,
    // while the same gain in float or a lower gain in pcm16 does not.
    const Case cases[] = {
        {"pcm16", "12", true, true}, // even --quiet reports lost samples
        {"pcm24", "12", false, true},
        {"float", "12", false, false}, // float keeps samples beyond full scale
        {"pcm16", "-6", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " at " + c.output + " dB");
        std::vector<std::string> arguments = {
            "render",   path("in.wav"), path("out.wav"), "--mix", "0",      "--output", c.output,
            "--format", c.format,       "--tempo",       "96",    "--tail", "0.25"};
        if (c.quiet) arguments.push_back("-q");
        RunResult result = run(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        Audio output = readAudio(path("out.wav"));
        // A tail of 0.25 s adds 11025 frames.
        ASSERT_EQ(output.frames(), input.frames() + 11025);
        size_t atFullScale = 0;
        float peaks[2] = {0.0f, 0.0f};
        for (size_t i = 0; i < output.frames(); ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                float v = output.at(i, ch);
                // The positive limit is that of 16 bits with a little room for rounding. A 24-bit
                // file reaches slightly higher, so its clipped samples pass as well, together with
                // a few that came close without being clipped; the later comparison allows for 3
                // of them.
                if (v >= 32767.0f / 32768.0f - 1e-6f || v <= -1.0f) ++atFullScale;
                peaks[ch] = std::max(peaks[ch], std::fabs(v));
            }
        }
        const std::string warning = "vexlo: warning: ";
        size_t at = result.err.find(warning);
        if (!c.clips) {
            EXPECT_EQ(at, std::string::npos) << result.err;
        } else {
            ASSERT_NE(at, std::string::npos) << result.err;
            // The warning must begin with the count itself, as the number is read right behind the
            // prefix.
            long reported = std::stol(result.err.substr(at + warning.size()));
            // The file holds the clipped samples at full scale (a few others may round there).
            EXPECT_NEAR(reported, static_cast<long>(atFullScale), 3);
            // A floor on the count makes sure the signal clipped in earnest; otherwise a report
            // near zero could agree with a file that had hardly been driven too far.
            EXPECT_GT(reported, 1000);
            EXPECT_NE(result.err.find("use --format float to keep them, or lower --output by at "
                                      "least "),
                      std::string::npos)
                << result.err;
        }
        if (c.quiet) {
            // With -q the warning must be the one line left. The summary checked below is hidden
            // then, so the rest of the loop is skipped.
            EXPECT_EQ(countLines(result.err, "vexlo: "), 1) << result.err;
            continue;
        }
        // The summary: settings as used, and each channel's peak as the file holds it
        // (above full scale only where the samples are float).
        EXPECT_NE(
            result.err.find(std::string("vexlo: settings: engine ZAI, mode Wide Halo, Output ") +
                            (c.output[0] == '-' ? "-6.0" : "12.0") +
                            " dB, Mix 0 %, tempo 96 BPM, tail 0.25 s\n"),
            std::string::npos)
            << result.err;
        // The search for the right channel uses the separator in front of its letter, so it finds
        // the entry in the same list of peaks and not some other R in the text.
        for (int ch = 0; ch < 2; ++ch) {
            const std::string label = ch == 0 ? "peak L " : ", R ";
            size_t shown = result.err.find(label);
            ASSERT_NE(shown, std::string::npos) << result.err;
            double printed = std::stod(result.err.substr(shown + label.size()));
            // The samples of a clipped file cannot exceed 1.0, so a printed peak above 0 dB there
            // has to be the level before clipping. Without clipping the printed value must match
            // the file, within slightly more than rounding to one decimal would cost.
            if (c.clips)
                EXPECT_GT(printed, 0.0);
            else
                EXPECT_NEAR(printed, 20.0 * std::log10(peaks[ch]), 0.06);
        }
    }
}

TEST_F(CliTest, StateFilesRestoreTheSettingsBitForBit) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.5), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    RunResult first = run({"render", path("in.wav"), path("first.wav"), "--mode", "Dub Echo",
                           "--m1", "73", "--flip", "--output", "-3.5", "--save-state",
                           path("dub.fxp"), "--ramp", "Effect=20:80"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.err.find("vexlo: wrote " + path("dub.fxp")), std::string::npos) << first.err;

    // One program as a chunk, with the plug-in's identity.
    const std::string program = readFile(path("dub.fxp"));
    StateRecord record = readStateRecord(program);
    // The size from the header equals the length of the file, so nothing follows the record.
    EXPECT_EQ(record.size, program.size());
    EXPECT_EQ(record.kind, "FPCh");
    EXPECT_EQ(record.version, 1u);
    EXPECT_EQ(record.pluginId, 0x45727245u);
    EXPECT_EQ(record.pluginVersion, 1000u);
    EXPECT_EQ(record.count, 20u);
    EXPECT_EQ(record.name, "TESSIL - Dub Echo"); // the mode it holds, as programs are named
    ASSERT_GE(record.chunk.size(), 4u);
    EXPECT_EQ(std::string(record.chunk.begin(), record.chunk.begin() + 4), "QELP");

    // A fresh instance takes the chunk and holds the settings, with the ramp at its start,
    // and gives the same bytes back.
    auto fresh = freshInstance(VEXLO_PLUGIN_PATH);
    // Loading the chunk into a separate instance checks it without the tool's own loading code, so
    // an error made the same way in saving and loading cannot hide.
    ASSERT_TRUE(fresh->setChunk(record.chunk));
    // Effect is 20 because the ramp runs from 20 to 80 and the state holds the settings as they
    // are at its start, not where the render ended.
    const std::pair<const char*, const char*> expected[] = {
        {"Engine", "TESSIL"}, {"Mode", "Dub Echo"}, {"Macro 1", "73"},
        {"Flip", "On"},       {"Output", "-3.5"},   {"Effect", "20"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(displayOf(*fresh, name), value) << name;
    // The chunks are compared through the map of settings and not byte by byte, since the text
    // parameters may differ between two instances with the same settings.
    EXPECT_EQ(settingsIn(fresh->getChunk()), settingsIn(record.chunk));

    // Loaded by the tool: the same state, the same file, the same sound.
    RunResult again =
        run({"params", "--state", path("dub.fxp"), "--save-state", path("again.fxp"), "-q"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    StateRecord rewritten = readStateRecord(readFile(path("again.fxp")));
    // Equal length together with equal settings shows that no entry was lost or added on the way
    // through the tool.
    EXPECT_EQ(rewritten.size, program.size());
    EXPECT_EQ(settingsIn(rewritten.chunk), settingsIn(record.chunk));
    RunResult restored = run({"render", path("in.wav"), path("restored.wav"), "--state",
                              path("dub.fxp"), "--ramp", "Effect=20:80", "-q"});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    // The same sound to the bit. The files themselves differ in their peak chunk's time stamp
    // whenever the two renders fall in different seconds.
    const Audio restoredAudio = readAudio(path("restored.wav"));
    const Audio firstAudio = readAudio(path("first.wav"));
    ASSERT_EQ(restoredAudio.samples.size(), firstAudio.samples.size());
    // Comparing zero bytes would succeed, so there must be samples for the next check to mean
    // anything.
    ASSERT_GT(firstAudio.samples.size(), 0u);
    // Comparing memory is stricter than comparing floats, as it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(restoredAudio.samples.data(), firstAudio.samples.data(),
                          firstAudio.samples.size() * sizeof(float)),
              0);

    // A bank: the chunk form with the program count and the current program.
    RunResult bank =
        run({"params", "--program", "3", "--m2", "10", "--save-state", path("bank.fxb"), "-q"});
    ASSERT_EQ(bank.exitCode, 0) << bank.err;
    const std::string bankBytes = readFile(path("bank.fxb"));
    StateRecord banked = readStateRecord(bankBytes);
    EXPECT_EQ(banked.size, bankBytes.size());
    EXPECT_EQ(banked.kind, "FBCh");
    // The version is 2 for a bank, while the single program above has 1. The count now means
    // programs, of which there are 6, and no longer the 20 parameters.
    EXPECT_EQ(banked.version, 2u);
    EXPECT_EQ(banked.pluginId, 0x45727245u);
    EXPECT_EQ(banked.count, 6u);
    EXPECT_EQ(banked.currentProgram, 3u);
    auto other = freshInstance(VEXLO_PLUGIN_PATH);
    ASSERT_TRUE(other->setChunk(banked.chunk));
    // Program 3 must bring its own mode, and the macro changed after choosing it must still be 10.
    // If the program were chosen again after the change, the macro would be lost.
    EXPECT_EQ(displayOf(*other, "Mode"), "Lab Sequence");
    EXPECT_EQ(displayOf(*other, "Macro 2"), "10");
    EXPECT_EQ(settingsIn(other->getChunk()), settingsIn(banked.chunk));
    RunResult bankAgain = run({"params", "--state", path("bank.fxb"), "--json", "-q"});
    ASSERT_EQ(bankAgain.exitCode, 0) << bankAgain.err;
    EXPECT_EQ(jsonValue(bankAgain.out, "Macro 2"), "10");
}

// A bank of parameter programs (FxBk), as hosts write for plug-ins without chunks, loaded into
// this one, whose program switch loads a factory program's values: the selected program's
// values from the file are the ones in use afterwards.
TEST_F(CliTest, AValueBankKeepsTheSelectedProgramsValues) {
    // Writes the highest byte first, the order that bigEndian above reads. The bank is put
    // together by hand here because this plug-in saves chunks, so the tool would not produce such
    // a file for it.
    auto u32 = [](std::string& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    auto f32 = [&](std::string& out, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(out, bits);
    };
    constexpr uint32_t kId = 0x45727245, kVersion = 1000;
    std::string body;
    for (int p = 0; p < 6; ++p) {
        std::string program = "FxCk";
        u32(program, 1);
        u32(program, kId);
        u32(program, kVersion);
        u32(program, 20);
        std::string name = "bank program " + std::to_string(p);
        // The name field has a fixed width, so the name is filled up with zeros to 28 bytes. Any
        // other length would shift every value behind it.
        name.resize(28, '\0');
        program += name;
        for (int i = 0; i < 20; ++i) {
            // Every parameter without a line of its own gets the middle of its range. Engine is
            // 0.6 because QUORB is number 3 on a scale from 0 to 5, and 3 / 5 is 0.6. Program 2
            // alone has 0.73 and 0.21, so values taken from any other program would show as 10 and
            // 90.
            float value = 0.5f;
            if (i == 1) value = 0.6f;                  // Engine: QUORB
            if (i == 3) value = p == 2 ? 0.73f : 0.1f; // Effect
            if (i == 5) value = p == 2 ? 0.21f : 0.9f; // Macro 2
            if (i == 9) value = 0.4f;                  // Mix
            f32(program, value);
        }
        std::string record = "CcnK";
        // The size counts what follows it: 4 bytes of kind, 16 of fields, 28 of name and 80 of
        // values, 128 in all. The full record is 8 bytes longer.
        u32(record, static_cast<uint32_t>(program.size()));
        body += record + program;
    }
    std::string header = "FxBk";
    u32(header, 2);
    u32(header, kId);
    u32(header, kVersion);
    u32(header, 6);
    u32(header, 2); // the selected program
    header += std::string(124, '\0');
    std::string bank = "CcnK";
    // The bank's size covers its own 148 bytes after the size field and six program records of 136
    // bytes, 964 together.
    u32(bank, static_cast<uint32_t>(header.size() + body.size()));
    writeFile(path("values.fxb"), bank + header + body);

    RunResult loaded = run({"params", "--state", path("values.fxb"), "--json", "-q"});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    EXPECT_EQ(jsonValue(loaded.out, "Engine"), "QUORB");
    EXPECT_EQ(jsonValue(loaded.out, "Effect"), "73");
    // 21 is the file's value for program 2. A tool that set the values first and switched the
    // program afterwards would show the factory program's value instead.
    EXPECT_EQ(jsonValue(loaded.out, "Macro 2"), "21");
    EXPECT_EQ(jsonValue(loaded.out, "Mix"), "40");
}

TEST_F(CliTest, StateFilesOfAPluginWithoutChunksHoldItsParameterValues) {
    if (!exists(kEarlyReflections)) GTEST_SKIP() << "dragonfly-reverb-vst is not installed";
    for (const char* name : {"er.fxp", "er.fxb"}) {
        SCOPED_TRACE(name);
        RunResult saved = run({"params", "--plugin", kEarlyReflections, "--set", "Dry Level=12.5",
                               "--save-state", path(name), "-q"});
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        const std::string bytes = readFile(path(name));
        StateRecord record = readStateRecord(bytes);
        EXPECT_EQ(record.size, bytes.size());
        // The ID is four characters packed into one number with the first in the highest byte, the
        // order in which they stand in the file.
        EXPECT_EQ(record.pluginId, static_cast<uint32_t>('d' << 24 | 'f' << 16 | 'e' << 8 | 'r'));
        // For a bank the first program is examined, for a single program the record itself, so the
        // same checks serve both file types.
        const StateRecord& values = record.kind == "FxBk" ? record.programs.at(0) : record;
        EXPECT_EQ(record.kind, std::string(name) == "er.fxp" ? "FxCk" : "FxBk");
        EXPECT_EQ(values.kind, "FxCk");

        // The values, set on a fresh instance, read back as stored and show the setting.
        auto fresh = freshInstance(kEarlyReflections);
        ASSERT_EQ(values.values.size(), static_cast<size_t>(fresh->numParameters()));
        for (size_t i = 0; i < values.values.size(); ++i) {
            fresh->setParameter(static_cast<int>(i), values.values[i]);
            // Exact equality is meant: the instance must hand back the very number that was
            // stored, or saving and loading repeatedly would let the settings drift.
            EXPECT_EQ(fresh->getParameter(static_cast<int>(i)), values.values[i]) << i;
        }
        EXPECT_EQ(std::stod(displayOf(*fresh, "Dry Level")), 12.5);

        RunResult loaded =
            run({"params", "--plugin", kEarlyReflections, "--state", path(name), "--json", "-q"});
        ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
        EXPECT_EQ(std::stod(jsonValue(loaded.out, "Dry Level")), 12.5);
    }
}

// A state file that never ends (a link to /dev/zero reports no size) is read only up to the
// limit of a plug-in state, then refused as input.
TEST_F(CliTest, AnEndlessStateFileIsReadUpToTheLimit) {
    // Because the link reports no length, a check of the file size beforehand could not stop this
    // read. The limit of 268435456 bytes, 256 MiB, has to be applied while reading.
    ASSERT_EQ(symlink("/dev/zero", path("zero.fxp").c_str()), 0);
    RunResult result = run({"params", "--state", path("zero.fxp"), "-q"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.err.find("holds more than 268435456 bytes"), std::string::npos) << result.err;
}

TEST_F(CliTest, BadStateFilesAreRefusedWithTheirProblem) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The damaged files below are made from a state the tool has just written, so each differs
    // from an accepted file in the one point under test.
    ASSERT_EQ(run({"params", "--save-state", path("good.fxp"), "-q"}).exitCode, 0);
    const std::string good = readFile(path("good.fxp"));
    // Replaces as many bytes as it inserts, so the length of the file and all later offsets stay
    // the same.
    auto patched = [&](size_t at, const std::string& bytes) {
        std::string copy = good;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    // A parameter program claiming a billion values after its header.
    std::string values = good.substr(0, 56);
    // The record is cut to its 56-byte header and made consistent again: the size becomes 0x30,
    // which is 48, or 56 without the first 8 bytes. Only the count of 0x40000000 values is then
    // impossible. The explicit length of 4 is needed because the strings contain zero bytes, which
    // would otherwise end them.
    values.replace(8, 4, "FxCk");
    values.replace(24, 4, std::string("\x40\x00\x00\x00", 4));
    values.replace(4, 4, std::string("\x00\x00\x00\x30", 4));
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The offsets follow the record's layout: 8 is the kind, 16 the plug-in ID, 56 the chunk's
    // length and 60 its first byte. The last case passes all checks of the file itself and is
    // turned down by the plug-in, which no longer finds its mark at the start of the chunk.
    const Case cases[] = {
        {"wave.fxp", readFile(path("in.wav")),
         "is not a plug-in state file (.fxp or .fxb): the file "
         "starts with 'RIFF' instead of 'CcnK'"},
        {"empty.fxp", "", "is cut short"},
        {"short.fxp", good.substr(0, 60), "is cut short or damaged: the file claims"},
        {"other.fxp", patched(16, "abcd"),
         "holds a program of another plug-in: its plug-in ID is 0x61626364 'abcd', the plug-in "
         "in use has 0x45727245 'ErrE'"},
        {"kind.fxp", patched(8, "FxZZ"), "is of an unknown kind 'FxZZ'"},
        {"huge.fxp", patched(56, std::string("\x7f\xff\xff\xff", 4)),
         "its chunk claims 2147483647 bytes, but only"},
        {"values.fxp", values, "claims 1073741824 parameter values"},
        {"refused.fxp", patched(60, "XXXX"), "holds a chunk the plug-in refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.name), c.bytes);
        writeFile(path("out.wav"), "earlier");
        RunResult result =
            run({"render", path("in.wav"), path("out.wav"), "--state", path(c.name)});
        EXPECT_EQ(result.exitCode, 3);
        // The message must begin with the file's full name, so the user knows which file is meant
        // before reading what is wrong with it.
        EXPECT_NE(result.err.find("vexlo: state file '" + path(c.name) + "' "), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(readFile(path("out.wav")), "earlier");
    }
}

TEST_F(CliTest, LibraryPresetsAreChosenThroughTheParametersAsAHostWould) {
    ScopedEnvironment environment("QEL_PLUGIN_FOLDER", makeLibrary());
    // Listed with the library's names, not "scanning...".
    RunResult listed = run({"params", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // The first preset of the first bank is selected from the start, but a selection is not a
    // load, which is why the last of these three says that no preset is loaded.
    EXPECT_EQ(jsonValue(listed.out, "Folder"), "Pentu Styles");
    EXPECT_EQ(jsonValue(listed.out, "Preset"), "Wide");
    EXPECT_EQ(jsonValue(listed.out, "Loaded"), "no preset loaded");

    struct Case {
        std::vector<std::string> choice;
        std::vector<std::pair<const char*, const char*>> expected;
    };
    // The expected text for the first case lacks its closing bracket: 14 letters, two spaces, a
    // bracket and 14 letters are 31 characters, and the host is given no more than that.
    const Case cases[] = {
        // By names, in any order on the command line; the preset sets engine and mode.
        {{"--set", "Preset=Tape Echo Slap", "--set", "Folder=delays", "--set", "Bank=KAVRO"},
         {{"Engine", "KAVRO"},
          {"Mode", "Echo Chamber"},
          {"Effect", "100"},
          {"Flip", "On"},
          {"Loaded", "Tape Echo Slap  [Tape Echo Slap"}}}, // as a host is given it
        // The last part of a sub-folder's name, and a position.
        {{"--set", "Bank=1", "--set", "Folder=1", "--set", "Preset=Short"},
         {{"Preset", "Fills / Short"}, {"Macro 2", "90"}, {"Loaded", "Fills / Short"}}},
        {{"--set", "Bank=KAVRO", "--set", "Folder=0", "--set", "Preset=1"},
         {{"Loaded", "Loose One"}, {"Effect", "10"}}},
        // The preset the plug-in starts with selected is loaded too, and options after it
        // still override it.
        {{"--set", "Preset=Wide", "--m1", "5"},
         {{"Engine", "ZAI"}, {"Effect", "40"}, {"Macro 1", "5"}, {"Loaded", "Wide"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"params", "--json", "-q"};
        // The choices are added in the order written. In the first case the preset comes before
        // its folder and bank, so the tool has to settle the bank first, then the folder, then the
        // preset, whatever the order given.
        arguments.insert(arguments.end(), c.choice.begin(), c.choice.end());
        SCOPED_TRACE(c.choice[1]);
        RunResult result = run(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(jsonValue(result.out, name), value) << name;
    }

    // No folder is named here, so the bank's first one applies, the loose presets. That is why the
    // message offers just Loose One and not the presets in Delays.
    RunResult unknown = run({"params", "--set", "Bank=KAVRO", "--set", "Preset=Nothing"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("no preset 'Nothing' here; Preset offers: Loose One"),
              std::string::npos)
        << unknown.err;
    // Position 0 is the first in any list, but an empty bank has none, so even this must be
    // refused.
    RunResult empty = run({"params", "--set", "Bank=TESSIL", "--set", "Preset=0"});
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_NE(empty.err.find("bank TESSIL holds no presets"), std::string::npos) << empty.err;

    // The render hears it: Tape Echo Slap's Output of -24 dB at Mix 0.
    writeAudio(path("in.wav"), testSignal(2, 44100, 1.0), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    RunResult rendered = run({"render", path("in.wav"), path("out.wav"), "--set", "Bank=KAVRO",
                              "--set", "Folder=Delays", "--set", "Preset=0", "--mix", "0", "-q"});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
    Audio input = readAudio(path("in.wav"));
    Audio output = readAudio(path("out.wav"));
    EXPECT_NEAR(20.0 * std::log10(rms(output, 0.5, 1.0) / rms(input, 0.5, 1.0)), -24.0, 0.2);
}

TEST_F(CliTest, ALibraryPresetThePluginCannotLoadFailsTheRender) {
    const std::string folder = makeLibrary();
    // The file has the right extension and place, so the library lists it and it can be chosen.
    // Only loading it shows that it has no values.
    writeTreeFile(folder + "/Content/Quav/Kavro Tapes/presets/Delays/Broken.patch",
                  "no values in here");
    ScopedEnvironment environment("QEL_PLUGIN_FOLDER", folder);
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    RunResult result = run({"render", path("in.wav"), path("out.wav"), "--set", "Bank=KAVRO",
                            "--set", "Folder=Delays", "--set", "Preset=Broken"});
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_NE(result.err.find("the plug-in could not load preset 'Broken'"), std::string::npos)
        << result.err;
    // No output may exist afterwards, since a render with the wrong sound would be harder to
    // notice than a failed one.
    EXPECT_FALSE(exists(path("out.wav")));
}

TEST_F(CliTest, DashReadsStandardInputAndWritesStandardOutput) {
    Audio input = testSignal(2, 48000, 0.5);
    writeAudio(path("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    Audio stored = readAudio(path("in.wav"));
    struct Case {
        std::vector<std::string> arguments;
        const char* magic; // the first bytes standard output must hold
    };
    // An empty mark stands for an output with a name. Standard output must then be empty, as the
    // comparison takes its first four characters and expects none.
    const Case cases[] = {
        {{"render", "-", "-", "--mix", "0"}, "RIFF"},
        {{"render", "-", "-", "--mix", "0", "--type", "flac"}, "fLaC"},
        {{"render", "-", path("file.wav"), "--mix", "0"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        // The second argument names the file that the tool gets as its standard input.
        RunResult result = run(c.arguments, path("in.wav"));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // Everything on standard output is the audio; the messages are on standard error.
        EXPECT_EQ(result.out.substr(0, 4), c.magic);
        EXPECT_NE(result.err.find("vexlo: wrote "), std::string::npos) << result.err;
        // The harness keeps what the tool wrote to standard output in .stdout, so the audio is
        // read from there unless the case names a file.
        Audio output = readAudio(c.magic[0] ? path(".stdout") : path("file.wav"));
        ASSERT_EQ(output.frames(), stored.frames());
        EXPECT_EQ(output.rate, 48000);
        double worst = 0.0;
        for (size_t i = 0; i < stored.samples.size(); ++i)
            worst = std::max(worst, std::fabs(double(output.samples[i]) - stored.samples[i]));
        // The limit is 2 to the power of -23, one step of a 24-bit sample, so the audio may differ
        // by no more than its last bit.
        EXPECT_LE(worst, 1.0 / 8388608);
    }
    writeFile(path("empty"), "");
    RunResult empty = run({"render", "-", path("out.wav")}, path("empty"));
    EXPECT_EQ(empty.exitCode, 3);
    EXPECT_NE(empty.err.find("standard input is empty"), std::string::npos) << empty.err;
    EXPECT_FALSE(exists(path("out.wav")));
}

TEST_F(CliTest, AutomaticTailRendersUntilTheOutputIsSilent) {
    writeAudio(path("click.wav"), click(44100, 0.5, 0.1), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // The level of -90 dBFS as a sample value, about 0.0000316.
    const double silent = std::pow(10.0, -90.0 / 20.0);
    struct Case {
        std::vector<std::string> settings;
        double shortest; // seconds of tail at least
    };
    const Case cases[] = {
        {{"--mix", "0"}, 0.5}, // dry: just the silent stretch
        {{"--mode", "Plate 1974", "--effect", "100", "--m1", "100"}, 1.0}, // a reverb rings on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[1]);
        std::vector<std::string> arguments = {"render", path("click.wav"), path("out.wav"),
                                              "--tail", "auto"};
        arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
        RunResult result = run(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        Audio output = readAudio(path("out.wav"));
        ASSERT_GT(output.frames(), 22050u);
        // The input is half a second, 22050 frames, and everything beyond is tail.
        const size_t tail = output.frames() - 22050;
        EXPECT_GE(tail, static_cast<size_t>(c.shortest * 44100));
        // The last half second is silent, and the render stopped as soon as it was.
        const size_t window = 22050;
        // The check stops at the first loud frame and names it, since one such frame already
        // breaks the rule.
        for (size_t i = output.frames() - window; i < output.frames(); ++i)
            ASSERT_LT(std::max(std::fabs(output.at(i, 0)), std::fabs(output.at(i, 1))), silent)
                << i;
        // The frame just before the silent half second must still be audible; otherwise the render
        // could have stopped earlier. When the tail is exactly half a second, that frame belongs
        // to the input and proves nothing.
        if (tail > window) {
            size_t before = output.frames() - window - 1;
            EXPECT_GE(std::max(std::fabs(output.at(before, 0)), std::fabs(output.at(before, 1))),
                      silent);
        }
        EXPECT_NE(result.err.find("tail " + formatSeconds(tail / 44100.0) +
                                  " s (auto: until 0.5 s below -90 dBFS)"),
                  std::string::npos)
            << result.err;
    }
    // A mode whose own noise never fades stops once its level holds steady, well before the
    // limit, and says so instead of advising a longer tail.
    RunResult endless = run({"render", path("click.wav"), path("out.wav"), "--tail", "auto",
                             "--mode", "Vinyl Dust", "--effect", "100"});
    ASSERT_EQ(endless.exitCode, 0) << endless.err;
    // Subtracting a floating-point number makes the whole expression floating-point, so a file
    // shorter than the input would give a negative time and not a huge unsigned one.
    const double endlessTail = (readAudio(path("out.wav")).frames() - 22050.0) / 44100.0;
    // The bound is generous, because what matters is that the render ended by noticing the steady
    // level and did not run on to the limit.
    EXPECT_LT(endlessTail, 20.0);
    char stopped[32];
    std::snprintf(stopped, sizeof stopped, "stopped %.1f s after the input", endlessTail);
    EXPECT_NE(endless.err.find(std::string("the mode sounds without input (its own noise); the "
                                           "render ") +
                               stopped),
              std::string::npos)
        << endless.err;
    EXPECT_EQ(endless.err.find("limit of --tail auto"), std::string::npos) << endless.err;
}

TEST_F(CliTest, ARenderThatCutsOffASoundingTailSaysSo) {
    writeAudio(path("click.wav"), click(44100, 0.5, 0.1), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::vector<std::string> reverb = {"--mode", "Plate 1974", "--effect", "100"};
    struct Case {
        std::vector<std::string> settings;
        bool noted;
    };
    // Only the first case ends while something still sounds and may say so. The last is the same
    // render with -q, so it shows that the note is hidden and not that the tail is silent.
    const Case cases[] = {
        {reverb, true},                                      // the reverb rings past the input
        {{"--mix", "0"}, false},                             // the input itself had ended
        {{"--mode", "Plate 1974", "--tail", "auto"}, false}, // rendered until silent
        {{"--mode", "Plate 1974", "--effect", "100", "-q"}, false}, // quiet hides notes
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"render", path("click.wav"), path("out.wav")};
        arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
        SCOPED_TRACE(arguments.back());
        RunResult result = run(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err.find("still sounding when the render ended") != std::string::npos,
                  c.noted)
            << result.err;
    }
}

TEST_F(CliTest, AnUnknownModeIsLookedUpInEveryEngine) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // The cases go from a near miss to no resemblance at all: a typing error gets one suggestion,
    // a shared word gets every engine that has it, a mode of another engine gets the option to
    // change, and a name like nothing gets the command that lists the modes.
    const Case cases[] = {
        {{"--mode", "Chp 16"}, "no engine has a mode 'Chp 16'; did you mean 'Chop 16' (TESSIL)?"},
        {{"--mode", "tape stp"}, "did you mean 'Tape Stop' (TESSIL)?"},
        // A part of several names, in every engine.
        {{"--mode", "tape"},
         "did you mean 'Tape Glow' (ZAI), 'Found Tape' (KAVRO), 'Tape Stop' (TESSIL), 'Tape Stop "
         "Down' (MIRVA)?"},
        {{"--mode", "Glitch"}, "did you mean 'Glitch Repeat' (TESSIL)?"},
        {{"--engine", "ZAI", "--mode", "Chop 16"},
         "engine ZAI has no mode 'Chop 16'; 'Chop 16' is a mode of TESSIL (use --engine TESSIL, "
         "or leave --engine out)"},
        {{"--engine", "ZAI", "--mode", "Dub Ech"},
         "engine ZAI has no mode 'Dub Ech'; did you mean 'Dub Echo' (TESSIL)?"},
        {{"--mode", "xyzzy"}, "no engine has a mode 'xyzzy' ('vexlo modes' lists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::vector<std::string> arguments = {"params"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        RunResult result = run(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // Names match in any letter case and spacing, and pick their engine.
    RunResult found = run({"params", "--mode", "plate1974", "--json"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    // No engine was given, so KAVRO can only come from the mode that was found.
    EXPECT_EQ(jsonValue(found.out, "Engine"), "KAVRO");
    EXPECT_EQ(jsonValue(found.out, "Mode"), "Plate 1974");
}

TEST_F(CliTest, ThePluginsOwnLogShowsOnlyWhenVerbose) {
    RunResult plain = run({"params"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    // Nothing at all may reach standard error in an ordinary run, although the plug-in writes log
    // lines to the same stream.
    EXPECT_EQ(plain.err, "");
    for (const char* flag : {"-v", "--verbose"}) {
        // Verbose and quiet are given together on purpose: the plug-in's log follows the first,
        // and the second does not take it away.
        RunResult verbose = run({"params", flag, "-q"});
        ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
        EXPECT_EQ(countLines(verbose.err, "[plugin] Vexlo: presets "), 1) << verbose.err;
    }
    // Errors of the tool are always shown.
    RunResult error = run({"params", "--mode", "Nothing Like It"});
    EXPECT_EQ(error.exitCode, 2);
    EXPECT_EQ(countLines(error.err, "vexlo: "), 1) << error.err;
}

TEST_F(CliTest, ModeDetailsSayWhatEachControlMoves) {
    RunResult json = run({"modes", "--details", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // Macros that drive nothing in their mode, and Flip turning a sweep round.
    for (const char* expected :
         {"\"name\": \"Chop 16\", \"macros\": [\"Pattern\", \"Rate\", \"Smooth\", \"Space\"], "
          "\"units\": [",
          "\"name\": \"Tape Stop Down\", \"macros\": [\"Length\", \"Wobble\", \"Filter\", "
          "\"Space\"], \"units\": ["}) {
        // Each mode is one line of the output, so cutting at the line's end keeps the checks below
        // from finding their text in another mode's record.
        size_t at = json.out.find(expected);
        ASSERT_NE(at, std::string::npos) << expected << "\n" << json.out;
        std::string record = json.out.substr(at, json.out.find('\n', at) - at);
        SCOPED_TRACE(record);
        const bool chop = record.find("Chop 16") != std::string::npos;
        // The lists are in the order of the macros. Chop 16 begins with a macro that moves
        // something, Tape Stop Down with one that moves nothing, which appears as an empty list
        // and is not left out.
        EXPECT_NE(record.find(chop ? "\"macroMoves\": [[\"gate pattern\"" : "\"macroMoves\": [[]"),
                  std::string::npos);
        if (chop) {
            EXPECT_NE(record.find("], [], ["), std::string::npos) << "Smooth moves nothing";
        }
    }
    size_t spin = json.out.find("\"name\": \"Spin Cycle\"");
    ASSERT_NE(spin, std::string::npos);
    std::string spinRecord = json.out.substr(spin, json.out.find('\n', spin) - spin);
    EXPECT_NE(spinRecord.find("\"flipReverses\": [\"modulation rate\"]"), std::string::npos)
        << spinRecord;
    // The two leading spaces and the key identify the start of a record, so this counts one line
    // for each of the 72 modes.
    EXPECT_EQ(countLines(json.out, "  {\"engine\""), 72);

    RunResult text = run({"modes", "--details"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("TESSIL 1 Chop 16\n  Units:"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  Macro 3 (Smooth):     nothing\n"), std::string::npos) << text.out;
    const size_t bitMelt = text.out.find("ZAI 3 Bit Melt\n");
    ASSERT_NE(bitMelt, std::string::npos);
    // The search for the effect's line starts at the mode's own heading, as every mode has such a
    // line and the first in the text belongs to another one.
    const std::string effectLine = text.out.substr(text.out.find("Effect:", bitMelt), 80);
    EXPECT_NE(effectLine.find("filter cutoff (down)"), std::string::npos)
        << "Bit Melt's Effect closes the filter: " << effectLine;

    // The macros carry their names in the mode; inspect without a file takes the plug-in
    // in use.
    RunResult params = run({"params", "--mode", "Chop 16"});
    ASSERT_EQ(params.exitCode, 0) << params.err;
    EXPECT_NE(params.out.find("4      Macro 1 (Pattern)"), std::string::npos) << params.out;
    RunResult paramsJson = run({"params", "--mode", "Chop 16", "--json"});
    // The macro's name in the chosen mode is a field of its own, so a script can read it without
    // taking the label apart.
    EXPECT_NE(paramsJson.out.find("\"macroName\": \"Smooth\""), std::string::npos);
    RunResult inspect = run({"inspect"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("Effect name:     Vexlo\n"), std::string::npos) << inspect.out;
}

TEST_F(CliTest, TheTypesOfTheMachinesLibsndfileAreNamedAndWritten) {
    RunResult help = run({"render", "--help"});
    ASSERT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Audio types (libsndfile"), std::string::npos) << help.out;
    Audio input = testSignal(2, 48000, 1.0);
    writeAudio(path("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    struct Case {
        const char* name;
        int format;
        const char* listed;
    };
    const Case cases[] = {
        {"out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, ".ogg (Vorbis)"},
        {"out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, ".opus"},
        {"out.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, ".caf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What libsndfile can write depends on how it was built, so a type this machine lacks is
        // passed over and not counted as a failure.
        if (!sndfileWrites(c.format, 48000)) continue;
        EXPECT_NE(help.out.find(c.listed), std::string::npos) << help.out;
        RunResult result = run({"render", path("in.wav"), path(c.name), "--mix", "0", "-q"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        Audio output = readAudio(path(c.name));
        EXPECT_EQ(output.channels, 2);
        // Coded types keep the level, not the samples.
        EXPECT_NEAR(static_cast<double>(output.frames()), 48000.0, 1000.0);
        // The level is taken from the middle of the file, because an encoder may add or lose some
        // frames at the ends, for which the length check leaves 1000. A ratio within 10 % shows
        // that the audio was neither scaled nor left empty.
        EXPECT_NEAR(rms(output, 0.2, 0.8) / rms(input, 0.2, 0.8), 1.0, 0.1);
    }
}

// The man page holds the help of every command the tool lists, with each of its options,
// and renders without a warning.
TEST_F(CliTest, TheManPageCarriesEveryCommandAndOption) {
    const std::string rendered = path("vexlo.txt");
    const std::string command = "MANWIDTH=120 man --warnings -l '" VEXLO_MANPAGE_PATH "' 2>'" +
                                path("man.err") + "' | col -b >'" + rendered + "'";
    // The shell reports the exit status of the last command in the pipe, which is col. A complaint
    // from man does not show here and is caught by the next check, which wants its error output
    // empty. col -b removes the overstriking used for bold text, so that words can be found as
    // plain text.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(readFile(path("man.err")), "");
    const std::string page = readFile(rendered);
    const std::string mainHelp = run({"--help"}).out;
    // The list of commands ends at the first empty line after its heading.
    const size_t from = mainHelp.find("Commands:\n"), to = mainHelp.find("\n\n", from);
    ASSERT_NE(from, std::string::npos);
    std::istringstream commands(mainHelp.substr(from, to - from));
    int seen = 0;
    for (std::string line; std::getline(commands, line);) {
        std::istringstream words(line);
        std::string name;
        // A command is indented by exactly two spaces; deeper lines continue a description. The
        // help command is left out because it has no section of its own to look for.
        if (line.rfind("  ", 0) != 0 || line[2] == ' ' || !(words >> name) || name == "help")
            continue;
        ++seen;
        EXPECT_NE(page.find("vexlo " + name + "\n"), std::string::npos) << name;
        const std::string help = run({"help", name}).out;
        // Every pair of dashes in the help starts a candidate, which is extended over letters,
        // digits and further dashes. For "--save-state FILE" this yields "--save-state". The
        // search then goes on two characters further, so a dash pair is not found twice.
        for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
            size_t end = at + 2;
            while (end < help.size() &&
                   (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
                ++end;
            const std::string option = help.substr(at, end - at);
            // Two dashes alone are not an option name and would match nearly anywhere in the page.
            if (option.size() > 2) {
                EXPECT_NE(page.find(option), std::string::npos) << option;
            }
        }
    }
    // Without a fixed count a changed layout of the help could leave the loop with nothing to
    // check, and the test would pass.
    EXPECT_EQ(seen, 7) << mainHelp;
    for (const char* section : {"EXIT STATUS", "EXAMPLES", "130"})
        EXPECT_NE(page.find(section), std::string::npos) << section;
}

} // namespace

#else

// This branch is used when no path to the tool is defined. The fixture class does not exist then,
// so the test is a plain one, and it reports itself as skipped so that the absence shows in the
// results.
TEST(CliTest, NeedsTheNativeTool) {
    GTEST_SKIP() << "the vexlo tool is built natively only";
}

#endif
