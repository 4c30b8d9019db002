// The LV2 boundary: the descriptor, port connection, run() and the state
// interface. Like the VST 2.4 boundary it only translates; the framework and
// the effect do the work.

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "lv2/ports.h"

namespace vexlo::lv2 {

namespace {

// Larger extra blocks than this are damaged data, not state.
constexpr size_t kMaxExtraStateSize = 1 << 16;

struct Uris {
    LV2_URID atomBlank, atomObject, atomChunk, atomInt, atomLong, atomFloat, atomDouble;
    LV2_URID timePosition, timeBar, timeBarBeat, timeBeat, timeBeatUnit, timeBeatsPerBar;
    LV2_URID timeBeatsPerMinute, timeFrame, timeSpeed;
    LV2_URID extraState;

    explicit Uris(LV2_URID_Map* map) {
        auto id = [map](const char* uri) { return map->map(map->handle, uri); };
        atomBlank = id(LV2_ATOM__Blank);
        atomObject = id(LV2_ATOM__Object);
        atomChunk = id(LV2_ATOM__Chunk);
        atomInt = id(LV2_ATOM__Int);
        atomLong = id(LV2_ATOM__Long);
        atomFloat = id(LV2_ATOM__Float);
        atomDouble = id(LV2_ATOM__Double);
        timePosition = id(LV2_TIME__Position);
        timeBar = id(LV2_TIME__bar);
        timeBarBeat = id(LV2_TIME__barBeat);
        timeBeat = id(LV2_TIME__beat);
        timeBeatUnit = id(LV2_TIME__beatUnit);
        timeBeatsPerBar = id(LV2_TIME__beatsPerBar);
        timeBeatsPerMinute = id(LV2_TIME__beatsPerMinute);
        timeFrame = id(LV2_TIME__frame);
        timeSpeed = id(LV2_TIME__speed);
        extraState = id(kExtraStateUri);
    }

    // Hosts send time values as any of the four number atoms.
    bool number(const LV2_Atom* atom, double& out) const {
        if (atom == nullptr) return false;
        const bool wide = atom->type == atomDouble || atom->type == atomLong;
        if (atom->size < (wide ? 8u : 4u)) return false; // a body shorter than its type
        if (atom->type == atomDouble)
            out = reinterpret_cast<const LV2_Atom_Double*>(atom)->body;
        else if (atom->type == atomFloat)
            out = reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
        else if (atom->type == atomInt)
            out = reinterpret_cast<const LV2_Atom_Int*>(atom)->body;
        else if (atom->type == atomLong)
            out = static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(atom)->body);
        else
            return false;
        return std::isfinite(out);
    }
};

// The transport as the last time:Position described it. LV2 hosts send a
// position only when something changes, so between positions the plug-in
// moves the song position on by itself while the transport rolls.
class Lv2Transport final : public qel::HostConnection {
public:
    bool readTransport(qel::ProcessContext& context) override {
        if (!known) return false;
        context.playing = speed != 0.0;
        context.tempoValid = tempoValid;
        context.ppqValid = positionValid;
        if (tempoValid) context.tempo = tempo;
        if (positionValid) {
            context.ppqPosition = position;
            context.barStartPosition = barStart;
        }
        context.samplePosition = frame;
        context.timeSigNumerator = static_cast<int32_t>(beatsPerBar);
        context.timeSigDenominator = beatUnit;
        return true;
    }
    void sendEvents(const qel::MidiEvent*, int32_t) override {} // no MIDI output port

