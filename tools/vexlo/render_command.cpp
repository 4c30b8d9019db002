/*
 * Carries out the render command: it checks the options, plays audio files through a plug-in and
 * writes the results. runRender turns the words into a RenderPlan, then either calls renderFile
 * once or hands over to runBatch, whose threads call renderFile for one input after another.
 * renderFile chains reader, resampler where rates differ, render() and writer, and fills a
 * FileRecord, which jsonRecord can print. Failures travel as exceptions: a single render lets them
 * leave runRender, while a batch catches them per file and stores them in the record. The jobs of
 * a batch share the plan and the arguments, which they only read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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

// Turns a linear peak, where 1.0 is full scale, into text: 0.5 gives "-6.0 dBFS" and 1.0 gives
// "+0.0 dBFS". Zero is caught first because its logarithm is minus infinity.
std::string decibelsFullScale(double peak) {
    if (peak <= 0.0) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f dBFS", 20.0 * std::log10(peak));
    return text;
}

// Two peaks are taken as left and right and get letters; any other count is listed without them.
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
    // Rounding up matters, because the figure is advice the user will follow: a peak of 1.05 is
    // 0.42 dB over, so 0.5 is printed. Rounding to the nearest tenth would say 0.4 and leave the
    // peak still above 1.0.
    return formatNumber(std::ceil(20.0 * std::log10(peak) * 10.0) / 10.0, 1);
}

// Samples beyond full scale, counted before any encoder: lost in integer samples, clipped by
// whatever decodes a coded type, kept only by float samples.
void reportLevels(const AudioWriter& writer, const std::string& outputPath, bool quiet) {
    // At most one of the three messages below is printed, the worst case first: samples already
    // lost, then samples a decoder will clip, then overs that the float output still holds.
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
        // What the decoder gives back outranks the count taken before encoding: if the file was
        // read back and has no overs, nothing is said, even when the writer saw some. The writer's
        // own count decides only when no read-back was possible.
        if (decoded.read && decoded.overs == 0) return;
        if (!decoded.read && writer.oversFullScale() == 0) return;
        // The peak and the count in the message must come from the same measurement, so both are
        // chosen by decoded.read.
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
    // Nothing is lost in this case, so unlike the two warnings above it respects --quiet.
    if (writer.oversFullScale() > 0 && !quiet) {
        std::fprintf(messages(),
                     "vexlo: note: %lld samples are beyond full scale (peak %s); the float output "
                     "keeps them, but they clip wherever it becomes integer samples (lower "
                     "--output by at least %s dB to avoid that)\n",
                     static_cast<long long>(writer.oversFullScale()),
                     decibelsFullScale(highest).c_str(), lowering(highest).c_str());
    }
}

// Both limits belong to the range.
bool inPluginRange(double rate) {
    return rate >= qel::kLowestSampleRate && rate <= qel::kHighestSampleRate;
}

// Each job holds a plug-in instance and a partial output file (see output_file.cpp).
constexpr double kMaxJobs = 64.0;

bool lossyType(int format) {
    // The mask keeps the codec bits and drops the container bits, so the answer depends on the
    // coding and not on the kind of file around it.
    const int codec = format & SF_FORMAT_SUBMASK;
    return codec == SF_FORMAT_VORBIS || codec == SF_FORMAT_OPUS ||
           codec == SF_FORMAT_MPEG_LAYER_III;
}

// What one render did, for --json.
struct ParameterValue {
    // One entry per parameter worth reporting, read back from the plug-in after the settings were
    // applied, so the value and its display text are the plug-in's own.
    std::string name;
    float normalised = 0.0f;
    std::string display;
    std::string unit;
};

// The ends of one --ramp as normalised values, with the parameter's index already replaced by its
// name.
struct RampRecord {
    std::string name;
    float from = 0.0f;
    float to = 0.0f;
};

// Filled by renderFile as it goes. Until succeeded is true, only input, output, exitCode and error
// are meant to be read, and jsonRecord prints just those for a failed file.
struct FileRecord {
    std::string input;
    std::string output;
    bool succeeded = false;
    int exitCode = kExitOk;
    std::string error;
    std::string settings;
    std::vector<ParameterValue> parameters;
    std::vector<RampRecord> ramps;
    std::vector<double> peaks;
    // clipped counts samples cut off in an integer output, overs those beyond full scale, both as
    // the writer reports them.
    int64_t clipped = 0;
    int64_t overs = 0;
    // Frames written at sampleRate, the output's rate, with the tail included.
    int64_t frames = 0;
    int sampleRate = 0;
    double tailSeconds = 0.0;
    // Counted at the rate the plug-in ran at, which can differ from sampleRate when the output is
    // resampled.
    int latency = 0;
    double renderSeconds = 0.0;
};

// The options of a render, checked once for every file.
struct RenderPlan {
    bool quiet = false;
    double tempo = 120.0;
    double startBeat = 0.0;
    bool autoTail = false;
    double tail = 0.0;
    int block = 512;
    // Empty when --rate was not given; rateOption means something only when this is set. The text
    // is kept so that an error can quote what the user typed.
    std::optional<std::string> rateText;
    int rateOption = 0;
    // Negative means that --quality was not given, since the option itself starts at 0.
    double quality = -1.0;
    std::optional<std::string> plotPath;
    std::string sampleFormat;
    std::optional<std::string> savePath;
    // Set by runRender for a batch, so the path is resolved once for all files; empty for a single
    // render, where renderFile resolves it.
    std::string pluginPath;
    // A single render shows its own progress and installs the interrupt handler itself.
    bool showProgress = true;
};

// Renders one input to one output and throws on failure. Batch threads run it side by side, so it
// keeps its reader, plug-in instance and writer local and changes nothing shared except the
// caller's own record. The checks on format and rates come before the plug-in is loaded, and the
// writer is made after both.
void renderFile(const Arguments& arguments, const RenderPlan& plan, const std::string& inputPath,
                const std::string& outputPath, FileRecord& record) {
    const std::string outputName = outputPath == "-" ? "standard output" : outputPath;
    const bool quiet = plan.quiet;
    const double tempo = plan.tempo;
    const double startBeat = plan.startBeat;
    const bool autoTail = plan.autoTail;
    const double tail = plan.tail;
    const int block = plan.block;
    const std::optional<std::string>& rateText = plan.rateText;
    const int rateOption = plan.rateOption;
    const double quality = plan.quality;
    const std::optional<std::string>& plotPath = plan.plotPath;
    const std::string& sampleFormat = plan.sampleFormat;
    const std::optional<std::string>& savePath = plan.savePath;

    AudioReader reader(inputPath);
    // A sweep spans the whole render, so it needs the input's length before it starts.
    int64_t inputFrames = reader.frames();
    // A length below 0 means the input does not tell it. Without ramps the render can go on, as
    // render() reads until the source ends.
    if (inputFrames < 0 && arguments.has("ramp")) {
        // A stream can be read only once, so counting its frames would use up the audio that is to
        // be rendered.
        if (reader.streamed()) {
            fail(kExitUsage, "--ramp needs the input's length, which " + reader.displayName() +
                                 " does not tell before it ends; give the input as a file");
        }
        // A second reader decodes the whole file just to count it, which leaves the first one at
        // the start for the render. The loop ends when a read gives 0 frames.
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
    // The default of -1 skips this check, so a plain file type is refused only when the user
    // really gave --quality.
    if (quality >= 0.0 && !lossyType(format)) {
        fail(kExitUsage, "--quality sets the encoder of a lossy type (Vorbis, Opus, MP3); " +
                             ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC
                                  ? std::string("FLAC is lossless: every level sounds the same")
                                  : "a " + typeNameOf(format) + " file holds plain samples") +
                             ", so leave out --quality");
    }
    // Where the type takes only some rates, the nearest of them (the higher of two as near).
    int outputRate = inputRate;
    // An explicit --rate is kept or refused, never changed silently. Without it the input's rate
    // may be moved: for a type that takes only 24000 and 48000 Hz, a 44100 Hz input becomes 48000.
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
    // Reached with a bad rate only when the output's and the input's are both out of range, since
    // the line above falls back from one to the other.
    if (!inPluginRange(pluginRate)) {
        fail(kExitInput,
             (inputPath == "-" ? std::string("standard input") : "input " + quoted(inputPath)) +
                 " has a sample rate of " + std::to_string(inputRate) + " Hz; rates from " +
                 std::to_string(static_cast<int>(qel::kLowestSampleRate)) + " to " +
                 std::to_string(static_cast<int>(qel::kHighestSampleRate)) +
                 " Hz can be rendered (--rate converts to one of them)");
    }

    const std::string pluginPath = plan.pluginPath.empty()
                                       ? resolvePluginPath(arguments.value("plugin").value_or(""))
                                       : plan.pluginPath;
    // Every call loads its own instance, so files rendered at the same time do not share
    // parameters or sound still ringing in the plug-in.
    auto plugin = loadPlugin(pluginPath);
    PluginControl control(*plugin);
    // Must be read before applySettings changes anything: these values are what the list of
    // changed parameters is compared with further down.
    std::vector<float> defaults;
    for (int i = 0; i < plugin->numParameters(); ++i)
        defaults.push_back(plugin->getParameter(i));

    RenderJob job;
    // The job counts in frames at the plug-in's rate, not the file's, so the input length and the
    // tail are both converted to it. From 44100 to 48000 Hz, 100 input frames become 108.84,
    // rounded to 109.
    job.sampleRate = pluginRate;
    job.blockSize = block;
    // Converted frames: N at the input's rate give N times the ratio, rounded.
    job.inputFrames = inputFrames < 0
                          ? -1
                          : static_cast<int64_t>(std::llround(static_cast<double>(inputFrames) *
                                                              pluginRate / inputRate));
    // 2.5 s at 48000 Hz make 120000 frames. With --tail auto the plan holds 0 here and autoTail
    // takes over.
    job.tailFrames = static_cast<int64_t>(std::llround(tail * pluginRate));
    job.autoTail = autoTail;
    job.tempo = tempo;
    job.startBeat = startBeat;
    // Sets the parameters on the instance and returns the ramps. The description, the recorded
    // parameters and the saved state below all read the plug-in afterwards, so this has to come
    // before them.
    job.ramps = applySettings(control, arguments, pluginPath);
    // The tool's own messages may have moved off standard error to hide the plug-in's log.
    job.showProgress = plan.showProgress && !quiet && isatty(fileno(messages()));
    const std::string settings = describeSettings(control, arguments, job.ramps);
    record.settings = settings;
    // Lists the parameters that differ from the values noted after loading, and Engine and Mode in
    // any case. A parameter set to exactly its default therefore does not appear.
    for (int i = 0; i < plugin->numParameters(); ++i) {
        const std::string name = plugin->parameterName(i);
        if (plugin->getParameter(i) != defaults[static_cast<size_t>(i)] || name == "Engine" ||
            name == "Mode")
            record.parameters.push_back({name, plugin->getParameter(i), plugin->parameterDisplay(i),
                                         plugin->parameterLabel(i)});
    }
    for (const RampSetting& ramp : job.ramps)
        record.ramps.push_back({plugin->parameterName(ramp.parameter), ramp.from, ramp.to});
    // The state as the settings left it, written only when the render succeeded.
    std::optional<StateFile> state;
    if (savePath) state.emplace(*plugin, *savePath, stateProgramName(control, arguments));

    // From here on an interrupt stops the render and removes the partial output.
    if (plan.showProgress) catchInterrupts();
    const int outputChannels = 2;
    // Made only after the options, rates, plug-in and settings have been accepted, so a refused
    // command does not get as far as the output.
    AudioWriter writer(outputPath, format, outputRate, outputChannels, quality);
    // Each track carries the rate of its own file. The callbacks below record on the file side of
    // the resamplers, so these rates stay right when the plug-in runs at another one.
    PlotTrack inputTrack{"Input", {}, {}, static_cast<double>(inputRate)};
    PlotTrack outputTrack{"Output", {}, {}, static_cast<double>(outputRate)};

    // Passes on the reader's count unchanged, 0 at the end included, because that is how render()
    // learns that the input is over. Only the frames really read go into the plot, not the whole
    // buffer.
    AudioSource source = [&](float* left, float* right, int frames) {
        int got = reader.read(left, right, frames);
        if (plotPath) {
            inputTrack.left.insert(inputTrack.left.end(), left, left + got);
            inputTrack.right.insert(inputTrack.right.end(), right, right + got);
        }
        return got;
    };
    // Counts in the innermost sink, after any resampling, so it is the number of frames in the
    // output file.
    int64_t written = 0;
    AudioSink sink = [&](const float* left, const float* right, int frames) {
        writer.write(left, right, frames);
        written += frames;
        if (plotPath) {
            outputTrack.left.insert(outputTrack.left.end(), left, left + frames);
            outputTrack.right.insert(outputTrack.right.end(), right, right + frames);
        }
    };
    // At most one of the two conversions is in use, because pluginRate equals either the input's
    // or the output's rate. Normally the input is converted before the plug-in; the output is
    // converted only when its rate is one the plug-in cannot run at.
    if (pluginRate != inputRate) source = resampledSource(source, inputRate, pluginRate);
    std::optional<ResampledSink> resampledSink;
    if (pluginRate != outputRate) {
        // The converter is given the writing sink before the name is reused for the lambda that
        // feeds the converter, so render() can be called the same way in both cases.
        resampledSink.emplace(sink, pluginRate, outputRate);
        sink = [&](const float* left, const float* right, int frames) {
            (*resampledSink)(left, right, frames);
        };
    }
    RenderResult result = render(*plugin, job, source, sink);
    // Has to run before the plot and commit(): whatever the converter still passes on goes through
    // the writing sink and belongs in the file, the frame count and the output track.
    if (resampledSink) resampledSink->finish();
    if (plotPath) writePlot(*plotPath, {inputTrack, outputTrack});
    // An exception thrown anywhere above, by an interrupt or by the plot for example, skips this
    // and the state file, so neither is completed for a failed render.
    writer.commit();
    if (state) state->write();

    // Warnings about damaged or missing audio are printed even with --quiet; the notes below are
    // not.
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
    // Left out with --tail auto, where a sounding end is already explained by the steady level or
    // the time limit reported above.
    if (result.cutSounding && !autoTail && !quiet) {
        std::fprintf(messages(),
                     "vexlo: note: the output was still sounding when the render ended (above "
                     "-60 dBFS in its last %.0f ms); --tail auto renders until it is silent\n",
                     kEndWindow * 1000.0);
    }
    // Compares file frames with file frames, hence the division by inputRate and not the plug-in's
    // rate. A length of -1 promises nothing, so it is skipped.
    if (inputFrames >= 0 && reader.framesRead() < inputFrames) {
        std::fprintf(messages(),
                     "vexlo: warning: %s ends after %s s of audio, although its header says "
                     "%s s; the render ends where the audio does\n",
                     quoted(reader.displayName()).c_str(),
                     formatNumber(static_cast<double>(reader.framesRead()) / inputRate, 2).c_str(),
                     formatNumber(static_cast<double>(inputFrames) / inputRate, 2).c_str());
    }
    record.peaks = writer.peaks();
    record.clipped = writer.clippedSamples();
    record.overs = writer.oversFullScale();
    record.frames = written;
    record.sampleRate = outputRate;
    // The tail was counted at the plug-in's rate, so it is divided by job.sampleRate, while
    // written goes with outputRate. Mixing them up would give wrong seconds whenever the output is
    // resampled.
    record.tailSeconds = static_cast<double>(result.tailFrames) / job.sampleRate;
    record.latency = result.latency;
    record.renderSeconds = result.seconds;
    record.succeeded = true;
    // For a lossy type this opens the output again to measure it, so it has to follow commit().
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
        // A whole tempo is shown without decimals, as in 120; any other is formatted with up to
        // two.
        std::fprintf(messages(), "vexlo: settings: %s%stempo %s BPM, tail %s\n", settings.c_str(),
                     settings.empty() ? "" : ", ",
                     formatNumber(tempo, tempo == std::floor(tempo) ? 0 : 2).c_str(),
                     tailText.c_str());
        if (plotPath) std::fprintf(messages(), "vexlo: wrote %s\n", plotPath->c_str());
        if (state) std::fprintf(messages(), "vexlo: wrote %s\n", savePath->c_str());
    }
}

// JSON has no way to write infinity or NaN, so both become null.
std::string jsonNumber(double value, int decimals) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Builds one object on a single line. A failed file gets ok, exitCode and error in place of the
// results, so a reader should test ok before using the other keys.
std::string jsonRecord(const FileRecord& record) {
    std::string out =
        "{\"input\": " + jsonString(record.input) + ", \"output\": " + jsonString(record.output);
    if (!record.succeeded) {
        return out + ", \"ok\": false, \"exitCode\": " + std::to_string(record.exitCode) +
               ", \"error\": " + jsonString(record.error) + "}";
    }
    out += ", \"ok\": true, \"settings\": " + jsonString(record.settings) + ", \"parameters\": [";
    for (size_t i = 0; i < record.parameters.size(); ++i) {
        const ParameterValue& value = record.parameters[i];
        out += std::string(i == 0 ? "" : ", ") + "{\"name\": " + jsonString(value.name) +
               ", \"value\": " + jsonNumber(value.normalised, 6) +
               ", \"display\": " + jsonString(value.display) +
               ", \"unit\": " + jsonString(value.unit) + "}";
    }
    out += "], \"ramps\": [";
    for (size_t i = 0; i < record.ramps.size(); ++i) {
        const RampRecord& ramp = record.ramps[i];
        out += std::string(i == 0 ? "" : ", ") + "{\"name\": " + jsonString(ramp.name) +
               ", \"from\": " + jsonNumber(ramp.from, 6) + ", \"to\": " + jsonNumber(ramp.to, 6) +
               "}";
    }
    out += "], \"peakDbfs\": [";
    // A silent channel has no level in decibels and gives null; a peak of 0.5 gives -6.02. The
    // channel keeps its place in the array either way.
    for (size_t i = 0; i < record.peaks.size(); ++i) {
        out += std::string(i == 0 ? "" : ", ") +
               (record.peaks[i] > 0.0 ? jsonNumber(20.0 * std::log10(record.peaks[i]), 2)
                                      : std::string("null"));
    }
    // The seconds come from frames at the output's rate, with 0 for a record whose rate was never
    // set, to avoid dividing by zero.
    out += "], \"clippedSamples\": " + std::to_string(record.clipped) +
           ", \"samplesBeyondFullScale\": " + std::to_string(record.overs) + ", \"seconds\": " +
           jsonNumber(record.sampleRate > 0 ? static_cast<double>(record.frames) / record.sampleRate
                                            : 0.0,
                      6) +
           ", \"frames\": " + std::to_string(record.frames) +
           ", \"sampleRate\": " + std::to_string(record.sampleRate) +
           ", \"tailSeconds\": " + jsonNumber(record.tailSeconds, 6) +
           ", \"latencyFrames\": " + std::to_string(record.latency) +
           ", \"renderSeconds\": " + jsonNumber(record.renderSeconds, 3) + "}";
    return out;
}

// "takes/one.wav" gives "one.wav"; a path without a slash is returned whole.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// DIR/<IN's name>, with its extension replaced by --type's when that is given.
std::string batchOutputPath(const std::string& folder, const std::string& input,
                            const std::string& type) {
    // With the type "flac" or ".flac", "takes/one.wav" becomes "one.flac" in the folder. Without a
    // type the name stays as it is.
    std::string name = baseName(input);
    if (!type.empty()) {
        const size_t dot = name.find_last_of('.');
        // Only the last extension goes, so "a.b.wav" keeps "a.b". A dot in first place starts a
        // hidden file's name and not an extension, so ".take" becomes ".take.flac" and not just
        // ".flac".
        if (dot != std::string::npos && dot > 0) name.resize(dot);
        name += "." + (type[0] == '.' ? type.substr(1) : type);
    }
    return (folder.empty() || folder.back() == '/' ? folder : folder + "/") + name;
}

// Leaves the folder existing or throws. stat follows links, so a link to a folder is accepted.
void makeFolder(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            fail(kExitOutput, "--out-dir " + quoted(folder) + " is not a folder");
        return;
    }
    // Each missing folder on the way, as mkdir -p.
    for (size_t at = 1; at <= folder.size(); ++at) {
        // Stops at each slash and at the end: "a/b" makes "a", then "a/b". The count starts at 1
        // so that the leading slash of an absolute path does not yield an empty name.
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        // EEXIST is no failure here, since the upper folders are often there already and another
        // process may create one in the meantime.
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            fail(kExitOutput,
                 "cannot create --out-dir " + quoted(folder) + ": " + std::strerror(errno));
    }
}

// Renders every input into the folder and returns kExitOk, or the exit code of the first failed
// file in command-line order. Usage errors and an interrupt are thrown instead. The plan is taken
// by value because the batch changes its own copy.
int runBatch(const Arguments& arguments, RenderPlan plan, const std::string& folder, bool json) {
    const std::vector<std::string>& inputs = arguments.positional();
    for (const std::string& input : inputs) {
        if (input == "-")
            fail(kExitUsage, "--out-dir renders files; standard input ('-') cannot be one of them "
                             "(use vexlo render - OUT for a pipe)");
    }
    // vexlo render IN OUT --out-dir DIR: OUT would be read as an input that is not there.
    struct stat st {};
    // errno is read straight after the stat that failed. Only a file that does not exist counts as
    // a mistaken OUT; one that cannot be reached for another reason is left to fail as an input.
    if (inputs.size() == 2 && stat(inputs[0].c_str(), &st) == 0 &&
        stat(inputs[1].c_str(), &st) != 0 && errno == ENOENT) {
        fail(kExitUsage,
             "with --out-dir every file named is an input, and " + quoted(inputs[1]) +
                 " does not exist; its output is " +
                 quoted(batchOutputPath(folder, inputs[0], arguments.value("type").value_or(""))) +
                 " (leave out --out-dir to name OUT yourself)");
    }
    if (plan.plotPath) fail(kExitUsage, "--plot draws one render; leave it out with --out-dir");
    if (plan.savePath)
        fail(kExitUsage, "--save-state writes one file; leave it out with --out-dir (the state "
                         "is the same for every file: save it with a single render)");
    const std::string type = arguments.value("type").value_or("");
    std::vector<std::string> outputs;
    // Maps each output path to the index of the first input that claimed it. "a/x.wav" and
    // "b/x.wav" collide, as do "x.wav" and "x.aif" with --type flac, or one input named twice; two
    // jobs would otherwise write the same file.
    std::map<std::string, size_t> taken;
    for (size_t i = 0; i < inputs.size(); ++i) {
        outputs.push_back(batchOutputPath(folder, inputs[i], type));
        auto [at, added] = taken.emplace(outputs.back(), i);
        if (!added) {
            fail(kExitUsage, quoted(inputs[at->second]) + " and " + quoted(inputs[i]) +
                                 " would both be written to " + quoted(outputs.back()) +
                                 "; render them into different folders");
        }
    }
    // hardware_concurrency may return 0 when the number is not known.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double jobsOption =
        arguments.number("jobs", cores, 1.0, kMaxJobs, "the number of renders at once is");
    // Comes after arguments.number, because dereferencing parseNumber's result needs text that
    // parses.
    if (auto text = arguments.value("jobs");
        text && std::floor(*parseNumber(*text)) != *parseNumber(*text)) {
        fail(kExitUsage, "--jobs " + quoted(*text) + " is not a whole number");
    }
    // The clamp is for the default, which can exceed the limit: 128 cores give 64 jobs. Three
    // files on eight cores need only three.
    const size_t jobs =
        std::min(inputs.size(), static_cast<size_t>(std::clamp(jobsOption, 1.0, kMaxJobs)));
    makeFolder(folder);

    // Loaded once before the jobs start and held to the end: a plug-in that cannot load fails
    // the batch at once, and the library stays mapped while each file's own instance comes
    // and goes, instead of being unloaded and loaded again beside the other jobs.
    const auto heldPlugin = loadPlugin(plan.pluginPath);

    // Besides the progress display, this keeps renderFile from installing the interrupt handler,
    // so it is done once here before any thread starts.
    plan.showProgress = false;
    catchInterrupts();
    const bool terminal = !plan.quiet && isatty(fileno(messages()));
    // Given its full size in advance and never resized, so each worker can hold a reference to its
    // own element and fill it without a lock.
    std::vector<FileRecord> records(inputs.size());
    // Hands out the inputs: each index goes to exactly one worker, and a quick worker simply takes
    // more of them.
    std::atomic<size_t> next{0};
    std::mutex reporting;
    // Guarded by reporting once the threads run, as is the output to messages().
    size_t finished = 0;
    // Call it with reporting held, or before the threads start. With one of four files done it
    // shows "rendering 2 of 4 files, 25 %"; the min keeps the first number from passing the total.
    auto showProgress = [&]() {
        if (!terminal) return;
        std::fprintf(messages(), "\r\033[Kvexlo: rendering %zu of %zu files, %d %%",
                     std::min(finished + 1, inputs.size()), inputs.size(),
                     static_cast<int>(100.0 * static_cast<double>(finished) /
                                      static_cast<double>(inputs.size())));
        std::fflush(messages());
    };
    auto worker = [&]() {
        for (;;) {
            // Checked before an index is taken, so after an interrupt no new file is begun.
            if (interruptRequested()) return;
            const size_t index = next++;
            if (index >= inputs.size()) return;
            FileRecord& record = records[index];
            record.input = inputs[index];
            record.output = outputs[index];
            std::string error;
            int code = kExitOk;
            char* gathered = nullptr;
            size_t gatheredSize = 0;
            // Collects this file's messages in memory while others render. If the stream cannot be
            // opened, gathered stays null and there is nothing to copy out later.
            std::FILE* gathering = open_memstream(&gathered, &gatheredSize);
            gatherMessages(gathering);
            // No exception may leave the thread function, as that would end the whole process.
            // Caught here, it costs only this one file.
            try {
                renderFile(arguments, plan, inputs[index], outputs[index], record);
            } catch (const CliError& failure) {
                code = failure.exitCode();
                error = failure.what();
            } catch (const std::exception& failure) {
                code = kExitFailure;
                error = std::string("unexpected error: ") + failure.what();
            }
            // Gathering is turned off before the stream is closed, so no message can go to a
            // closed stream. Closing also brings gathered and gatheredSize up to date, which the
            // copy below needs.
            gatherMessages(nullptr);
            if (gathering) std::fclose(gathering);
            std::lock_guard<std::mutex> lock(reporting);
            ++finished;
            // The lines of one file stay together, under the progress line.
            if (terminal) std::fprintf(messages(), "\r\033[K");
            if (gathered) std::fwrite(gathered, 1, gatheredSize, messages());
            // A buffer from open_memstream belongs to the caller and outlives the stream.
            std::free(gathered);
            if (code != kExitOk) {
                // Reset explicitly, because renderFile sets succeeded before its last messages and
                // could still throw after that.
                record.succeeded = false;
                record.exitCode = code;
                record.error = error;
                // An interrupt is reported once, for the whole batch.
                if (!interruptRequested())
                    std::fprintf(messages(), "vexlo: %s: %s\n", inputs[index].c_str(),
                                 error.c_str());
            }
            // After the last file the line stays cleared instead of showing a finished batch as
            // still rendering.
            if (finished < inputs.size()) showProgress();
        }
    };
    showProgress();
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread is a worker too; with one job no thread is created.
    for (size_t i = 1; i < jobs; ++i)
        threads.emplace_back(worker);
    worker();
    // After the joins this thread alone uses the records, so the code below reads them without a
    // lock. They also have to precede the fail() below, since destroying a thread that was not
    // joined ends the process.
    for (std::thread& thread : threads)
        thread.join();
    if (terminal) std::fprintf(messages(), "\r\033[K");
    if (interruptRequested())
        fail(interruptExitCode(), "interrupted; no output was written for the files not finished");

    // The records are in input order, so the code returned does not depend on which job failed
    // first.
    int status = kExitOk;
    size_t failed = 0;
    for (const FileRecord& record : records) {
        if (record.succeeded) continue;
        ++failed;
        if (status == kExitOk) status = record.exitCode;
    }
    // Printed when files failed as well, with one object per input in command-line order, so a
    // script can match results to its arguments.
    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < records.size(); ++i)
            out += std::string(i == 0 ? "\n  " : ",\n  ") + jsonRecord(records[i]);
        std::printf("%s\n]\n", out.c_str());
        std::fflush(stdout);
    }
    if (failed > 0) {
        std::fprintf(messages(), "vexlo: %zu of %zu files failed; the others were written\n",
                     failed, records.size());
    }
    return status;
}

} // namespace

// Returns the exit code for help, a finished render or a batch; usage errors, and any failure of a
// single render, are thrown to the caller.
int runRender(const Words& words) {
    std::vector<OptionDefinition> definitions = kSettingOptions;
    definitions.insert(definitions.end(), {{"help", false},
                                           {"quiet", false},
                                           {"json", false},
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
                                           {"save-state", true},
                                           {"out-dir", true},
                                           {"jobs", true}});
    Arguments arguments("render", words, definitions);
    // Tested before the file arguments, so that help works without any.
    if (arguments.has("help")) {
        printCommandHelp("render");
        return kExitOk;
    }
    const auto& positional = arguments.positional();
    const std::optional<std::string> folder = arguments.value("out-dir");
    const bool json = arguments.has("json");
    if (folder) {
        if (folder->empty()) fail(kExitUsage, "--out-dir needs a folder name");
        if (positional.empty())
            fail(kExitUsage,
                 "render --out-dir needs input files: vexlo render --out-dir DIR IN...");
    } else {
        if (arguments.has("jobs"))
            fail(kExitUsage,
                 "--jobs sets how many files render at once; it goes with --out-dir DIR IN...");
        if (positional.size() != 2) {
            fail(kExitUsage,
                 std::string(positional.size() < 2 ? "render needs" : "render takes") +
                     " an input and an output file: vexlo render IN OUT [options]" +
                     (positional.size() > 2 ? " (--out-dir DIR renders many files)" : ""));
        }
        if (json && positional[1] == "-")
            fail(kExitUsage, "--json prints its report on standard output, where OUT '-' writes "
                             "the audio; give OUT as a file, or leave out --json");
    }
    RenderPlan plan;
    plan.quiet = arguments.has("quiet");

    // Everything the command line can get wrong is checked before any audio is touched.
    plan.tempo = arguments.number("tempo", 120.0, 1.0, 999.0, "the tempo is in BPM");
    plan.startBeat =
        arguments.number("start-beat", 0.0, 0.0, 1e6, "the start position is in beats");
    // A missing --tail is an empty optional and does not equal "auto", so it falls through to the
    // default of 0 seconds.
    plan.autoTail = arguments.value("tail") == std::optional<std::string>("auto");
    plan.tail = plan.autoTail ? 0.0
                              : arguments.number("tail", 0.0, 0.0, 600.0,
                                                 "the tail is 'auto' or a length in seconds");
    plan.block =
        static_cast<int>(arguments.number("block", 512.0, 1.0, 65536.0, "the block size is"));
    if (auto text = arguments.value("block");
        text && std::floor(*parseNumber(*text)) != *parseNumber(*text)) {
        fail(kExitUsage, "--block " + quoted(*text) + " is not a whole number of frames");
    }
    plan.rateText = arguments.value("rate");
    // The cast would turn 44100.5 into 44100 without a word, which is why the text itself is
    // tested for a fraction next.
    plan.rateOption = static_cast<int>(
        arguments.number("rate", 0.0, 1000.0, 768000.0, "the output's sample rate is in Hz"));
    if (plan.rateText && std::floor(*parseNumber(*plan.rateText)) != *parseNumber(*plan.rateText))
        fail(kExitUsage, "--rate " + quoted(*plan.rateText) + " is not a whole number of Hz");
    plan.quality = arguments.number("quality", -1.0, 0.0, 10.0, "the quality of a coded type is");
    plan.plotPath = arguments.value("plot");
    plan.sampleFormat = arguments.value("format").value_or("");
    plan.savePath = arguments.value("save-state");
    if (folder) {
        // Resolved once, so all jobs and the instance held by the batch load the same path.
        plan.pluginPath = resolvePluginPath(arguments.value("plugin").value_or(""));
        return runBatch(arguments, plan, *folder, json);
    }
    // Looked at before the render, so an unsuitable path does not show up only after the work is
    // done. A batch has no need of it, as it refuses --save-state.
    if (plan.savePath) checkStatePath(*plan.savePath);

    const std::string& inputPath = positional[0];
    const std::string& outputPath = positional[1];
    if (outputPath == "-") checkStandardOutput();
    FileRecord record;
    record.input = inputPath;
    record.output = outputPath;
    // Not caught here, so with --json a failed single render prints no record; only a batch
    // reports failures as JSON.
    renderFile(arguments, plan, inputPath, outputPath, record);
    if (json) {
        std::printf("%s\n", jsonRecord(record).c_str());
        std::fflush(stdout);
    }
    return kExitOk;
}

} // namespace vexlo::cli
