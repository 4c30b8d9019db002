// The dispatcher: one case per opcode, translating host requests into framework
// operations. Unknown opcodes answer 0.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/plugin.h"
#include "framework/utf8.h"
#include "host/entry_point.h"
#include "host/state_chunk.h"

namespace vst2host {

namespace {

// Copies at most limit characters and a terminating zero (the buffer holds limit + 1).
void copyText(void* destination, const char* source, size_t limit) {
    // A null source leaves n at 0, so the destination still becomes an empty, terminated text.
    char* out = static_cast<char*>(destination);
    size_t n = 0;
    if (source != nullptr) {
        while (n < limit && source[n] != '\0')
            ++n;
        // A text cut at the limit ends before the character the limit falls into.
        if (n == limit && source[n] != '\0') n = qel::utf8Boundary(source, n);
        // With a limit of 7, a text whose two-byte character occupies bytes 6 and 7 is cut to n =
        // 6, because source[7] is a continuation byte and the cut moves back by one.
        for (size_t i = 0; i < n; ++i)
            out[i] = source[i];
    }
    out[n] = '\0';
}

// Goes through c_str(), so a zero byte inside the string ends the copied text there.
void copyText(void* destination, const std::string& source, size_t limit) {
    copyText(destination, source.c_str(), limit);
}

// Length of a MIDI message from its status byte.
uint8_t midiLength(uint8_t status) {
    // The system messages come first because their lengths follow no range: 0xF1 and 0xF3 carry
    // one data byte, 0xF2 two, the rest from 0xF0 up count as the status byte alone. Of the
    // channel messages only 0xC0 to 0xDF are short, so 0x90 gives 3 and 0xC5 gives 2.
    if (status == 0xF1 || status == 0xF3) return 2;
    if (status == 0xF2) return 3;
    if (status >= 0xF0) return 1;
    if (status >= 0xC0 && status <= 0xDF) return 2;
    return 3;
}

// Moves the host's MIDI events into the plug-in's input queue, where they wait for the next block.
// Everything needed is copied into a qel::MidiEvent, so no pointer into the host's list is kept.
// The answer is 1 on every path, even for an empty list.
intptr_t processEvents(qel::Plugin& plugin, const vst2::VstEvents* list) {
    if (list == nullptr || list->numEvents < 1) return 1;
    for (int32_t i = 0; i < list->numEvents; ++i) {
        const vst2::VstEvent* event = list->events[i];
        // The type has to be checked before the cast below: only an event of kVstMidiType has the
        // VstMidiEvent layout. Other kinds are passed over without ending the loop.
        if (event == nullptr || event->type != vst2::kVstMidiType) continue;
        // Once the queue holds kMaxMidiEvents, the rest of the list is dropped. This test also
        // means the result of queueInputEvent need not be looked at.
        if (plugin.inputEventCount >= qel::kMaxMidiEvents) return 1;
        const auto* midi = reinterpret_cast<const vst2::VstMidiEvent*>(event);
        qel::MidiEvent queued;
        // MidiEvent promises an offset that is never negative, so an event stamped -5 is queued at
        // frame 0.
        queued.deltaFrames = midi->deltaFrames < 0 ? 0 : midi->deltaFrames;
        for (int b = 0; b < 3; ++b)
            queued.data[b] = static_cast<uint8_t>(midi->midiData[b]);
        queued.length = midiLength(queued.data[0]);
        plugin.queueInputEvent(queued);
    }
    return 1;
}

// Describes one audio pin; word is "In" or "Out" and the number shown is one-based, so index 0
// gives the label "In 1" and the short label "In1".
intptr_t pinProperties(int32_t index, int32_t count, const char* word, void* ptr) {
    if (index < 0 || index >= count || ptr == nullptr) return 0;
    auto* pin = static_cast<vst2::VstPinProperties*>(ptr);
    std::memset(pin, 0, sizeof *pin);
    std::snprintf(pin->label, sizeof pin->label, "%s %d", word, index + 1);
    char shortLabel[32];
    std::snprintf(shortLabel, sizeof shortLabel, "%s%d", word, index + 1);
    copyText(pin->shortLabel, shortLabel, sizeof pin->shortLabel - 1);
    // Pins pair up as 0/1, 2/3 and so on, and only the first of a complete pair carries the stereo
    // flag. With a count of 3, pin 0 is marked, pin 1 is odd, and pin 2 has no partner because 2 +
    // 1 < 3 fails.
    const bool firstOfPair = index % 2 == 0 && index + 1 < count;
    pin->flags = vst2::kVstPinIsActive | (firstOfPair ? vst2::kVstPinIsStereo : 0);
    return 1;
}

// The memset makes every field that the switch leaves alone zero, so a Float parameter reports its
// two labels and no flags.
intptr_t parameterProperties(const qel::Parameter& parameter, void* ptr) {
    if (ptr == nullptr) return 0;
    auto* properties = static_cast<vst2::VstParameterProperties*>(ptr);
    std::memset(properties, 0, sizeof *properties);
    copyText(properties->label, parameter.name, 63);
    copyText(properties->shortLabel, parameter.name, 7);
    switch (parameter.kind) {
    case qel::ParameterKind::Integer:
    case qel::ParameterKind::Choice:
        properties->flags = vst2::kVstParameterUsesIntegerMinMax | vst2::kVstParameterUsesIntStep;
        // The casts drop any fraction, so integer and choice parameters are expected to have
        // whole-number limits.
        properties->minInteger = static_cast<int32_t>(parameter.minValue);
        properties->maxInteger = static_cast<int32_t>(parameter.maxValue);
        properties->stepInteger = 1;
        properties->largeStepInteger = 1;
        break;
    case qel::ParameterKind::Switch:
        properties->flags = vst2::kVstParameterIsSwitch;
        break;
    case qel::ParameterKind::Float:
        break;
    }
    return 1;
}

// Answers 1 for yes, -1 for a definite no and 0 for a question not known here. The texts are
// compared exactly, including case.
intptr_t canDo(const qel::Plugin& plugin, const char* text) {
    if (text == nullptr) return 0;
    const bool receives = plugin.isSynth || plugin.midiInput;
    if (std::strcmp(text, "receiveVstEvents") == 0) return receives ? 1 : -1;
    if (std::strcmp(text, "receiveVstMidiEvent") == 0) return receives ? 1 : -1;
    if (std::strcmp(text, "sendVstEvents") == 0) return plugin.midiOutput ? 1 : -1;
    if (std::strcmp(text, "sendVstMidiEvent") == 0) return plugin.midiOutput ? 1 : -1;
    if (std::strcmp(text, "receiveVstTimeInfo") == 0) return 1;
    if (std::strcmp(text, "bypass") == 0) return plugin.softBypass ? 1 : -1;
    if (std::strcmp(text, "offline") == 0) return -1;
    return 0;
}

// Names the opcodes whose index is a parameter number. A new case in dispatch that calls
// parameter() must be added here too, since nothing else checks the index for it.
bool usesParameterIndex(int32_t opcode) {
    return opcode == vst2::effGetParamLabel || opcode == vst2::effGetParamDisplay ||
           opcode == vst2::effGetParamName || opcode == vst2::effCanBeAutomated ||
           opcode == vst2::effString2Parameter || opcode == vst2::effGetParameterProperties;
}

} // namespace

// Runs one host request. The meaning of index, value, ptr and opt depends on the opcode, and so
// does the result. Exceptions are allowed to leave this function; dispatcherCallback turns them
// into 0.
intptr_t dispatch(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                  float opt) {
    qel::Plugin* plugin = pluginOf(effect);
    if (plugin == nullptr) return 0;
    if (usesParameterIndex(opcode) && !plugin->isValidParameter(index)) return 0;
    // A lambda rather than a reference, so the list is indexed only in cases that ask for it. For
    // other opcodes index may be a program or pin number, or mean nothing at all.
    const auto& parameter = [&]() -> const qel::Parameter& {
        return plugin->parameters[static_cast<size_t>(index)];
    };
    const int32_t programCount = static_cast<int32_t>(plugin->programs.size());

    switch (opcode) {
    case vst2::effClose:
        // The plug-in goes before the record because its host connection still points at the
        // record. The record came from calloc in VSTPluginMain, hence free; neither may be used
        // after this case.
        delete plugin; // stops the effect's own threads first
        std::free(effect);
        return 0;
    case vst2::effSetProgram:
        plugin->setProgram(static_cast<int32_t>(value));
        return 0;
    case vst2::effGetProgram:
        return plugin->currentProgram;
    case vst2::effGetProgramName:
        if (ptr == nullptr) return 0;
        // An effect without programs is shown to the host as having one, called "Default",
        // matching the numPrograms of 1 set in VSTPluginMain.
        if (programCount == 0)
            copyText(ptr, "Default", 24);
        else if (plugin->currentProgram >= 0 && plugin->currentProgram < programCount)
            copyText(ptr, plugin->programs[static_cast<size_t>(plugin->currentProgram)].name, 24);
        else
            copyText(ptr, "", 24);
        return 0;
    case vst2::effGetParamLabel:
        if (ptr != nullptr) copyText(ptr, parameter().unit, 31);
        return 0;
    case vst2::effGetParamDisplay: {
        const std::string text = plugin->displayText(index);
        if (ptr != nullptr) copyText(ptr, text, 31);
        return 0;
    }
    case vst2::effGetParamName:
        if (ptr != nullptr) copyText(ptr, parameter().name, 31);
        return 0;
    case vst2::effSetSampleRate:
        // A rate of 0 (some hosts send it before they know) would fill the engine with NaN;
        // outside 8 kHz .. 768 kHz the engine's windows and lines cannot be sized sensibly.
        if (!(opt >= qel::kLowestSampleRate && opt <= qel::kHighestSampleRate)) return 0;
        plugin->sampleRate.store(static_cast<double>(opt), std::memory_order_relaxed);
        plugin->prepared.store(false, std::memory_order_relaxed);
        return 0;
    case vst2::effSetBlockSize:
        plugin->blockSize.store(static_cast<int32_t>(value), std::memory_order_relaxed);
        plugin->prepared.store(false, std::memory_order_relaxed);
        return 0;
    case vst2::effMainsChanged:
        // Only switching on does any work; switching off is acknowledged and changes nothing.
        if (value != 0) plugin->resume();
        return 0;
    case vst2::effGetChunk: {
        if (ptr == nullptr) return 0;
        // The host receives a pointer into plugin->chunk, not a copy. The plug-in keeps ownership,
        // and the next effGetChunk rewrites those bytes. The index is not consulted, so the whole
        // state is handed over in either case.
        const size_t size = buildChunk(*plugin);
        *static_cast<void**>(ptr) = plugin->chunk.data();
        return static_cast<intptr_t>(size);
    }
    case vst2::effSetChunk:
        // A negative size would turn into a huge size_t in the cast below and defeat the bounds
        // checks of loadChunk.
        if (value < 0) return 0;
        return loadChunk(*plugin, static_cast<const uint8_t*>(ptr), static_cast<size_t>(value));
    case vst2::effProcessEvents:
        return processEvents(*plugin, static_cast<const vst2::VstEvents*>(ptr));
    case vst2::effCanBeAutomated:
        return parameter().automatable ? 1 : 0;
    case vst2::effString2Parameter: {
        if (ptr == nullptr) return 0;
        const auto plain = parameter().parseText(static_cast<const char*>(ptr));
        // Text that cannot be parsed leaves the parameter as it was and answers 0.
        if (!plain) return 0;
        plugin->setPlain(index, *plain);
        return 1;
    }
    case vst2::effGetProgramNameIndexed: {
        const bool valid = programCount == 0 ? index == 0 : index >= 0 && index < programCount;
        if (!valid) return 0;
        // A null buffer still gets a 1 for a valid index, so the call can serve as a plain
        // existence test.
        if (ptr == nullptr) return 1;
        if (programCount == 0)
            copyText(ptr, "Default", 24);
        else
            copyText(ptr, plugin->programs[static_cast<size_t>(index)].name, 24);
        return 1;
    }
    case vst2::effGetInputProperties:
        return pinProperties(index, plugin->numInputs, "In", ptr);
    case vst2::effGetOutputProperties:
        return pinProperties(index, plugin->numOutputs, "Out", ptr);
    case vst2::effGetPlugCategory:
        return plugin->isSynth ? vst2::kPlugCategSynth : vst2::kPlugCategEffect;
    case vst2::effGetEffectName:
        if (ptr != nullptr) copyText(ptr, plugin->name, 32);
        return 1;
    case vst2::effGetVendorString:
        if (ptr != nullptr) copyText(ptr, plugin->vendor, 64);
        return 1;
    case vst2::effGetProductString:
        if (ptr != nullptr) copyText(ptr, plugin->name, 64);
        return 1;
    case vst2::effGetVendorVersion:
        return plugin->version;
    case vst2::effCanDo:
        return canDo(*plugin, static_cast<const char*>(ptr));
    case vst2::effGetTailSize:
        return plugin->tailSamples();
    case vst2::effSetBypass:
        return plugin->setBypass(value != 0) ? 1 : 0;
    case vst2::effGetParameterProperties:
        return parameterProperties(parameter(), ptr);
    case vst2::effGetVstVersion:
        return vst2::kVstVersion;
    case vst2::effSetProcessPrecision:
        // Only 32-bit processing is accepted, in line with the null processDoubleReplacing in the
        // record.
        return value == vst2::kVstProcessPrecision32 ? 1 : 0;
    case vst2::effGetNumMidiInputChannels:
        return plugin->isSynth || plugin->midiInput ? 16 : 0;
    case vst2::effGetNumMidiOutputChannels:
        return plugin->midiOutput ? 16 : 0;
    default:
        return 0;
    }
}

} // namespace vst2host
