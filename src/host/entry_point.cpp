/*
 * Presents a qel::Plugin to the host as a VST 2 record and carries calls in both directions.
 * VSTPluginMain creates the effect, fills the record and stores the plug-in in its object field,
 * from which the callbacks fetch it again through pluginOf. Calls towards the host go through a
 * Vst2Connection that the plug-in owns and that points back at the record, so the record must
 * outlive the plug-in. Callbacks that can run into an exception swallow it, as the host cannot
 * handle one.
 */
#include "host/entry_point.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/plugin.h"

namespace vst2host {

namespace {

// The framework's view of the host: the time request and outgoing MIDI.
class Vst2Connection final : public qel::HostConnection {
public:
    // Keeps both pointers without owning them.
    Vst2Connection(vst2::AEffect* record, vst2::HostCallback callback)
        : effect(record), hostCallback(callback) {}

    // Copies the fields out at once, so the host's time record is not held after the call. On
    // false the context keeps whatever it contained before.
    bool readTransport(qel::ProcessContext& context) override {
        if (hostCallback == nullptr || effect == nullptr) return false;
        // These flags only state what is wanted. The flags in the reply decide which fields are
        // used.
        constexpr intptr_t kWanted = vst2::kVstPpqPosValid | vst2::kVstTempoValid |
                                     vst2::kVstBarsValid | vst2::kVstCyclePosValid |
                                     vst2::kVstTimeSigValid; // 0x3e00
        const intptr_t answer =
            hostCallback(effect, vst2::audioMasterGetTime, 0, kWanted, nullptr, 0.0f);
        const auto* info = reinterpret_cast<const vst2::VstTimeInfo*>(answer);
        if (info == nullptr) return false;
        const int32_t flags = info->flags;
        // The sample position has no validity flag among those tested here and is taken from every
        // reply.
        context.samplePosition = info->samplePos;
        context.playing = (flags & vst2::kVstTransportPlaying) != 0;
        context.cycleActive = (flags & vst2::kVstTransportCycleActive) != 0;
        context.recording = (flags & vst2::kVstTransportRecording) != 0;
        context.ppqValid = (flags & vst2::kVstPpqPosValid) != 0;
        context.tempoValid = (flags & vst2::kVstTempoValid) != 0;
        // A field the host does not vouch for keeps its earlier value: in a fresh ProcessContext
        // the tempo stays at 120 and the time signature at 4/4. For bars, cycle and time signature
        // the context has no flag, so the effect cannot tell such a default from an answer.
        if (context.ppqValid) context.ppqPosition = info->ppqPos;
        if (context.tempoValid) context.tempo = info->tempo;
        if (flags & vst2::kVstBarsValid) context.barStartPosition = info->barStartPos;
        if (flags & vst2::kVstCyclePosValid) {
            context.cycleStart = info->cycleStartPos;
            context.cycleEnd = info->cycleEndPos;
        }
        if (flags & vst2::kVstTimeSigValid) {
            context.timeSigNumerator = info->timeSigNumerator;
            context.timeSigDenominator = info->timeSigDenominator;
        }
        return true;
    }

    // Builds the host's event list in member storage, so sending allocates nothing here. The list
    // and its events are overwritten by the next call.
    void sendEvents(const qel::MidiEvent* events, int32_t count) override {
        if (hostCallback == nullptr || effect == nullptr) return;
        // outputMidi and the pointer array both end at kMaxMidiEvents; a larger count would write
        // past them.
        if (count > qel::kMaxMidiEvents) count = qel::kMaxMidiEvents;
        for (int32_t i = 0; i < count; ++i) {
            vst2::VstMidiEvent& midi = outputMidi[i];
            // Clears what an earlier call left in this slot, so fields not set below go out as
            // zero.
            std::memset(&midi, 0, sizeof midi);
            midi.type = vst2::kVstMidiType;
            midi.byteSize = sizeof(vst2::VstMidiEvent);
            midi.deltaFrames = events[i].deltaFrames;
            // All three bytes are copied whatever the event's length; length itself is not passed
            // on.
            for (int b = 0; b < 3; ++b)
                midi.midiData[b] = static_cast<char>(events[i].data[b]);
            pointers()[i] = reinterpret_cast<vst2::VstEvent*>(&midi);
        }
        auto* list = reinterpret_cast<vst2::VstEvents*>(listStorage);
        list->numEvents = count;
        list->reserved = 0;
        hostCallback(effect, vst2::audioMasterProcessEvents, 0, 0, list, 0.0f);
    }

private:
    // Addresses the pointer array by its offset inside the raw storage, which allows more entries
    // than the events member of VstEvents need declare.
    vst2::VstEvent** pointers() {
        return reinterpret_cast<vst2::VstEvent**>(listStorage + offsetof(vst2::VstEvents, events));
    }

