/*
 * Opens audio for reading and writing through libsndfile, and settles which container, sample
 * format and rate an output gets. The reader turns any mono or stereo source, seekable or piped,
 * into separate left and right floats. For output, the extension or type name picks an entry in a
 * table built once from what the installed libsndfile offers, and that yields the format code the
 * writer is constructed with. The writer takes repeated write() calls and must be finished with
 * commit(), since destruction alone neither copies spooled data onward nor commits the pending
 * output. Reader and writer share one integer scale, which lets unchanged samples survive the
 * round trip.
 */
#include "audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>

#include "cli_error.h"
#include "text.h"

namespace vexlo::cli {

namespace {

// Gives the lower-cased text after the last dot, or nothing. A dot before the last slash belongs
// to a folder name and does not count: "mix.v2/out" has no extension, while "mix.v2/OUT.WAV" gives
// "wav".
std::string extensionOf(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return toLower(path.substr(dot + 1));
}

} // namespace

// Picks one of three ways in: a seekable file goes straight to libsndfile, anything else goes
// through openPipe(), and standard input takes whichever of the two fits. Every path ends in
// check(), so a finished reader has an open file with at most two channels. The code after each
// fail() relies on that call not returning.
AudioReader::AudioReader(const std::string& path) : filePath(path) {
    if (path == "-") {
        if (isatty(STDIN_FILENO))
            fail(kExitInput, "input '-' is standard input, which is a terminal; pipe audio in "
                             "(vexlo render - out.wav < in.wav)");
        struct stat st {};
        // If fstat itself fails, the input counts as not regular and is read as a pipe. The size
        // test below applies to regular files only, because a pipe reports no useful size.
        const bool regular = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        if (regular && st.st_size == 0)
            fail(kExitInput, "standard input is empty: no audio to render");
        if (regular) {
            // A file given with '<' is read like one by name.
            file = sf_open_fd(STDIN_FILENO, SFM_READ, &info, SF_FALSE);
        } else {
            // Hands over a duplicate numbered 3 or above and closed on exec, so descriptor 0
            // itself is not given away. If duplicating fails the result is -1, which openPipe()
            // reports from errno.
            openPipe(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
        }
        check();
        return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fail(kExitInput, "cannot read input " + quoted(path) + ": " + std::strerror(errno));
    }
    // Folders are turned away here because opening one read-only succeeds on POSIX systems, and it
    // would otherwise go down the pipe route and fail with a less clear message.
    if (S_ISDIR(st.st_mode)) fail(kExitInput, "input " + quoted(path) + " is a folder");
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        file = sf_open(path.c_str(), SFM_READ, &info);
    } else {
        // A FIFO, the shell's <(...) or a device: read as a pipe.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail(kExitInput, "cannot read input " + quoted(path) + ": " + std::strerror(errno));
        openPipe(fd);
    }
    check();
}

// Takes a descriptor, or -1 with errno still set by the call that failed. It either leaves pipe
// set, with libsndfile reading through callbacks, or leaves pipe null and reads a complete scratch
// copy. frames() and read() later use pipe to tell the two apart.
void AudioReader::openPipe(int fd) {
    if (fd < 0) fail(kExitInput, "cannot read " + displayName() + ": " + std::strerror(errno));
    auto input = std::make_unique<PipeInput>(fd, displayName());
    if (input->streamable()) {
        // The PipeInput moves into the member before the open because libsndfile keeps the raw
        // pointer as its callback data and uses it on every later read. It has to live as long as
        // file does.
        pipe = std::move(input);
        file = sf_open_virtual(PipeInput::io(), SFM_READ, &info, pipe.get());
        pipe->headerRead();
        return;
    }
    // Read whole into a scratch file, which libsndfile then reads as any file.
    const int scratch = input->spool();
    // SF_TRUE gives the scratch descriptor to libsndfile, so sf_close() in the destructor closes
    // it too. The local PipeInput ends with this function and plays no part in later reads.
    file = sf_open_fd(scratch, SFM_READ, &info, SF_TRUE);
    if (file == nullptr) close(scratch);
}

// Runs after every kind of open. With a null handle, sf_strerror() describes the most recent
// failed open, so no other libsndfile open may come between that failure and this call.
void AudioReader::check() {
    const std::string name =
        filePath == "-" ? std::string("standard input") : "input " + quoted(filePath);
    if (file == nullptr) {
        fail(kExitInput, "cannot read " + name + ": " + sf_strerror(nullptr) +
                             " (the types libsndfile reads are listed by 'vexlo render --help')");
    }
    // read() delivers only the first and last channel of a frame, so a six-channel file would
    // silently lose four of them if it were let through.
    if (info.channels > 2) {
        fail(kExitInput, name + " has " + std::to_string(info.channels) +
                             " channels; only mono and stereo audio can be rendered");
    }
}

// The body runs before members are destroyed, so a PipeInput is still there for any callback
// sf_close() makes.
AudioReader::~AudioReader() {
    if (file) sf_close(file);
}

// Returns -1 when the length is unknown. That covers a streamed pipe whatever its header says, and
// SF_COUNT_MAX, which libsndfile uses for a length it cannot determine.
int64_t AudioReader::frames() const {
    if (pipe || info.frames < 0 || info.frames == SF_COUNT_MAX) return -1;
    return info.frames;
}

std::string AudioReader::displayName() const {
    return filePath == "-" ? std::string("standard input") : filePath;
}

// Reads up to the given number of frames and returns how many arrived, 0 at the end. Both buffers
// must have room for that many floats even when the source is mono.
int AudioReader::read(float* left, float* right, int frames) {
    const size_t count = static_cast<size_t>(frames) * info.channels;
    interleaved.resize(count);
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    sf_count_t got = 0;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        got = sf_readf_float(file, interleaved.data(), frames);
    } else {
        // Integer samples scaled by a power of two: exact, and the writer's inverse.
        integers.resize(count);
        // libsndfile left-justifies narrower samples in 32 bits. A 16-bit 16384 arrives as
        // 1073741824, and multiplying by 2 to the power -31 gives 0.5.
        got = sf_readf_int(file, integers.data(), frames);
        for (sf_count_t i = 0; i < got * info.channels; ++i)
            interleaved[i] = static_cast<float>(std::ldexp(static_cast<double>(integers[i]), -31));
    }
    if (got < 0) got = 0;
    // An error is raised only when no frames came. If a read stops partway, the good frames are
    // delivered first and the error surfaces on the next call.
    if (got == 0 && sf_error(file) != SF_ERR_NO_ERROR) {
        fail(kExitInput, "cannot read input " + quoted(displayName()) + ": " + sf_strerror(file));
    }
    // A decoder that could not seek back may just return no frames with no error set. Without this
    // test that would look like the normal end, and the output would be cut short unnoticed.
    if (got == 0 && pipe && pipe->lostPlace()) {
        fail(kExitInput, "cannot read " + displayName() +
                             " as it flows: its type needs to go back in the file");
    }
    readSoFar += got;
    for (sf_count_t i = 0; i < got; ++i) {
        left[i] = interleaved[i * info.channels];
        // For mono, channels - 1 is 0, so both sides get the same sample. For stereo, frame 5
        // takes items 10 and 11.
        right[i] = interleaved[i * info.channels + info.channels - 1];
    }
    return static_cast<int>(got);
}

