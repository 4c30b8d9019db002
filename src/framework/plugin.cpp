/*
 * Keeps an effect's parameters, values and programs, and runs its hooks around each audio block.
 * Value changes are stored normalised and reported to parameterChanged as plain values. Queued
 * input events wait in a fixed array until processBlock sorts them, hands them to process and
 * empties the queue. A program change only raises a flag, which the next block turns into a reset.
 * Preparation happens in resume or, failing that, at the start of a block.
 */
#include "framework/plugin.h"

#include "framework/float_control.h"

namespace qel {

Plugin::Plugin() = default;
Plugin::~Plugin() = default;

void Plugin::prepare(double, int32_t) {}
void Plugin::reset() {}
void Plugin::parameterChanged(int32_t, float) {}
void Plugin::saveExtraState(std::vector<uint8_t>&) {}
void Plugin::loadExtraState(const uint8_t*, int32_t) {}
// Returning false makes displayText fall back to the parameter's own default text.
bool Plugin::formatValue(int32_t, std::string&, float) {
    return false;
}

int32_t Plugin::addParameter(Parameter parameter) {
    // Worked out before the parameter is moved from.
    const float initial = parameter.toNormalized(parameter.defaultValue);
    parameters.push_back(std::move(parameter));
    // An atomic cannot be moved, so each sits behind a pointer that lets the vector grow. Both
    // vectors grow together, so one index serves both.
    values.push_back(std::make_unique<std::atomic<float>>(initial));
    return parameterCount() - 1;
}

void Plugin::addProgram(std::string programName, std::vector<float> programValues) {
    programs.push_back(Program{std::move(programName), std::move(programValues)});
}

// The index must belong to a registered parameter, as the lookup below is unchecked; setPlain
// tests it first. The hook gets the value after clamping and rounding: for an integer from 0 to
// 10, 0.26 arrives as 3.
void Plugin::setNormalized(int32_t index, float value) {
    const float n = clampNormalized(value);
    storeNormalized(index, n);
    parameterChanged(index, parameters[static_cast<size_t>(index)].toPlain(n));
}

void Plugin::setPlain(int32_t index, float plain) {
    if (!isValidParameter(index)) return;
    setNormalized(index, parameters[static_cast<size_t>(index)].toNormalized(plain));
}

std::string Plugin::displayText(int32_t index) {
    const float plain = plainValue(index);
    std::string text;
    if (formatValue(index, text, plain)) return text;
    return parameters[static_cast<size_t>(index)].defaultText(plain);
}

// An index out of range changes nothing. Program values are plain; surplus ones are ignored, and
// parameters beyond a short list keep their current values.
void Plugin::setProgram(int32_t index) {
    if (index < 0 || programs.empty() || index >= static_cast<int32_t>(programs.size())) return;
    currentProgram = index;
    const Program& program = programs[static_cast<size_t>(index)];
    for (size_t i = 0; i < program.values.size() && i < parameters.size(); ++i) {
        const Parameter& parameter = parameters[i];
        const float n = clampNormalized(parameter.toNormalized(program.values[i]));
        storeNormalized(static_cast<int32_t>(i), n);
        parameterChanged(static_cast<int32_t>(i), parameter.toPlain(n));
    }
    stateChanged.store(true);
}

void Plugin::resume() {
    if (!prepared.load(std::memory_order_relaxed)) {
        prepare(sampleRate.load(std::memory_order_relaxed),
                blockSize.load(std::memory_order_relaxed));
        prepared.store(true, std::memory_order_relaxed);
    }
    // Runs on every resume, prepared or not, and events queued earlier are dropped.
    reset();
    inputEventCount = 0;
}

// Returns false when the queue is full, and the event is not kept.
bool Plugin::queueInputEvent(const MidiEvent& event) {
    if (inputEventCount >= kMaxMidiEvents) return false;
    inputEvents[inputEventCount++] = event;
    return true;
}

void Plugin::processBlock(float** inputs, float** outputs, int32_t numFrames) {
    // Declared first so that prepare, reset and process all run under it.
    FlushToZeroScope flushToZero;

    if (!prepared.load(std::memory_order_relaxed)) {
        // With no announced block size, this block's own length stands in for it.
        const int32_t announced = blockSize.load(std::memory_order_relaxed);
        prepare(sampleRate.load(std::memory_order_relaxed), announced > 0 ? announced : numFrames);
        prepared.store(true, std::memory_order_relaxed);
    }
    // Reading and clearing in one step means a change flagged by another thread meanwhile is kept
    // for the next block.
    if (stateChanged.exchange(false)) reset();

    ProcessContext context;
    context.inputs = inputs;
    context.outputs = outputs;
    context.numInputs = numInputs;
    context.numOutputs = numOutputs;
    context.numFrames = numFrames;
    // Points at the queue itself, so the sorting and limiting below are visible to process.
    context.events = inputEvents;
    context.numEvents = inputEventCount;
    context.sampleRate = sampleRate.load(std::memory_order_relaxed);

    if (numFrames > blockSize.load(std::memory_order_relaxed))
        blockSize.store(numFrames, std::memory_order_relaxed);

    // Stable insertion sort: events at equal offsets keep their arrival order.
    for (int32_t i = 1; i < inputEventCount; ++i) {
        const MidiEvent event = inputEvents[i];
        int32_t j = i - 1;
        while (j >= 0 && inputEvents[j].deltaFrames > event.deltaFrames) {
            inputEvents[j + 1] = inputEvents[j];
            --j;
        }
        inputEvents[j + 1] = event;
    }
    // Offsets past the end move to the last frame: in a block of 64, 70 becomes 63. Limiting after
    // the sort cannot disturb the order.
    for (int32_t i = 0; i < inputEventCount; ++i)
        if (inputEvents[i].deltaFrames >= numFrames) inputEvents[i].deltaFrames = numFrames - 1;

    if (host) context.hasTimeInfo = host->readTransport(context);

    const bool noInputs = inputs == nullptr || numInputs < 1;
    // Outputs start silent unless the effect declares that it fills them, so process may add to
    // them or leave them alone.
    if (outputs != nullptr && !fillsOutputs) {
        for (int32_t c = 0; c < numOutputs; ++c) {
            float* out = outputs[c];
            if (out == nullptr) continue;
            bool aliased = false;
            for (int32_t k = 0; !noInputs && k < numInputs; ++k)
                aliased |= inputs[k] == out;
            if (aliased) continue; // in-place processing: the input is still needed
            for (int32_t i = 0; i < numFrames; ++i)
                out[i] = 0.0f;
        }
    }

    // Events left from a block that had no host or MIDI output to send them to are discarded here.
    outputEventCount = 0;
    process(context);
    // Offsets are relative to one block, so the events must not reach the next.
    inputEventCount = 0;

    if (outputEventCount > 0 && host && midiOutput) {
        host->sendEvents(outputEvents, outputEventCount);
        outputEventCount = 0;
    }
}

} // namespace qel
