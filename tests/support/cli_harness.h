#pragma once

// Runs the built vexlo tool as a user would from a shell, in a scratch folder of its own,
// with small audio files made by the test.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace cli_harness {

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

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class CliHarness : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexlo-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }

    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Starts the tool with its output going to files (and its input from one, if given);
    // returns the process id. With ownSession it leads a session of its own, so whatever it
    // starts can be found by the session's id.
    pid_t start(const std::vector<std::string>& arguments, const std::string& input = "",
                bool ownSession = false) {
        std::vector<std::string> words = {VEXLO_CLI_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                         O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, path(".stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, path(".stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        int result = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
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

    RunResult run(const std::vector<std::string>& arguments, const std::string& input = "") {
        return finish(start(arguments, input));
    }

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

inline void writeAudio(const std::string& path, const Audio& audio, int format) {
    SF_INFO info{};
    info.channels = audio.channels;
    info.samplerate = audio.rate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.frames()));
    sf_close(file);
}

// Everything a decoder gets from the file, read until it gives no more (a stream's header
// may not say its length).
inline Audio readAudio(const std::string& path) {
    Audio audio;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return audio;
    audio.channels = info.channels;
    audio.rate = info.samplerate;
    std::vector<float> chunk(4096 * static_cast<size_t>(info.channels));
    while (sf_count_t got = sf_readf_float(file, chunk.data(), 4096))
        audio.samples.insert(audio.samples.end(), chunk.begin(),
                             chunk.begin() + got * info.channels);
    sf_close(file);
    return audio;
}

// Noise and a tone, different in each channel, within full scale.
inline Audio testSignal(int channels, int rate, double seconds) {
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

// Sets an environment variable for the tool runs of one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() { unsetenv(name); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name;
};

// Whether this machine's libsndfile writes a type and encoding at a rate.
inline bool sndfileWrites(int format, int rate) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = format;
    return sf_format_check(&info) != 0;
}

// The same samples to the bit in the same bytes; a float WAV's PEAK chunk holds the time
// it was written, so those four bytes may differ.
inline void expectSameFile(const std::string& written, const std::string& expected) {
    SCOPED_TRACE(written);
    const Audio a = readAudio(written), b = readAudio(expected);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.channels, b.channels);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    EXPECT_EQ(std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)), 0);
    std::string left = readFile(written), right = readFile(expected);
    ASSERT_EQ(left.size(), right.size());
    const size_t peak = left.find("PEAK");
    if (peak != std::string::npos && peak + 16 <= left.size() &&
        right.compare(peak, 4, "PEAK") == 0) {
        left.replace(peak + 12, 4, "time");
        right.replace(peak + 12, 4, "time");
    }
    EXPECT_TRUE(left == right) << "the files differ beyond their samples";
}

} // namespace cli_harness