namespace {

struct OutputType {
    std::string extension; // lower case, without the dot
    int container;         // SF_FORMAT_... major format
    int codec;             // the subtype for codecs that are not plain samples, else 0
    std::string name;      // as libsndfile names it, first word only ("WAV", "FLAC")
};

// Asks libsndfile whether it can write a format, always with two channels. The rate matters for
// types that accept only certain ones, so callers testing such a type must pass a rate it takes.
bool checks(int format, int sampleRate = 44100) {
    SF_INFO probe{};
    probe.channels = 2;
    probe.samplerate = sampleRate;
    probe.format = format;
    return sf_format_check(&probe) != 0;
}

// The container types this machine's libsndfile knows, by file extension. Header-less raw
// files are left out: nothing could read them back without being told their layout.
const std::vector<OutputType>& outputTypes() {
    // Built on first use and never changed afterwards, so pointers handed out by outputTypeFor()
    // stay valid for the rest of the run.
    static const std::vector<OutputType> types = [] {
        std::vector<SF_FORMAT_INFO> majors;
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO info{};
            // The query takes the index in the format field and overwrites it with the real format
            // code, along with the name and extension.
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0)
                majors.push_back(info);
        }
        // Where two types share an extension (.wav), the older, common one wins.
        std::sort(
            majors.begin(), majors.end(),
            [](const SF_FORMAT_INFO& a, const SF_FORMAT_INFO& b) { return a.format < b.format; });
        std::vector<OutputType> list;
        auto add = [&](const std::string& extension, int container, int codec,
                       const std::string& name) {
            // The first entry for an extension stays and later ones are dropped, which is why the
            // sort must come before this. WAV has a lower code than WAVEX, so "wav" means plain
            // WAV.
            for (const OutputType& type : list) {
                if (type.extension == extension) return;
            }
            list.push_back({extension, container, codec, name});
        };
        for (const SF_FORMAT_INFO& info : majors) {
            if (info.format == SF_FORMAT_RAW) continue;
            std::string name = info.name;
            // Keeps the first word, so "WAV (Microsoft)" becomes "WAV". A name without a space
            // stays whole, because find() then returns npos.
            name = name.substr(0, name.find(' '));
            // Ogg and MPEG are listed by codec, not by container, and only when this libsndfile
            // was built with that codec. Opus is tested at 48000 Hz because 44100, the default of
            // checks(), is not one of its rates.
            if (info.format == SF_FORMAT_OGG) {
                if (checks(SF_FORMAT_OGG | SF_FORMAT_VORBIS)) {
                    add("ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, "Ogg Vorbis");
                    add("oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS, "Ogg Vorbis");
                }
                if (checks(SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000))
                    add("opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, "Opus");
                continue;
            }
            if (info.format == SF_FORMAT_MPEG) {
                if (checks(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III))
                    add("mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, "MP3");
                continue;
            }
            add(toLower(info.extension), info.format, 0, name);
            if (info.format == SF_FORMAT_AIFF) add("aif", info.format, 0, name);
        }
        return list;
    }();
    return types;
}

// Expects lower case without a dot, as the table stores it, and returns null for an extension that
// is not listed.
const OutputType* outputTypeFor(const std::string& extension) {
    for (const OutputType& type : outputTypes()) {
        if (type.extension == extension) return &type;
    }
    return nullptr;
}

// The extensions accepted for output, for messages: ".wav, .aiff, .aif, ...".
std::string extensionList() {
    std::vector<std::string> names;
    for (const OutputType& type : outputTypes())
        names.push_back("." + type.extension);
    return join(names, ", ");
}

// The names --format accepts. outputFormatFor() spells the same list out in its error text, so a
// new entry has to be added there as well.
const std::pair<const char*, int> kSampleFormats[] = {
    {"pcm16", SF_FORMAT_PCM_16},
    {"pcm24", SF_FORMAT_PCM_24},
    {"pcm32", SF_FORMAT_PCM_32},
    {"float", SF_FORMAT_FLOAT},
};

} // namespace

// Items after a label, wrapped to the width of the other help text.
std::string wrapped(const std::string& label, const std::vector<std::string>& items,
                    const std::string& separator) {
    const std::string indent(label.size(), ' ');
    std::string text = label;
    size_t lineStart = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        std::string item = items[i] + (i + 1 < items.size() ? separator : "");
        // Measures the current line with the item and its separator before adding it. A line at 80
        // columns takes an 8-character item and ends at 88, but a 9-character one moves to a new
        // line, indented to the label's width.
        if (text.size() - lineStart + item.size() > 88) {
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            text += "\n";
            lineStart = text.size();
            text += indent;
        }
        text += item;
    }
    return text + "\n";
}

std::vector<std::string> outputExtensions() {
    std::vector<std::string> names;
    for (const OutputType& type : outputTypes())
        names.push_back(type.extension);
    return names;
}

std::vector<std::string> sampleFormatNames() {
    std::vector<std::string> names;
    for (const auto& [name, format] : kSampleFormats)
        names.push_back(name);
    return names;
}

std::string audioTypesHelp() {
    std::vector<std::string> read;
    std::vector<std::string> written;
    for (const OutputType& type : outputTypes()) {
        // Extensions can share a type name, such as .aiff and .aif, so each name is listed once
        // here while every extension appears under "writes".
        if (std::find(read.begin(), read.end(), type.name) == read.end()) read.push_back(type.name);
        std::string entry = "." + type.extension;
        if (type.codec == SF_FORMAT_VORBIS) entry += " (Vorbis)";
        written.push_back(entry);
    }
    // The preset text remains if the version query writes nothing.
    char version[64] = "libsndfile";
    sf_command(nullptr, SFC_GET_LIB_VERSION, version, sizeof version);
    return std::string("Audio types (") + version + " on this machine):\n" +
           wrapped("  reads   ", read, ", ") + wrapped("  writes  ", written, " ") +
           "  (OUT's extension names its type; '-' is standard input or output)\n";
}

// Combines a container and a subtype into one libsndfile format code. The container comes from
// typeName, or from the path when that is empty. The subtype is the codec for coded types, then
// the requested sample format, then one modelled on the input. Failures are usage errors, raised
// before any output is opened.
int outputFormatFor(const std::string& path, int inputFormat, const std::string& sampleFormat,
                    const std::string& typeName, int sampleRate) {
    std::string extension = typeName.empty() ? extensionOf(path) : toLower(typeName);
    if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
    // Standard output and devices or pipes by name ("/dev/null", the shell's >(...)) have no
    // type of their own: WAV, unless --type or a known extension says otherwise.
    if (typeName.empty() && writtenInPlace(path) && outputTypeFor(extension) == nullptr)
        extension = "wav";
    const OutputType* type = outputTypeFor(extension);
    if (type == nullptr) {
        if (!typeName.empty())
            fail(kExitUsage, "unknown file type " + quoted(typeName) +
                                 " for --type; choose one of: " + extensionList());
        fail(kExitUsage, "cannot tell the file type of output " + quoted(path) + "; name it " +
                             extensionList());
    }
    const int container = type->container;
    // Coded types have no sample layout to choose, so a requested one is refused instead of being
    // quietly ignored.
    if (type->codec != 0) {
        if (!sampleFormat.empty()) {
            fail(kExitUsage, "a ." + extension + " file holds " + type->name +
                                 "-coded audio, not " + sampleFormat +
                                 " samples; leave out --format");
        }
        return container | type->codec;
    }
    int subtype = 0;
    if (sampleFormat.empty()) {
        int fromInput = inputFormat & SF_FORMAT_SUBMASK;
        bool plain = fromInput == SF_FORMAT_PCM_16 || fromInput == SF_FORMAT_PCM_24 ||
                     fromInput == SF_FORMAT_PCM_32 || fromInput == SF_FORMAT_FLOAT ||
                     fromInput == SF_FORMAT_DOUBLE;
        // Like the input where the type can hold it, else the best plain samples it takes.
        for (int candidate : {plain ? fromInput : 0, int(SF_FORMAT_PCM_24), int(SF_FORMAT_PCM_16),
                              int(SF_FORMAT_FLOAT), int(SF_FORMAT_PCM_S8), int(SF_FORMAT_PCM_U8)}) {
            // The first candidate that passes wins. A 16-bit input stays 16-bit in FLAC. A float
            // input cannot, so FLAC gets 24-bit. A coded input such as MP3 contributes 0, which is
            // skipped, and 24-bit is tried first.
            if (subtype == 0 && candidate != 0 && checks(container | candidate, sampleRate))
                subtype = candidate;
        }
        if (subtype == 0)
            fail(kExitUsage,
                 "libsndfile cannot write plain samples into a ." + extension + " file");
        return container | subtype;
    }
    for (const auto& [name, format] : kSampleFormats) {
        if (sampleFormat == name) subtype = format;
    }
    if (subtype == 0) {
        fail(kExitUsage, "unknown sample format " + quoted(sampleFormat) +
                             "; choose one of: pcm16, pcm24, pcm32, float");
    }
    // Lists only the formats this container accepts at this rate. Asking for float in a .flac file
    // offers pcm16 or pcm24.
    if (!checks(container | subtype, sampleRate)) {
        std::vector<std::string> possible;
        for (const auto& [name, format] : kSampleFormats) {
            if (checks(container | format, sampleRate)) possible.push_back(name);
        }
        fail(kExitUsage, "a ." + extension + " file cannot hold " + sampleFormat +
                             " samples; choose " + join(possible, " or "));
    }
    return container | subtype;
}

namespace {

// The rates a type's encoder takes: a list, or all up to a highest one (0: any).
struct RateRule {
    // A non-empty list takes precedence over highest. nearestRateFor() depends on it being in
    // rising order.
    std::vector<int> rates;
    int highest = 0;
};

// Codecs are recognised by subtype, but FLAC only by its container because its subtypes are
// ordinary PCM. A format matching none of them gets the empty rule, meaning any rate.
RateRule rateRuleFor(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_OPUS:
        return {{8000, 12000, 16000, 24000, 48000}, 0};
    case SF_FORMAT_MPEG_LAYER_III:
        // MPEG 1, 2 and 2.5.
        return {{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, 0};
    case SF_FORMAT_VORBIS:
        // The highest usual rate libvorbis encodes; its setups end a little above 200 kHz.
        return {{}, 192000};
    default:
        break;
    }
    // The highest rate libFLAC writes; it refuses 655351 Hz and above.
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) return {{}, 655350};
    return {};
}

} // namespace

