#pragma once

// A small effect on the framework that records what the framework asks of it:
// prepare and reset calls, the events and context of each block, value changes.
// Its parameters cover every kind and carry texts longer than the host limits.

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "framework/parameter.h"
#include "framework/plugin.h"

namespace probe {

// Parameter indexes of the probe.
enum : int32_t {
    kGain = 0,   // Float -24..12 dB, one decimal
    kSteps = 1,  // Integer -3.7..8.9, with a 40-character name
    kChoice = 2, // Choice of six labels
    kToggle = 3, // Switch
    kText = 4,   // text parameter whose value text has 40 characters
    kParameterCount = 20,
};

// 40 characters each, so every copy limit below 40 cuts them.
inline const char* const kLongName = "A parameter name of exactly forty chars.";
inline const char* const kLongText = "A value text that runs to forty letters.";
inline const char* const kLongVendor =
    "A vendor name that is longer than the sixty-four characters a host gives it";
inline const char* const kLongProgramName = "A program name longer than any host shows";

class ProbePlugin : public qel::Plugin {
public:
    ProbePlugin() {
        name = "Probe plug-in with a name longer than thirty-two characters";
        vendor = kLongVendor;
        uniqueId = 0x50726f62;
        version = 7;

        qel::Parameter gain;
        gain.id = "gain";
        gain.name = "Gain";
        gain.unit = "dB";
        gain.minValue = -24.0f;
        gain.maxValue = 12.0f;
        gain.decimals = 1;
        addParameter(gain);

        qel::Parameter steps;
        steps.kind = qel::ParameterKind::Integer;
        steps.id = "steps";
        steps.name = kLongName;
        steps.unit = "A unit label that is long enough to be cut";
        steps.minValue = -3.7f;
        steps.maxValue = 8.9f;
        addParameter(steps);

        addParameter(
            qel::makeChoiceParameter("choice", "Choice", {"a", "b", "c", "d", "e", "f"}, 1));

        qel::Parameter toggle;
        toggle.kind = qel::ParameterKind::Switch;
        toggle.id = "toggle";
        toggle.name = "Toggle";
        addParameter(toggle);

        qel::addTextParameter(*this, "text", "Text");

        for (int i = kText + 1; i < kParameterCount; ++i) {
            qel::Parameter p;
            p.id = "p" + std::to_string(i);
            p.name = "P" + std::to_string(i);
            p.unit = "%";
            p.maxValue = 100.0f;
            p.defaultValue = 50.0f;
            addParameter(p);
        }

        addProgram("First", std::vector<float>(kParameterCount, 0.0f));
        addProgram("Second", std::vector<float>(kParameterCount, 100.0f));
        // Eleven values: the remaining parameters are left alone by this program.
        addProgram(kLongProgramName,
                   {12.0f, 8.0f, 5.0f, 1.0f, 1.0f, 100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 100.0f});
    }

    void prepare(double rate, int32_t maxBlockSize) override {
        ++prepareCalls;
        if (failingPrepares > 0) {
            --failingPrepares;
            throw std::bad_alloc();
        }
        preparedRate = rate;
        preparedBlockSize = maxBlockSize;
        calls.push_back('p');
    }
    void reset() override {
        ++resetCalls;
        calls.push_back('r');
    }
    void process(const qel::ProcessContext& context) override {
        ++processCalls;
        calls.push_back('x');
        lastContext = context;
        events.assign(context.events, context.events + context.numEvents);
        if (onProcess) onProcess(context);
    }
    void parameterChanged(int32_t index, float plainValue) override {
        changes.emplace_back(index, plainValue);
    }
    bool formatValue(int32_t index, std::string& text, float) override {
        if (index != kText) return false;
        text = kLongText;
        return true;
    }

    int failingPrepares = 0; // so many prepare calls throw, as a failed allocation would
    int prepareCalls = 0;
    int resetCalls = 0;
    int processCalls = 0;
    double preparedRate = 0.0;
    int32_t preparedBlockSize = 0;
    std::string calls; // 'p' prepare, 'r' reset, 'x' process, in order
    qel::ProcessContext lastContext;
    std::vector<qel::MidiEvent> events;
    std::vector<std::pair<int32_t, float>> changes;
    void (*onProcess)(const qel::ProcessContext&) = nullptr;
};

} // namespace probe
