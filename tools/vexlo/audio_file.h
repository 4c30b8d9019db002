#pragma once

// Audio files through libsndfile, and outputs that appear only when they are complete:
// everything is written to a temporary file beside the target and renamed at the end.

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::cli {

class AudioReader {
public:
    // Throws an input error for a missing, unreadable or more-than-stereo file.
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int channels() const { return info.channels; }
    int sampleRate() const { return info.samplerate; }
    int64_t frames() const { return info.frames; }
    int format() const { return info.format; }
    const std::string& path() const { return filePath; }

    // Planar stereo; a mono file fills both channels. Returns the frames read (0 at the end).
    int read(float* left, float* right, int frames);

private:
    std::string filePath;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::vector<float> interleaved;
    std::vector<int32_t> integers;
};

// A file that replaces its target only on commit(); until then the target is untouched and
// the temporary file is removed when the object goes.
class PendingOutput {
public:
    explicit PendingOutput(const std::string& target); // throws an output error
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    int descriptor() const { return fd; }
    const std::string& target() const { return targetPath; }
    void commit();

private:
    std::string targetPath;
    std::string temporaryPath;
    int fd = -1;
    bool committed = false;
};

// The sndfile format for an output name: container from the extension, samples from
// sampleFormat ("pcm16", "pcm24", "pcm32", "float" or empty: like the input where the
// container can hold it, else 24-bit). Throws a usage error for unknown names.
int outputFormatFor(const std::string& path, int inputFormat, const std::string& sampleFormat);

class AudioWriter {
public:
    AudioWriter(const std::string& path, int format, int sampleRate, int channels);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void write(const float* left, const float* right, int frames);
    void commit(); // closes the file and moves it into place

private:
    PendingOutput output;
    SNDFILE* file = nullptr;
    int channelCount;
    int integerBits = 0; // 16, 24 or 32; 0 for float formats
    std::vector<float> interleaved;
    std::vector<int32_t> integers;
};

} // namespace vexlo::cli
