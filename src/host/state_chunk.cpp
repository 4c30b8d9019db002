/*
 * Turns a plug-in's parameter values and extra state into one block of bytes and restores them
 * from it. The layout is magic, version and entry count, then per parameter a length byte, the id,
 * the plain and the normalized value, and last a length with the extra bytes; numbers are
 * little-endian. Entries are matched by id, so parameters may change order between saving and
 * loading.
 */
#include "host/state_chunk.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "framework/plugin.h"

namespace vst2host {

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'E', 'L', 'P'};
// Entries below version 2 hold only the plain value. loadChunk reads every higher version with the
// layout of 2, so a different layout needs its own test there.
constexpr uint32_t kVersion = 2;

// Writes the lowest byte first whatever the machine's own order: 2 becomes 02 00 00 00.
void appendU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}
void appendFloat(std::vector<uint8_t>& out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    appendU32(out, bits);
}
uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
float readFloat(const uint8_t* p) {
    const uint32_t bits = readU32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

// Rebuilds plugin.chunk in place, so pointers handed out for an earlier chunk stop being valid.
size_t buildChunk(qel::Plugin& plugin) {
    std::vector<uint8_t>& out = plugin.chunk;
    out.clear();
    for (uint8_t byte : kMagic)
        out.push_back(byte);
    appendU32(out, kVersion);
    appendU32(out, static_cast<uint32_t>(plugin.parameterCount()));
    for (int32_t i = 0; i < plugin.parameterCount(); ++i) {
        const std::string& id = plugin.parameters[static_cast<size_t>(i)].id;
        // The length has to fit in one byte, hence the cut at 255.
        const size_t length = id.size() > 255 ? 255 : id.size();
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), id.begin(), id.begin() + static_cast<std::ptrdiff_t>(length));
        appendFloat(out, plugin.plainValue(i));
        appendFloat(out, plugin.normalizedValue(i));
    }
    // Collected separately because its length must be written ahead of it.
    std::vector<uint8_t> extra;
    plugin.saveExtraState(extra);
    appendU32(out, static_cast<uint32_t>(extra.size()));
    out.insert(out.end(), extra.begin(), extra.end());
    return out.size();
}

int loadChunk(qel::Plugin& plugin, const uint8_t* data, size_t size) {
    // 12 bytes are the fixed header: magic, version and count at 4 bytes each.
    if (data == nullptr || size < 12 || std::memcmp(data, kMagic, 4) != 0) return 0;
    const uint32_t version = readU32(data + 4);
    const uint32_t count = readU32(data + 8);
    const bool hasNormalised = version >= 2;
    const size_t valueBytes = hasNormalised ? 8 : 4;

    // Every bound is checked by subtraction against size, so a hostile count or
    // length can neither overflow the position nor read past the end.
    size_t p = 12;
    for (uint32_t entry = 0; entry < count; ++entry) {
        if (p >= size) return 0;
        const size_t length = data[p];
        // An entry with a 4-byte id needs 4 + 8 = 12 bytes after its length byte in version 2, and
        // 8 before that. The test p >= size above keeps this subtraction from wrapping.
        if (size - p - 1 < length + valueBytes) return 0;
        const char* id = reinterpret_cast<const char*>(data + p + 1);
        const float plain = readFloat(data + p + 1 + length);
        const float normalised = hasNormalised ? readFloat(data + p + 1 + length + 4) : 0.0f;
        p += 1 + length + valueBytes;

        // An id that matches no parameter is skipped, and a parameter without an entry keeps its
        // current value.
        for (int32_t i = 0; i < plugin.parameterCount(); ++i) {
            const qel::Parameter& parameter = plugin.parameters[static_cast<size_t>(i)];
            if (parameter.id.size() != length || std::memcmp(parameter.id.data(), id, length) != 0)
                continue;
            float value;
            // The normalized value restores the exact position, but only while it still maps to
            // the stored plain value. For a plain 100 the tolerance is 101 * 0.0001 = 0.0101; if
            // the parameter's range has changed, the plain value wins. A not-a-number fails these
            // comparisons too.
            if (hasNormalised && normalised >= 0.0f && normalised <= 1.0f &&
                std::fabs(parameter.toPlain(normalised) - plain) <=
                    (std::fabs(plain) + 1.0f) * 0.0001f) {
                value = normalised;
            } else {
                // A stored not-a-number must not reach a value cell.
                value = qel::clampNormalized(parameter.toNormalized(plain));
            }
            plugin.storeNormalized(i, value);
            // Passes on the plain value of what was actually stored, which may differ from the
            // chunk's after clamping.
            plugin.parameterChanged(i, parameter.toPlain(value));
            break;
        }
    }
    // A chunk may end right after its entries; it then loads without extra state.
    if (size - p >= 4) {
        const uint32_t extraLength = readU32(data + p);
        p += 4;
        // loadExtraState takes an int32_t size, so a longer length is not passed on, nor is an
        // empty or incomplete block.
        if (extraLength != 0 && size - p >= extraLength && extraLength <= 0x7fffffffu)
            plugin.loadExtraState(data + p, static_cast<int32_t>(extraLength));
    }
    plugin.stateChanged.store(true);
    return 1;
}

} // namespace vst2host
