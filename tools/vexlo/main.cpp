// vexlo: renders audio through the Vexlo plug-in (or any VST 2.4 plug-in) from the command
// line, makes the demo, and lists modes, parameters and what a plug-in says about itself.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli_error.h"
#include "commands.h"
#include "text.h"
#include "validator.h"

namespace vexlo::cli {

namespace {

// clang-format off
const struct {
    // The number a command ends with, in ascending order through the table. Help texts print the
    // entries in this order, whatever order the codes are asked for in.
    int code;
    // May run over several lines. Each further line starts with seven spaces, to line up under the
    // first: two for the indent and five for the padded code that exitCodes() puts before it.
    const char* meaning;
} kExitCodes[] = {
    {0,   "success (render --out-dir: every file was written; else the code of the first\n"
          "       file given that failed)"},
    {1,   "an unexpected failure (of the render, the plug-in or the machine)"},
    {2,   "bad command line: unknown command or option, unknown engine, mode, program or\n"
          "       parameter name, a value out of range or not readable"},
    {3,   "the input file is missing, unreadable, of a type libsndfile cannot read, or has\n"
          "       more than 2 channels; the --preset file cannot be read or holds no preset values;\n"
          "       or the --state file is not a state file of this plug-in, is damaged or refused"},
    {4,   "the plug-in cannot be loaded, is not a VST 2.4 plug-in, or lacks what was asked\n"
          "       (for example modes of a plug-in without Engine and Mode)"},
    {5,   "an output file or folder cannot be written"},
    {130, "interrupted (Ctrl-C); 143 when terminated, 129 on a hang-up (128 + the signal);\n"
          "       no partial output is left behind"},
};
// clang-format on

// The codes a command can end with; the main help lists them all.
std::string exitCodes(const std::vector<int>& codes = {}) {
    // Walks the table rather than `codes`, so the lines keep the table's order and a code without
    // an entry there adds nothing.
    std::string text = "Exit codes:\n";
    for (const auto& entry : kExitCodes) {
        // An empty list means no filter, which is how the main help gets all the entries; a
        // command's help passes just the codes it can end with.
        if (!codes.empty() && std::find(codes.begin(), codes.end(), entry.code) == codes.end())
            continue;
        std::string code = std::to_string(entry.code);
        // Pads to five columns, so "0" and "130" both put their meaning in column 7, where the
        // continuation lines of the table also begin.
        code.resize(5, ' ');
        text += "  " + code + entry.meaning + std::string("\n");
    }
    return text;
}

// Read by people and by code: the help of render and of params includes it whole, and
// printMainHelp() runs optionsListed() over it. An option line must therefore start with two
// spaces and a dash, and have at least two spaces before its description. A further line of a
// description must not start that way, or it would be listed as an option of its own.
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
  --mode NAME|N      mode by name in any letter case, with or without its engine:
                     "Chop 16", "TESSIL - Chop 16" (as programs are named) or
                     "TESSIL · Chop 16" (as the LV2 Mode control labels it); a name alone
                     also selects its engine; a misspelt name gets suggestions. A number
                     1-12 is a mode of the engine (given or current); any other number
                     0-71 is the LV2 Mode control's, which counts all modes from 0 (ZAI
                     0-11, KAVRO 12-23, TESSIL 24-35, ...; 24 is TESSIL · Chop 16), as
                     'vexlo modes' shows
  --effect PCT       Effect amount, 0 to 100 %
  --m1 .. --m4 PCT   Macro 1 to Macro 4, 0 to 100 %
  --mix PCT          dry/wet Mix, 0 to 100 % (0 passes the input through unchanged)
  --input DB         Input level, -24 to 12 dB
  --output DB        Output level, -24 to 12 dB
  --flip             switch Flip on
  --set NAME=VALUE   any parameter by name or index, in its own units ("Macro 2=75",
                     "Flip=On"); a macro's name in the current mode also works ("Rate=80");
                     Engine and Mode take what --engine and --mode take ("Engine=2",
                     "Mode=TESSIL - Chop 16").
                     Bank, Folder and Preset choose a preset of the plug-in's library
                     ('vexlo presets') by name or position 0-1 ("Bank=KAVRO",
                     "Folder=Delays", "Preset=Tape Echo Slap"); the tool waits until the
                     plug-in has loaded it, as a host's user would
  --ramp NAME=FROM:TO  sweep a parameter linearly from FROM to TO across the render
                     (updated once per block); repeatable
Values are read by the plug-in itself; out-of-range values are refused (a preset's
values are limited to each range, as the plug-in does).
)";

