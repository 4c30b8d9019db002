#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "framework/plugin.h"
#include "options.h"
#include "plot.h"
#include "plugin.h"
#include "render.h"
#include "resampler.h"
#include "state_file.h"
#include "text.h"

namespace vexlo::cli {

namespace {

std::string decibelsFullScale(double peak) {
    if (peak <= 0.0) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f dBFS", 20.0 * std::log10(peak));
    return text;
}

std::string peakSummary(const std::vector<double>& peaks) {
    if (peaks.size() == 2)
        return "L " + decibelsFullScale(peaks[0]) + ", R " + decibelsFullScale(peaks[1]);
    std::vector<std::string> parts;
    for (double peak : peaks)
        parts.push_back(decibelsFullScale(peak));
    return join(parts, ", ");
}

// By how many dB a peak must come down to reach full scale, rounded up to a tenth.
std::string lowering(double peak) {
    return formatNumber(std::ceil(20.0 * std::log10(peak) * 10.0) / 10.0, 1);
}

// Samples beyond full scale, counted before any encoder: lost in integer samples, clipped by
// whatever decodes a coded type, kept only by float samples.
void reportLevels(const AudioWriter& writer, const std::string& outputPath, bool quiet) {
    double highest = 0.0;
    for (double peak : writer.peaks())
        highest = std::max(highest, peak);
    if (writer.clippedSamples() > 0) {
        // Lost data is reported even with --quiet.
        std::fprintf(messages(),
                     "vexlo: warning: %lld samples were beyond full scale and clipped in the "
                     "%d-bit output (peak %s); use --format float to keep them, or lower "
                     "--output by at least %s dB\n",
                     static_cast<long long>(writer.clippedSamples()), writer.bitsPerSample(),
                     decibelsFullScale(highest).c_str(), lowering(highest).c_str());
        return;
    }
    if (writer.lossy()) {
        // The encoder moves the peaks; a file that can be read back says by how much.
        DecodedLevels decoded = writer.readable() ? decodedLevels(outputPath) : DecodedLevels{};
        if (decoded.read && decoded.overs == 0) return;
        if (!decoded.read && writer.oversFullScale() == 0) return;
        const double peak = decoded.read ? decoded.peak : highest;
        std::fprintf(
            messages(),
            "vexlo: warning: %lld samples %s beyond full scale (peak %s%s); a decoder will clip "
            "them: lower --output by at least %s dB%s\n",
            static_cast<long long>(decoded.read ? decoded.overs : writer.oversFullScale()),
            decoded.read ? "of the decoded output are" : "were", decibelsFullScale(peak).c_str(),
            decoded.read ? " decoded" : " before encoding", lowering(peak).c_str(),
            decoded.read ? "" : ", and a little more, since encoding raises the peaks");
        return;
    }
    if (writer.oversFullScale() > 0 && !quiet) {
        std::fprintf(messages(),
                     "vexlo: note: %lld samples are beyond full scale (peak %s); the float output "
                     "keeps them, but they clip wherever it becomes integer samples (lower "
                     "--output by at least %s dB to avoid that)\n",
                     static_cast<long long>(writer.oversFullScale()),
                     decibelsFullScale(highest).c_str(), lowering(highest).c_str());
    }
}

bool inPluginRange(double rate) {
    return rate >= qel::kLowestSampleRate && rate <= qel::kHighestSampleRate;
}

bool lossyType(int format) {
    const int codec = format & SF_FORMAT_SUBMASK;
    return codec == SF_FORMAT_VORBIS || codec == SF_FORMAT_OPUS ||
           codec == SF_FORMAT_MPEG_LAYER_III;
}

} // namespace

int runRender(const Words& words) {
    std::vector<OptionDefinition> definitions = kSettingOptions;
    definitions.insert(definitions.end(), {{"help", false},
                                           {"quiet", false},
                                           {"plugin", true},
                                           {"tempo", true},
                                           {"start-beat", true},
                                           {"tail", true},
                                           {"block", true},
                                           {"plot", true},
                                           {"format", true},
                                           {"type", true},
                                           {"rate", true},
                                           {"quality", true},
                                           {"save-state", true}});
    Arguments arguments("render", words, definitions);
    if (arguments.has("help")) {
        printCommandHelp("render");
        return kExitOk;
    }
    const auto& positional = arguments.positional();
    if (positional.size() != 2) {
        fail(kExitUsage, std::string(positional.size() < 2 ? "render needs" : "render takes") +
                             " an input and an output file: vexlo render IN OUT [options]");
    }
    const std::string& inputPath = positional[0];
    const std::string& outputPath = positional[1];
    const std::string outputName = outputPath == "-" ? "standard output" : outputPath;
    const bool quiet = arguments.has("quiet");

    // Everything the command line can get wrong is checked before any audio is touched.
    const double tempo = arguments.number("tempo", 120.0, 1.0, 999.0, "the tempo is in BPM");
    const double startBeat =
        arguments.number("start-beat", 0.0, 0.0, 1e6, "the start position is in beats");
    const bool autoTail = arguments.value("tail") == std::optional<std::string>("auto");
    const double tail = autoTail ? 0.0
                                 : arguments.number("tail", 0.0, 0.0, 600.0,
                                                    "the tail is 'auto' or a length in seconds");
    const int block =
        static_cast<int>(arguments.number("block", 512.0, 1.0, 65536.0, "the block size is"));
    if (auto text = arguments.value("block");
        text && std::floor(*parseNumber(*text)) != *parseNumber(*text)) {
        fail(kExitUsage, "--block " + quoted(*text) + " is not a whole number of frames");
    }
    const std::optional<std::string> rateText = arguments.value("rate");
    const int rateOption = static_cast<int>(
        arguments.number("rate", 0.0, 1000.0, 768000.0, "the output's sample rate is in Hz"));
    if (rateText && std::floor(*parseNumber(*rateText)) != *parseNumber(*rateText))
        fail(kExitUsage, "--rate " + quoted(*rateText) + " is not a whole number of Hz");
    const double quality =
        arguments.number("quality", -1.0, 0.0, 10.0, "the quality of a coded type is");
    std::optional<std::string> plotPath = arguments.value("plot");
    const std::string sampleFormat = arguments.value("format").value_or("");
    const std::optional<std::string> savePath = arguments.value("save-state");
    if (savePath) checkStatePath(*savePath);

    if (outputPath == "-") checkStandardOutput();

    AudioReader reader(inputPath);
    // A sweep spans the whole render, so it needs the input's length before it starts.
    int64_t inputFrames = reader.frames();
    if (inputFrames < 0 && arguments.has("ramp")) {
        if (reader.streamed()) {
            fail(kExitUsage, "--ramp needs the input's length, which " + reader.displayName() +
                                 " does not tell before it ends; give the input as a file");
        }
        AudioReader counting(inputPath);
        std::vector<float> left(65536), right(65536);
        inputFrames = 0;
        while (int got = counting.read(left.data(), right.data(), 65536))
            inputFrames += got;
    }
    const int inputRate = reader.sampleRate();
    const int format =
        outputFormatFor(outputPath, reader.format(), sampleFormat,
                        arguments.value("type").value_or(""), rateText ? rateOption : inputRate);
    if (quality >= 0.0 && !lossyType(format)) {
        fail(kExitUsage, "--quality sets the encoder of a lossy type (Vorbis, Opus, MP3); " +
                             ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC
                                  ? std::string("FLAC is lossless: every level sounds the same")
                                  : "a " + typeNameOf(format) + " file holds plain samples") +
                             ", so leave out --quality");
    }
    // Where the type takes only some rates, the nearest of them (the higher of two as near).
    int outputRate = inputRate;
    if (rateText) {
        if (!takesRate(format, rateOption))
            fail(kExitUsage, typeNameOf(format) + " files take " + ratesTaken(format) +
                                 ", not --rate " + *rateText);
        outputRate = rateOption;
    } else if (!takesRate(format, inputRate)) {
        outputRate = nearestRateFor(format, inputRate);
        if (!quiet)
            std::fprintf(messages(), "vexlo: note: %s takes %d Hz; resampled from %d Hz\n",
                         typeNameOf(format).c_str(), outputRate, inputRate);
    }
    // The plug-in runs at the output's rate, so its filters, times and tempo-synced units are
    // made for the rate heard; only an output rate beyond its range leaves it at the input's.
    const double pluginRate = inPluginRange(outputRate) ? outputRate : inputRate;
    if (!inPluginRange(pluginRate)) {
        fail(kExitInput,
             (inputPath == "-" ? std::string("standard input") : "input " + quoted(inputPath)) +
                 " has a sample rate of " + std::to_string(inputRate) + " Hz; rates from " +
                 std::to_string(static_cast<int>(qel::kLowestSampleRate)) + " to " +
                 std::to_string(static_cast<int>(qel::kHighestSampleRate)) +
                 " Hz can be rendered (--rate converts to one of them)");
    }

