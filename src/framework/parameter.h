#pragma once

// One host-visible parameter: its range, its mapping between the host's
// normalised [0, 1] values and plain values, and its default texts.

#include <optional>
#include <string>
#include <vector>

namespace qel {

// Limits a normalised value to [0, 1]; not-a-number counts as 0, so no value
// cell or conversion ever carries one.
inline float clampNormalized(float value) {
    return !(value > 0.0f) ? 0.0f : (value > 1.0f ? 1.0f : value);
}

enum class ParameterKind : int { Float = 0, Integer = 1, Switch = 2, Choice = 3 };

class Plugin;

struct Parameter {
    ParameterKind kind = ParameterKind::Float;
    std::string id;
    std::string name;
    std::string unit;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float defaultValue = 0.0f;
    float skew = 1.0f;
    bool logarithmic = false;
    int decimals = 2;
    bool automatable = true;
    std::vector<std::string> choices;

    float toPlain(float normalised) const;
    float toNormalized(float plain) const;
    std::string defaultText(float plain) const;
    std::optional<float> parseText(const char* text) const;
};

Parameter makeChoiceParameter(std::string id, std::string name, std::vector<std::string> labels,
                              int defaultIndex);
// Registers a read-only display slot whose text comes from the effect.
int addTextParameter(Plugin& plugin, std::string id, std::string name);

} // namespace qel