// Written with fputs and not as a printf format, because the help texts hold bare percent signs,
// as in "0 to 100 %".
void show(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

// The options a help text lists, as "--tail SECONDS": each line that starts with one,
// up to the description.
std::vector<std::string> optionsListed(const std::string& help) {
    // Goes through the text line by line and keeps the order of the options. Nothing is merged, so
    // an option that a text lists twice comes out twice.
    std::vector<std::string> options;
    size_t at = 0;
    while (at < help.size()) {
        size_t end = help.find('\n', at);
        // The last line may lack its newline; it then ends with the text, and `at` moves past the
        // size, which stops the loop.
        if (end == std::string::npos) end = help.size();
        const std::string line = help.substr(at, end - at);
        at = end + 1;
        // Asks only whether the line begins with two spaces and a dash. Description lines are
        // indented further and command lines such as "  render IN OUT" have no dash, so both are
        // passed over.
        if (line.rfind("  -", 0) != 0) continue;
        // The search starts after the indent, which would otherwise be found as the gap itself.
        // Single spaces do not end an option, so "--m1 .. --m4 PCT" stays in one piece.
        const size_t gap = line.find("  ", 2);
        // For "  --tail SECONDS     render this long", the gap is at 16, so 14 characters from
        // position 2 give "--tail SECONDS". A line without a gap is taken to its end.
        options.push_back(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2));
    }
    return options;
}

// Items after a label, wrapped to the width of the help texts.
std::string wrapped(const std::string& label, const std::vector<std::string>& items) {
    // Items start at column 13 and no line grows past column 89, unless a single item is wider
    // than that space. Widths are counted in bytes, which equals columns for plain ASCII items.
    constexpr size_t kIndent = 13, kWidth = 89;
    std::string text = "  " + label;
    // Pads the label up to the item column. It would also cut a label longer than 11 characters,
    // so a longer command name needs a larger kIndent.
    text.resize(kIndent, ' ');
    size_t column = kIndent;
    for (size_t i = 0; i < items.size(); ++i) {
        // The comma belongs to the item before it, so it is counted in the width and can never
        // begin a line.
        const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
        // The joining space counts too: "--tail SECONDS," is 15 long, so at column 73 it just fits
        // (73 + 1 + 15 = 89), while at column 75 it moves to the next line. The first item of a
        // line is never moved, so a very wide item does not leave an empty line before it.
        if (column > kIndent && column + 1 + item.size() > kWidth) {
            text += "\n" + std::string(kIndent, ' ');
            column = kIndent;
        } else if (column > kIndent) {
            // The space is added before an item and not after one, so a wrapped line has no
            // trailing blank.
            text += ' ';
            ++column;
        }
        text += item;
        column += item.size();
    }
    return text + "\n";
}

// Sets the order of the commands in the main help's option lists and supplies the names for
// suggestions. It does not dispatch: a new command also needs its branch in main() and its text in
// commandHelp(). `help` is absent because main() handles it apart and it has no text there.
const std::vector<std::string> kCommands = {"render",  "demo",    "modes",   "params",
                                            "presets", "inspect", "validate"};

