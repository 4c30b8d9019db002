// The built vexlo tool's rate conversion, encoder quality and automatic tail, measured on
// the files it writes: Mix 0 passes the input through the plug-in unchanged, so what is
// left is the resampler's own work.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace cli_harness;

Audio sine(int rate, double seconds, double frequency, double amplitude) {
    Audio audio;
    audio.channels = 2;
    audio.rate = rate;
    const size_t frames = static_cast<size_t>(std::llround(seconds * rate));
    for (size_t i = 0; i < frames; ++i) {
        const float value =
            static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * i / rate));
        audio.samples.push_back(value);
        audio.samples.push_back(value);
    }
    return audio;
}

// A linear sweep from `from` to `to` Hz.
Audio sweep(int rate, double seconds, double from, double to, double amplitude) {
    Audio audio;
    audio.channels = 2;
    audio.rate = rate;
    const size_t frames = static_cast<size_t>(std::llround(seconds * rate));
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = 2.0 * M_PI * (from * t + 0.5 * (to - from) * t * t / seconds);
        const float value = static_cast<float>(amplitude * std::sin(phase));
        audio.samples.push_back(value);
        audio.samples.push_back(value);
    }
    return audio;
}

// Mean square of one channel between two times.
double power(const Audio& audio, double from, double to, int channel = 0) {
    const size_t begin = static_cast<size_t>(from * audio.rate);
    const size_t end = std::min(audio.frames(), static_cast<size_t>(to * audio.rate));
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += static_cast<double>(audio.at(i, channel)) * audio.at(i, channel);
    return end > begin ? sum / static_cast<double>(end - begin) : 0.0;
}

double decibels(double ratio) {
    return 10.0 * std::log10(std::max(ratio, 1e-300));
}

