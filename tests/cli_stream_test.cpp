// The built vexlo tool at the edges of real files and pipes: inputs shorter than their
// headers say, outputs that are devices or FIFOs, audio that flows through pipes as it is
// rendered, and the levels of coded types.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <poll.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "cli_harness.h"

namespace {

using namespace cli_harness;
using Clock = std::chrono::steady_clock;

// Everything one end of a pipe gives until it closes.
std::string drain(int fd) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

bool writeAllTo(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// What libsndfile writes when its output is a pipe, as an encoder in a shell pipeline would.
std::string encodedIntoAPipe(const Audio& audio, int format) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::string bytes;
    std::thread reader([&] { bytes = drain(ends[0]); });
    SF_INFO info{};
    info.channels = audio.channels;
    info.samplerate = audio.rate;
    info.format = format;
    SNDFILE* file = sf_open_fd(ends[1], SFM_WRITE, &info, SF_TRUE);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file) {
        sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.frames()));
        sf_close(file);
    } else {
        close(ends[1]);
    }
    reader.join();
    close(ends[0]);
    return bytes;
}

// Frames a decoder gets from the file, read until it gives no more.
int64_t framesHeld(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return -1;
    std::vector<float> chunk(4096 * static_cast<size_t>(info.channels));
    int64_t frames = 0;
    while (sf_count_t got = sf_readf_float(file, chunk.data(), 4096))
        frames += got;
    sf_close(file);
    return frames;
}

// The first bytes of a WAV file whose length is not known yet, as stream writers make it.
std::string streamingWavHeader(int rate, int channels) {
    std::string header;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header.push_back(static_cast<char>(value >> (8 * i)));
    };
    header += "RIFF";
    put(0xFFFFFFFFu, 4);
    header += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(static_cast<uint32_t>(channels), 2);
    put(static_cast<uint32_t>(rate), 4);
    put(static_cast<uint32_t>(rate * channels * 2), 4);
    put(static_cast<uint32_t>(channels * 2), 2);
    put(16, 2);
    header += "data";
    put(0xFFFFFFFFu, 4);
    return header;
}

// 16-bit little-endian samples of a quiet tone, for a stream made on the fly.
std::string toneSamples(int rate, int channels, int64_t firstFrame, int64_t frames) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(frames * channels * 2));
    for (int64_t i = firstFrame; i < firstFrame + frames; ++i) {
        auto value = static_cast<int16_t>(6000.0 * std::sin(2.0 * M_PI * 330.0 * i / rate));
        for (int c = 0; c < channels; ++c) {
            bytes.push_back(static_cast<char>(value & 0xff));
            bytes.push_back(static_cast<char>((value >> 8) & 0xff));
        }
    }
    return bytes;
}

class CliStreamTest : public CliHarness {
protected:
    // A run of the tool whose standard input, output or any other descriptor are pipes.
    struct Piped {
        pid_t pid = -1;
        int input = -1;  // write end of its standard input, if asked for
        int output = -1; // read end of its standard output, if asked for
        int extra = -1;  // read end of the pipe it has as descriptor 5, if asked for
    };