    vst2::AEffect* effect;
    vst2::HostCallback hostCallback;
    vst2::VstMidiEvent outputMidi[qel::kMaxMidiEvents];
    // A VstEvents header whose pointer array has room for every queued event.
    alignas(vst2::VstEvents) unsigned char listStorage[offsetof(vst2::VstEvents, events) +
                                                       sizeof(vst2::VstEvent*) *
                                                           qel::kMaxMidiEvents] = {};
};

void setParameterCallback(vst2::AEffect* effect, int32_t index, float value) {
    qel::Plugin* plugin = pluginOf(effect);
    // setNormalized leaves the index check to its caller, so it has to happen here.
    if (plugin == nullptr || !plugin->isValidParameter(index)) return;
    try {
        plugin->setNormalized(index, value);
    } catch (...) {
        // nothing throws across the host boundary
    }
}

// Reads one atomic cell and takes no lock. An unknown index reads as 0.
float getParameterCallback(vst2::AEffect* effect, int32_t index) {
    qel::Plugin* plugin = pluginOf(effect);
    if (plugin == nullptr || !plugin->isValidParameter(index)) return 0.0f;
    return plugin->normalizedValue(index);
}

void processReplacingCallback(vst2::AEffect* effect, float** inputs, float** outputs,
                              int32_t sampleFrames) {
    // A block without frames ends before the plug-in is touched, so queued events stay for a later
    // block.
    if (sampleFrames < 1) return;
    qel::Plugin* plugin = pluginOf(effect);
    if (plugin == nullptr) return;
    try {
        plugin->processBlock(inputs, outputs, sampleFrames);
    } catch (...) {
        // Only prepare can throw (its buffers); it is tried again at the next block.
    }
}

intptr_t dispatcherCallback(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                            void* ptr, float opt) {
    try {
        return dispatch(effect, opcode, index, value, ptr, opt);
    } catch (...) {
        return 0; // nothing throws across the host boundary
    }
}

} // namespace

qel::Plugin* pluginOf(vst2::AEffect* effect) {
    return effect == nullptr ? nullptr : static_cast<qel::Plugin*>(effect->object);
}

} // namespace vst2host

extern "C" vst2::AEffect* VSTPluginMain(vst2::HostCallback hostCallback) {
    using namespace vst2host;
    // A host that answers version 0 is refused before anything has been created. A null callback
    // skips the question and is accepted; the connection then reports no transport and sends
    // nothing.
    if (hostCallback != nullptr &&
        hostCallback(nullptr, vst2::audioMasterVersion, 0, 0, nullptr, 0.0f) == 0)
        return nullptr;

    qel::Plugin* plugin = nullptr;
    try {
        plugin = vexlo::createEffect();
    } catch (...) {
        return nullptr; // for example the loader thread could not start
    }
    if (plugin == nullptr) return nullptr;

    // Zeroed memory gives every field not assigned below a value of 0. It must stay a C allocation
    // because effClose releases it with std::free.
    auto* effect = static_cast<vst2::AEffect*>(std::calloc(1, sizeof(vst2::AEffect)));
    if (effect == nullptr) {
        // Nothing owns the plug-in yet, so it has to be deleted by hand on this path.
        delete plugin;
        return nullptr;
    }
    effect->magic = vst2::kEffectMagic;
    effect->dispatcher = dispatcherCallback;
    effect->process = nullptr;
    effect->setParameter = setParameterCallback;
    effect->getParameter = getParameterCallback;
    // Program and parameter counts, channel counts and latency are copied once. This relies on
    // registration ending with construction: a later change in the plug-in would not reach the
    // record by itself.
    effect->numPrograms =
        plugin->programs.empty() ? 1 : static_cast<int32_t>(plugin->programs.size());
    effect->numParams = plugin->parameterCount();
    effect->numInputs = plugin->numInputs;
    effect->numOutputs = plugin->numOutputs;
    // The chunk flag tells the host to save and restore through effGetChunk and effSetChunk rather
    // than by single parameter values.
    effect->flags = vst2::effFlagsCanReplacing | vst2::effFlagsProgramChunks |
                    (plugin->isSynth ? vst2::effFlagsIsSynth : 0);
    effect->initialDelay = plugin->latency;
    effect->ioRatio = 1.0f;
    // Must be stored as a qel::Plugin*, because pluginOf casts the void pointer back to exactly
    // that type.
    effect->object = plugin;
    effect->uniqueID = plugin->uniqueId;
    effect->version = plugin->version;
    effect->processReplacing = processReplacingCallback;
    effect->processDoubleReplacing = nullptr;

    // If this allocation fails, host stays empty, which Plugin permits, and the effect is still
    // returned.
    plugin->host.reset(new (std::nothrow) Vst2Connection(effect, hostCallback));
    return effect;
}
