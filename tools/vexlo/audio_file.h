#pragma once

// Audio files through libsndfile. Outputs appear only when they are complete (see
// output_file.h). The name "-" stands for standard input or output; pipes are read and
// written as the audio flows wherever the type allows it.

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input_stream.h"
#include "output_file.h"

namespace vexlo::cli {

class AudioReader {
public:
    // Throws an input error for a missing, unreadable or more-than-stereo file; "-" is
    // standard input.
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int channels() const { return info.channels; }
    int sampleRate() const { return info.samplerate; }
    // The length the header gives, when it is worth showing; -1 for a pipe read as it
    // flows and for a header that does not say.
    int64_t frames() const;
    int64_t headerFrames() const { return info.frames; }
    int64_t framesRead() const { return readSoFar; }
    int format() const { return info.format; }
    bool streamed() const { return pipe != nullptr; }
    const std::string& path() const { return filePath; }
    std::string displayName() const; // the path, or "standard input"

    // Planar stereo; a mono file fills both channels. Returns the frames read (0 at the end).
    int read(float* left, float* right, int frames);

private:
    void openPipe(int fd);
    void check();

    std::string filePath;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::unique_ptr<PipeInput> pipe; // a pipe read as it flows
    int64_t readSoFar = 0;
    std::vector<float> interleaved;
    std::vector<int32_t> integers;
};

// The sndfile format for an output name: container from typeName if given, else from the
// extension (WAV for "-"); samples from sampleFormat ("pcm16", "pcm24", "pcm32", "float"
// or empty: like the input where the container can hold it, else 24-bit); coded types
// (Vorbis, Opus, MP3) take no sample format. Throws a usage error for unknown names and
// for what the type cannot hold.
int outputFormatFor(const std::string& path, int inputFormat, const std::string& sampleFormat,
                    const std::string& typeName = "", int sampleRate = 44100);

// The sample rates a written type takes: takesRate says whether it takes one, nearestRateFor
// gives the nearest it takes (the higher of two as near), ratesTaken names them for messages
// ("8000, 12000, 16000, 24000 or 48000 Hz", "up to 192000 Hz", "any rate").
bool takesRate(int format, int rate);
int nearestRateFor(int format, int rate);
std::string ratesTaken(int format);
std::string typeNameOf(int format); // "Opus", "FLAC", "WAV"

// What libsndfile on this machine reads and writes, for the help.
std::string audioTypesHelp();
// The names --type and --format take ("wav", "flac", ...; "pcm16", ...), for completion.
std::vector<std::string> outputExtensions();
std::vector<std::string> sampleFormatNames();

class AudioWriter {
public:
    // "-" writes to standard output, which may be a pipe. quality, from 0 to 10 (best), sets
    // a coded type's encoder; below 0 it keeps libsndfile's default.
    AudioWriter(const std::string& path, int format, int sampleRate, int channels,
                double quality = -1.0);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void write(const float* left, const float* right, int frames);
    void commit(); // closes the file and moves it into place

    // What was written so far, before any encoder: the largest magnitude per channel (1.0 is
    // full scale), how many samples lay beyond full scale, and of them, how many were clipped
    // into integer samples.
    const std::vector<double>& peaks() const { return peak; }
    int64_t oversFullScale() const { return overs; }
    int64_t clippedSamples() const { return clipped; }
    int bitsPerSample() const { return integerBits; } // 0 for float and coded types
    bool lossy() const { return coded; }              // Vorbis, Opus, MP3
    // Written as it renders (a pipe or device), rather than kept until the end.
    bool streamed() const { return !output->replacesTarget() && spool < 0; }
    // The output as written can be read back by name (a regular file).
    bool readable() const { return output->replacesTarget(); }

private:
    void writeStreamingWavHeader();
    void writeWavSamples(size_t count);

    std::string targetName;
    std::unique_ptr<PendingOutput> output;
    SNDFILE* file = nullptr;
    bool wavStream = false; // WAV down a pipe, whose header cannot wait for the length
    int spool = -1;         // a type that cannot go down a pipe as it is made, kept here first
    int format;
    int rate;
    int channelCount;
    int integerBits = 0; // 8, 16, 24 or 32; 0 for float and coded types
    bool coded = false;
    std::vector<double> peak;
    int64_t overs = 0;
    int64_t clipped = 0;
    std::vector<float> interleaved;
    std::vector<int32_t> integers;
    std::vector<unsigned char> bytes;
};

// Reads a written file back as a decoder would: its peak and the samples beyond full scale.
struct DecodedLevels {
    bool read = false;
    double peak = 0.0;
    int64_t overs = 0;
};
DecodedLevels decodedLevels(const std::string& path);

} // namespace vexlo::cli
