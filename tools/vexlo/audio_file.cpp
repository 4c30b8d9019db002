#include "audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "cli_error.h"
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

} // namespace

AudioReader::AudioReader(const std::string& path) : filePath(path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fail(kExitInput, "cannot read input " + quoted(path) + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) fail(kExitInput, "input " + quoted(path) + " is a folder");
    file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        fail(kExitInput, "cannot read input " + quoted(path) + ": " + sf_strerror(nullptr) +
                             " (WAV, AIFF and FLAC files are supported)");
    }
    if (info.channels > 2) {
        fail(kExitInput, "input " + quoted(path) + " has " + std::to_string(info.channels) +
                             " channels; only mono and stereo files can be rendered");
    }
}

AudioReader::~AudioReader() {
    if (file) sf_close(file);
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
        fail(kExitInput, "cannot read input " + quoted(filePath) + ": " + sf_strerror(file));
    }
    for (sf_count_t i = 0; i < got; ++i) {
        left[i] = interleaved[i * info.channels];
        right[i] = interleaved[i * info.channels + info.channels - 1];
    }
    return static_cast<int>(got);
}

PendingOutput::PendingOutput(const std::string& target) : targetPath(target) {
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        fail(kExitOutput, "cannot write output " + quoted(target) + ": it is a folder");
    std::string folder = folderOf(target);
    temporaryPath = folder + "/." + baseNameOf(target) + ".partial-XXXXXX";
    std::vector<char> name(temporaryPath.begin(), temporaryPath.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        std::string reason = std::strerror(error);
        if (error == ENOENT) reason = "folder " + quoted(folder) + " does not exist";
        fail(kExitOutput, "cannot write output " + quoted(target) + ": " + reason);
    }
    temporaryPath = name.data();
    // mkstemp makes the file private; give it the mode a plain new file would get.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

PendingOutput::~PendingOutput() {
    if (fd >= 0) close(fd);
    if (!committed) unlink(temporaryPath.c_str());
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
                 "cannot write output " + quoted(targetPath) + ": " + std::strerror(errno));
    }
    if (rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
        fail(kExitOutput,
             "cannot write output " + quoted(targetPath) + ": " + std::strerror(errno));
    }
    committed = true;
}

int outputFormatFor(const std::string& path, int inputFormat, const std::string& sampleFormat) {
    std::string extension = extensionOf(path);
    int container = 0;
    if (extension == "wav") container = SF_FORMAT_WAV;
    if (extension == "aif" || extension == "aiff") container = SF_FORMAT_AIFF;
    if (extension == "flac") container = SF_FORMAT_FLAC;
    if (container == 0) {
        fail(kExitUsage, "cannot tell the file type of output " + quoted(path) +
                             "; name it .wav, .aiff, .aif or .flac");
    }
    int subtype = 0;
    if (sampleFormat.empty()) {
        int fromInput = inputFormat & SF_FORMAT_SUBMASK;
        bool plain = fromInput == SF_FORMAT_PCM_16 || fromInput == SF_FORMAT_PCM_24 ||
                     fromInput == SF_FORMAT_PCM_32 || fromInput == SF_FORMAT_FLOAT ||
                     fromInput == SF_FORMAT_DOUBLE;
        SF_INFO probe{};
        probe.channels = 2;
        probe.samplerate = 44100;
        probe.format = container | fromInput;
        subtype = plain && sf_format_check(&probe) ? fromInput : SF_FORMAT_PCM_24;
    } else if (sampleFormat == "pcm16") {
        subtype = SF_FORMAT_PCM_16;
    } else if (sampleFormat == "pcm24") {
        subtype = SF_FORMAT_PCM_24;
    } else if (sampleFormat == "pcm32") {
        subtype = SF_FORMAT_PCM_32;
    } else if (sampleFormat == "float") {
        subtype = SF_FORMAT_FLOAT;
    } else {
        fail(kExitUsage, "unknown sample format " + quoted(sampleFormat) +
                             "; choose one of: pcm16, pcm24, pcm32, float");
    }
    SF_INFO probe{};
    probe.channels = 2;
    probe.samplerate = 44100;
    probe.format = container | subtype;
    if (!sf_format_check(&probe)) {
        fail(kExitUsage, "a ." + extension + " file cannot hold " + sampleFormat +
                             " samples; choose pcm16 or pcm24");
    }
    return container | subtype;
}

AudioWriter::AudioWriter(const std::string& path, int format, int sampleRate, int channels)
    : output(path), channelCount(channels) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    // The descriptor stays with the pending output, which closes it after the file.
    file = sf_open_fd(output.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        fail(kExitOutput, "cannot write output " + quoted(path) + ": " + sf_strerror(nullptr));
    }
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
        integerBits = 0;
        break;
    case SF_FORMAT_PCM_16:
        integerBits = 16;
        break;
    case SF_FORMAT_PCM_24:
        integerBits = 24;
        break;
    default:
        integerBits = 32;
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
            value = std::clamp(value, -scale, highest);
            integers[i] =
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) << shift);
        }
        written = sf_writef_int(file, integers.data(), frames);
    }
    if (written != frames) {
        fail(kExitOutput,
             "cannot write output " + quoted(output.target()) + ": " + sf_strerror(file));
    }
}

void AudioWriter::commit() {
    sf_write_sync(file);
    int result = sf_close(file);
    file = nullptr;
    if (result != 0) {
        fail(kExitOutput,
             "cannot write output " + quoted(output.target()) + ": " + sf_error_number(result));
    }
    output.commit();
}

} // namespace vexlo::cli