// Ends in fail(), which does not return, so callers need no return statement after it. `after` is
// added to the end of the message, for a pointer to the help where one is useful.
[[noreturn]] void unknownCommand(const std::string& word, const std::string& after) {
    std::vector<std::string> near;
    // nearestNames() gives positions in the list it was handed, so the names are looked up in that
    // same list.
    for (size_t index : nearestNames(word, kCommands))
        near.push_back(quoted(kCommands[index]));
    // Without a suggestion the command list continues the sentence after a semicolon; with one it
    // starts a sentence of its own, hence the two spellings.
    fail(kExitUsage, "unknown command " + quoted(word) + didYouMean(near) +
                         (near.empty() ? "; commands: " : " Commands: ") + join(kCommands, ", ") +
                         after);
}

} // namespace

// Built in steps: the fixed text is written first and then searched for its own options, so that
// these can be left out of the lists added below it. An option added to the common ones here thus
// disappears from each command's list without further work.
void printMainHelp() {
    std::string help = R"(Usage: vexlo [common options] COMMAND [options] [--] [FILE ...]

Commands:
  render IN OUT      run an audio file through the plug-in and write the result ('-' for
                     standard input or output); --out-dir DIR IN... renders many at once
  demo [OUTDIR]      render a built-in loop through every factory program (default
                     folder out/demo) with a picture of waveforms and spectrograms
  modes              list the 72 modes: engine, number, name, macro names and the LV2
                     Mode control's number (--details: the units each drives and what
                     Effect, each macro and Flip move)
  params             list the plug-in's parameters with their current values
  presets            show the preset library the plug-in finds: banks, folders, presets
  inspect [PLUGIN.so]  show what any VST 2.4 plug-in (default: the one in use) reports
  validate PLUGIN.so check any VST 2.4 plug-in as hosts use it: crashes, bad input,
                     state, real-time safety, cost ('vexlo help validate')
  help [COMMAND]     show help for a command

Common options (before or after the command):
  --plugin PATH      use this VST 2.4 plug-in instead of Vexlo.so (also $VEXLO_PLUGIN)
  -q, --quiet        no progress or summary; errors and data-loss warnings still show
  -v, --verbose      also show the plug-in's own log lines ("[plugin] ...")
  --json             print records for scripts (render, modes, params, presets, inspect,
                     validate)
  -h, --help         help for the command
  --version          show the version
  --                 ends the options: the words after it are file names ("-x.wav")
)";
    // Every other option, taken from the commands' own help so the lists cannot drift.
    const std::vector<std::string> common = optionsListed(help);
    // True for an option that the fixed text already shows. The spelling may be shorter than the
    // listed one: "--quiet" is found inside "-q, --quiet".
    auto isCommon = [&](const std::string& option) {
        for (const std::string& listed : common) {
            if (listed == option || listed.find(option) != std::string::npos) return true;
        }
        // These catch other spellings, such as a different word for the value of --plugin. The
        // space after "--plugin" matters: "--plugin-folder DIR" of `presets` does not match and
        // stays in that command's own list.
        return option.rfind("--plugin ", 0) == 0 || option.rfind("-q", 0) == 0 ||
               option.rfind("-v", 0) == 0;
    };
    // The settings get one shared list, and are then dropped from each command's options by exact
    // comparison. That works because the commands' help texts include the same kSettingsHelp.
    const std::vector<std::string> settings = optionsListed(kSettingsHelp);
    // The empty label leaves only the indent, so these items line up with those of the commands
    // further down.
    help += "\nSettings (render and params; see 'vexlo help render'):\n" + wrapped("", settings);
    help += "\nOptions of each command (see 'vexlo help COMMAND'):\n";
    for (const std::string& command : kCommands) {
        // What remains after both filters. For `modes` that is "--details", since --json, --plugin
        // and --quiet are common options.
        std::vector<std::string> own;
        for (const std::string& option : optionsListed(commandHelp(command))) {
            if (!isCommon(option) &&
                std::find(settings.begin(), settings.end(), option) == settings.end())
                own.push_back(option);
        }
        // The filter has removed the settings from this list, so the placeholder points back to
        // the block above, ahead of --save-state and --name.
        if (command == "params") own.insert(own.begin(), "[settings]");
        // `inspect` is such a case: its help lists only --json, --plugin and --quiet, which are
        // all common.
        help += wrapped(command,
                        own.empty() ? std::vector<std::string>{"(the common options only)"} : own);
    }
    // The text opens with a newline, which sets a blank line between the option lists and the
    // examples.
    help += R"(