    const std::string pluginPath = resolvePluginPath(arguments.value("plugin").value_or(""));
    auto plugin = loadPlugin(pluginPath);
    PluginControl control(*plugin);

    RenderJob job;
    job.sampleRate = pluginRate;
    job.blockSize = block;
    // Converted frames: N at the input's rate give N times the ratio, rounded.
    job.inputFrames = inputFrames < 0
                          ? -1
                          : static_cast<int64_t>(std::llround(static_cast<double>(inputFrames) *
                                                              pluginRate / inputRate));
    job.tailFrames = static_cast<int64_t>(std::llround(tail * pluginRate));
    job.autoTail = autoTail;
    job.tempo = tempo;
    job.startBeat = startBeat;
    job.ramps = applySettings(control, arguments, pluginPath);
    // The tool's own messages may have moved off standard error to hide the plug-in's log.
    job.showProgress = !quiet && isatty(fileno(messages()));
    const std::string settings = describeSettings(control, arguments, job.ramps);
    // The state as the settings left it, written only when the render succeeded.
    std::optional<StateFile> state;
    if (savePath) state.emplace(*plugin, *savePath, stateProgramName(control, arguments));

    // From here on an interrupt stops the render and removes the partial output.
    catchInterrupts();
    const int outputChannels = 2;
    AudioWriter writer(outputPath, format, outputRate, outputChannels, quality);
    PlotTrack inputTrack{"Input", {}, {}, static_cast<double>(inputRate)};
    PlotTrack outputTrack{"Output", {}, {}, static_cast<double>(outputRate)};

