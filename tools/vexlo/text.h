#pragma once

// Small text helpers shared by the sub-commands.

#include <optional>
#include <string>
#include <vector>

#include "json_text.h"

namespace vexlo::cli {

std::string toLower(const std::string& text);
// Lower case with blanks, '-' and '_' removed: "Macro 1" and "macro1" compare equal.
std::string looseKey(const std::string& text);
bool equalsIgnoreCase(const std::string& a, const std::string& b);
std::string join(const std::vector<std::string>& items, const std::string& separator);
std::string quoted(const std::string& text); // 'text'

// The whole text as a number (blanks around it allowed), or nothing.
std::optional<double> parseNumber(const std::string& text);
// A leading number followed by nothing or a unit ("12 dB"), or nothing.
std::optional<double> parseLeadingNumber(const std::string& text);
std::optional<long> parseInteger(const std::string& text);

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
size_t editDistance(const std::string& a, const std::string& b);

// The names a mistyped word may have meant, as indexes into names, closest first (at most
// `most`): a few slips away in the loose form, or holding the word as a part ("glitch").
std::vector<size_t> nearestNames(const std::string& typed, const std::vector<std::string>& names,
                                 size_t most = 4);
// "; did you mean 'a', 'b'?" for the suggestions, or empty when there are none.
std::string didYouMean(const std::vector<std::string>& suggestions);

// Decimals printed in a number text ("12.50" -> 2), for comparing within display resolution.
int decimalsIn(const std::string& text);
std::string formatNumber(double value, int decimals);

// A file-name-friendly form of a name: "ZAI - Wide Halo" -> "zai-wide-halo".
std::string slug(const std::string& text);

using validate::jsonString;

} // namespace vexlo::cli
