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
#include "framework/plugin.h"
#include "text.h"

namespace vexlo::cli {

namespace {

std::string extensionOf(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return toLower(path.substr(dot + 1));
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

sf_count_t memoryLength(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

sf_count_t memorySeek(sf_count_t offset, int whence, void* user) {
    auto* memory = static_cast<MemoryFile*>(user);
    sf_count_t base = whence == SEEK_CUR   ? memory->position
                      : whence == SEEK_END ? static_cast<sf_count_t>(memory->bytes.size())
                                           : 0;
    if (base + offset < 0) return -1;
    memory->position = base + offset;
    return memory->position;
}

sf_count_t memoryRead(void* data, sf_count_t count, void* user) {
    auto* memory = static_cast<MemoryFile*>(user);
    sf_count_t size = static_cast<sf_count_t>(memory->bytes.size());
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - memory->position));
    if (n > 0) std::memcpy(data, memory->bytes.data() + memory->position, static_cast<size_t>(n));
    memory->position += n;
    return n;
}

sf_count_t memoryWrite(const void* data, sf_count_t count, void* user) {
    auto* memory = static_cast<MemoryFile*>(user);
    size_t end = static_cast<size_t>(memory->position + count);
    if (end > memory->bytes.size()) memory->bytes.resize(end);
    std::memcpy(memory->bytes.data() + memory->position, data, static_cast<size_t>(count));
    memory->position += count;
    return count;
}

sf_count_t memoryTell(void* user) {
    return static_cast<MemoryFile*>(user)->position;
}

SF_VIRTUAL_IO memoryIo = {memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};

} // namespace

AudioReader::AudioReader(const std::string& path) : filePath(path) {
    if (path == "-") {
        if (isatty(STDIN_FILENO))
            fail(kExitInput, "input '-' is standard input, which is a terminal; pipe audio in "
                             "(vexlo render - out.wav < in.wav)");
        unsigned char buffer[65536];
        for (;;) {
            ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0)
                fail(kExitInput,
                     std::string("cannot read standard input: ") + std::strerror(errno));
            if (got == 0) break;
            memory.bytes.insert(memory.bytes.end(), buffer, buffer + got);
        }
        if (memory.bytes.empty()) fail(kExitInput, "standard input is empty: no audio to render");
        file = sf_open_virtual(&memoryIo, SFM_READ, &info, &memory);
        if (file == nullptr) {
            fail(kExitInput, std::string("cannot read audio from standard input: ") +
                                 sf_strerror(nullptr) +
                                 " (see 'vexlo render --help' for the types)");
        }
        if (info.channels > 2) {
            fail(kExitInput, "standard input has " + std::to_string(info.channels) +
                                 " channels; only mono and stereo audio can be rendered");
        }
        return;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fail(kExitInput, "cannot read input " + quoted(path) + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) fail(kExitInput, "input " + quoted(path) + " is a folder");
    file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        fail(kExitInput, "cannot read input " + quoted(path) + ": " + sf_strerror(nullptr) +
                             " (the types libsndfile reads are listed by 'vexlo render --help')");
    }
    if (info.channels > 2) {
        fail(kExitInput, "input " + quoted(path) + " has " + std::to_string(info.channels) +
                             " channels; only mono and stereo files can be rendered");
    }
    if (info.samplerate < qel::kLowestSampleRate || info.samplerate > qel::kHighestSampleRate) {
        fail(kExitInput, "input " + quoted(path) + " has a sample rate of " +
                             std::to_string(info.samplerate) + " Hz; rates from " +
                             std::to_string(static_cast<int>(qel::kLowestSampleRate)) + " to " +
                             std::to_string(static_cast<int>(qel::kHighestSampleRate)) +
                             " Hz can be rendered");
    }
}

AudioReader::~AudioReader() {
    if (file) sf_close(file);
}

std::string AudioReader::displayName() const {
    return filePath == "-" ? std::string("standard input") : filePath;
}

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
        got = sf_readf_int(file, integers.data(), frames);
        for (sf_count_t i = 0; i < got * info.channels; ++i)
            interleaved[i] = static_cast<float>(std::ldexp(static_cast<double>(integers[i]), -31));
    }
    if (got < 0) got = 0;
    if (got == 0 && sf_error(file) != SF_ERR_NO_ERROR) {
        fail(kExitInput, "cannot read input " + quoted(displayName()) + ": " + sf_strerror(file));
    }
    for (sf_count_t i = 0; i < got; ++i) {
        left[i] = interleaved[i * info.channels];
        right[i] = interleaved[i * info.channels + info.channels - 1];
    }
    return static_cast<int>(got);
}