Examples:
  vexlo demo                           the built-in loop through every factory program
  vexlo modes --details                what Effect, each macro and Flip do in each mode
  vexlo render in.wav out.flac --mode "Dub Echo" --effect 70 --tail auto
  sox in.flac -t wav - | vexlo render - - | aplay
  vexlo params --set Bank=KAVRO --set Preset=0 --save-state mine.fxp
  vexlo validate /usr/lib/vst/Vexlo.so

)";
    // Called without codes, so the main help explains every one.
    show(help + exitCodes());
}

// Returns the text instead of printing it, because it has two users: printCommandHelp() shows it
// and printMainHelp() picks the options out of it. An empty result means that the command is not
// known, so a real command must give some text. The layout rules of kSettingsHelp hold for the
// option lines here as well.
std::string commandHelp(const std::string& command) {
    if (command == "render") {
        // The list of audio types and the settings are put in from their own sources, so render's
        // help follows any change to them. The std::string at the front is what lets the literals
        // and the other parts be joined with +.
        return std::string(R"(Usage: vexlo render IN OUT [options]
       vexlo render --out-dir DIR IN... [options]

Runs IN (mono or stereo, any type listed below) through the plug-in and writes a stereo
OUT, whose type follows its extension, at IN's sample rate unless --rate or OUT's type
asks for another. IN is read until its audio ends, whatever its header says. OUT is
written beside its final name and renamed only when the render succeeded, so a failed
render never leaves a partial file or destroys an existing one; a device or FIFO is
written in place (WAV unless --type says otherwise). IN '-' reads standard input and
OUT '-' writes standard output (WAV unless --type says otherwise); pipes stream as the
audio flows (WAV, FLAC, AU, Ogg; other types pass through a scratch file). Messages go
to standard error only.

With --out-dir, each IN is rendered with the same settings (state, preset, ramps and
all) to DIR/IN's name, of IN's type unless --type gives another; a file that fails says
why and the others are still rendered.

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
  --name TEXT        the program name --save-state stores (default the mode's program
                     form, "TESSIL - Dub Echo"); a program holds 27 bytes of it, so longer
                     text is cut at a character boundary, with a warning (a bank of
                     chunks, as Vexlo's .fxb, holds no name)
  --plot FILE.png    also draw waveform and spectrogram of input and output
  --json             also print a report of the render on standard output: settings
                     (engine, mode, the parameters they changed, ramps), each channel's
                     peak in dBFS, samples clipped and beyond full scale, length in
                     seconds and frames, sample rate, tail, latency, output file; not
                     with OUT '-'. With --out-dir, an array of one record per file, a
                     failed one with its error and exit code
  --out-dir DIR      render every IN to DIR/IN's name (DIR is made if missing); two
                     inputs of the same name are refused before anything is rendered;
                     '-', --plot and --save-state are refused with it
  --jobs N           with --out-dir, render N files at once, 1 to 64, each with its own
                     plug-in (default: the machine's cores, at most the number of files)
  --plugin PATH      another VST 2.4 plug-in
  -q, --quiet        no progress or summary (clipping is still reported)
  -v, --verbose      also show the plug-in's own log lines

The summary names the settings used and the peak level of each channel. Samples beyond
full scale cannot be stored in integer formats (pcm16, pcm24, pcm32): they are clipped,
and a warning says how many, with the remedy.

Progress is shown on standard error when it is a terminal and the render takes a while;
with --out-dir, one line for the whole batch, and each file's summary as it finishes.
With --out-dir the exit code is 0 when every file was written, else that of the first
file (in the order given) that failed.

Examples:
  vexlo render drums.wav chopped.wav --engine TESSIL --mode "Chop 16" --tempo 96
  vexlo render vox.flac vox-riser.flac --mode "Riser Verb" --ramp Effect=0:100 --tail 4
  vexlo render pad.wav pad-halo.wav --preset "Quav/ZAI Pack/Leads/Huge Halo Lead.patch"
  vexlo render take.wav take.opus --mode "Plate 1974" --quality 8   # at 48000 Hz
  vexlo render cd.flac hires.flac --rate 96000 --mode "Wide Halo"
  vexlo render --out-dir chopped --jobs 4 stems/*.wav --mode "Chop 16" --json

)" + exitCodes({0, 1, 2, 3, 4, 5, 130});
    }
    if (command == "demo") {
        // Code 3 is left out at the end: the loop is synthesised, so there is no input file to
        // fail on, and no preset or state file is taken.
        return std::string(R"(Usage: vexlo demo [OUTDIR] [options]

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

)") + exitCodes({0, 1, 2, 4, 5, 130});
    }
    if (command == "modes") {
        // The LV2 number worked out: the first mode of TESSIL, engine index 2, is 2 x 12 + 1 - 1 =
        // 24, the same example that kSettingsHelp gives. The two texts have to agree on this
        // numbering.
        return std::string(R"(Usage: vexlo modes [--details] [--json] [--plugin PATH] [--quiet]

Lists the modes as the plug-in names them: engine (index and name), mode number 1-12
within the engine, mode name, the names of its four macros, and the number the LV2 Mode
control gives it (all modes in a row from 0: engine index x 12 + number - 1). --mode
takes any of these: a name, "ENGINE - NAME", "ENGINE · NAME", 1-12 within the engine,
or another number 0-71 as the LV2 control's.

Options:
  --details          add, from the mode table itself, the units each mode drives, the
                     engine controls that Effect and each macro move (marked down where
                     turning up lowers one), and the sweeps Flip reverses
  --json             a list of records instead (engine, engineIndex, number, lv2Mode,
                     name, macros; with --details also units, effectMoves, macroMoves,
                     flipReverses)
  --plugin PATH      another VST 2.4 plug-in with Engine and Mode parameters
  -q, --quiet        nothing but the listing and errors

)") + exitCodes({0, 1, 2, 4});
    }
    if (command == "params") {
        // Code 3 belongs here because the settings can name a preset or state file, and code 5
        // because --save-state writes one.
        return std::string(
                   R"(Usage: vexlo params [settings] [--json] [--save-state FILE [--name TEXT]]

Lists the plug-in's parameters with index, name, current value text and unit, after
applying any settings, e.g. 'vexlo params --mode "Dub Echo"' shows that mode's macros,
each macro with its name in the mode, as in Macro 1 (Time). Folder and Preset show the
library's names once the plug-in has scanned it.

Options:
  --json             print a list of records instead
  --save-state FILE  write the resulting state as FILE.fxp (the current program) or
                     FILE.fxb (the bank)
  --name TEXT        the program name stored with --save-state (default the mode's
                     program form, "TESSIL - Dub Echo"; at most 27 bytes are kept)
  --plugin PATH      another VST 2.4 plug-in
  -q, --quiet        nothing but the listing and errors

)") + kSettingsHelp +
               R"(
)" + exitCodes({0, 1, 2, 3, 4, 5});
    }
    if (command == "presets") {
        // --plugin-folder and --counts are the two options that the main help shows for this
        // command; the others are common ones.
        return std::string(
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

)") + exitCodes({0, 1, 2, 4});
    }
    if (command == "inspect") {
        // The file and --plugin are two ways to name the same thing, which is why both appear in
        // the usage line.
        return std::string(R"(Usage: vexlo inspect [PLUGIN.so] [--json] [--plugin PATH] [--quiet]

Loads any VST 2.4 plug-in (without a file, the one the other commands use) and shows its
identity (its file's real path, the category by the VST 2.4 list: effect, synth,
analysis, mastering, spatializer, room fx, surround fx, restoration, offline process,
shell, generator, else unknown), audio inputs and outputs, flags, parameters, programs and
its answers to common capability questions.

Options:
  --json             print one record instead
  --plugin PATH      the plug-in to inspect, instead of the file
  -q, --quiet        nothing but the report and errors

)") + exitCodes({0, 1, 2, 4});
    }
    if (command == "validate") {
        // The validator prints its own help; it is taken in as text.
        char* text = nullptr;
        // open_memstream() keeps the addresses of `text` and `size` and fills them in later, so
        // both must live until the stream is closed.
        size_t size = 0;
        std::FILE* stream = open_memstream(&text, &size);
        if (stream == nullptr) return {};
        // Given the same name that main() passes to runValidator(), so the help and the run call
        // the command alike.
        vexlo::validate::printValidatorHelp("vexlo validate", stream);
        // Closing is what brings `text` and `size` up to date; reading them earlier could miss
        // what is still buffered.
        std::fclose(stream);
        // Copied by length, before the buffer is released on the next line.
        std::string help(text, size);
        // The stream's buffer comes from malloc and closing the stream does not release it, so the
        // caller has to.
        std::free(text);
        return help;
    }
    // No branch matched. printCommandHelp() turns this empty text into false.
    return {};
}

// For an unknown command this prints nothing and returns false, leaving the error message to the
// caller.
bool printCommandHelp(const std::string& command) {
    const std::string help = commandHelp(command);
    show(help);
    return !help.empty();
}

} // namespace vexlo::cli

// Takes the words in stages: -v is removed wherever it stands, the common options before the
// command are collected, and the command then gets them together with its own words. A failure
// inside the try block becomes one message and an exit code at the end.
int main(int argc, char** argv) {
    using namespace vexlo::cli;
    // Stands before the completion branch too, so it covers every way through the program.
    holdClosedStandardStreams();
    // The shell's completion, before -v is taken out of the words it completes.
    if (argc > 1 && std::string(argv[1]) == "__complete") {
        // Done without looking for -v, which here may be just a word that the user is completing.
        hidePluginLog();
        // Skips the program name and "__complete"; with nothing after them the range is empty.
        return runComplete(Words(argv + 2, argv + argc));
    }
    std::vector<std::string> words;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Every command takes -v; after "--" it is a file name.
        bool optionsEnded = std::find(words.begin(), words.end(), "--") != words.end();
        // In `vexlo render -v -- a.wav -v` the first -v is taken out and the second stays as a
        // file name. The "--" is kept among the words, both to be found by this test and for the
        // command to see.
        if (!optionsEnded && (word == "-v" || word == "--verbose"))
            verbose = true;
        else
            words.push_back(word);
    }
    // Waits until all the words are read, since -v may be the last of them, and comes before any
    // command is run.
    if (!verbose) hidePluginLog();
    try {
        // Also reached by `vexlo -v`, as that word has been taken out by now. The help is shown,
        // but the exit code is that of a bad command line, so a script notices the lacking
        // command.
        if (words.empty()) {
            printMainHelp();
            return kExitUsage;
        }
        // The common options may come before the command; they are handed to it as its own.
        Words common;
        // Ends as the index of the first word that is not a common option. For `vexlo --json
        // --plugin x.so modes --details` it stops at 3, with the first three words in `common`.
        size_t commandAt = 0;
        while (commandAt < words.size()) {
            const std::string& word = words[commandAt];
            // Options of a single word, including the --plugin=PATH form. -h, --help and --version
            // are not among them: they end the loop and are treated as the command.
            if (word == "-q" || word == "--quiet" || word == "--json" ||
                word.rfind("--plugin=", 0) == 0) {
                common.push_back(word);
                ++commandAt;
            } else if (word == "--plugin") {
                // The value must be there before it is read; without this test the next lines
                // would reach past the end of `words`.
                if (commandAt + 1 >= words.size())
                    fail(kExitUsage, "--plugin needs a value; see 'vexlo --help'");
                // Option and value are passed on side by side, as the command would have found
                // them after its own name.
                common.insert(common.end(), {word, words[commandAt + 1]});
                commandAt += 2;
            } else {
                break;
            }
        }
        // Only common options were given, as in `vexlo --json`. This also guards the lookup of the
        // command below.
        if (commandAt == words.size()) {
            printMainHelp();
            return kExitUsage;
        }
        const std::string command = words[commandAt];
        // A dash at this place is a misspelt or misplaced option, so the message speaks of an
        // option and not of a command. A lone "-" has no option name and goes on to be reported as
        // an unknown command.
        if (command.size() > 1 && command[0] == '-' && command != "-h" && command != "--help" &&
            command != "--version") {
            // --verbose is listed although its correct form was removed earlier, so that a
            // misspelt one can still be matched.
            const std::vector<std::string> names = {"--plugin", "--quiet", "--verbose",
                                                    "--json",   "--help",  "--version"};
            std::vector<std::string> near;
            for (size_t index : nearestNames(command, names))
                near.push_back(quoted(names[index]));
            fail(kExitUsage, "unknown option " + quoted(command) + " before the command" +
                                 didYouMean(near) + "; see 'vexlo --help'");
        }
        // The common options come first, then the words after the command; the command's name is
        // left out. With the example above, runModes() gets --json, --plugin, x.so and --details.
        Words rest = common;
        rest.insert(rest.end(), words.begin() + static_cast<long>(commandAt) + 1, words.end());
        // Only for help asked in place of a command. In `vexlo render --help` the word is part of
        // `rest`, and runRender() deals with it.
        if (command == "-h" || command == "--help") {
            printMainHelp();
            return kExitOk;
        }
        if (command == "--version") {
            std::printf("vexlo %s\n", VEXLO_VERSION);
            return kExitOk;
        }
        if (command == "help") {
            // Taken from `words` and not from `rest`: after `vexlo -q help render`, `rest` starts
            // with -q, which would be mistaken for the command's name.
            const Words named(words.begin() + static_cast<long>(commandAt) + 1, words.end());
            if (named.empty()) {
                printMainHelp();
                return kExitOk;
            }
            // unknownCommand() does not return, so success is reported only after a help text was
            // shown.
            if (!printCommandHelp(named[0])) unknownCommand(named[0], "");
            return kExitOk;
        }
        // Each command's return value becomes the exit code of the process. The names here must
        // match those in kCommands.
        if (command == "render") return runRender(rest);
        if (command == "demo") return runDemo(rest);
        if (command == "modes") return runModes(rest);
        if (command == "params") return runParams(rest);
        if (command == "inspect") return runInspect(rest);
        if (command == "presets") return runPresets(rest);
        if (command == "validate")
            return vexlo::validate::runValidator(rest, "vexlo validate", stdout, messages());
        // Does not return, so the try block needs no result after it.
        unknownCommand(command, " (see 'vexlo --help')");
    } catch (const CliError& error) {
        // Standard output is buffered, so it is flushed first; otherwise the error could appear
        // ahead of output that was written before it. Handlers are tried in order, and this one
        // stands first to keep the error's own exit code.
        std::fflush(stdout);
        std::fprintf(messages(), "vexlo: %s\n", error.what());
        // The code chosen where the error was raised, such as kExitUsage for a bad command line.
        return error.exitCode();
    } catch (const std::exception& error) {
        std::fflush(stdout);
        // Marked as unexpected, as it did not come as a CliError. It carries no exit code, so the
        // general failure code is used.
        std::fprintf(messages(), "vexlo: unexpected error: %s\n", error.what());
        return kExitFailure;
    }
}