std::string typeNameOf(int format) {
    for (const OutputType& type : outputTypes()) {
        // The codec has to match as well, since Ogg Vorbis and Opus share one container and would
        // otherwise both get the first one's name.
        if (type.container == (format & SF_FORMAT_TYPEMASK) &&
            (type.codec == 0 || type.codec == (format & SF_FORMAT_SUBMASK)))
            return type.name;
    }
    return "this type";
}

bool takesRate(int format, int rate) {
    const RateRule rule = rateRuleFor(format);
    if (!rule.rates.empty())
        return std::find(rule.rates.begin(), rule.rates.end(), rate) != rule.rates.end();
    return rule.highest == 0 || rate <= rule.highest;
}

// Returns the rate itself if it is accepted. For Opus, 44100 becomes 48000, which is 3900 away
// against 20100 for 24000, and 14000 lies midway between 12000 and 16000 and becomes 16000. For
// Vorbis, 384000 is lowered to 192000.
int nearestRateFor(int format, int rate) {
    const RateRule rule = rateRuleFor(format);
    if (rule.rates.empty()) return rule.highest == 0 ? rate : std::min(rate, rule.highest);
    int best = rule.rates.front();
    for (int candidate : rule.rates) {
        // The list rises, so on a tie the higher rate wins.
        if (std::abs(candidate - rate) <= std::abs(best - rate)) best = candidate;
    }
    return best;
}

