// vexlo: renders audio through the Vexlo plug-in (or any VST 2.4 plug-in) from the command
// line, makes the demo, and lists modes, parameters and what a plug-in says about itself.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "validator.h"

namespace vexlo::cli {

namespace {

const char* const kExitCodes = R"(Exit codes:
  0    success
  1    the render failed unexpectedly
  2    bad command line: unknown command or option, unknown engine, mode, program or
       parameter name, a value out of range or not readable
  3    the input file is missing, unreadable, of a type libsndfile cannot read, or has
       more than 2 channels; the --preset file cannot be read or holds no preset values;
       or the --state file is not a state file of this plug-in, is damaged or refused
  4    the plug-in cannot be loaded, is not a VST 2.4 plug-in, or lacks what was asked
       (for example modes of a plug-in without Engine and Mode)
  5    an output file or folder cannot be written
  130  interrupted (Ctrl-C); 143 when terminated, 129 on a hang-up (128 + the signal);
       no partial output is left behind
)";

const char* const kSettingsHelp =
    R"(Settings (applied in this order: state, program, engine, preset, library preset, mode,
then the rest as given):
  --state FILE       load a saved state (.fxp program or .fxb bank, as hosts exchange
                     them) before the other settings
  --program N        factory program by index from 0 or by name ("TESSIL - Chop 16")
  --engine NAME      engine by name (ZAI, KAVRO, TESSIL, QUORB, MIRVA, PENTU) or index 0-5
  --preset FILE.patch  apply a preset file as the plug-in does when it loads one: engine,
                     mode (matched by the preset's name), Effect, macros, Input, Output
                     and Flip. The engine is the file's bank in the plug-in's library (see
                     'vexlo presets'), else the nearest folder above the file whose name
                     holds an engine name; --engine overrides it and is needed when no
                     folder names one. --mode and the settings below override the preset
  --mode NAME        mode by name ("Chop 16") or number 1-12 within the engine; a name
                     alone also selects its engine; a misspelt name gets suggestions
  --effect PCT       Effect amount, 0 to 100 %
  --m1 .. --m4 PCT   Macro 1 to Macro 4, 0 to 100 %
  --mix PCT          dry/wet Mix, 0 to 100 % (0 passes the input through unchanged)
  --input DB         Input level, -24 to 12 dB
  --output DB        Output level, -24 to 12 dB
  --flip             switch Flip on
  --set NAME=VALUE   any parameter by name or index, in its own units ("Macro 2=75",
                     "Flip=On"); a macro's name in the current mode also works ("Rate=80").
                     Bank, Folder and Preset choose a preset of the plug-in's library
                     ('vexlo presets') by name or position 0-1 ("Bank=KAVRO",
                     "Folder=Delays", "Preset=Tape Echo Slap"); the tool waits until the
                     plug-in has loaded it, as a host's user would
  --ramp NAME=FROM:TO  sweep a parameter linearly from FROM to TO across the render
                     (updated once per block); repeatable
Values are read by the plug-in itself; out-of-range values are refused (a preset's
values are limited to each range, as the plug-in does).
)";

void show(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

} // namespace