    Piped startPiped(const std::vector<std::string>& arguments, bool pipeIn, bool pipeOut,
                     bool pipeFive = false, const std::string& inputFile = "") {
        std::vector<std::string> words = {VEXLO_CLI_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int in[2] = {-1, -1}, out[2] = {-1, -1}, five[2] = {-1, -1};
        if (pipeIn) {
            EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        }
        if (pipeOut) {
            EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        }
        if (pipeFive) {
            EXPECT_EQ(pipe2(five, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipeIn)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(
                &actions, 0, inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY, 0);
        if (pipeOut)
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, path(".stdout").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (pipeFive) posix_spawn_file_actions_adddup2(&actions, five[1], 5);
        posix_spawn_file_actions_addopen(&actions, 2, path(".stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Piped run;
        EXPECT_EQ(posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        if (pipeIn) close(in[0]), run.input = in[1];
        if (pipeOut) close(out[1]), run.output = out[0];
        if (pipeFive) close(five[1]), run.extra = five[0];
        return run;
    }

    // Waits for the tool, stopping it if it runs past the limit (a render that never ends).
    RunResult finishWithin(pid_t pid, int seconds) {
        RunResult result;
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        for (;;) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the tool ran for more than " << seconds << " s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        result.out = readFile(path(".stdout"));
        result.err = readFile(path(".stderr"));
        return result;
    }
};

TEST_F(CliStreamTest, ARenderEndsWhereTheInputsAudioEnds) {
    const Audio audio = testSignal(2, 44100, 2.0);
    // A FLAC stream says no length; an Ogg file cut in half says none either; a FLAC
    // header can claim 2^36 frames over two seconds of audio.
    writeFile(path("piped.flac"), encodedIntoAPipe(audio, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    writeAudio(path("whole.ogg"), audio, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const std::string ogg = readFile(path("whole.ogg"));
    writeFile(path("cut.ogg"), ogg.substr(0, ogg.size() / 2));
    writeAudio(path("whole.flac"), audio, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::string flac = readFile(path("whole.flac"));
    // The total in the stream info: the low 36 bits of the 8 bytes from offset 18.
    for (int i = 0; i < 4; ++i)
        flac[22 + i] = static_cast<char>(0xff);
    flac[21] = static_cast<char>(flac[21] | 0x0f);
    writeFile(path("claims.flac"), flac);
    SF_INFO info{};
    SNDFILE* claims = sf_open(path("claims.flac").c_str(), SFM_READ, &info);
    ASSERT_NE(claims, nullptr);
    sf_close(claims);
    ASSERT_EQ(info.frames, (int64_t(1) << 36) - 1) << "the fixture's header claims 2^36 frames";

    struct Case {
        const char* name;
        bool warns; // the header gave a length, and a longer one
    };
    for (const Case& c : {Case{"piped.flac", false}, {"cut.ogg", false}, {"claims.flac", true}}) {
        const int64_t held = framesHeld(path(c.name));
        ASSERT_GT(held, 0) << c.name;
        for (const char* tail : {"0", "1", "auto"}) {
            SCOPED_TRACE(std::string(c.name) + " --tail " + tail);
            RunResult result = finishWithin(start({"render", path(c.name), path("out.wav"),
                                                   "--tail", tail, "--mode", "Dub Echo"}),
                                            120);
            ASSERT_EQ(result.exitCode, 0) << result.err;
            const int64_t written = framesHeld(path("out.wav"));
            if (std::string(tail) == "0") {
                EXPECT_EQ(written, held);
            }
            if (std::string(tail) == "1") {
                EXPECT_EQ(written, held + 44100);
            }
            if (std::string(tail) == "auto") {
                EXPECT_GT(written, held);
                EXPECT_LE(written, held + 60 * 44100);
            }
            const bool warned = result.err.find("although its header says") != std::string::npos;
            EXPECT_EQ(warned, c.warns) << result.err;
            if (c.warns) {
                EXPECT_NE(result.err.find("ends after 2.00 s of audio, although its header says "
                                          "1558264.78 s"),
                          std::string::npos)
                    << result.err;
            }
        }
    }
}

TEST_F(CliStreamTest, DevicesAndFifosAreWrittenInPlaceAndNeverReplaced) {
    const Audio audio = testSignal(2, 44100, 0.5);
    writeAudio(path("in.wav"), audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    // A FIFO for the audio (no extension: WAV) and one for the state.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(path("state.fxp").c_str(), 0644), 0);
    std::string audioBytes, stateBytes;
    auto readFifo = [&](const std::string& name, std::string& into) {
        return std::thread([this, name, &into] {
            int fd = open(path(name).c_str(), O_RDONLY);
            into = drain(fd);
            close(fd);
        });
    };
    std::thread audioReader = readFifo("fifo", audioBytes);
    std::thread stateReader = readFifo("state.fxp", stateBytes);
    RunResult toFifo = finishWithin(
        start({"render", path("in.wav"), path("fifo"), "--save-state", path("state.fxp"), "-q"}),
        120);
    audioReader.join();
    stateReader.join();
    EXPECT_EQ(toFifo.exitCode, 0) << toFifo.err;
    struct stat st {};
    for (const char* name : {"fifo", "state.fxp"}) {
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name << " was replaced";
    }
    writeFile(path("fromfifo.wav"), audioBytes);
    EXPECT_EQ(framesHeld(path("fromfifo.wav")), static_cast<int64_t>(audio.frames()));
    EXPECT_EQ(stateBytes.substr(0, 4), "CcnK");

    // The shell's >(...): a pipe the tool knows as /dev/fd/N.
    Piped shell = startPiped({"render", path("in.wav"), "/dev/fd/5", "--type", "flac", "-q"}, false,
                             false, true);
    std::string fromShell = drain(shell.extra);
    close(shell.extra);
    RunResult toShell = finishWithin(shell.pid, 120);
    EXPECT_EQ(toShell.exitCode, 0) << toShell.err;
    EXPECT_EQ(fromShell.substr(0, 4), "fLaC");
    writeFile(path("fromshell.flac"), fromShell);
    EXPECT_EQ(framesHeld(path("fromshell.flac")), static_cast<int64_t>(audio.frames()));

    // /dev/stdout onto a regular file: written through the descriptor, the link left alone.
    struct stat before {};
    ASSERT_EQ(lstat("/dev/stdout", &before), 0);
    RunResult toStdout = finishWithin(start({"render", path("in.wav"), "/dev/stdout", "-q"}), 120);
    EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_EQ(framesHeld(path(".stdout")), static_cast<int64_t>(audio.frames()));
    ASSERT_EQ(lstat("/dev/stdout", &st), 0);
    EXPECT_EQ(st.st_mode, before.st_mode);
    EXPECT_EQ(st.st_ino, before.st_ino);

    // The system's own null device, and (as root) a private device node made for the test.
    RunResult toNull = finishWithin(start({"render", path("in.wav"), "/dev/null", "-q"}), 120);
    EXPECT_EQ(toNull.exitCode, 0) << toNull.err;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    if (geteuid() == 0) {
        ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(mknod(path("null.fxp").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        RunResult toDevice = finishWithin(
            start({"render", path("in.wav"), path("null"), "--save-state", path("null.fxp")}), 120);
        EXPECT_EQ(toDevice.exitCode, 0) << toDevice.err;
        for (const char* name : {"null", "null.fxp"}) {
            ASSERT_EQ(stat(path(name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << name << " was replaced";
            EXPECT_EQ(st.st_rdev, makedev(1, 3));
        }
    }
}

TEST_F(CliStreamTest, StandardInputIsCheckedLikeANamedFile) {
    Audio slow = testSignal(2, 4000, 0.5);
    writeAudio(path("4000.wav"), slow, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(path("three.wav"), testSignal(3, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    struct Case {
        const char* file;
        const char* problem;
    };
    for (const Case& c : {Case{"4000.wav", "has a sample rate of 4000 Hz; rates from 8000"},
                          {"three.wav", "has 3 channels"}}) {
        for (bool throughAPipe : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (throughAPipe ? " through a pipe" : " as a file"));
            Piped run = startPiped({"render", "-", path("out.wav")}, throughAPipe, false, false,
                                   path(c.file));
            if (throughAPipe) {
                writeAllTo(run.input, readFile(path(c.file)));
                close(run.input);
            }
            RunResult result = finishWithin(run.pid, 120);
            EXPECT_EQ(result.exitCode, 3) << result.err;
            EXPECT_NE(result.err.find("standard input " + std::string(c.problem)),
                      std::string::npos)
                << result.err;
            EXPECT_FALSE(exists(path("out.wav")));
        }
    }
}

TEST_F(CliStreamTest, APipeGivesWhatTheFileGives) {
    const Audio audio = testSignal(2, 48000, 1.0);
    const std::vector<std::string> settings = {"--mode", "Dub Echo", "--tail", "0.5", "-q"};
    auto render = [&](std::vector<std::string> words) {
        words.insert(words.end(), settings.begin(), settings.end());
        return words;
    };
    // Input types that stream and ones that are gathered whole first (MP3, CAF), through a
    // pipe into a named output, must render as the same file by name.
    struct Type {
        const char* extension;
        int format;
    };
    for (const Type& type : {Type{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                             {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                             {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                             {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                             {"au", SF_FORMAT_AU | SF_FORMAT_FLOAT},
                             {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
                             {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16}}) {
        SCOPED_TRACE(std::string("input .") + type.extension);
        const std::string in = path(std::string("in.") + type.extension);
        writeAudio(in, audio, type.format);
        ASSERT_EQ(finishWithin(start(render({"render", in, path("byname.wav")})), 120).exitCode, 0);
        Piped piped = startPiped(render({"render", "-", path("piped.wav")}), true, false);
        writeAllTo(piped.input, readFile(in));
        close(piped.input);
        RunResult result = finishWithin(piped.pid, 120);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        expectSameFile(path("piped.wav"), path("byname.wav"));
    }
    // Output types down a pipe: written as they are made, or (AIFF, which must rewrite its
    // header) completed first; either way a decoder gets the named file's audio.
    writeAudio(path("in.wav"), audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    for (const char* type : {"wav", "flac", "au", "aiff", "ogg"}) {
        SCOPED_TRACE(std::string("output .") + type);
        const std::string named = path(std::string("byname.") + type);
        ASSERT_EQ(finishWithin(start(render({"render", path("in.wav"), named})), 120).exitCode, 0);
        Piped piped =
            startPiped(render({"render", path("in.wav"), "-", "--type", type}), false, true);
        const std::string bytes = drain(piped.output);
        close(piped.output);
        RunResult result = finishWithin(piped.pid, 120);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const std::string copy = path(std::string("piped.") + type);
        writeFile(copy, bytes);
        ASSERT_EQ(framesHeld(copy), framesHeld(named));
        if (std::string(type) != "ogg") {
            Audio a = readAudio(copy), b = readAudio(named);
            EXPECT_EQ(a.samples, b.samples);
        }
    }
}

TEST_F(CliStreamTest, PipedAudioFlowsOutBeforeTheInputHasAllArrived) {
    const int rate = 44100;
    Piped run = startPiped({"render", "-", "-", "--mode", "Dub Echo", "-q"}, true, true);
    // Two seconds, then the writer waits until the first output has arrived.
    std::atomic<bool> outputSeen{false};
    std::thread writer([&] {
        writeAllTo(run.input, streamingWavHeader(rate, 2) + toneSamples(rate, 2, 0, 2 * rate));
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!outputSeen && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writeAllTo(run.input, toneSamples(rate, 2, 2 * rate, 3 * rate));
        close(run.input);
    });
    std::string output;
    bool seenBeforeTheEnd = false;
    char chunk[65536];
    for (;;) {
        ssize_t got = read(run.output, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(chunk, static_cast<size_t>(got));
        if (!outputSeen && output.size() >= 44 + 4096) {
            seenBeforeTheEnd = true;
            outputSeen = true;
        }
    }
    writer.join();
    close(run.output);
    RunResult result = finishWithin(run.pid, 120);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(seenBeforeTheEnd) << "no output while the input was still open";
    EXPECT_EQ(output.substr(0, 4), "RIFF");
    writeFile(path("streamed.wav"), output);
    EXPECT_EQ(framesHeld(path("streamed.wav")), 5 * rate);
}

TEST_F(CliStreamTest, PipeToPipeMemoryDoesNotGrowWithTheLength) {
    const int rate = 44100;
    // The largest memory the tool used for a stream of the given length, pipe to pipe, as
    // the system counts it for the tool's own program (once all but the pipe's last bytes
    // have gone through it).
    auto peakMemory = [&](int seconds, const std::vector<std::string>& options) {
        std::vector<std::string> words = {"render", "-", "-", "-q"};
        words.insert(words.end(), options.begin(), options.end());
        Piped run = startPiped(words, true, true);
        std::thread reader([&] { drain(run.output); });
        writeAllTo(run.input, streamingWavHeader(rate, 2));
        for (int second = 0; second < seconds; ++second)
            writeAllTo(run.input, toneSamples(rate, 2, int64_t(second) * rate, rate));
        long kilobytes = -1;
        std::istringstream status(readFile("/proc/" + std::to_string(run.pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) kilobytes = std::stol(line.substr(6));
        close(run.input);
        reader.join();
        close(run.output);
        RunResult result = finishWithin(run.pid, 280);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return kilobytes;
    };
    // As it is, converted to another rate before the plug-in, and after it (4000 Hz is
    // below the plug-in's range).
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--rate", "48000"},
          std::vector<std::string>{"--rate", "4000"}}) {
        SCOPED_TRACE(options.empty() ? "at the input's rate" : "--rate " + options[1]);
        const long oneMinute = peakMemory(60, options);
        const long tenMinutes = peakMemory(600, options);
        EXPECT_LT(tenMinutes - oneMinute, 4096)
            << oneMinute << " KB for 1 min, " << tenMinutes << " KB for 10 min";
    }
}

TEST_F(CliStreamTest, SamplesBeyondFullScaleAreCountedBeforeAnyEncoder) {
    writeAudio(path("in.wav"), testSignal(2, 48000, 1.0), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::vector<std::string> loud = {"--mix", "0", "--output", "6"};
    struct Case {
        std::vector<std::string> output;
        const char* says;
    };
    const Case cases[] = {
        {{path("out.ogg")}, "of the decoded output are beyond full scale (peak +"},
        {{path("out.opus")}, "of the decoded output are beyond full scale (peak +"},
        {{"-", "--type", "ogg"}, "were beyond full scale (peak +"},
        {{path("out.wav"), "--format", "float"}, "the float output keeps them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output[0]);
        std::vector<std::string> words = {"render", path("in.wav")};
        words.insert(words.end(), c.output.begin(), c.output.end());
        words.insert(words.end(), loud.begin(), loud.end());
        RunResult result = finishWithin(start(words), 120);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        if (c.output[0] != "-" && c.output.size() == 1) {
            EXPECT_NE(result.err.find("a decoder will clip them: lower --output by at least "),
                      std::string::npos)
                << result.err;
            // The peak named is the one a decoder gets.
            Audio decoded = readAudio(c.output[0]);
            float peak = 0.0f;
            for (float sample : decoded.samples)
                peak = std::max(peak, std::fabs(sample));
            char text[32];
            std::snprintf(text, sizeof text, "%+.1f dBFS decoded", 20.0 * std::log10(peak));
            EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
        }
    }
    // Within full scale after the encoder too: nothing to say.
    RunResult quiet = finishWithin(
        start({"render", path("in.wav"), path("soft.ogg"), "--mix", "0", "--output", "-12"}), 120);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("beyond full scale"), std::string::npos) << quiet.err;
}

} // namespace

#else

TEST(CliStreamTest, NeedsTheNativeTool) {
    GTEST_SKIP() << "the command-line tool runs natively only";
}

#endif
