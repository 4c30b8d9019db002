#include "input_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli_error.h"
#include "output_file.h"
#include "render.h"

namespace vexlo::cli {

namespace {

// What a pipe claims to hold: more than any stream will, so no header's length is cut.
constexpr int64_t kPipeLength = int64_t(1) << 40;
// While the header is read, a look further ahead than this (for chunks after the audio, or
// the last page of an Ogg stream) finds nothing, as in a pipe; the audio is read from the
// start of its chunk afterwards, which the buffer still holds.
constexpr int64_t kFarAhead = int64_t(1) << 20;
// How far back the reader may go once the audio flows (libsndfile steps back a few bytes).
constexpr int64_t kWindow = int64_t(1) << 16;

bool startsWith(const std::vector<unsigned char>& bytes, const char* magic) {
    const size_t length = std::strlen(magic);
    return bytes.size() >= length && std::memcmp(bytes.data(), magic, length) == 0;
}

} // namespace

PipeInput::PipeInput(int fd, std::string name) : fd(fd), name(std::move(name)) {}

PipeInput::~PipeInput() {
    if (fd >= 0) close(fd);
}

size_t PipeInput::readChunk(unsigned char* into, size_t size) {
    for (;;) {
        ssize_t got = ::read(fd, into, size);
        if (got >= 0) {
            if (got == 0) ended = true;
            return static_cast<size_t>(got);
        }
        if (errno != EINTR) fail(kExitInput, "cannot read " + name + ": " + std::strerror(errno));
        if (interruptRequested()) fail(interruptExitCode(), "interrupted; no output was written");
    }
}

bool PipeInput::fill(int64_t upTo) {
    unsigned char chunk[65536];
    while (!ended && bufferStart + static_cast<int64_t>(buffer.size()) < upTo) {
        const size_t got = readChunk(chunk, sizeof chunk);
        buffer.insert(buffer.end(), chunk, chunk + got);
        // Once the audio flows, what lies well behind the reader is let go.
        const int64_t keepFrom =
            std::min(position, bufferStart + static_cast<int64_t>(buffer.size())) - kWindow;
        if (!opening && keepFrom - bufferStart > kWindow * 16) {
            buffer.erase(buffer.begin(), buffer.begin() + (keepFrom - bufferStart));
            bufferStart = keepFrom;
        }
    }
    return bufferStart + static_cast<int64_t>(buffer.size()) >= upTo;
}

int64_t PipeInput::read(void* into, int64_t count) {
    if (position < bufferStart) {
        wentBack = true;
        return 0;
    }
    if (opening && position > bufferStart + static_cast<int64_t>(buffer.size()) + kFarAhead)
        return 0;
    fill(position + count);
    const int64_t end = bufferStart + static_cast<int64_t>(buffer.size());
    if (position < bufferStart) { // let go of while skipping forward
        wentBack = true;
        return 0;
    }
    const int64_t n = std::max<int64_t>(0, std::min(count, end - position));
    if (n > 0) std::memcpy(into, buffer.data() + (position - bufferStart), static_cast<size_t>(n));
    position += n;
    return n;
}

bool PipeInput::streamable() {
    fill(12);
    if (buffer.empty()) fail(kExitInput, name + " is empty: no audio to render");
    // libsndfile reads these front to back; the rest (MP3, CAF, ...) wants the whole file.
    for (const char* magic : {"RIFF", "RIFX", "RF64", "riff", "FORM", ".snd", "fLaC", "OggS"}) {
        if (startsWith(buffer, magic)) return true;
    }
    return false;
}

int PipeInput::spool() {
    const int scratch = openScratchFile(name);
    auto copy = [&](const void* bytes, size_t count) {
        if (!writeAll(scratch, bytes, count)) {
            int error = errno;
            close(scratch);
            fail(kExitInput, "cannot keep " + name + " in a scratch file: " + std::strerror(error));
        }
    };
    copy(buffer.data(), buffer.size());
    buffer.clear();
    unsigned char chunk[65536];
    while (!ended)
        copy(chunk, readChunk(chunk, sizeof chunk));
    lseek(scratch, 0, SEEK_SET);
    return scratch;
}

SF_VIRTUAL_IO* PipeInput::io() {
    static SF_VIRTUAL_IO calls = {ioLength, ioSeek, ioRead, ioWrite, ioTell};
    return &calls;
}

sf_count_t PipeInput::ioLength(void*) {
    return kPipeLength;
}

sf_count_t PipeInput::ioSeek(sf_count_t offset, int whence, void* self) {
    auto* input = static_cast<PipeInput*>(self);
    const int64_t base = whence == SEEK_CUR   ? input->position
                         : whence == SEEK_END ? kPipeLength
                                              : 0;
    if (base + offset < 0) return -1;
    // Only noted: the bytes are fetched, or skipped, when they are read.
    input->position = base + offset;
    return input->position;
}

sf_count_t PipeInput::ioRead(void* into, sf_count_t count, void* self) {
    return static_cast<PipeInput*>(self)->read(into, count);
}

sf_count_t PipeInput::ioWrite(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t PipeInput::ioTell(void* self) {
    return static_cast<PipeInput*>(self)->position;
}

} // namespace vexlo::cli