std::string ratesTaken(int format) {
    const RateRule rule = rateRuleFor(format);
    if (rule.rates.empty())
        return rule.highest == 0 ? "any rate" : "up to " + std::to_string(rule.highest) + " Hz";
    std::vector<std::string> names;
    for (int rate : rule.rates)
        names.push_back(std::to_string(rate));
    const std::string last = names.back();
    names.pop_back();
    return join(names, ", ") + " or " + last + " Hz";
}

namespace {

// Types libsndfile writes down a pipe as they are made: their headers need no length.
bool writesToPipe(int format) {
    const int container = format & SF_FORMAT_TYPEMASK;
    return container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG || container == SF_FORMAT_AU;
}

// Writes the low bytes first whatever the machine's own byte order, so 0x1234 in two bytes becomes
// 34 12. Bits above the requested width are dropped.
void putLittleEndian(std::vector<unsigned char>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Copies exactly four characters without a terminator, so a shorter tag needs padding, as in "fmt
// ".
void putText(std::vector<unsigned char>& out, const char* text) {
    out.insert(out.end(), text, text + 4);
}

} // namespace

// First sets how write() will convert samples, then chooses where they go: a seekable target
// directly, WAV down a stream with a header made here, a pipe-friendly type straight into the
// pipe, and anything else into a scratch file that commit() copies out.
AudioWriter::AudioWriter(const std::string& path, int format, int sampleRate, int channels,
                         double quality)
    : targetName(path == "-" ? "standard output" : path), format(format), rate(sampleRate),
      channelCount(channels), peak(channels, 0.0) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        integerBits = 8;
        break;
    case SF_FORMAT_PCM_16:
        integerBits = 16;
        break;
    case SF_FORMAT_PCM_24:
        integerBits = 24;
        break;
    case SF_FORMAT_PCM_32:
        integerBits = 32;
        break;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
        integerBits = 0;
        break;
    default:
        // Codecs that take float samples (Vorbis, Opus, MP3).
        integerBits = 0;
        coded = true;
        break;
    }
    output = std::make_unique<PendingOutput>(path);
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    // The descriptors stay with their owners, which close them after the file.
    if (output->seekable()) {
        file = sf_open_fd(output->descriptor(), SFM_WRITE, &info, SF_FALSE);
    } else if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV) {
        // On this route file stays null, and wavStream sends the samples through writeWavSamples()
        // instead of libsndfile.
        wavStream = true;
        writeStreamingWavHeader();
        return;
    } else if (output->isPipe() && writesToPipe(format)) {
        file = sf_open_fd(output->descriptor(), SFM_WRITE, &info, SF_FALSE);
    } else {
        spool = openScratchFile("output " + quoted(targetName));
        file = sf_open_fd(spool, SFM_WRITE, &info, SF_FALSE);
    }
    if (file == nullptr) {
        fail(kExitOutput,
             "cannot write output " + quoted(targetName) + ": " + sf_strerror(nullptr));
    }
    // A negative quality leaves the encoder's default. Otherwise 10 gives level 0, 7.5 gives 0.25
    // and 0 gives 1. The level has to be set before the first samples are written.
    if (quality >= 0.0 && coded) {
        // libsndfile's level runs the other way: 0 keeps the most, 1 makes the smallest file.
        double level = 1.0 - quality / 10.0;
        sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
}

