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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "effect/mode_table.h"
#include "presets/preset_reader.h"

extern char** environ;

namespace {

struct Audio {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples; // interleaved
    size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
    float at(size_t frame, int channel) const { return samples[frame * channels + channel]; }
};

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Lines that start with prefix (the plug-in may add log lines of its own).
int countLines(const std::string& text, const std::string& prefix) {
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) ++count;
    return count;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Writes a file, making the folders above it.
void writeTreeFile(const std::string& path, const std::string& bytes) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    writeFile(path, bytes);
}

// Sets an environment variable for the tool runs of one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() { unsetenv(name); }

private:
    const char* name;
};

// The value text of one parameter in the output of 'params --json'.
std::string jsonValue(const std::string& json, const std::string& name) {
    const std::string key = "\"name\": \"" + name + "\"";
    size_t at = json.find(key);
    if (at == std::string::npos) return "(no " + name + ")";
    at = json.find("\"value\": \"", at);
    if (at == std::string::npos) return "(no value)";
    at += 10;
    return json.substr(at, json.find('"', at) - at);
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexlo-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }

    // A plug-in folder with a library: two bank folders (one with a presets folder), a
    // sub-folder, loose files, and what the scan leaves out.
    std::string makeLibrary() {
        const std::string folder = path("Plugin");
        const std::string root = folder + "/Content/Quav";
        const std::string tape = R"({"key": "preset", "valueName": "Tape Echo Slap"}
            {"key": "effect", "value": 2.5} {"key": "variation", "value": 0.2}
            {"key": "var1", "value": 0.7} {"key": "input", "value": 1.0}
            {"key": "output", "value": 0.0001} {"key": "flip", "value": 1})";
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

    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Starts the tool with its output going to files; returns the process id.
    pid_t start(const std::vector<std::string>& arguments) {
        std::vector<std::string> words = {VEXLO_CLI_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, path(".stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, path(".stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(result, 0) << "cannot start " << VEXLO_CLI_PATH;
        return pid;
    }

    RunResult finish(pid_t pid) {
        RunResult result;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        result.out = readFile(path(".stdout"));
        result.err = readFile(path(".stderr"));
        return result;
    }

    RunResult run(const std::vector<std::string>& arguments) { return finish(start(arguments)); }

    // Names in the folder, without the captured output files.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        DIR* folder = opendir(dir.c_str());
        while (dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && name != ".stdout" && name != ".stderr")
                names.push_back(name);
        }
        closedir(folder);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
};

void writeAudio(const std::string& path, const Audio& audio, int format) {
    SF_INFO info{};
    info.channels = audio.channels;
    info.samplerate = audio.rate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.frames()));
    sf_close(file);
}

Audio readAudio(const std::string& path) {
    Audio audio;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return audio;
    audio.channels = info.channels;
    audio.rate = info.samplerate;
    audio.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    return audio;
}

// Noise and a tone, different in each channel, within full scale.
Audio testSignal(int channels, int rate, double seconds) {
    Audio audio;
    audio.channels = channels;
    audio.rate = rate;
    size_t frames = static_cast<size_t>(seconds * rate);
    uint32_t state = 12345;
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
            double tone = std::sin(2.0 * M_PI * (220.0 + 110.0 * c) * i / rate);
            audio.samples.push_back(static_cast<float>(0.3 * noise + 0.5 * tone));
        }
    }
    return audio;
}

// A single full-scale click at the given time in otherwise silent stereo.
Audio click(int rate, double seconds, double at) {
    Audio audio;
    audio.channels = 2;
    audio.rate = rate;
    audio.samples.assign(static_cast<size_t>(seconds * rate) * 2, 0.0f);
    size_t frame = static_cast<size_t>(at * rate);
    audio.samples[frame * 2] = audio.samples[frame * 2 + 1] = 0.9f;
    return audio;
}

double rms(const Audio& audio, double from, double to) {
    size_t begin = static_cast<size_t>(from * audio.rate);
    size_t end = std::min(audio.frames(), static_cast<size_t>(to * audio.rate));
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        for (int c = 0; c < audio.channels; ++c)
            sum += audio.at(i, c) * audio.at(i, c);
    return end > begin ? std::sqrt(sum / ((end - begin) * audio.channels)) : 0.0;
}

