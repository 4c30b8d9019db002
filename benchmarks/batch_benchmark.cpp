// Wall-clock time of `vexlo render --out-dir` over the same eight files with 1, 2 and 4 jobs,
// the tool started as a user would. Run it pinned to the cores it may use (taskset -c 0-3)
// to see how the jobs scale: on four free cores, 4 jobs should take a third of the time of 1
// or less. The per-file plug-in load and file writing are part of what is timed.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Writes eight WAV files to a temporary folder once, then runs the command-line tool as a child
// process over all of them in each timed iteration. The benchmark argument sets the job count, and
// a non-zero result from the child ends the run with an error. The inputs are a function-local
// static, so every job count renders the same files and their creation stays outside the timed
// loop. The child inherits this process's environment through environ.
extern char** environ;

namespace {

constexpr int kFiles = 8;
constexpr int kRate = 44100;
constexpr double kSeconds = 20.0;

// Sends the lowest byte first, as WAV requires, whatever the host's byte order. With bytes = 2,
// 0x1234 goes out as 34 12, and a negative sample keeps its two's complement low half.
void put(std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit stereo WAV of a tone and noise, different in each file.
void writeInput(const std::string& path, int seed) {
    const uint32_t frames = static_cast<uint32_t>(kSeconds * kRate);
    const uint32_t bytes = frames * 4;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The RIFF size excludes the file's first 8 bytes: 36 of header plus 882000 frames of 4 bytes
    // gives 3528036.
    put(out, 36 + bytes, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, 2, 2);
    put(out, kRate, 4);
    put(out, kRate * 4, 4);
    put(out, 4, 2);
    put(out, 16, 2);
    out.write("data", 4);
    put(out, bytes, 4);
    uint32_t state = 12345u + static_cast<uint32_t>(seed);
    for (uint32_t i = 0; i < frames; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            state = state * 1664525u + 1013904223u;
            const double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
            const double tone =
                std::sin(2.0 * M_PI * (110.0 * (seed + 1) + 55.0 * channel) * i / kRate);
            // Noise and tone together stay within 1.4, so samples reach 12600 at most and fit
            // int16_t without clipping.
            put(out, static_cast<uint32_t>(static_cast<int16_t>(9000.0 * (0.4 * noise + tone))), 2);
        }
    }
}

struct Inputs {
    std::string folder;
    std::vector<std::string> files;
    Inputs() {
        char pattern[] = "/tmp/vexlo-batch-bench-XXXXXX";
        folder = mkdtemp(pattern);
        for (int i = 0; i < kFiles; ++i) {
            files.push_back(folder + "/take" + std::to_string(i) + ".wav");
            writeInput(files.back(), i);
        }
    }
    ~Inputs() { std::system(("rm -rf '" + folder + "'").c_str()); }
};

// Takes words by value so that argv can point into writable copies that live until the return.
// posix_spawn does not search PATH, so the first word must be a path to the program.
int runTool(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // This start value does not decode as a normal exit, so a failed spawn returns -1, as does a
    // child ended by a signal.
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_RenderEightFiles(benchmark::State& state) {
    static Inputs inputs;
    const std::string jobs = std::to_string(state.range(0));
    std::vector<std::string> words = {VEXLO_CLI_PATH,
                                      "render",
                                      "--plugin",
                                      VEXLO_PLUGIN_PATH,
                                      "--out-dir",
                                      inputs.folder + "/out",
                                      "--jobs",
                                      jobs,
                                      "--mode",
                                      "Wide Halo",
                                      "--tail",
                                      "2",
                                      "-q"};
    words.insert(words.end(), inputs.files.begin(), inputs.files.end());
    for (auto _ : state) {
        if (runTool(words) != 0) {
            state.SkipWithError("vexlo render --out-dir failed");
            return;
        }
    }
    state.counters["files"] = kFiles;
    // One iteration counts as 8 * (20 + 2) = 176 seconds of audio. The 2.0 mirrors the --tail
    // argument, so change both together. The rate is per wall-clock second because of UseRealTime
    // below; the rendering happens in a child, outside this process's own CPU time.
    state.counters["audio_seconds_per_second"] =
        benchmark::Counter(kFiles * (kSeconds + 2.0) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RenderEightFiles)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
