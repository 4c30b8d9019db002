#pragma once

// Cutting texts for fixed-size buffers without breaking a UTF-8 character in two.

#include <cstddef>

namespace qel {

// The largest cut at or before `cut` bytes that does not fall inside a multi-byte UTF-8
// sequence; text[cut] must be readable. A continuation byte (10xxxxxx) at the cut belongs to
// the character before it, and a character has at most three of them.
inline size_t utf8Boundary(const char* text, size_t cut) {
    for (int back = 0; back < 3 && cut > 0; ++back) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
        --cut;
    }
    return cut;
}

} // namespace qel
