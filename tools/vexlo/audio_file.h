#pragma once

// Audio files through libsndfile, and outputs that appear only when they are complete:
// everything is written to a temporary file beside the target and renamed at the end.
// The name "-" stands for standard input or output, which pass through memory, since
// most types need to go back to their header once the length is known.

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlo::cli {

// A file in memory that libsndfile reads or writes through its virtual I/O.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    int64_t position = 0;
};

class AudioReader {
public:
    // Throws an input error for a missing, unreadable or more-than-stereo file; "-" reads
    // all of standard input first.
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int channels() const { return info.channels; }
    int sampleRate() const { return info.samplerate; }
    int64_t frames() const { return info.frames; }
    int format() const { return info.format; }
    const std::string& path() const { return filePath; }
    std::string displayName() const; // the path, or "standard input"

    // Planar stereo; a mono file fills both channels. Returns the frames read (0 at the end).
    int read(float* left, float* right, int frames);

private:
    std::string filePath;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    MemoryFile memory; // standard input
    std::vector<float> interleaved;
    std::vector<int32_t> integers;
};

// A file that replaces its target only on commit(); until then the target is untouched and
// the temporary file is removed when the object goes.
class PendingOutput {
public:
    // Throws an output error naming the target as `what` ("output", "state file").
    explicit PendingOutput(const std::string& target, const std::string& what = "output");
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    int descriptor() const { return fd; }
    const std::string& target() const { return targetPath; }
    void commit();

private:
    std::string targetPath;
    std::string what;
    std::string temporaryPath;
    int fd = -1;
    int partialSlot = -1; // where a signal handler finds its name
    bool committed = false;
};

// Removes every partial output file still being written; safe in a signal handler.
void removePartialFilesNow();

// The sndfile format for an output name: container from typeName if given, else from the
// extension (WAV for "-"); samples from sampleFormat ("pcm16", "pcm24", "pcm32", "float"
// or empty: like the input where the container can hold it, else 24-bit); coded types
// (Vorbis, Opus, MP3) take no sample format. Throws a usage error for unknown names and
// for what the type cannot hold.
int outputFormatFor(const std::string& path, int inputFormat, const std::string& sampleFormat,
                    const std::string& typeName = "", int sampleRate = 44100);

// What libsndfile on this machine reads and writes, for the help.
std::string audioTypesHelp();

class AudioWriter {
public:
    // "-" writes to standard output on commit().
    AudioWriter(const std::string& path, int format, int sampleRate, int channels);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void write(const float* left, const float* right, int frames);
    void commit(); // closes the file and moves it into place

    // What was written so far: the largest magnitude per channel (1.0 is full scale) and,
    // for integer samples, how many lay beyond full scale and were clipped.
    const std::vector<double>& peaks() const { return peak; }
    int64_t clippedSamples() const { return clipped; }
    int bitsPerSample() const { return integerBits; } // 0 for float and lossy formats

private:
    std::string targetName;
    std::unique_ptr<PendingOutput> output; // none for standard output
    MemoryFile memory;                     // standard output, until commit()
    SNDFILE* file = nullptr;
    int channelCount;
    int integerBits = 0; // 8, 16, 24 or 32; 0 for float and lossy formats
    std::vector<double> peak;
    int64_t clipped = 0;
    std::vector<float> interleaved;
    std::vector<int32_t> integers;
};

} // namespace vexlo::cli
