#pragma once

// Host memory with guard bytes behind it, to see what a plug-in writes past the size
// the interface gives it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vexlo::validate {

class GuardedBuffer {
public:
    static constexpr size_t kGuard = 256;
    static constexpr uint8_t kFill = 0xa5;

    explicit GuardedBuffer(size_t size) : size(size), bytes(size + kGuard, kFill) {}
    // Fills the usable part with zeros (records) or with the marker (texts).
    void clear(bool zero) {
        std::memset(bytes.data(), zero ? 0 : kFill, size);
        std::memset(bytes.data() + size, kFill, kGuard);
    }
    char* text() { return reinterpret_cast<char*>(bytes.data()); }
    const char* text() const { return reinterpret_cast<const char*>(bytes.data()); }
    void* data() { return bytes.data(); }
    size_t capacity() const { return size; }

    // How many bytes the plug-in wrote past the usable part (0 when none).
    size_t overrun() const {
        for (size_t i = kGuard; i > 0; --i)
            if (bytes[size + i - 1] != kFill) return i;
        return 0;
    }
    // For a text buffer filled with the marker: the bytes written up to and including
    // the terminating zero, or 0 when nothing was written.
    size_t writtenLength() const {
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == 0) return i + 1;
        for (size_t i = bytes.size(); i > 0; --i)
            if (bytes[i - 1] != kFill) return i;
        return 0;
    }
    bool touched() const {
        for (size_t i = 0; i < size; ++i)
            if (bytes[i] != kFill) return true;
        return overrun() > 0;
    }
    std::string content() const {
        const size_t length = writtenLength();
        if (length == 0) return {};
        const size_t n = std::min(length - (bytes[length - 1] == 0 ? 1 : 0), size + kGuard);
        return std::string(reinterpret_cast<const char*>(bytes.data()), n);
    }

    // For a text: empty when the text ends within the buffer, else what went wrong.
    std::string textProblem() const {
        if (!touched()) return {};
        if (overrun() > 0 || writtenLength() > size) {
            const size_t written = std::max(writtenLength(), size + overrun());
            return std::to_string(written) + " bytes written into a " + std::to_string(size) +
                   "-byte buffer";
        }
        for (size_t i = 0; i < size; ++i)
            if (bytes[i] == 0) return {};
        return "text without a terminating zero";
    }

private:
    size_t size;
    std::vector<uint8_t> bytes;
};

} // namespace vexlo::validate
