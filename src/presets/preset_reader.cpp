#include "presets/preset_reader.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>

#include "effect/mode_table.h"

namespace vexlo {

namespace {

constexpr std::string_view kKeyMarker = "\"key\"";

// Numbers and letter case in preset files follow the "C" locale whatever locale the host has
// set (a decimal comma would read "0.5" as 0).
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

double toDouble(const char* text) {
    if (const locale_t c = cLocale()) return strtod_l(text, nullptr, c);
    return std::strtod(text, nullptr);
}

char toLower(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (const locale_t l = cLocale()) return static_cast<char>(tolower_l(u, l));
    return static_cast<char>(std::tolower(u));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Covers every character the decimal conversion may consume (digits, sign, point, exponent,
// hexadecimal digits, "inf" and "nan").
bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

// The number after the colon; text is not NUL-terminated, so the candidate is copied first.
// Anything the decimal conversion cannot read, NaN included, counts as 0.
float readNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    size_t end = i;
    while (end < text.size() && isNumberCharacter(text[end]))
        ++end;
    const std::string candidate(text.substr(i, end - i));
    const auto value = static_cast<float>(toDouble(candidate.c_str()));
    return std::isnan(value) ? 0.0f : value;
}

PresetValue readValueObject(std::string_view object) {
    PresetValue v;
    v.key = readStringField(object, "key");
    v.valueName = readStringField(object, "valueName");
    const size_t valueAt = object.find("\"value\"");
    if (valueAt != std::string_view::npos) {
        const size_t colon = object.find(':', valueAt);
        if (colon != std::string_view::npos) {
            v.hasValue = true;
            v.value = readNumber(object.substr(colon + 1));
        }
    }
    return v;
}

std::string paddedLower(const std::string& s) {
    std::string padded;
    padded.reserve(s.size() + 2);
    padded += ' ';
    for (char c : s)
        padded += toLower(c);
    padded += ' ';
    return padded;
}

uint32_t fnv1a(const std::string& bytes) {
    uint32_t hash = 2166136261u;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

int32_t scoreMode(const Mode& mode, const std::string& name, const std::string& folder) {
    int32_t score = name.find(paddedLower(mode.name)) != std::string::npos ? 100 : 0;
    const std::string_view keywords(mode.keywords);
    size_t start = 0;
    while (start <= keywords.size()) {
        size_t end = keywords.find(' ', start);
        if (end == std::string_view::npos) end = keywords.size();
        const std::string_view word = keywords.substr(start, end - start);
        if (word.size() >= 3) {
            const auto length = static_cast<int32_t>(word.size());
            if (name.find(word) != std::string::npos) score += 3 * length;
            if (folder.find(word) != std::string::npos) score += length;
        }
        start = end + 1;
    }
    return score;
}

} // namespace

bool readWholeFile(const std::string& path, std::vector<char>& bytes) {
    bytes.clear();
    // Non-blocking open and the regular-file test keep a FIFO or device named *.patch from
    // blocking the loader or feeding it without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;

    struct stat64 info; // the plain call fails on 32-bit targets for inodes above 2^32
    bool ok = ::fstat64(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
              static_cast<unsigned long long>(info.st_size) <= kMaxPresetFileBytes;
    try {
        if (ok) bytes.reserve(static_cast<size_t>(info.st_size));
        char chunk[16384];
        while (ok) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) continue;
                ok = false;
            } else if (got == 0) {
                break;
            } else if (bytes.size() + static_cast<size_t>(got) > kMaxPresetFileBytes) {
                ok = false;
            } else {
                bytes.insert(bytes.end(), chunk, chunk + got);
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    ::close(fd);
    if (!ok) std::vector<char>().swap(bytes);
    return ok;
}

std::string readStringField(std::string_view object, std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';

    const size_t at = object.find(quoted);
    if (at == std::string_view::npos) return std::string();
    const size_t colon = object.find(':', at + quoted.size());
    if (colon == std::string_view::npos) return std::string();
    const size_t open = object.find('"', colon);
    if (open == std::string_view::npos) return std::string();

    std::string text;
    for (size_t i = open + 1; i < object.size(); ++i) {
        char c = object[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < object.size()) c = object[++i];
        text += c;
    }
    return text;
}

namespace {

// Calls visit for every value object with a non-empty key, in file order.
template <typename Visit> void visitValueObjects(std::string_view text, Visit&& visit) {
    // Objects may overlap when a "key" follows a "}" with no "{" in between; the budget keeps
    // a file built of such overlaps from costing time quadratic in its size.
    size_t budget = 4 * text.size() + 65536;
    size_t from = 0;
    while (true) {
        const size_t at = text.find(kKeyMarker, from);
        if (at == std::string_view::npos) break;
        const size_t open = text.rfind('{', at);
        if (open == std::string_view::npos) break;
        const size_t close = text.find('}', at);
        if (close == std::string_view::npos) break;
        const size_t length = close - open + 1;
        if (length > budget) break;
        budget -= length;

        PresetValue v = readValueObject(text.substr(open, length));
        if (!v.key.empty()) visit(std::move(v));
        from = close;
    }
}

// The keys the reader uses; only the first of each that has a value counts.
enum KnownKey {
    kEffect,
    kEffectLin,
    kAmount,
    kVar1,
    kVar2,
    kVar3,
    kVar4,
    kVariation,
    kAmbience,
    kInput,
    kOutput,
    kFlip,
    kKnownKeyCount
};
constexpr std::string_view kKnownKeys[kKnownKeyCount] = {
    "effect", "effect_lin", "amount",   "var1",  "var2",   "var3",
    "var4",   "variation",  "ambience", "input", "output", "flip"};

// Keeps only what the lookups need, so a file of a million tiny objects costs no memory.
struct KnownValues {
    const float* operator[](KnownKey k) const { return found[k] ? &values[k] : nullptr; }
    bool found[kKnownKeyCount] = {};
    float values[kKnownKeyCount] = {};
};

float valueOr(const float* v, float fallback) {
    return v ? *v : fallback;
}

} // namespace

std::vector<PresetValue> scanValueObjects(std::string_view text) {
    std::vector<PresetValue> values;
    visitValueObjects(text, [&values](PresetValue&& v) { values.push_back(std::move(v)); });
    return values;
}

bool parsePreset(std::string_view text, int32_t engine, const std::string& folderName,
                 ParsedPreset& out) {
    ParsedPreset parsed;
    parsed.engine = engine;

    size_t objectCount = 0;
    KnownValues known;
    visitValueObjects(text, [&](PresetValue&& v) {
        ++objectCount;
        if (v.key == "preset") parsed.presetName = std::move(v.valueName);
        if (!v.hasValue) return;
        for (int k = 0; k < kKnownKeyCount; ++k) {
            if (!known.found[k] && v.key == kKnownKeys[k]) {
                known.found[k] = true;
                known.values[k] = v.value;
            }
        }
    });
    if (objectCount == 0) {
        out = std::move(parsed);
        return false;
    }

    const float* effect = known[kEffect];
    if (!effect) effect = known[kEffectLin];
    if (!effect) effect = known[kAmount];
    parsed.effect = valueOr(effect, 0.5f);

    const float* var[4] = {known[kVar1], known[kVar2], known[kVar3], known[kVar4]};
    const float* variation = known[kVariation];
    const float* ambience = known[kAmbience];
    if (!variation && !ambience) {
        for (int i = 0; i < 4; ++i)
            parsed.macros[i] = valueOr(var[i], 0.5f);
    } else {
        parsed.macros[0] = valueOr(variation ? variation : var[0], 0.5f);
        parsed.macros[1] = valueOr(var[0] ? var[0] : var[1], 0.5f);
        parsed.macros[2] = valueOr(var[3] ? var[3] : var[2], 0.5f);
        parsed.macros[3] = valueOr(ambience, 0.3f);
    }

    if (const float* input = known[kInput]) parsed.inputDb = levelToDb(*input);
    if (const float* output = known[kOutput]) parsed.outputDb = levelToDb(*output);
    if (const float* flip = known[kFlip]) parsed.flip = *flip >= 0.5f;

    parsed.mode = matchMode(engine, parsed.presetName, folderName);
    parsed.valid = true;
    out = std::move(parsed);
    return true;
}

bool readPreset(const std::string& path, int32_t engine, const std::string& folderName,
                ParsedPreset& out) {
    std::vector<char> bytes;
    if (!readWholeFile(path, bytes)) return false;
    // Runs on the loader thread, where an escaping exception would end the host.
    try {
        return parsePreset(std::string_view(bytes.data(), bytes.size()), engine, folderName, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

float levelToDb(float v) {
    if (!(v > 0.0001f)) return -24.0f; // NaN included
    float db = 40.0f * std::log10(v / 0.631f);
    if (db > 12.0f) db = 12.0f;
    if (db < -24.0f) db = -24.0f;
    return db;
}

int32_t matchMode(int32_t engine, const std::string& presetName, const std::string& folderName) {
    const std::string name = paddedLower(presetName);
    const std::string folder = paddedLower(folderName);

    int32_t best = 0;
    int32_t chosen = -1;
    // An engine outside the table has no modes to score; the hash still picks one.
    if (engine >= 0 && engine < kEngineCount) {
        for (int32_t m = 0; m < kModesPerEngine; ++m) {
            const int32_t score = scoreMode(modeAt(engine, m), name, folder);
            if (score > best) {
                best = score;
                chosen = m;
            }
        }
    }
    if (chosen < 0) chosen = static_cast<int32_t>(fnv1a(name) % kModesPerEngine);
    return chosen;
}

} // namespace vexlo
