#pragma once

// Reader for ".patch" files: picks the few value objects this effect understands out of the
// text and matches the preset's name against the modes of its bank's engine.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo {

struct ParsedPreset {
    bool valid = false;
    int32_t engine = 0;
    int32_t mode = 0;
    float effect = 0.5f;
    float macros[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    float inputDb = 0.0f;
    float outputDb = 0.0f;
    bool flip = false;
    std::string presetName;
};

// One {"key": ..., "valueName": ..., "value": ...} object of a preset file.
struct PresetValue {
    std::string key;
    std::string valueName;
    float value = 0.0f;
    bool hasValue = false;
};

// Larger files are not preset files; refusing them keeps a stray file from exhausting memory.
constexpr size_t kMaxPresetFileBytes = 16u * 1024u * 1024u;

// Reads a regular file of at most kMaxPresetFileBytes whole; false (and no bytes) otherwise.
bool readWholeFile(const std::string& path, std::vector<char>& bytes);

// The quoted string after "name": in object, with backslash escapes taken literally.
std::string readStringField(std::string_view object, std::string_view name);

// The value objects with a non-empty key, in file order.
std::vector<PresetValue> scanValueObjects(std::string_view text);

// Fills out from a preset text; false when it holds no value object with a key.
bool parsePreset(std::string_view text, int32_t engine, const std::string& folderName,
                 ParsedPreset& out);

// Reads and parses one preset file; on a read failure out is left untouched.
bool readPreset(const std::string& path, int32_t engine, const std::string& folderName,
                ParsedPreset& out);

// A file level (0.631 is unity) in dB, limited to -24..12.
float levelToDb(float v);

// The mode 0..11 of engine whose name and keywords best match the preset and folder names.
int32_t matchMode(int32_t engine, const std::string& presetName, const std::string& folderName);

} // namespace vexlo