// Frames from the click to the loudest point of the output after it (its first echo).
long echoDelay(const Audio& audio, double clickAt) {
    size_t start = static_cast<size_t>(clickAt * audio.rate) + 500;
    size_t best = start;
    float peak = 0.0f;
    for (size_t i = start; i < audio.frames(); ++i) {
        float level = std::fabs(audio.at(i, 0)) + std::fabs(audio.at(i, 1));
        if (level > peak) peak = level, best = i;
    }
    return static_cast<long>(best) - static_cast<long>(clickAt * audio.rate);
}

TEST_F(CliTest, MixZeroReproducesTheInputWithinTheFormat) {
    struct Case {
        const char* name;
        int channels;
        int format;
        const char* block;
        double step; // one sample step of the format; 0 for float
    };
    const Case cases[] = {
        {"mono16.wav", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "512", 1.0 / 32768},
        {"stereo24.wav", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "100", 1.0 / 8388608},
        {"float.wav", 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "1", 0.0},
        {"stereo.flac", 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "4096", 1.0 / 32768},
        {"stereo.aiff", 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "333", 1.0 / 8388608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Audio input = testSignal(c.channels, 48000, 0.5);
        writeAudio(path(c.name), input, c.format);
        Audio stored = readAudio(path(c.name));
        std::string out = path(std::string("out-") + c.name);
        // A busy mode, so the dry path is what Mix 0 must leave.
        RunResult result = run({"render", path(c.name), out, "--engine", "QUORB", "--mode", "3",
                                "--effect", "100", "--mix", "0", "--block", c.block, "-q"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        Audio output = readAudio(out);
        ASSERT_EQ(output.channels, 2);
        EXPECT_EQ(output.rate, 48000);
        ASSERT_EQ(output.frames(), stored.frames());
        // Output 0 dB is a gain within a float step of 1, so integer samples may move by
        // at most one step of their format, float samples by a float step.
        size_t beyondOneStep = 0;
        for (size_t i = 0; i < output.frames(); ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                float expected = stored.at(i, std::min(ch, c.channels - 1));
                double step = c.step > 0.0 ? c.step : 2.4e-7 * std::fabs(expected);
                if (std::fabs(output.at(i, ch) - expected) > step) ++beyondOneStep;
            }
        }
        EXPECT_EQ(beyondOneStep, 0u);
    }
}

TEST_F(CliTest, TempoMovesTheEchoAndTailRendersItPastTheEnd) {
    // Dub Echo's delay is a third of a beat with Macro 1 at 50: 0.1667 s at 120 BPM.
    writeAudio(path("click.wav"), click(44100, 1.0, 0.1), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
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
        ASSERT_EQ(output.frames(), 44100u);
        delays[t] = echoDelay(output, 0.1);
    }
    EXPECT_NEAR(delays[0], 7350, 40);
    EXPECT_NEAR(delays[1], 14700, 40);

    // A click near the end: its echo only exists when the tail is rendered.
    writeAudio(path("late.wav"), click(44100, 0.5, 0.45), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::vector<std::string> withTail = {"render", path("late.wav"), path("tail.wav"), "--tail",
                                         "1.5"};
    withTail.insert(withTail.end(), settings.begin(), settings.end());
    ASSERT_EQ(run(withTail).exitCode, 0);
    Audio tail = readAudio(path("tail.wav"));
    ASSERT_EQ(tail.frames(), 44100u * 2);
    EXPECT_NEAR(echoDelay(tail, 0.45), 7350, 40);
    EXPECT_GT(rms(tail, 0.55, 1.0), 1e-3);
}

TEST_F(CliTest, StartBeatShiftsTheRhythmicPattern) {
    // A steady tone through a sixteenth-note gate: starting half a beat later must give the
    // pattern of the first render half a beat (11025 frames at 120 BPM) further on.
    Audio tone;
    tone.channels = 2;
    tone.rate = 44100;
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
    for (int lag = 0; lag <= 50; ++lag) {
        double mismatch = 0.0;
        for (size_t w = 10; w + lag < first.size() && w < 200; ++w)
            mismatch += std::fabs(later[w] - first[w + lag]);
        if (mismatch < bestMismatch) bestMismatch = mismatch, bestLag = lag;
    }
    EXPECT_EQ(bestLag, 25);
}

TEST_F(CliTest, RampSweepsAParameterAcrossTheRender) {
    writeAudio(path("tone.wav"), testSignal(2, 44100, 2.0), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    RunResult result = run({"render", path("tone.wav"), path("ramp.wav"), "--mix", "0", "--ramp",
                            "Output=-24:0", "-q"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Audio input = readAudio(path("tone.wav"));
    Audio output = readAudio(path("ramp.wav"));
    // The level in dB follows the sweep: -24 dB at the start, -12 in the middle, 0 at the end.
    auto gainDb = [&](double from, double to) {
        return 20.0 * std::log10(rms(output, from, to) / rms(input, from, to));
    };
    EXPECT_NEAR(gainDb(0.0, 0.05), -23.5, 1.0);
    EXPECT_NEAR(gainDb(0.975, 1.025), -12.0, 1.0);
    EXPECT_NEAR(gainDb(1.95, 2.0), -0.5, 1.0);
}

TEST_F(CliTest, IntegerOutputClipsAtFullScaleInsteadOfWrapping) {
    Audio input = testSignal(2, 44100, 0.3);
    writeAudio(path("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    RunResult result = run({"render", path("in.wav"), path("loud.wav"), "--mix", "0", "--output",
                            "12", "--format", "pcm16", "-q"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Audio loud = readAudio(path("loud.wav"));
    ASSERT_EQ(loud.samples.size(), input.samples.size());
    size_t flipped = 0;
    for (size_t i = 0; i < input.samples.size(); ++i) {
        if (std::fabs(input.samples[i]) > 0.05f && (loud.samples[i] > 0) != (input.samples[i] > 0))
            ++flipped;
    }
    EXPECT_EQ(flipped, 0u);
    EXPECT_EQ(*std::max_element(loud.samples.begin(), loud.samples.end()), 32767.0f / 32768.0f);
    EXPECT_EQ(*std::min_element(loud.samples.begin(), loud.samples.end()), -1.0f);
}

TEST_F(CliTest, SettingsByNameReachThePlugin) {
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
    size_t records = 0;
    for (size_t at = modes.out.find("\"name\""); at != std::string::npos;
         at = modes.out.find("\"name\"", at + 1))
        ++records;
    EXPECT_EQ(records, 72u);
    EXPECT_NE(modes.out.find("{\"engine\": \"TESSIL\", \"engineIndex\": 2, \"number\": 1, "
                             "\"name\": \"Chop 16\", \"macros\": [\"Pattern\", \"Rate\", "
                             "\"Smooth\", \"Space\"]}"),
              std::string::npos)
        << modes.out;
}

TEST_F(CliTest, EveryErrorNamesTheProblemAndLeavesTheOutputAlone) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(path("six.wav"), testSignal(6, 44100, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeFile(path("text.wav"), "not audio at all");
    writeFile(path("fake.so"), "not a shared object");
    writeFile(path("plain-file"), "x");
    const std::string previous = "an earlier render that must survive";
    const std::string in = path("in.wav");
    const std::string out = path("out.wav");
    // A real shared library without a plug-in entry point: the one holding sf_open.
    Dl_info library{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&sf_open), &library), 0);
    const std::string notPlugin = library.dli_fname;
    // Four folders deep, so no folder the tool looks at for an engine name is random.
    const std::string noEngine = path("a/b/c/d/values.patch");
    writeTreeFile(noEngine, R"({"key": "effect", "value": 0.5})");
    writeTreeFile(path("a/b/c/d/empty.patch"), "{\"value\": 1}");

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"render", path("missing.wav"), out}, 3, "cannot read input"},
        {{"render", path("text.wav"), out}, 3, "WAV, AIFF and FLAC"},
        {{"render", path("six.wav"), out}, 3, "has 6 channels"},
        {{"render", in, out, "--engine", "BOGUS"},
         2,
         "unknown engine 'BOGUS'; choose one of: ZAI, KAVRO, TESSIL, QUORB, MIRVA, PENTU"},
        {{"render", in, out, "--engine", "ZAI", "--mode", "Chop 16"},
         2,
         "engine ZAI has no mode 'Chop 16'; its modes: 1 Wide Halo, 2 Glass Cloud"},
        {{"render", in, out, "--mode", "13"}, 2, "has no mode '13'"},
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
        {{"render", in, path("out.mp3")}, 2, "name it .wav, .aiff, .aif or .flac"},
        {{"render", in, path("out.flac"), "--format", "float"}, 2, "cannot hold float"},
        {{"render", in, out, "--plugin", path("nothing.so")}, 4, "not found"},
        {{"render", in, out, "--plugin", path("fake.so")}, 4, "a VST 2.4 plug-in built for"},
        {{"render", in, out, "--plugin", notPlugin}, 4, "is not a VST 2.4 plug-in"},
        {{"render", in, path("no-folder/out.wav")}, 5, "folder"},
        {{"render", in, path("plain-file/out.wav")}, 5, "cannot write output"},
        {{"render", in, dir}, 2, "cannot tell the file type"},
        {{"render", in, out, "--plot", path("no-folder/p.png")}, 5, "does not exist"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"inspect"}, 2, "inspect needs one plug-in file"},
        {{"presets", "--plugin", path("nothing.so")}, 4, "not found"},
        {{"presets", "extra"}, 2, "presets takes no file names"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& word : c.arguments)
            shown += " " + word;
        SCOPED_TRACE(shown);
        writeFile(out, previous);
        std::vector<std::string> before = listing();
        RunResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(countLines(result.err, "vexlo: "), 1) << result.err;
        EXPECT_EQ(readFile(out), previous);
        EXPECT_EQ(listing(), before);
    }
    // The codes are documented where a user looks for them.
    RunResult help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* code : {"  2    bad command line", "  3    the input", "  4    the plug-in",
                             "  5    an output", "  130  interrupted"})
        EXPECT_NE(help.out.find(code), std::string::npos) << code;
}

TEST_F(CliTest, AnInterruptedRenderLeavesNothingBehind) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeFile(path("out.wav"), "earlier");
    // A ten-minute tail keeps the render busy long enough to be stopped midway.
    pid_t pid = start({"render", path("in.wav"), path("out.wav"), "--tail", "600", "-q"});
    bool partialSeen = false;
    for (int i = 0; i < 500 && !partialSeen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const std::string& name : listing())
            if (name.find(".partial-") != std::string::npos) partialSeen = true;
    }
    ASSERT_TRUE(partialSeen);
    kill(pid, SIGINT);
    RunResult result = finish(pid);
    EXPECT_EQ(result.exitCode, 130);
    EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
    EXPECT_EQ(readFile(path("out.wav")), "earlier");
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.wav", "out.wav"}));
}