    AudioSource source = [&](float* left, float* right, int frames) {
        int got = reader.read(left, right, frames);
        if (plotPath) {
            inputTrack.left.insert(inputTrack.left.end(), left, left + got);
            inputTrack.right.insert(inputTrack.right.end(), right, right + got);
        }
        return got;
    };
    int64_t written = 0;
    AudioSink sink = [&](const float* left, const float* right, int frames) {
        writer.write(left, right, frames);
        written += frames;
        if (plotPath) {
            outputTrack.left.insert(outputTrack.left.end(), left, left + frames);
            outputTrack.right.insert(outputTrack.right.end(), right, right + frames);
        }
    };
    if (pluginRate != inputRate) source = resampledSource(source, inputRate, pluginRate);
    std::optional<ResampledSink> resampledSink;
    if (pluginRate != outputRate) {
        resampledSink.emplace(sink, pluginRate, outputRate);
        sink = [&](const float* left, const float* right, int frames) {
            (*resampledSink)(left, right, frames);
        };
    }
    RenderResult result = render(*plugin, job, source, sink);
    if (resampledSink) resampledSink->finish();
    if (plotPath) writePlot(*plotPath, {inputTrack, outputTrack});
    writer.commit();
    if (state) state->write();

    if (result.nonFinite > 0) {
        std::fprintf(messages(),
                     "vexlo: warning: the plug-in produced %lld samples that were not numbers; "
                     "they were written as silence\n",
                     static_cast<long long>(result.nonFinite));
    }
    if (result.steadyStop && !quiet) {
        std::fprintf(
            messages(),
            "vexlo: note: the mode sounds without input (its own noise); the render "
            "stopped %s s after the input\n",
            formatNumber(static_cast<double>(result.tailFrames) / job.sampleRate, 1).c_str());
    }
    if (result.tailCapped) {
        std::fprintf(messages(),
                     "vexlo: warning: the output was still above -90 dBFS after the %.0f s limit "
                     "of --tail auto and was cut there; give --tail SECONDS for a longer one\n",
                     kLongestAutoTail);
    }
    if (result.cutSounding && !autoTail && !quiet) {
        std::fprintf(messages(),
                     "vexlo: note: the output was still sounding when the render ended (above "
                     "-60 dBFS in its last %.0f ms); --tail auto renders until it is silent\n",
                     kEndWindow * 1000.0);
    }
    if (inputFrames >= 0 && reader.framesRead() < inputFrames) {
        std::fprintf(messages(),
                     "vexlo: warning: %s ends after %s s of audio, although its header says "
                     "%s s; the render ends where the audio does\n",
                     quoted(reader.displayName()).c_str(),
                     formatNumber(static_cast<double>(reader.framesRead()) / inputRate, 2).c_str(),
                     formatNumber(static_cast<double>(inputFrames) / inputRate, 2).c_str());
    }
    reportLevels(writer, outputPath, quiet);
    if (!quiet) {
        double seconds = static_cast<double>(written) / outputRate;
        std::fprintf(messages(), "vexlo: wrote %s (%.2f s, %d Hz) in %.2f s; peak %s\n",
                     outputName.c_str(), seconds, outputRate, result.seconds,
                     peakSummary(writer.peaks()).c_str());
        const double tailSeconds = static_cast<double>(result.tailFrames) / job.sampleRate;
        std::string tailText = formatNumber(tailSeconds, 2) + " s";
        if (autoTail) {
            tailText += result.tailCapped   ? " (auto, cut at its limit)"
                        : result.steadyStop ? " (auto: the mode's own sound held steady)"
                                            : " (auto: until 0.5 s below -90 dBFS)";
        }
        std::fprintf(messages(), "vexlo: settings: %s%stempo %s BPM, tail %s\n", settings.c_str(),
                     settings.empty() ? "" : ", ",
                     formatNumber(tempo, tempo == std::floor(tempo) ? 0 : 2).c_str(),
                     tailText.c_str());
        if (plotPath) std::fprintf(messages(), "vexlo: wrote %s\n", plotPath->c_str());
        if (state) std::fprintf(messages(), "vexlo: wrote %s\n", savePath->c_str());
    }
    return kExitOk;
}

} // namespace vexlo::cli