// Without a successful commit() this only releases handles, and a spooled file is not sent on.
// commit() resets both members, so nothing is closed twice.
AudioWriter::~AudioWriter() {
    if (file) sf_close(file);
    if (spool >= 0) close(spool);
}

// The header of a WAV file whose length is not known when it starts, as stream writers make
// it: both lengths at their largest, which readers take as "until the data ends".
void AudioWriter::writeStreamingWavHeader() {
    const int subtype = format & SF_FORMAT_SUBMASK;
    const bool floating = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    const uint64_t sampleBytes = subtype == SF_FORMAT_DOUBLE ? 8
                                 : subtype == SF_FORMAT_FLOAT
                                     ? 4
                                     : static_cast<uint64_t>(integerBits / 8);
    // For 16-bit stereo at 48000 Hz a frame is 4 bytes and the byte rate below is 192000. The
    // finished header is 44 bytes long.
    const uint64_t frameBytes = sampleBytes * static_cast<uint64_t>(channelCount);
    bytes.clear();
    putText(bytes, "RIFF");
    putLittleEndian(bytes, 0xFFFFFFFFu, 4);
    putText(bytes, "WAVE");
    putText(bytes, "fmt ");
    putLittleEndian(bytes, 16, 4);
    putLittleEndian(bytes, floating ? 3 : 1, 2); // IEEE float, else integer PCM
    putLittleEndian(bytes, static_cast<uint64_t>(channelCount), 2);
    putLittleEndian(bytes, static_cast<uint64_t>(rate), 4);
    putLittleEndian(bytes, static_cast<uint64_t>(rate) * frameBytes, 4);
    putLittleEndian(bytes, frameBytes, 2);
    putLittleEndian(bytes, sampleBytes * 8, 2);
    putText(bytes, "data");
    putLittleEndian(bytes, 0xFFFFFFFFu, 4);
    if (!writeAll(output->descriptor(), bytes.data(), bytes.size()))
        fail(kExitOutput,
             "cannot write output " + quoted(targetName) + ": " + std::strerror(errno));
}