TEST_F(CliTest, DemoWritesEveryProgramAndAPictureThatDecodes) {
    RunResult result = run({"demo", path("demo")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(path("demo") + "/demo.png"), std::string::npos) << result.out;

    Audio dry = readAudio(path("demo/0-dry-loop.wav"));
    ASSERT_EQ(dry.frames(), 8u * 44100); // four bars at 120 BPM
    EXPECT_GT(rms(dry, 0.0, 8.0), 0.05);
    const char* programs[] = {"1-zai-wide-halo.wav",    "2-kavro-found-tape.wav",
                              "3-tessil-chop-16.wav",   "4-quorb-lab-sequence.wav",
                              "5-mirva-riser-verb.wav", "6-pentu-glue.wav"};
    for (const char* name : programs) {
        SCOPED_TRACE(name);
        Audio wet = readAudio(path("demo/") + name);
        ASSERT_EQ(wet.frames(), 10u * 44100); // the loop and a two-second tail
        double difference = 0.0;
        for (size_t i = 0; i < dry.samples.size(); ++i)
            difference += std::fabs(wet.samples[i] - dry.samples[i]);
        EXPECT_GT(difference / dry.samples.size(), 1e-4) << "the program left the loop as it was";
    }

    cairo_surface_t* picture = cairo_image_surface_create_from_png(path("demo/demo.png").c_str());
    ASSERT_EQ(cairo_surface_status(picture), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(picture), 1600);
    EXPECT_GT(cairo_image_surface_get_height(picture), 7 * 200); // a row per file
    cairo_surface_destroy(picture);

    // Running it again replaces the files and leaves no temporary ones.
    ASSERT_EQ(run({"demo", path("demo"), "-q"}).exitCode, 0);
    std::string command = "ls -A '" + path("demo") + "' | wc -l > '" + path("count") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(std::stoi(readFile(path("count"))), 8);
}

TEST_F(CliTest, RendersThroughAThirdPartyReverb) {
    std::string reverb;
    for (const char* candidate :
         {"/usr/lib/lxvst/DragonflyRoomReverb-vst.so", "/usr/lib/lxvst/DragonflyPlateReverb-vst.so",
          "/usr/lib/lxvst/DragonflyHallReverb-vst.so"}) {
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
    ASSERT_EQ(wet.frames(), static_cast<size_t>(1.8 * 44100));
    EXPECT_GT(rms(wet, 0.4, 0.8), 1e-3) << "no reverb tail after the input ended";
    EXPECT_GT(rms(wet, 0.4, 0.8), 10.0 * rms(wet, 1.7, 1.8)) << "the tail does not decay";

    // Settings by name work on any plug-in's parameters.
    RunResult dry = run({"render", path("burst.wav"), path("dry.wav"), "--plugin", reverb, "--set",
                         "Dry Level=0", "--tail", "0.5", "-q"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_LT(rms(readAudio(path("dry.wav")), 0.0, 0.3), 0.5 * rms(wet, 0.0, 0.3));
}

TEST_F(CliTest, PresetsListsTheLibraryThePluginWouldSee) {
    const std::string folder = makeLibrary();
    const std::string root = folder + "/Content/Quav";
    RunResult listed = run({"presets", "--plugin-folder", folder, "-q"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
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
    ASSERT_EQ(none.exitCode, 0) << none.err;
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
        EXPECT_EQ(result.out.rfind("Plug-in folder: " + c.folder + " (found from the plug-in ", 0),
                  0u)
            << result.out;
    }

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
    EXPECT_EQ(jsonValue(overridden.out, "Mode"), vexlo::kModeTable[5 * 12 + 2].name);
    EXPECT_EQ(jsonValue(overridden.out, "Macro 1"), "90");
    EXPECT_EQ(jsonValue(overridden.out, "Macro 2"), "70");
    RunResult pentu = run({"params", "--preset", tape, "--engine", "PENTU", "--json", "-q"});
    ASSERT_EQ(pentu.exitCode, 0) << pentu.err;
    EXPECT_EQ(jsonValue(pentu.out, "Engine"), "PENTU");
    const int pentuMode = vexlo::matchMode(5, "Tape Echo Slap", "Delays");
    EXPECT_EQ(jsonValue(pentu.out, "Mode"), vexlo::kModeTable[5 * 12 + pentuMode].name);

    // Inside the plug-in's library the bank is the one the scan gives: the root's sub-folder
    // zai-extras, not the folder below it that names another engine.
    const std::string wide = root + "/zai-extras/Pentu Styles/Wide.patch";
    RunResult byPath = run({"params", "--preset", wide, "--json"});
    ASSERT_EQ(byPath.exitCode, 0) << byPath.err;
    EXPECT_EQ(jsonValue(byPath.out, "Engine"), "PENTU") << "nearest folder naming an engine";
    {
        ScopedEnvironment environment("QEL_PLUGIN_FOLDER", path("Plugin"));
        RunResult inLibrary = run({"params", "--preset", wide, "--json"});
        ASSERT_EQ(inLibrary.exitCode, 0) << inLibrary.err;
        EXPECT_EQ(jsonValue(inLibrary.out, "Engine"), "ZAI");
        EXPECT_EQ(jsonValue(inLibrary.out, "Effect"), "40");
        // The folder's name takes part in the match, as in the loader.
        const int zaiMode = vexlo::matchMode(0, "", "Pentu Styles");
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

} // namespace

#else

TEST(CliTest, NeedsTheNativeTool) {
    GTEST_SKIP() << "the vexlo tool is built natively only";
}

#endif