namespace {

// The partial files being written, for a signal handler to remove: fixed slots, each marked
// in use only once its name is complete.
constexpr int kPartialSlots = 8;
char partialNames[kPartialSlots][PATH_MAX];
volatile std::sig_atomic_t partialInUse[kPartialSlots] = {};

int registerPartial(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int slot = 0; slot < kPartialSlots; ++slot) {
        if (partialInUse[slot]) continue;
        std::memcpy(partialNames[slot], path.c_str(), path.size() + 1);
        partialInUse[slot] = 1;
        return slot;
    }
    return -1;
}

void unregisterPartial(int slot) {
    if (slot >= 0) partialInUse[slot] = 0;
}

} // namespace

void removePartialFilesNow() {
    for (int slot = 0; slot < kPartialSlots; ++slot)
        if (partialInUse[slot]) unlink(partialNames[slot]);
}

PendingOutput::PendingOutput(const std::string& target, const std::string& what)
    : targetPath(target), what(what) {
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        fail(kExitOutput, "cannot write " + what + " " + quoted(target) + ": it is a folder");
    std::string folder = folderOf(target);
    // Beside the target, hidden; a name near the system's limit gets a shorter one.
    const std::string base = baseNameOf(target);
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    const bool fits = base.size() + 16 <= static_cast<size_t>(longest > 0 ? longest : 255);
    temporaryPath = folder + "/." + (fits ? base : std::string("vexlo")) + ".partial-XXXXXX";
    std::vector<char> name(temporaryPath.begin(), temporaryPath.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        std::string reason = std::strerror(error);
        if (error == ENOENT) reason = "folder " + quoted(folder) + " does not exist";
        fail(kExitOutput, "cannot write " + what + " " + quoted(target) + ": " + reason);
    }
    temporaryPath = name.data();
    partialSlot = registerPartial(temporaryPath);
    // mkstemp makes the file private; give it the mode a plain new file would get.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

PendingOutput::~PendingOutput() {
    if (fd >= 0) close(fd);
    if (!committed) unlink(temporaryPath.c_str());
    unregisterPartial(partialSlot);
}

void PendingOutput::commit() {
    if (fd >= 0) {
        int result = fsync(fd);
        if (result == 0)
            result = close(fd);
        else
            close(fd);
        fd = -1;
        if (result != 0)
            fail(kExitOutput,
                 "cannot write " + what + " " + quoted(targetPath) + ": " + std::strerror(errno));
    }
    if (rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
        fail(kExitOutput,
             "cannot write " + what + " " + quoted(targetPath) + ": " + std::strerror(errno));
    }
    committed = true;
    unregisterPartial(partialSlot);
    partialSlot = -1;
}

namespace {

struct OutputType {
    std::string extension; // lower case, without the dot
    int container;         // SF_FORMAT_... major format
    int codec;             // the subtype for codecs that are not plain samples, else 0
    std::string name;      // as libsndfile names it, first word only ("WAV", "FLAC")
};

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
    static const std::vector<OutputType> types = [] {
        std::vector<SF_FORMAT_INFO> majors;
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO info{};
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
            for (const OutputType& type : list) {
                if (type.extension == extension) return;
            }
            list.push_back({extension, container, codec, name});
        };
        for (const SF_FORMAT_INFO& info : majors) {
            if (info.format == SF_FORMAT_RAW) continue;
            std::string name = info.name;
            name = name.substr(0, name.find(' '));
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

std::string audioTypesHelp() {
    std::vector<std::string> read;
    std::vector<std::string> written;
    for (const OutputType& type : outputTypes()) {
        if (std::find(read.begin(), read.end(), type.name) == read.end()) read.push_back(type.name);
        std::string entry = "." + type.extension;
        if (type.codec == SF_FORMAT_VORBIS) entry += " (Vorbis)";
        written.push_back(entry);
    }
    char version[64] = "libsndfile";
    sf_command(nullptr, SFC_GET_LIB_VERSION, version, sizeof version);
    return std::string("Audio types (") + version + " on this machine):\n" +
           wrapped("  reads   ", read, ", ") + wrapped("  writes  ", written, " ") +
           "  (OUT's extension names its type; '-' is standard input or output)\n";
}

int outputFormatFor(const std::string& path, int inputFormat, const std::string& sampleFormat,
                    const std::string& typeName, int sampleRate) {
    std::string extension = typeName.empty() ? extensionOf(path) : toLower(typeName);
    if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
    if (typeName.empty() && path == "-") extension = "wav";
    const OutputType* type = outputTypeFor(extension);
    if (type == nullptr) {
        if (!typeName.empty())
            fail(kExitUsage, "unknown file type " + quoted(typeName) +
                                 " for --type; choose one of: " + extensionList());
        fail(kExitUsage, "cannot tell the file type of output " + quoted(path) + "; name it " +
                             extensionList());
    }
    const int container = type->container;
    if (type->codec != 0) {
        if (!sampleFormat.empty()) {
            fail(kExitUsage, "a ." + extension + " file holds " + type->name +
                                 "-coded audio, not " + sampleFormat +
                                 " samples; leave out --format");
        }
        if (type->codec == SF_FORMAT_OPUS && sampleRate != 8000 && sampleRate != 12000 &&
            sampleRate != 16000 && sampleRate != 24000 && sampleRate != 48000) {
            fail(kExitUsage, "Opus files take 8000, 12000, 16000, 24000 or 48000 Hz, and the "
                             "input is " +
                                 std::to_string(sampleRate) + " Hz; use another output type");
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

AudioWriter::AudioWriter(const std::string& path, int format, int sampleRate, int channels)
    : targetName(path == "-" ? "standard output" : path), channelCount(channels),
      peak(channels, 0.0) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    if (path == "-") {
        file = sf_open_virtual(&memoryIo, SFM_WRITE, &info, &memory);
    } else {
        output = std::make_unique<PendingOutput>(path);
        // The descriptor stays with the pending output, which closes it after the file.
        file = sf_open_fd(output->descriptor(), SFM_WRITE, &info, SF_FALSE);
    }
    if (file == nullptr) {
        fail(kExitOutput,
             "cannot write output " + quoted(targetName) + ": " + sf_strerror(nullptr));
    }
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
    default:
        // Float, and codecs that take float samples (Vorbis, Opus, ...).
        integerBits = 0;
        break;
    }
}

AudioWriter::~AudioWriter() {
    if (file) sf_close(file);
}

void AudioWriter::write(const float* left, const float* right, int frames) {
    const size_t count = static_cast<size_t>(frames) * channelCount;
    interleaved.resize(count);
    for (int i = 0; i < frames; ++i) {
        interleaved[i * channelCount] = left[i];
        if (channelCount > 1) interleaved[i * channelCount + 1] = right[i];
    }
    for (size_t i = 0; i < count; ++i) {
        double& channelPeak = peak[i % channelCount];
        channelPeak = std::max(channelPeak, std::fabs(static_cast<double>(interleaved[i])));
    }
    sf_count_t written = 0;
    if (integerBits == 0) {
        written = sf_writef_float(file, interleaved.data(), frames);
    } else {
        // Integer samples are rounded and clipped here with the same scale the reader uses,
        // so audio that passes through unchanged comes back bit for bit (libsndfile's own
        // conversion writes with a slightly smaller scale than it reads).
        const double scale = std::ldexp(1.0, integerBits - 1);
        const double highest = scale - 1.0;
        const int shift = 32 - integerBits;
        integers.resize(count);
        for (size_t i = 0; i < count; ++i) {
            double value = std::nearbyint(static_cast<double>(interleaved[i]) * scale);
            if (value < -scale || value > highest) {
                ++clipped;
                value = std::clamp(value, -scale, highest);
            }
            integers[i] =
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) << shift);
        }
        written = sf_writef_int(file, integers.data(), frames);
    }
    if (written != frames) {
        fail(kExitOutput, "cannot write output " + quoted(targetName) + ": " + sf_strerror(file));
    }
}

void AudioWriter::commit() {
    sf_write_sync(file);
    int result = sf_close(file);
    file = nullptr;
    if (result != 0) {
        fail(kExitOutput,
             "cannot write output " + quoted(targetName) + ": " + sf_error_number(result));
    }
    if (output) {
        output->commit();
        return;
    }
    // A closed reader of the pipe makes write fail with EPIPE instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < memory.bytes.size()) {
        ssize_t n = ::write(STDOUT_FILENO, memory.bytes.data() + done, memory.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            fail(kExitOutput,
                 std::string("cannot write to standard output: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

} // namespace vexlo::cli