void printMainHelp() {
    show(std::string(R"(Usage: vexlo COMMAND [options]

Commands:
  render IN OUT      run an audio file through the plug-in and write the result ('-' for
                     standard input or output)
  demo [OUTDIR]      render a built-in loop through every factory program (default
                     folder out/demo) with a picture of waveforms and spectrograms
  modes              list the 72 modes: engine, number, name and macro names (--details:
                     the units each drives and what Effect, each macro and Flip move)
  params             list the plug-in's parameters with their current values
  presets            show the preset library the plug-in finds: banks, folders, presets
  inspect [PLUGIN.so]  show what any VST 2.4 plug-in (default: the one in use) reports
  validate PLUGIN.so check any VST 2.4 plug-in as hosts use it: crashes, bad input,
                     state, real-time safety, cost ('vexlo help validate')
  help [COMMAND]     show help for a command

Common options:
  --plugin PATH      use this VST 2.4 plug-in instead of Vexlo.so (also $VEXLO_PLUGIN)
  -q, --quiet        no progress or summary; errors and data-loss warnings still show
  -v, --verbose      also show the plug-in's own log lines ("[plugin] ...")
  -h, --help         help for the command
  --version          show the version

Examples:
  vexlo demo                           the built-in loop through every factory program
  vexlo modes --details                what Effect, each macro and Flip do in each mode
  vexlo render in.wav out.flac --mode "Dub Echo" --effect 70 --tail auto
  sox in.flac -t wav - | vexlo render - - | aplay
  vexlo params --set Bank=KAVRO --set Preset=0 --save-state mine.fxp
  vexlo validate /usr/lib/vst/Vexlo.so

)") + kExitCodes);
}

bool printCommandHelp(const std::string& command) {
    if (command == "render") {
        show(std::string(R"(Usage: vexlo render IN OUT [options]

Runs IN (mono or stereo, any type listed below) through the plug-in and writes a stereo
OUT, whose type follows its extension, at IN's sample rate unless --rate or OUT's type
asks for another. IN is read until its audio ends, whatever its header says. OUT is
written beside its final name and renamed only when the render succeeded, so a failed
render never leaves a partial file or destroys an existing one; a device or FIFO is
written in place (WAV unless --type says otherwise). IN '-' reads standard input and
OUT '-' writes standard output (WAV unless --type says otherwise); pipes stream as the
audio flows (WAV, FLAC, AU, Ogg; other types pass through a scratch file). Messages go
to standard error only.

)") + audioTypesHelp() +
             "\n" + kSettingsHelp +
             R"(
Transport and render:
  --tempo BPM        host tempo, 1 to 999 (default 120)
  --start-beat BEAT  song position of the first sample in beats (default 0)
  --tail SECONDS     render this long past the end of the input (default 0); 'auto'
                     renders until the output has stayed below -90 dBFS for 0.5 s, or
                     until a mode's own sound (crackle, hiss) holds a steady level: its
                     last 2 s within 1.5 dB of each of the two 2 s before them, for 2 s;
                     at most 60 s.
                     It reports the tail's length; a render whose output still sounds
                     at its end says so
  --block N          host block size in frames, 1 to 65536 (default 512)
  --format F         samples of OUT: pcm16, pcm24, pcm32 or float (default: like IN when
                     OUT's type can hold it, else pcm24); coded types (Vorbis, Opus)
                     take none
  --type EXT         the type of OUT by extension (wav, flac, ogg, ...), for '-' or a
                     name without one
  --rate HZ          sample rate of OUT, 1000 to 768000 (default IN's). A type that
                     takes only some rates gets the nearest (the higher of two as near),
                     with a note: Opus 8000, 12000, 16000, 24000 or 48000, MP3 8000 to
                     48000 in its nine rates, Ogg Vorbis up to 192000, FLAC up to
                     655350; a --rate it cannot take is refused. IN is converted
                     (libsoxr, very high quality) before the plug-in, which then runs at
                     OUT's rate, so its filters and tempo-synced times are made for the
                     rate heard; below 8000 Hz, where the plug-in cannot run, OUT is
                     converted after it
  --quality Q        encoder quality of Ogg Vorbis, Opus and MP3, 0 (smallest file) to
                     10 (best; default libsndfile's); FLAC is lossless and takes none
  --save-state FILE  also write the plug-in's state after the settings were applied, as
                     FILE.fxp (the current program) or FILE.fxb (the bank)
  --plot FILE.png    also draw waveform and spectrogram of input and output
  --plugin PATH      another VST 2.4 plug-in
  -q, --quiet        no progress or summary (clipping is still reported)
  -v, --verbose      also show the plug-in's own log lines

The summary names the settings used and the peak level of each channel. Samples beyond
full scale cannot be stored in integer formats (pcm16, pcm24, pcm32): they are clipped,
and a warning says how many, with the remedy.

Progress is shown on standard error when it is a terminal and the render takes a while.

Examples:
  vexlo render drums.wav chopped.wav --engine TESSIL --mode "Chop 16" --tempo 96
  vexlo render vox.flac vox-riser.flac --mode "Riser Verb" --ramp Effect=0:100 --tail 4
  vexlo render pad.wav pad-halo.wav --preset "Quav/ZAI Pack/Leads/Huge Halo Lead.patch"
  vexlo render take.wav take.opus --mode "Plate 1974" --quality 8   # at 48000 Hz
  vexlo render cd.flac hires.flac --rate 96000 --mode "Wide Halo"

)" + kExitCodes);
        return true;
    }
    if (command == "demo") {
        show(std::string(R"(Usage: vexlo demo [OUTDIR] [options]

Synthesises a short loop (drums, bass and chords at 120 BPM, always the same), renders it
through each factory program of the plug-in and writes into OUTDIR (default out/demo):
  0-dry-loop.wav, one N-program-name.wav per program, and demo.png with the waveform and
  spectrogram of every file. A program whose Effect starts at 0 (the riser) gets Effect
  swept from 0 to 100 % across its render, so its build-up can be heard.

Options:
  --plot FILE.png    write the picture here instead of OUTDIR/demo.png
  --format F         pcm16, pcm24 (default), pcm32 or float
  --plugin PATH      another VST 2.4 plug-in
  -q, --quiet        print nothing

)") + kExitCodes);
        return true;
    }
    if (command == "modes") {
        show(std::string(R"(Usage: vexlo modes [--details] [--json] [--plugin PATH] [--quiet]

Lists the modes as the plug-in names them: engine (index and name), mode number 1-12,
mode name and the names of its four macros. --json prints a list of records instead.
--details adds, from the mode table itself, the units each mode drives, the engine
controls that Effect and each macro move (marked down where turning up lowers one), and the
sweeps Flip reverses (in --json: units, effectMoves, macroMoves, flipReverses).

)") + kExitCodes);
        return true;
    }
    if (command == "params") {
        show(std::string(
                 R"(Usage: vexlo params [settings] [--json] [--save-state FILE] [--plugin PATH]

Lists the plug-in's parameters with index, name, current value text and unit, after
applying any settings, e.g. 'vexlo params --mode "Dub Echo"' shows that mode's macros,
each macro with its name in the mode, as in Macro 1 (Time). Folder and Preset show the
library's names once the plug-in has scanned it. --save-state FILE.fxp|.fxb writes the
resulting state.

)") + kSettingsHelp +
             R"(
)" + kExitCodes);
        return true;
    }
    if (command == "presets") {
        show(std::string(
                 R"(Usage: vexlo presets [--plugin-folder DIR] [--counts] [--json] [--plugin PATH]

Shows the preset library as the plug-in sees it: the plug-in folder, the library root
found from it (or, when there is none, the folders looked at), then for each bank (one
per engine) its folders and their presets, with counts. The plug-in folder is the one
the plug-in would use: $QEL_PLUGIN_FOLDER if set, else found from where the plug-in file
lies: a bundle's Contents/Resources; else the nearest of the file's folder and three above
it that holds a plugin.json; else the file's folder (the one above it if that is "VST").

Options:
  --plugin-folder DIR  use DIR as the plug-in folder
  --counts           only banks and folders with their counts, no preset names
  --json             print one record with everything, for scripts
  --plugin PATH      the plug-in whose folder is used (default the Vexlo.so in use)
  -q, --quiet        nothing but the listing and errors

In a host, Bank chooses the engine, Folder and Preset pick by position (0 first, 1 last).

)") + kExitCodes);
        return true;
    }
    if (command == "inspect") {
        show(std::string(R"(Usage: vexlo inspect [PLUGIN.so] [--json] [--plugin PATH] [--quiet]

Loads any VST 2.4 plug-in (without a file, the one the other commands use) and shows its
identity, audio inputs and outputs, flags, parameters, programs and its answers to common
capability questions.

)") + kExitCodes);
        return true;
    }
    if (command == "validate") {
        vexlo::validate::printValidatorHelp("vexlo validate");
        return true;
    }
    return false;
}

} // namespace vexlo::cli

int main(int argc, char** argv) {
    using namespace vexlo::cli;
    holdClosedStandardStreams();
    std::vector<std::string> words;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Every command takes -v; after "--" it is a file name.
        bool optionsEnded = std::find(words.begin(), words.end(), "--") != words.end();
        if (!optionsEnded && (word == "-v" || word == "--verbose"))
            verbose = true;
        else
            words.push_back(word);
    }
    if (!verbose) hidePluginLog();
    try {
        if (words.empty()) {
            printMainHelp();
            return kExitUsage;
        }
        const std::string command = words[0];
        const Words rest(words.begin() + 1, words.end());
        if (command == "-h" || command == "--help") {
            printMainHelp();
            return kExitOk;
        }
        if (command == "--version") {
            std::printf("vexlo %s\n", VEXLO_VERSION);
            return kExitOk;
        }
        if (command == "help") {
            if (rest.empty()) {
                printMainHelp();
                return kExitOk;
            }
            if (!printCommandHelp(rest[0]))
                fail(kExitUsage, "unknown command '" + rest[0] +
                                     "'; commands: render, demo, modes, params, presets, "
                                     "inspect, validate");
            return kExitOk;
        }
        if (command == "render") return runRender(rest);
        if (command == "demo") return runDemo(rest);
        if (command == "modes") return runModes(rest);
        if (command == "params") return runParams(rest);
        if (command == "inspect") return runInspect(rest);
        if (command == "presets") return runPresets(rest);
        if (command == "validate")
            return vexlo::validate::runValidator(rest, "vexlo validate", stdout, messages());
        fail(kExitUsage, "unknown command '" + command +
                             "'; commands: render, demo, modes, params, presets, inspect, "
                             "validate (see "
                             "'vexlo --help')");
    } catch (const CliError& error) {
        std::fflush(stdout);
        std::fprintf(messages(), "vexlo: %s\n", error.what());
        return error.exitCode();
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(messages(), "vexlo: unexpected error: %s\n", error.what());
        return kExitFailure;
    }
}
