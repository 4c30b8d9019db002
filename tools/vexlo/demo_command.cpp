/*
 * Runs the demo command: it builds a short dry loop in memory, plays it through each program of
 * the plug-in, and writes a WAV per result plus one plot. Options and paths are settled first,
 * then the program names are read, the folder is made and the loop is synthesised. Each render
 * pulls its input from the shared loop through a source callback and appends its output to its own
 * track through a sink. The tracks stay in memory until the end because the plot needs them
 * together.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "demo_loop.h"
#include "options.h"
#include "plot.h"
#include "plugin.h"
#include "render.h"
#include "text.h"

namespace vexlo::cli {

namespace {

constexpr double kDemoRate = 44100.0;
constexpr int kDemoBars = 4;
// Seconds rendered after the loop ends, so echoes and reverbs can ring out; at 44100 Hz this is
// 88200 frames.
constexpr double kDemoTail = 2.0;

// Creates the path one level at a time, since mkdir makes only the last component. For "out/demo"
// it tries "out", then "out/demo". The search starts at index 1, so the leading slash of an
// absolute path is never taken as a folder of its own.
void makeFolders(const std::string& path) {
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        partial = path.substr(0, position);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            fail(kExitOutput,
                 "cannot create folder " + quoted(partial) + ": " + std::strerror(errno));
        }
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the final path still
    // has to be checked. An empty path creates nothing above and ends here with an error.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail(kExitOutput, "cannot write into " + quoted(path) + ": it is not a folder");
}

// Both channels must have the same length, because the frame count is taken from the left one
// alone.
void writeWave(const std::string& path, int format, const std::vector<float>& left,
               const std::vector<float>& right) {
    AudioWriter writer(path, format, static_cast<int>(kDemoRate), 2);
    writer.write(left.data(), right.data(), static_cast<int>(left.size()));
    writer.commit();
    if (writer.clippedSamples() > 0) {
        std::fprintf(messages(),
                     "vexlo: warning: %lld samples of %s were beyond full scale and clipped; use "
                     "--format float to keep them\n",
                     static_cast<long long>(writer.clippedSamples()), path.c_str());
    }
}

} // namespace

int runDemo(const Words& words) {
    Arguments arguments(
        "demo", words,
        {{"help", false}, {"quiet", false}, {"plugin", true}, {"plot", true}, {"format", true}});
    if (arguments.has("help")) {
        printCommandHelp("demo");
        return kExitOk;
    }
    if (arguments.positional().size() > 1)
        fail(kExitUsage, "demo takes at most one folder: vexlo demo [OUTDIR]");
    std::string folder = arguments.positional().empty() ? "out/demo" : arguments.positional()[0];
    // File names are joined with a slash below, so trailing ones are dropped; a lone "/" is kept,
    // as it would otherwise become empty.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const bool quiet = arguments.has("quiet");
    const std::string pluginPath = resolvePluginPath(arguments.value("plugin").value_or(""));
    const int format = outputFormatFor("demo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                                       arguments.value("format").value_or(""));
    const std::string plotPath = arguments.value("plot").value_or(folder + "/demo.png");

    // The program list comes from the plug-in itself.
    std::vector<std::string> programs;
    {
        auto plugin = loadPlugin(pluginPath);
        for (int i = 0; i < plugin->numPrograms(); ++i) {
            std::string name = plugin->programNameIndexed(i);
            // An unnamed program still gets an entry, such as "Program 3" for index 2, so that
            // positions in this list stay equal to the plug-in's program numbers.
            programs.push_back(name.empty() ? "Program " + std::to_string(i + 1) : name);
        }
    }
    // Taken before the placeholder is added, because the list is never empty afterwards. With no
    // programs, one render is made with the plug-in as loaded.
    const bool usePrograms = !programs.empty();
    if (!usePrograms) programs.push_back("Default");

    makeFolders(folder);
    catchInterrupts();
    StereoSignal loop = synthesiseLoop(kDemoRate, kDemoBars);
    std::vector<std::string> written;
    std::vector<PlotTrack> tracks;

    const std::string dryPath = folder + "/0-dry-loop.wav";
    writeWave(dryPath, format, loop.left, loop.right);
    written.push_back(dryPath);
    tracks.push_back(
        {"Dry loop",
         loop.left,
         loop.right,
         kDemoRate,
         {"drums, bass and chords,",
          formatNumber(kDemoTempo, 0) + " BPM, " + std::to_string(kDemoBars) + " bars:",
          "the input of every program"},
         "The loop"});

    for (size_t p = 0; p < programs.size(); ++p) {
        // A fresh instance per program, so no tail of one render leaks into the next.
        auto plugin = loadPlugin(pluginPath);
        // The program has to be set before Effect is read below, so that the test sees the value
        // this program gives it.
        if (usePrograms) plugin->setProgram(static_cast<int>(p));
        RenderJob job;
        // A program that starts with no Effect (the riser) would sound dry: sweep it up.
        PluginControl control(*plugin);
        const ParameterInfo* effect = control.tryFind("Effect");
        if (effect && plugin->getParameter(effect->index) == 0.0f)
            job.ramps.push_back({effect->index, 0.0f, 1.0f});
        job.sampleRate = kDemoRate;
        job.blockSize = 512;
        // The four bars are 352800 frames, or 8 seconds; the tail brings the job to 10 seconds.
        job.inputFrames = static_cast<int64_t>(loop.left.size());
        job.tailFrames = static_cast<int64_t>(kDemoTail * kDemoRate);
        job.tempo = kDemoTempo;
        size_t position = 0;
        AudioSource source = [&](float* left, float* right, int frames) {
            // The last block may be short: with requests of 512 frames, 689 full blocks leave 32
            // frames, and calls after that return 0. The position never passes the end, so the
            // subtraction cannot wrap.
            int n = static_cast<int>(std::min<size_t>(frames, loop.left.size() - position));
            std::copy_n(loop.left.begin() + position, n, left);
            std::copy_n(loop.right.begin() + position, n, right);
            position += n;
            return n;
        };
        // The settings as the render summary names them; the title names the program.
        std::vector<std::string> notes;
        if (usePrograms) {
            // Built as if the user had typed --program with this index, so the notes come from the
            // same routine as for real arguments.
            const Arguments settings("demo", {"--program", std::to_string(p)}, kSettingOptions);
            notes = settingsParts(control, settings, job.ramps);
            if (!notes.empty() && notes.front().rfind("program ", 0) == 0)
                notes.erase(notes.begin());
        }
        PlotTrack track{programs[p], {}, {}, kDemoRate, notes};
        AudioSink sink = [&](const float* left, const float* right, int frames) {
            track.left.insert(track.left.end(), left, left + frames);
            track.right.insert(track.right.end(), right, right + frames);
        };
        render(*plugin, job, source, sink);
        // Numbering starts at 1 because the dry loop is 0. The number also keeps files apart when
        // two program names give the same slug.
        std::string path = folder + "/" + std::to_string(p + 1) + "-" + slug(programs[p]) + ".wav";
        writeWave(path, format, track.left, track.right);
        written.push_back(path);
        if (!quiet) std::fprintf(messages(), "vexlo: rendered %s\n", programs[p].c_str());
        // Moved only after the file is written, since the move empties the track's channels.
        tracks.push_back(std::move(track));
    }
    writePlot(plotPath, tracks);
    written.push_back(plotPath);

    if (!quiet) {
        std::printf("Demo written to %s/:\n", folder.c_str());
        for (const std::string& path : written)
            std::printf("  %s\n", path.c_str());
    }
    return kExitOk;
}

} // namespace vexlo::cli
