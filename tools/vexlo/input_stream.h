#pragma once

// Audio that arrives through a pipe, read as it comes: libsndfile sees a file that it may
// read forward from and go back over only a short way. Types whose readers need the whole
// file (to seek to its end, for instance) are first copied to an unnamed scratch file.

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::cli {

class PipeInput {
public:
    // Takes the descriptor, which it closes; `name` is used in messages ("standard input").
    PipeInput(int fd, std::string name);
    ~PipeInput();
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;

    // Whether the first bytes are of a type libsndfile reads front to back (WAV, AIFF, AU,
    // FLAC, Ogg, ...). Reads them; an empty pipe throws an input error.
    bool streamable();
    // The libsndfile interface onto the pipe; pass this object as its user data.
    static SF_VIRTUAL_IO* io();
    // After the header: keep only a short window behind the reading position.
    void headerRead() { opening = false; }
    // Copies what has arrived and the rest of the pipe to a scratch file and returns it,
    // positioned at the start; the caller owns the descriptor.
    int spool();
    // Set when the reader went back further than the window keeps.
    bool lostPlace() const { return wentBack; }

private:
    size_t readChunk(unsigned char* into, size_t size); // 0 at the end
    bool fill(int64_t upTo); // reads until the buffer reaches upTo or the pipe ends
    int64_t read(void* into, int64_t count);
    static sf_count_t ioLength(void* self);
    static sf_count_t ioSeek(sf_count_t offset, int whence, void* self);
    static sf_count_t ioRead(void* into, sf_count_t count, void* self);
    static sf_count_t ioWrite(const void* from, sf_count_t count, void* self);
    static sf_count_t ioTell(void* self);

    int fd;
    std::string name;
    std::vector<unsigned char> buffer; // the bytes from bufferStart on
    int64_t bufferStart = 0;           // stream position of buffer[0]
    int64_t position = 0;              // where the reader is
    bool ended = false;
    bool opening = true;
    bool wentBack = false;
};

} // namespace vexlo::cli
