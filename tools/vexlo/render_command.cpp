#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "options.h"
#include "plot.h"
#include "plugin.h"
#include "render.h"
#include "text.h"

namespace vexlo::cli {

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
                                           {"format", true}});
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
    const bool quiet = arguments.has("quiet");
    if (quiet) quietPlugin();

    // Everything the command line can get wrong is checked before any audio is touched.
    const double tempo = arguments.number("tempo", 120.0, 1.0, 999.0, "the tempo is in BPM");
    const double startBeat =
        arguments.number("start-beat", 0.0, 0.0, 1e6, "the start position is in beats");
    const double tail = arguments.number("tail", 0.0, 0.0, 600.0, "the tail is in seconds");
    const int block =
        static_cast<int>(arguments.number("block", 512.0, 1.0, 65536.0, "the block size is"));
    if (auto text = arguments.value("block");
        text && std::floor(*parseNumber(*text)) != *parseNumber(*text)) {
        fail(kExitUsage, "--block " + quoted(*text) + " is not a whole number of frames");
    }
    std::optional<std::string> plotPath = arguments.value("plot");
    const std::string sampleFormat = arguments.value("format").value_or("");

    AudioReader reader(inputPath);
    const int format = outputFormatFor(outputPath, reader.format(), sampleFormat);

    const std::string pluginPath = resolvePluginPath(arguments.value("plugin").value_or(""));
    auto plugin = loadPlugin(pluginPath);
    PluginControl control(*plugin);

    RenderJob job;
    job.sampleRate = reader.sampleRate();
    job.blockSize = block;
    job.inputFrames = reader.frames();
    job.tailFrames = static_cast<int64_t>(std::llround(tail * reader.sampleRate()));
    job.tempo = tempo;
    job.startBeat = startBeat;
    job.ramps = applySettings(control, arguments, pluginPath);
    job.showProgress = !quiet && isatty(STDERR_FILENO);

    // From here on an interrupt stops the render and removes the partial output.
    catchInterrupts();
    const int outputChannels = 2;
    AudioWriter writer(outputPath, format, reader.sampleRate(), outputChannels);
    PlotTrack inputTrack{"Input", {}, {}, job.sampleRate};
    PlotTrack outputTrack{"Output", {}, {}, job.sampleRate};

    AudioSource source = [&](float* left, float* right, int frames) {
        int got = reader.read(left, right, frames);
        if (plotPath) {
            inputTrack.left.insert(inputTrack.left.end(), left, left + got);
            inputTrack.right.insert(inputTrack.right.end(), right, right + got);
        }
        return got;
    };
    AudioSink sink = [&](const float* left, const float* right, int frames) {
        writer.write(left, right, frames);
        if (plotPath) {
            outputTrack.left.insert(outputTrack.left.end(), left, left + frames);
            outputTrack.right.insert(outputTrack.right.end(), right, right + frames);
        }
    };
    RenderResult result = render(*plugin, job, source, sink);
    if (plotPath) writePlot(*plotPath, {inputTrack, outputTrack});
    writer.commit();

    if (result.nonFinite > 0) {
        std::fprintf(messages(),
                     "vexlo: warning: the plug-in produced %lld samples that were not numbers; "
                     "they were written as silence\n",
                     static_cast<long long>(result.nonFinite));
    }
    if (!quiet) {
        double seconds = static_cast<double>(result.frames) / job.sampleRate;
        std::fprintf(messages(), "vexlo: wrote %s (%.2f s, %d Hz) in %.2f s\n", outputPath.c_str(),
                     seconds, reader.sampleRate(), result.seconds);
        if (plotPath) std::fprintf(messages(), "vexlo: wrote %s\n", plotPath->c_str());
    }
    return kExitOk;
}

} // namespace vexlo::cli
