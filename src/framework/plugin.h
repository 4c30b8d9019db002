#pragma once

// The framework between the host interface and an effect: identity, parameters
// with their value cells, programs, audio configuration, MIDI queues and the
// block routine. The effect is reached only through the virtual operations;
// the host only through HostConnection, so nothing here sees the VST records.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/parameter.h"

namespace qel {

constexpr int kMaxMidiEvents = 1024;
// Sample rates an effect is prepared for; the host interface ignores any other.
constexpr double kLowestSampleRate = 8000.0;
constexpr double kHighestSampleRate = 768000.0;

struct Program {
    std::string name;
    std::vector<float> values; // plain values in parameter order; may be shorter than the list
};

struct MidiEvent {
    int32_t deltaFrames = 0; // offset inside the block, never negative
    uint8_t data[3] = {0, 0, 0};
    uint8_t length = 0; // meaningful bytes: 1, 2 or 3
};

struct ProcessContext {
    float** inputs = nullptr;
    float** outputs = nullptr;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    int32_t numFrames = 0;
    const MidiEvent* events = nullptr;
    int32_t numEvents = 0;
    double sampleRate = 44100.0;
    bool hasTimeInfo = false;
    bool playing = false;
    bool recording = false;
    bool cycleActive = false;
    bool tempoValid = false;
    bool ppqValid = false;
    double tempo = 120.0;
    double ppqPosition = 0.0;
    double barStartPosition = 0.0;
    double cycleStart = 0.0;
    double cycleEnd = 0.0;
    double samplePosition = 0.0;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
};

// What the block routine needs from the host; implemented by the host interface.
class HostConnection {
public:
    virtual ~HostConnection() = default;
    // Asks for the transport; fills the context's time fields and returns true if the host
    // answered.
    virtual bool readTransport(ProcessContext& context) = 0;
    // Hands outgoing MIDI events to the host.
    virtual void sendEvents(const MidiEvent* events, int32_t count) = 0;
};

class Plugin {
public:
    Plugin();
    virtual ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // ---- The effect's operations ----
    virtual void prepare(double sampleRate, int32_t maxBlockSize);
    virtual void reset();
    virtual void process(const ProcessContext& context) = 0;
    virtual void parameterChanged(int32_t index, float plainValue);
    virtual void saveExtraState(std::vector<uint8_t>& out);
    virtual void loadExtraState(const uint8_t* data, int32_t size);
    virtual bool formatValue(int32_t index, std::string& text, float plainValue);
    // How many samples the effect goes on sounding after its input stops, at the current rate:
    // 0 when unknown, 1 for none (as VST 2.4 defines it). Called from any thread.
    virtual int32_t tailSamples() { return tailSize; }
    // A bypass the effect makes itself (a fade to its input); false when it has none.
    virtual bool setBypass(bool on) {
        (void)on;
        return false;
    }

    // ---- Registration (construction only) ----
    int32_t addParameter(Parameter parameter);
    void addProgram(std::string programName, std::vector<float> programValues);

    // ---- Values ----
    int32_t parameterCount() const { return static_cast<int32_t>(parameters.size()); }
    bool isValidParameter(int32_t index) const { return index >= 0 && index < parameterCount(); }
    float normalizedValue(int32_t index) const {
        return values[static_cast<size_t>(index)]->load(std::memory_order_relaxed);
    }
    float plainValue(int32_t index) const {
        return parameters[static_cast<size_t>(index)].toPlain(normalizedValue(index));
    }
    void storeNormalized(int32_t index, float value) {
        values[static_cast<size_t>(index)]->store(value, std::memory_order_relaxed);
        valuesRevision.fetch_add(1, std::memory_order_release);
    }
    // Moves on with every store into the values: while it stands, no value has changed since
    // it was read (and the values read after it are at least as new).
    uint32_t valuesRevisionNow() const { return valuesRevision.load(std::memory_order_acquire); }
    void setNormalized(int32_t index, float value); // caller checks the index
    void setPlain(int32_t index, float plain);      // ignores an invalid index
    std::string displayText(int32_t index);

    // ---- Programs, activation, audio ----
    void setProgram(int32_t index);
    void resume();
    void processBlock(float** inputs, float** outputs, int32_t numFrames);
    // Queues one incoming event for the next block; false when the queue is full.
    bool queueInputEvent(const MidiEvent& event);

    // ---- Members ----
    std::unique_ptr<HostConnection> host; // set by the host interface; may stay empty

    const char* name = "";
    const char* vendor = "";
    int32_t uniqueId = 0;
    int32_t version = 0;
    bool isSynth = false;
    int32_t numInputs = 2;
    int32_t numOutputs = 2;
    bool midiInput = false;
    bool midiOutput = false;
    int32_t latency = 0;
    int32_t tailSize = 0;
    bool softBypass = false; // answers the host's "bypass" question
    // The plug-in writes every sample of every output in each block itself, so the block
    // routine need not clear them first.
    bool fillsOutputs = false;

    std::vector<Parameter> parameters;
    std::vector<std::unique_ptr<std::atomic<float>>> values; // one cell per parameter
    std::atomic<uint32_t> valuesRevision{0};
    std::vector<Program> programs;
    int32_t currentProgram = 0;

    // Written by the dispatcher, read by the audio thread.
    std::atomic<double> sampleRate{44100.0};
    std::atomic<int32_t> blockSize{128};
    std::atomic<bool> prepared{false};
    std::atomic<bool> stateChanged{false};

    std::vector<uint8_t> chunk; // last saved state handed to the host

    MidiEvent inputEvents[kMaxMidiEvents];
    int32_t inputEventCount = 0;
    MidiEvent outputEvents[kMaxMidiEvents];
    int32_t outputEventCount = 0;
};

} // namespace qel