// Encodes the samples write() has just placed in interleaved or integers. The count is in samples,
// not frames. Integer samples arrive left-justified in 32 bits, so each width takes its top bits;
// in 8-bit, -128, 0 and 127 become 0, 128 and 255.
void AudioWriter::writeWavSamples(size_t count) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    bytes.clear();
    for (size_t i = 0; i < count; ++i) {
        if (subtype == SF_FORMAT_DOUBLE) {
            double value = interleaved[i];
            uint64_t raw = 0;
            std::memcpy(&raw, &value, sizeof raw);
            putLittleEndian(bytes, raw, 8);
        } else if (subtype == SF_FORMAT_FLOAT) {
            uint32_t raw = 0;
            std::memcpy(&raw, &interleaved[i], sizeof raw);
            putLittleEndian(bytes, raw, 4);
        } else if (integerBits == 8) {
            // WAV's 8-bit samples are unsigned.
            putLittleEndian(bytes, static_cast<uint32_t>((integers[i] >> 24) + 128), 1);
        } else {
            const int shift = 32 - integerBits;
            // The unsigned shift brings the sample down to the low bytes. At 24 bits, -1 is held
            // as 0xFFFFFF00 and becomes 0x00FFFFFF, written as three FF bytes.
            putLittleEndian(bytes, static_cast<uint32_t>(integers[i]) >> shift, integerBits / 8);
        }
    }
    if (!writeAll(output->descriptor(), bytes.data(), bytes.size()))
        fail(kExitOutput,
             "cannot write output " + quoted(targetName) + ": " + std::strerror(errno));
}

