/*
 * Converts parameter values between the host's normalised scale and the plain scale, and plain
 * values to and from text, by a rule chosen from the parameter's kind. A choice's plain value is
 * the index of its label, and a switch's is 0 or 1. toPlain and toNormalized mirror each other, so
 * a change to one mapping needs its inverse changed too. Two builders at the end make a label list
 * parameter and register a display slot.
 */
#include "framework/parameter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "framework/plugin.h"

namespace qel {

namespace {

// A ratio and its logarithm need both bounds above zero; otherwise the logarithmic flag is ignored
// and the skew mapping applies.
bool usesLogMapping(const Parameter& p) {
    return p.logarithmic && p.minValue > 0.0f && p.maxValue > 0.0f;
}

} // namespace

float Parameter::toPlain(float normalised) const {
    const float n = clampNormalized(normalised);
    switch (kind) {
    case ParameterKind::Integer:
        return roundf(minValue + n * (maxValue - minValue));
    case ParameterKind::Choice: {
        const int count = static_cast<int>(choices.size());
        if (count < 2) return 0.0f;
        // Rounds to the nearest label: with four labels, 0.5 gives 1.5, which rounds away from
        // zero to index 2.
        long index = lroundf(n * static_cast<float>(count - 1));
        if (index < 0) index = 0;
        if (index > count - 1) index = count - 1;
        return static_cast<float>(index);
    }
    case ParameterKind::Switch:
        return n >= 0.5f ? 1.0f : 0.0f;
    case ParameterKind::Float:
    default:
        // Equal steps of n multiply the value by equal factors: from 20 to 20000, n = 0.5 gives 20
        // * sqrt(1000), about 632.
        if (usesLogMapping(*this)) return minValue * powf(maxValue / minValue, n);
        if (skew == 1.0f) return fmaf(n, maxValue - minValue, minValue);
        // A skew below 1 gives the low end more travel: over 0 to 100 with skew 0.5, n = 0.5
        // becomes 0.25 and yields 25. toNormalized raises 0.25 to 0.5 and returns to 0.5.
        return minValue + (maxValue - minValue) * powf(n, 1.0f / skew);
    }
}

float Parameter::toNormalized(float plain) const {
    switch (kind) {
    case ParameterKind::Choice: {
        const int count = static_cast<int>(choices.size());
        // A single label would make the divisor below zero.
        if (count < 2) return 0.0f;
        return clampNormalized(plain / static_cast<float>(count - 1));
    }
    case ParameterKind::Switch:
        return plain >= 0.5f ? 1.0f : 0.0f;
    default:
        break;
    }
    // An empty range would divide by zero in either mapping below.
    if (maxValue == minValue) return 0.0f;
    // The range may run downwards, so the limits are ordered first. The division keeps the
    // original direction: from 10 to 0, a plain 2.5 gives -7.5 / -10 = 0.75.
    const float low = fminf(minValue, maxValue);
    const float high = fmaxf(minValue, maxValue);
    const float p = plain < low ? low : (plain > high ? high : plain);
    if (kind == ParameterKind::Float && usesLogMapping(*this))
        return clampNormalized(logf(p / minValue) / logf(maxValue / minValue));
    const float t = (p - minValue) / (maxValue - minValue);
    if (kind == ParameterKind::Integer || skew == 1.0f) return clampNormalized(t);
    return clampNormalized(powf(t, skew));
}

std::string Parameter::defaultText(float plain) const {
    switch (kind) {
    case ParameterKind::Integer: {
        char text[32];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(lroundf(plain)));
        return text;
    }
    case ParameterKind::Choice: {
        if (choices.empty()) return {};
        long index = lroundf(plain);
        const long last = static_cast<long>(choices.size()) - 1;
        if (index < 0) index = 0;
        if (index > last) index = last;
        return choices[static_cast<size_t>(index)];
    }
    case ParameterKind::Switch:
        return plain >= 0.5f ? "On" : "Off";
    case ParameterKind::Float:
    default: {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(plain));
        std::string result = text;
        // A value that rounds to zero never shows a minus sign.
        if (!result.empty() && result[0] == '-' &&
            result.find_first_not_of("0.", 1) == std::string::npos)
            result.erase(0, 1);
        return result;
    }
    }
}

// Labels must match exactly. Numbers are read from the front and trailing text is ignored, so
// "12.5 Hz" gives 12.5; the result is not limited to the range here, which toNormalized does.
std::optional<float> Parameter::parseText(const char* text) const {
    if (text == nullptr) return std::nullopt;
    if (kind == ParameterKind::Choice) {
        for (size_t i = 0; i < choices.size(); ++i)
            if (choices[i] == text) return static_cast<float>(i);
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text) return std::nullopt;
    return static_cast<float>(value);
}

Parameter makeChoiceParameter(std::string id, std::string name, std::vector<std::string> labels,
                              int defaultIndex) {
    Parameter p;
    p.kind = ParameterKind::Choice;
    p.id = std::move(id);
    p.name = std::move(name);
    p.minValue = 0.0f;
    // Taken before the labels are moved away below, since the size is needed here.
    p.maxValue = labels.empty() ? 0.0f : static_cast<float>(labels.size() - 1);
    p.defaultValue = static_cast<float>(defaultIndex);
    p.choices = std::move(labels);
    return p;
}

int addTextParameter(Plugin& plugin, std::string id, std::string name) {
    Parameter p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.automatable = false;
    return plugin.addParameter(std::move(p));
}

} // namespace qel
