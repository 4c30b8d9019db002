/*
 * Text helpers for command-line input and messages: strict number parsing, loose name matching
 * with suggestions, and small formatting jobs. The parsers return an empty optional instead of a
 * partly read value, so callers decide how to report bad input. For suggestions, nearestNames()
 * compares names in the form looseKey() gives them, ranks them by editDistance(), and didYouMean()
 * turns the chosen ones into the end of a message.
 */
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vexlo::cli {

std::string toLower(const std::string& text) {
    std::string out = text;
    // The cast matters: std::tolower is undefined for a negative char other than EOF, which bytes
    // above 127 can be.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Makes spellings such as "Low-Pass 2" and "low_pass2" equal: both become "lowpass2".
std::string looseKey(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '-' || c == '_' || c == '\t') continue;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return toLower(a) == toLower(b);
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

static bool onlyBlanks(const char* p) {
    while (*p != '\0') {
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
        ++p;
    }
    return true;
}

std::optional<double> parseNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number. "inf" and "nan" parse as well and are refused by isfinite().
    errno = 0;
    double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !onlyBlanks(end) || !std::isfinite(value)) return {};
    return value;
}

std::optional<double> parseLeadingNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    double value = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(value)) return {};
    // Allow a unit after the number, but not more digits or another number.
    while (*end == ' ')
        ++end;
    // "440 Hz" gives 440, while "3 4" and "1.5.2" are refused because a digit follows the number.
    for (const char* p = end; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p))) return {};
    }
    return value;
}

std::optional<long> parseInteger(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    // "12.5" is refused, as parsing stops at the point and ".5" is not blank.
    if (end == begin || errno == ERANGE || !onlyBlanks(end)) return {};
    return value;
}

// Counts insertions, deletions, replacements and swaps of neighbouring characters, each as one
// step: "plf" and "lpf" are 1 apart, not 2.
size_t editDistance(const std::string& a, const std::string& b) {
    // Three rows of the table suffice: the swap looks two rows back.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        // Rotates the rows without copying; current receives the oldest one, which the next round
        // overwrites completely.
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

std::vector<size_t> nearestNames(const std::string& typed, const std::vector<std::string>& names,
                                 size_t most) {
    const std::string key = looseKey(typed);
    std::vector<std::pair<size_t, size_t>> near; // distance, index
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name = looseKey(names[i]);
        if (name.empty() || key.empty()) continue;
        // A part of a name counts as one slip.
        size_t distance =
            key.size() >= 3 && name.find(key) != std::string::npos ? 1 : editDistance(key, name);
        // Longer input may differ more: 5 characters allow 2 slips, 12 allow 4.
        if (distance <= std::max<size_t>(2, key.size() / 3)) near.emplace_back(distance, i);
    }
    // Stable, so names at the same distance keep the order of the list.
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (near.size() > most) near.resize(most);
    std::vector<size_t> indexes;
    for (const auto& [distance, index] : near)
        indexes.push_back(index);
    return indexes;
}

// Empty without suggestions, so it can be appended to any message unconditionally.
std::string didYouMean(const std::vector<std::string>& suggestions) {
    return suggestions.empty() ? std::string() : "; did you mean " + join(suggestions, ", ") + "?";
}

// Counts the digits written, zeros included: "0.250" gives 3 and "5." gives 0.
int decimalsIn(const std::string& text) {
    size_t dot = text.find('.');
    if (dot == std::string::npos) return 0;
    int count = 0;
    for (size_t i = dot + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i)
        ++count;
    return count;
}

std::string formatNumber(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string slug(const std::string& text) {
    std::string out;
    bool dash = false;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            // The dash waits for the next letter or digit, so runs give one dash and the ends
            // none: " Big  Lead #2!" becomes "big-lead-2".
            if (dash && !out.empty()) out += '-';
            dash = false;
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            dash = true;
        }
    }
    return out.empty() ? "unnamed" : out;
}

} // namespace vexlo::cli