// Mono output takes left alone and never reads right. Each call overwrites the shared buffers, so
// their contents last only until the next one.
void AudioWriter::write(const float* left, const float* right, int frames) {
    const size_t count = static_cast<size_t>(frames) * channelCount;
    interleaved.resize(count);
    for (int i = 0; i < frames; ++i) {
        interleaved[i * channelCount] = left[i];
        if (channelCount > 1) interleaved[i * channelCount + 1] = right[i];
    }
    for (size_t i = 0; i < count; ++i) {
        // Levels are measured before any rounding or clipping, so they show how far the audio went
        // over even when the file cannot. overs counts samples, not frames, and exactly 1.0 is not
        // over.
        const double magnitude = std::fabs(static_cast<double>(interleaved[i]));
        double& channelPeak = peak[i % channelCount];
        channelPeak = std::max(channelPeak, magnitude);
        if (magnitude > 1.0) ++overs;
    }
    if (integerBits > 0) {
        // Integer samples are rounded and clipped here with the same scale the reader uses,
        // so audio that passes through unchanged comes back bit for bit (libsndfile's own
        // conversion writes with a slightly smaller scale than it reads).
        const double scale = std::ldexp(1.0, integerBits - 1);
        // At 16 bits the range is -32768 to 32767. A sample of +1.0 scales to 32768, so it is
        // clipped to 32767 and counted in clipped though not in overs, while -1.0 fits.
        const double highest = scale - 1.0;
        const int shift = 32 - integerBits;
        integers.resize(count);
        for (size_t i = 0; i < count; ++i) {
            double value = std::nearbyint(static_cast<double>(interleaved[i]) * scale);
            if (value < -scale || value > highest) {
                ++clipped;
                value = std::clamp(value, -scale, highest);
            }
            // Left-justifies the value as sf_writef_int() expects: at 16 bits, 0.5 becomes 16384
            // and then 1073741824, which the reader turns back into 0.5. The shift is done
            // unsigned because shifting a negative signed value was undefined before C++20.
            integers[i] =
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) << shift);
        }
    }
    if (wavStream) {
        writeWavSamples(count);
        return;
    }
    // Cleared so that an error left by some earlier call is not reported as the reason for this
    // one.
    errno = 0;
    const sf_count_t written = integerBits == 0 ? sf_writef_float(file, interleaved.data(), frames)
                                                : sf_writef_int(file, integers.data(), frames);
    if (written != frames) {
        // The system's reason (a closed pipe, a full disk) says more than libsndfile's.
        fail(kExitOutput, "cannot write output " + quoted(targetName) + ": " +
                              (errno != 0 ? std::strerror(errno) : sf_strerror(file)));
    }
}