    // object's size has been checked to lie inside the sequence; each property must fit in it.
    void apply(const Uris& uris, const LV2_Atom_Object* object) {
        const LV2_Atom *bar = nullptr, *barBeat = nullptr, *beat = nullptr, *beatUnitAtom = nullptr,
                       *beatsPerBarAtom = nullptr, *bpm = nullptr, *frameAtom = nullptr,
                       *speedAtom = nullptr;
        const struct {
            LV2_URID key;
            const LV2_Atom** value;
        } wanted[] = {{uris.timeBar, &bar},
                      {uris.timeBarBeat, &barBeat},
                      {uris.timeBeat, &beat},
                      {uris.timeBeatUnit, &beatUnitAtom},
                      {uris.timeBeatsPerBar, &beatsPerBarAtom},
                      {uris.timeBeatsPerMinute, &bpm},
                      {uris.timeFrame, &frameAtom},
                      {uris.timeSpeed, &speedAtom}};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&object->body);
        const uint32_t size = object->atom.size;
        for (uint64_t at = sizeof(LV2_Atom_Object_Body);
             at <= size && size - at >= sizeof(LV2_Atom_Property_Body);) {
            const auto* property = reinterpret_cast<const LV2_Atom_Property_Body*>(bytes + at);
            const uint64_t whole = sizeof(LV2_Atom_Property_Body) + uint64_t{property->value.size};
            if (whole > size - at) break; // claims more than the object holds
            for (const auto& w : wanted)
                if (property->key == w.key && *w.value == nullptr) *w.value = &property->value;
            at += (whole + 7) & ~uint64_t{7}; // properties start at 8-byte boundaries
        }
        known = true;
        double value = 0.0;
        if (uris.number(beatUnitAtom, value) && value >= 1.0 && value <= 256.0)
            beatUnit = static_cast<int32_t>(value);
        if (uris.number(beatsPerBarAtom, value) && value >= 1.0 && value <= 256.0)
            beatsPerBar = value; // may be fractional, as in 3.5 beats to the bar
        // LV2 counts beats of the beat unit; the frame counts quarter notes.
        if (uris.number(bpm, value) && value > 0.0) {
            tempo = value * 4.0 / beatUnit;
            tempoValid = true;
        }
        if (uris.number(speedAtom, value)) speed = value;
        if (uris.number(frameAtom, value)) frame = value;
        const double quartersPerBeat = 4.0 / beatUnit;
        double barNumber = 0.0, beatInBar = 0.0;
        const bool hasBar = uris.number(bar, barNumber);
        if (hasBar) barStart = barNumber * beatsPerBar * quartersPerBeat;
        if (uris.number(beat, value)) {
            position = value * 4.0 / beatUnit;
            positionValid = true;
        } else if (hasBar && uris.number(barBeat, beatInBar)) {
            position = (barNumber * beatsPerBar + beatInBar) * 4.0 / beatUnit;
            positionValid = true;
        }
    }

    void advance(int32_t frames, double sampleRate) {
        if (!known || speed == 0.0) return;
        frame += speed * frames;
        if (positionValid) position += tempo * speed * frames / (sampleRate * 60.0);
    }

private:
    bool known = false;
    bool tempoValid = false;
    bool positionValid = false;
    double tempo = 120.0; // quarter notes per minute
    double speed = 0.0;
    double position = 0.0; // quarter notes
    double barStart = 0.0;
    double frame = 0.0;
    double beatsPerBar = 4.0;
    int32_t beatUnit = 4;
};

struct Instance {
    Instance(LV2_URID_Map* map, double sampleRate)
        : uris(map), effect(new Vexlo(PresetLoading::None)) {
        effect->sampleRate.store(sampleRate);
        transport = new Lv2Transport();
        effect->host.reset(transport);
    }

    // Port values go in as plain values, exactly as a VST 2.4 host's typed-in text would.
    void applyControls() {
        for (int32_t i = 0; i < kControlPortCount; ++i) {
            if (controls[i] == nullptr) continue;
            const float value = *controls[i];
            uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            if (controlApplied[i] && bits == controlBits[i]) continue;
            controlBits[i] = bits;
            controlApplied[i] = true;
            const int32_t parameter = kControlParameters[i];
            if (parameter == param::mode) {
                const int32_t record = combinedModeIndex(value);
                effect->setPlain(param::engine, static_cast<float>(record / kModesPerEngine));
                effect->setPlain(param::mode, static_cast<float>(record % kModesPerEngine));
            } else {
                effect->setPlain(parameter, value);
            }
        }
    }

    void processSpan(uint32_t from, uint32_t to) {
        if (to <= from) return;
        const int32_t frames = static_cast<int32_t>(to - from);
        float* inputs[2] = {audioIn[0] ? const_cast<float*>(audioIn[0]) + from : nullptr,
                            audioIn[1] ? const_cast<float*>(audioIn[1]) + from : nullptr};
        float* outputs[2] = {audioOut[0] ? audioOut[0] + from : nullptr,
                             audioOut[1] ? audioOut[1] + from : nullptr};
        effect->processBlock(inputs, outputs, frames);
        transport->advance(frames, effect->sampleRate.load(std::memory_order_relaxed));
    }

    void run(uint32_t frames) {
        applyControls();
        // The plug-in fades to its input itself, its tails ringing out.
        if (enabled != nullptr) effect->setBypass(!(*enabled >= 0.5f));
        uint32_t offset = 0;
        if (transportIn != nullptr) {
            // Only events that fit in the bytes the sequence claims: one that claims more than
            // remains ends the walk, so a malformed sequence is never read past its end.
            const auto* bytes = reinterpret_cast<const uint8_t*>(&transportIn->body);
            const uint32_t size = transportIn->atom.size;
            for (uint64_t at = sizeof(LV2_Atom_Sequence_Body);
                 at <= size && size - at >= sizeof(LV2_Atom_Event);) {
                const auto* event = reinterpret_cast<const LV2_Atom_Event*>(bytes + at);
                const uint64_t whole = sizeof(LV2_Atom_Event) + uint64_t{event->body.size};
                if (whole > size - at) break;
                at += (whole + 7) & ~uint64_t{7}; // events start at 8-byte boundaries
                const int64_t when = event->time.frames;
                const uint32_t time = when < 0 ? 0u
                                      : static_cast<uint64_t>(when) > frames
                                          ? frames
                                          : static_cast<uint32_t>(when);
                if (time > offset) {
                    processSpan(offset, time);
                    offset = time;
                }
                const LV2_Atom& body = event->body;
                if (body.type != uris.atomObject && body.type != uris.atomBlank) continue;
                if (body.size < sizeof(LV2_Atom_Object_Body)) continue;
                const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&body);
                if (object->body.otype == uris.timePosition) transport->apply(uris, object);
            }
        }
        processSpan(offset, frames);
    }

    Uris uris;
    std::unique_ptr<Vexlo> effect;
    Lv2Transport* transport; // owned by the effect
    const float* audioIn[2] = {nullptr, nullptr};
    float* audioOut[2] = {nullptr, nullptr};
    const LV2_Atom_Sequence* transportIn = nullptr;
    const float* enabled = nullptr;
    const float* controls[kControlPortCount] = {};
    uint32_t controlBits[kControlPortCount] = {};
    bool controlApplied[kControlPortCount] = {};
};