// The frequency of a steady tone from its rising zero crossings, each placed between its two
// samples.
double toneFrequency(const Audio& audio, double from, double to) {
    const size_t begin = static_cast<size_t>(from * audio.rate);
    const size_t end = std::min(audio.frames(), static_cast<size_t>(to * audio.rate));
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        const double a = audio.at(i - 1, 0), b = audio.at(i, 0);
        if (a < 0.0 && b >= 0.0) {
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (first < 0.0) first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * audio.rate / (last - first) : 0.0;
}

// The frequency of a tone near `nominal`, from how far its phase moves between two stretches
// (each measured against the nominal tone), to a small fraction of a hertz.
double preciseFrequency(const Audio& audio, double nominal, double from, double to) {
    auto phaseAround = [&](double start) {
        const size_t begin = static_cast<size_t>(start * audio.rate);
        const size_t end = begin + static_cast<size_t>(0.1 * audio.rate);
        double re = 0.0, im = 0.0;
        for (size_t i = begin; i < end; ++i) {
            const double angle = 2.0 * M_PI * nominal * static_cast<double>(i) / audio.rate;
            re += audio.at(i, 0) * std::cos(angle);
            im -= audio.at(i, 0) * std::sin(angle);
        }
        return std::atan2(im, re);
    };
    double moved = phaseAround(to - 0.1) - phaseAround(from);
    moved = std::remainder(moved, 2.0 * M_PI);
    return nominal + moved / (2.0 * M_PI * (to - 0.1 - from));
}

long fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The first frame of the loudest stretch after `after` seconds (an echo's onset).
size_t loudestAfter(const Audio& audio, double after) {
    size_t best = static_cast<size_t>(after * audio.rate);
    float peak = 0.0f;
    for (size_t i = best; i < audio.frames(); ++i) {
        const float level = std::fabs(audio.at(i, 0));
        if (level > peak) peak = level, best = i;
    }
    return best;
}

class CliRenderTest : public CliHarness {};

// A tone keeps its frequency, level and place in time through a rate change: the output is
// the same tone sampled at the new rate, to within the resampler's own error, whether the
// input is converted before the plug-in or, for an output rate the plug-in cannot run at,
// the output after it.
TEST_F(CliRenderTest, AToneKeepsItsFrequencyLevelAndTimeAcrossARateChange) {
    struct Case {
        int from;
        int to;
        double frequency;
    };
    const Case cases[] = {
        {44100, 48000, 1000.0}, {48000, 44100, 15000.0}, {44100, 96000, 6000.0},
        {96000, 8000, 3000.0},  {44100, 4000, 500.0}, // below the plug-in's range: after it
    };
    const double amplitude = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " Hz to " + std::to_string(c.to) + " Hz");
        writeAudio(path("in.wav"), sine(c.from, 1.0, c.frequency, amplitude),
                   SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        RunResult result = run({"render", path("in.wav"), path("out.wav"), "--mix", "0", "--rate",
                                std::to_string(c.to), "--format", "float"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.err.find("1.00 s, " + std::to_string(c.to) + " Hz"), std::string::npos)
            << result.err;
        Audio output = readAudio(path("out.wav"));
        ASSERT_EQ(output.rate, c.to);
        EXPECT_EQ(output.frames(), static_cast<size_t>(c.to));
        EXPECT_NEAR(preciseFrequency(output, c.frequency, 0.1, 0.9), c.frequency, 0.001);
        EXPECT_NEAR(decibels(power(output, 0.1, 0.9) / (amplitude * amplitude / 2.0)), 0.0, 0.001);
        // What differs from the ideal tone at the new rate, away from the file's two ends.
        double error = 0.0;
        const size_t begin = c.to / 10, end = c.to - c.to / 10;
        for (size_t i = begin; i < end; ++i) {
            const double ideal = amplitude * std::sin(2.0 * M_PI * c.frequency * i / c.to);
            error += (output.at(i, 0) - ideal) * (output.at(i, 0) - ideal);
        }
        error /= static_cast<double>(end - begin);
        EXPECT_LT(decibels(error / (amplitude * amplitude / 2.0)), -100.0);
    }
}

// Halving the rate of a sweep up to 22 kHz: what lay above the new Nyquist frequency is
// removed, not folded back down.
TEST_F(CliRenderTest, HalvingTheRateLeavesNoAliasOfASweep) {
    const double seconds = 4.0, top = 22000.0;
    writeAudio(path("sweep.wav"), sweep(44100, seconds, 0.0, top, 0.5),
               SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    RunResult result = run({"render", path("sweep.wav"), path("half.wav"), "--mix", "0", "--rate",
                            "22050", "--format", "float", "-q"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    Audio half = readAudio(path("half.wav"));
    ASSERT_EQ(half.rate, 22050);
    ASSERT_EQ(half.frames(), static_cast<size_t>(seconds * 22050));
    auto timeOf = [&](double frequency) { return frequency / top * seconds; };
    // Well inside the passband the sweep comes through whole; once it has passed the new
    // Nyquist frequency (11025 Hz) and the filter's ringing has died down, nothing does.
    const double kept = power(half, timeOf(1000.0), timeOf(9000.0));
    EXPECT_NEAR(decibels(kept / (0.5 * 0.5 / 2.0)), 0.0, 0.01);
    const double aliases = power(half, timeOf(11500.0), seconds - 0.05);
    EXPECT_LT(decibels(aliases / kept), -100.0) << decibels(aliases / kept) << " dB";
}

// The plug-in runs at the output's rate: a tempo-synced echo lands where it does in a render
// made at that rate, and a tail in seconds lasts as long.
TEST_F(CliRenderTest, ThePluginRunsAtTheOutputsRate) {
    auto click = [](int rate) {
        Audio audio;
        audio.channels = 2;
        audio.rate = rate;
        audio.samples.assign(static_cast<size_t>(rate), 0.0f); // half a second of stereo
        const size_t at = static_cast<size_t>(0.1 * rate);
        audio.samples[at * 2] = audio.samples[at * 2 + 1] = 0.9f;
        return audio;
    };
    writeAudio(path("click44.wav"), click(44100), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeAudio(path("click48.wav"), click(48000), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::vector<std::string> echo = {"--mode", "Dub Echo", "--effect", "100",
                                           "--tail", "1",        "-q"};
    auto render = [&](const std::string& input, const std::vector<std::string>& extra) {
        std::vector<std::string> words = {"render", path(input), path("echo.wav")};
        words.insert(words.end(), echo.begin(), echo.end());
        words.insert(words.end(), extra.begin(), extra.end());
        RunResult result = run(words);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return readAudio(path("echo.wav"));
    };
    const Audio native = render("click48.wav", {});
    const Audio converted = render("click44.wav", {"--rate", "48000"});
    ASSERT_EQ(converted.rate, 48000);
    EXPECT_EQ(converted.frames(), native.frames()); // 0.5 s of input and the 1 s tail
    const size_t nativeEcho = loudestAfter(native, 0.2);
    EXPECT_GT(nativeEcho, static_cast<size_t>(0.2 * 48000));
    EXPECT_NEAR(static_cast<double>(loudestAfter(converted, 0.2)), static_cast<double>(nativeEcho),
                2.0);
}

// Where a type takes only some rates, the nearest of them is written (the higher of two as
// near), and a note says so; a --rate the type cannot take is refused, naming the rates.
TEST_F(CliRenderTest, ATypeThatTakesSomeRatesGetsTheNearest) {
    struct Case {
        int inputRate;
        const char* output;
        int format;
        int written;
        const char* note;
    };
    const Case cases[] = {
        {44100, "out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000,
         "vexlo: note: Opus takes 48000 Hz; resampled from 44100 Hz\n"},
        {10000, "out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 12000,
         "vexlo: note: Opus takes 12000 Hz; resampled from 10000 Hz\n"},
        {96000, "out.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 48000,
         "vexlo: note: MP3 takes 48000 Hz; resampled from 96000 Hz\n"},
        {48000, "out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " from " + std::to_string(c.inputRate) + " Hz");
        if (!sndfileWrites(c.format, c.written)) continue;
        writeAudio(path("in.wav"), sine(c.inputRate, 1.0, 1000.0, 0.5),
                   SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        RunResult result = run({"render", path("in.wav"), path(c.output), "--mix", "0"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err.find("vexlo: note: ") != std::string::npos &&
                      result.err.find("resampled from") != std::string::npos,
                  c.note != nullptr)
            << result.err;
        if (c.note) {
            EXPECT_NE(result.err.find(c.note), std::string::npos) << result.err;
        }
        Audio output = readAudio(path(c.output));
        EXPECT_EQ(output.rate, c.written);
        // Coded types keep the tone and its level, not the samples.
        EXPECT_NEAR(static_cast<double>(output.frames()), c.written, c.written * 0.05);
        EXPECT_NEAR(toneFrequency(output, 0.2, 0.8), 1000.0, 1.0);
        EXPECT_NEAR(decibels(power(output, 0.2, 0.8) / (0.5 * 0.5 / 2.0)), 0.0, 0.5);
    }
    // --rate 96000 is written as asked, into a type that takes it.
    writeAudio(path("in.wav"), sine(44100, 1.0, 1000.0, 0.5), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    for (const char* name : {"hi.flac", "hi.wav"}) {
        RunResult result = run({"render", path("in.wav"), path(name), "--rate", "96000", "-q"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        Audio output = readAudio(path(name));
        EXPECT_EQ(output.rate, 96000) << name;
        EXPECT_EQ(output.frames(), 96000u) << name;
    }
}

// A higher --quality makes a larger file of each lossy type, a lower one a smaller file.
TEST_F(CliRenderTest, QualityMovesTheSizeOfALossyFile) {
    writeAudio(path("in.wav"), testSignal(2, 48000, 3.0), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    struct Case {
        const char* extension;
        int format;
    };
    const Case cases[] = {{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                          {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
                          {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        if (!sndfileWrites(c.format, 48000)) continue;
        std::vector<long> sizes;
        for (const char* quality : {"0", "5", "10"}) {
            const std::string name = path(std::string("q") + quality + "." + c.extension);
            RunResult result =
                run({"render", path("in.wav"), name, "--mix", "0", "--quality", quality, "-q"});
            ASSERT_EQ(result.exitCode, 0) << result.err;
            sizes.push_back(fileSize(name));
        }
        EXPECT_LT(sizes[0], sizes[1]);
        EXPECT_LT(sizes[1], sizes[2]);
        // The best keeps the level of the sound.
        Audio best = readAudio(path(std::string("q10.") + c.extension));
        EXPECT_NEAR(decibels(power(best, 0.5, 2.5) / power(readAudio(path("in.wav")), 0.5, 2.5)),
                    0.0, 0.5);
    }
}

TEST_F(CliRenderTest, BadRatesAndQualitiesAreRefusedWithTheirChoices) {
    writeAudio(path("in.wav"), testSignal(2, 44100, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(path("4000.wav"), testSignal(2, 4000, 0.2), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string in = path("in.wav");
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {{in, path("out.wav"), "--rate", "500"},
         2,
         "--rate '500' is not valid; the output's sample rate is in Hz from 1000 to 768000"},
        {{in, path("out.wav"), "--rate", "44100.5"}, 2, "--rate '44100.5' is not a whole number"},
        {{in, path("out.wav"), "--rate", "fast"}, 2, "--rate 'fast' is not valid"},
        {{in, path("out.opus"), "--rate", "44100"},
         2,
         "Opus files take 8000, 12000, 16000, 24000 or 48000 Hz, not --rate 44100"},
        {{in, path("out.flac"), "--rate", "700000"},
         2,
         "FLAC files take up to 655350 Hz, not --rate 700000"},
        {{in, path("out.flac"), "--quality", "5"},
         2,
         "--quality sets the encoder of a lossy type (Vorbis, Opus, MP3); FLAC is lossless"},
        {{in, path("out.wav"), "--quality", "5"}, 2, "a WAV file holds plain samples"},
        {{in, path("out.ogg"), "--quality", "11"},
         2,
         "--quality '11' is not valid; the quality of a coded type is from 0 to 10"},
        {{path("4000.wav"), path("out.wav")},
         3,
         "has a sample rate of 4000 Hz; rates from 8000 to 768000 Hz can be rendered (--rate "
         "converts to one of them)"},
        // Both rates below the plug-in's range: nowhere for it to run.
        {{path("4000.wav"), path("out.wav"), "--rate", "6000"}, 3, "has a sample rate of 4000"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"render"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.message);
        RunResult result = run(words);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(listing(), (std::vector<std::string>{"4000.wav", "in.wav"}));
    }
    // An input below the plug-in's range renders once --rate names one within it.
    RunResult raised = run({"render", path("4000.wav"), path("8000.wav"), "--rate", "8000", "-q"});
    ASSERT_EQ(raised.exitCode, 0) << raised.err;
    EXPECT_EQ(readAudio(path("8000.wav")).rate, 8000);
}

// --tail auto past the input: a mode's own noise holds a steady level and stops the render
// with a note; a long reverb or echo decays and runs until silent, at the output's rate too,
// or, decaying slowly, until the limit.
TEST_F(CliRenderTest, AutomaticTailTellsAModesOwnSoundFromATail) {
    struct Case {
        std::vector<std::string> settings;
        int rate;
        bool steady;
        double longest; // seconds of tail at most
        double shortest;
    };
    const Case cases[] = {
        {{"--mode", "Vinyl Dust", "--effect", "100"}, 44100, true, 15.0, 4.0},
        {{"--mode", "Found Tape", "--effect", "100", "--m3", "100"}, 96000, true, 15.0, 4.0},
        {{"--mode", "Dub Echo", "--effect", "100", "--m2", "100"}, 44100, false, 40.0, 8.0},
        {{"--mode", "Washout", "--effect", "100", "--m1", "100"}, 44100, false, 30.0, 5.0},
        {{"--mode", "Washout", "--effect", "100", "--m1", "100"}, 96000, false, 30.0, 5.0},
    };
    Audio click;
    click.channels = 2;
    click.rate = 44100;
    click.samples.assign(22050 * 2, 0.0f);
    click.samples[4410 * 2] = click.samples[4410 * 2 + 1] = 0.9f;
    writeAudio(path("click.wav"), click, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[1] + " at " + std::to_string(c.rate) + " Hz");
        std::vector<std::string> words = {
            "render", path("click.wav"), path("out.wav"),       "--tail",
            "auto",   "--rate",          std::to_string(c.rate)};
        words.insert(words.end(), c.settings.begin(), c.settings.end());
        RunResult result = run(words);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        Audio output = readAudio(path("out.wav"));
        ASSERT_EQ(output.rate, c.rate);
        const double tail = static_cast<double>(output.frames()) / c.rate - 0.5;
        EXPECT_LE(tail, c.longest);
        EXPECT_GE(tail, c.shortest);
        EXPECT_EQ(result.err.find("limit of --tail auto"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("the mode sounds without input (its own noise)") !=
                      std::string::npos,
                  c.steady)
            << result.err;
        if (!c.steady) {
            // Rendered until silent: the last half second stays below -90 dBFS.
            const double silent = std::pow(10.0, -90.0 / 20.0);
            float last = 0.0f;
            for (size_t i = output.frames() - c.rate / 2; i < output.frames(); ++i)
                last = std::max({last, std::fabs(output.at(i, 0)), std::fabs(output.at(i, 1))});
            EXPECT_LT(last, silent);
            // ... and the render stopped as soon as it was.
            const size_t before = output.frames() - c.rate / 2 - 1;
            EXPECT_GE(std::max(std::fabs(output.at(before, 0)), std::fabs(output.at(before, 1))),
                      silent);
            EXPECT_NE(result.err.find("(auto: until 0.5 s below -90 dBFS)"), std::string::npos)
                << result.err;
        }
    }
    // A slow echo (at 40 BPM it falls by about 0.75 dB a second) is a tail all the same:
    // it runs to the limit, and the warning there advises a longer one.
    writeAudio(path("burst.wav"), testSignal(2, 44100, 0.5), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    RunResult slow = run({"render", path("burst.wav"), path("slow.wav"), "--tail", "auto", "--mode",
                          "Dub Echo", "--effect", "100", "--m2", "100", "--tempo", "40"});
    ASSERT_EQ(slow.exitCode, 0) << slow.err;
    EXPECT_EQ(readAudio(path("slow.wav")).frames(), 22050u + 60u * 44100);
    EXPECT_NE(slow.err.find("after the 60 s limit of --tail auto"), std::string::npos) << slow.err;
    EXPECT_EQ(slow.err.find("its own noise"), std::string::npos) << slow.err;
}

} // namespace

#else

TEST(CliRenderTest, NeedsTheNativeTool) {
    GTEST_SKIP() << "the command-line tool runs natively only";
}

#endif