// Finishes in a fixed order: close the audio file, copy the scratch file if there is one, then
// commit the output. Closing comes first because libsndfile completes headers and flushes encoders
// there. The output is committed only if every step succeeded, and write() must not be called
// afterwards.
void AudioWriter::commit() {
    if (file) {
        if (output->seekable()) sf_write_sync(file);
        errno = 0;
        const int result = sf_close(file);
        // Reset before the result is examined, so that the destructor does not close the same
        // handle again when fail() is reached.
        file = nullptr;
        if (result != 0) {
            fail(kExitOutput, "cannot write output " + quoted(targetName) + ": " +
                                  (errno != 0 ? std::strerror(errno) : sf_error_number(result)));
        }
    }
    if (spool >= 0) {
        // Complete now: down the pipe it goes.
        lseek(spool, 0, SEEK_SET);
        unsigned char chunk[65536];
        for (;;) {
            ssize_t got = ::read(spool, chunk, sizeof chunk);
            // A signal can interrupt the read before any data arrives. That is no failure, so it
            // is tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 ||
                (got > 0 && !writeAll(output->descriptor(), chunk, static_cast<size_t>(got))))
                fail(kExitOutput,
                     "cannot write output " + quoted(targetName) + ": " + std::strerror(errno));
            if (got == 0) break;
        }
        close(spool);
        spool = -1;
    }
    output->commit();
}

// Decodes a whole file to float and measures it as write() does, with overs counted per sample.
// read becomes true only once the file was opened and gone through, so callers must test it before
// using the levels.
DecodedLevels decodedLevels(const std::string& path) {
    DecodedLevels levels;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels <= 0) {
        if (file) sf_close(file);
        return levels;
    }
    std::vector<float> samples(4096 * static_cast<size_t>(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(file, samples.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got * info.channels; ++i) {
            const double magnitude = std::fabs(static_cast<double>(samples[i]));
            levels.peak = std::max(levels.peak, magnitude);
            if (magnitude > 1.0) ++levels.overs;
        }
    }
    sf_close(file);
    levels.read = true;
    return levels;
}

} // namespace vexlo::cli