Instance* instanceOf(LV2_Handle handle) {
    return static_cast<Instance*>(handle);
}

LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char*,
                       const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
            map = static_cast<LV2_URID_Map*>(features[i]->data);
    // Outside 8 kHz .. 768 kHz (or not a number) the engine cannot be sized sensibly.
    if (map == nullptr || !(sampleRate >= qel::kLowestSampleRate) ||
        !(sampleRate <= qel::kHighestSampleRate))
        return nullptr;
    try {
        return new Instance(map, sampleRate);
    } catch (...) {
        return nullptr; // nothing throws across the host boundary
    }
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    Instance& instance = *instanceOf(handle);
    switch (port) {
    case kInLeft:
        instance.audioIn[0] = static_cast<const float*>(data);
        break;
    case kInRight:
        instance.audioIn[1] = static_cast<const float*>(data);
        break;
    case kOutLeft:
        instance.audioOut[0] = static_cast<float*>(data);
        break;
    case kOutRight:
        instance.audioOut[1] = static_cast<float*>(data);
        break;
    case kTransport:
        instance.transportIn = static_cast<const LV2_Atom_Sequence*>(data);
        break;
    case kEnabledPort:
        instance.enabled = static_cast<const float*>(data);
        break;
    default:
        if (port >= kFirstControl && port < kEnabledPort)
            instance.controls[port - kFirstControl] = static_cast<const float*>(data);
        break;
    }
}

void activate(LV2_Handle handle) {
    Instance& instance = *instanceOf(handle);
    try {
        instance.effect->resume();
    } catch (...) {
        // a failed prepare is tried again at the first block
    }
    // The first block resets again once the port values are in, as a VST 2.4
    // host's resume after setting its parameters would.
    instance.effect->stateChanged.store(true);
}

void run(LV2_Handle handle, uint32_t frames) {
    try {
        instanceOf(handle)->run(frames);
    } catch (...) {
        // Only prepare can throw (its buffers); it is tried again at the next block.
    }
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle handle) {
    delete instanceOf(handle);
}

LV2_State_Status saveState(LV2_Handle handle, LV2_State_Store_Function store,
                           LV2_State_Handle state, uint32_t, const LV2_Feature* const*) {
    Instance& instance = *instanceOf(handle);
    try {
        std::vector<uint8_t> extra;
        instance.effect->saveExtraState(extra);
        if (extra.empty()) return LV2_STATE_SUCCESS;
        return store(state, instance.uris.extraState, extra.data(), extra.size(),
                     instance.uris.atomChunk, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

// Like a VST 2.4 chunk's extra block: damaged or missing data is ignored and the
// restore still counts, the ports having brought the values back already.
LV2_State_Status restoreState(LV2_Handle handle, LV2_State_Retrieve_Function retrieve,
                              LV2_State_Handle state, uint32_t, const LV2_Feature* const*) {
    Instance& instance = *instanceOf(handle);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* data = retrieve(state, instance.uris.extraState, &size, &type, &flags);
    if (data != nullptr && type == instance.uris.atomChunk && size > 0 &&
        size <= kMaxExtraStateSize)
        instance.effect->loadExtraState(static_cast<const uint8_t*>(data),
                                        static_cast<int32_t>(size));
    instance.effect->stateChanged.store(true);
    return LV2_STATE_SUCCESS;
}

const LV2_State_Interface kStateInterface = {saveState, restoreState};

const void* extensionData(const char* uri) {
    if (uri != nullptr && std::strcmp(uri, LV2_STATE__interface) == 0) return &kStateInterface;
    return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connectPort, activate,
                                    run,        deactivate,  cleanup,     extensionData};

} // namespace

} // namespace vexlo::lv2

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor*
lv2_descriptor(uint32_t index) {
    return index == 0 ? &vexlo::lv2::kDescriptor : nullptr;
}
