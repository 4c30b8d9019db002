/*
 * Plays the host's part for a built LV2 bundle: it loads the binary, makes one plugin instance,
 * feeds it blocks and carries its state. Opening fills the control tables, instantiates and
 * connects the control ports, so a later control change only writes a float the plugin already
 * points at. Positions queued for a block are forged into an atom sequence when it runs, then
 * dropped. State passes through callbacks that swap URIDs for URI strings, so a saved state can go
 * to an instance that numbers its URIs differently. Activation belongs between opening and the
 * first run.
 */
#include "lv2_host.h"

#include <dlfcn.h>

#include <lv2/atom/atom.h>
#include <lv2/time/time.h>

#include <cstring>

#include "effect/vexlo.h"
#include "lv2/ports.h"

namespace lv2host {

namespace {

constexpr size_t kSequenceBytes = 1 << 14;

LV2_URID mapCallback(LV2_URID_Map_Handle handle, const char* uri) {
    return static_cast<UridMap*>(handle)->map(uri);
}
const char* unmapCallback(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    return static_cast<UridMap*>(handle)->unmap(urid);
}

// The context must be exactly the pair type that save builds, as the cast can't check it. The
// value is copied, since the plugin's memory need only last for this call; storing a key again
// replaces the earlier value. Key and type must be ids from this map, because unmap gives null for
// others.
LV2_State_Status storeCallback(LV2_State_Handle handle, uint32_t key, const void* value,
                               size_t size, uint32_t type, uint32_t) {
    auto* context = static_cast<std::pair<SavedState*, UridMap*>*>(handle);
    const auto* bytes = static_cast<const uint8_t*>(value);
    context->first->properties[context->second->unmap(key)] = {
        context->second->unmap(type), std::vector<uint8_t>(bytes, bytes + size)};
    return LV2_STATE_SUCCESS;
}

// Expects the pair with a const state that restoreProperties builds. The returned pointer leads
// into the saved state itself, so that state must outlive the plugin's use of it.
const void* retrieveCallback(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type,
                             uint32_t* flags) {
    auto* context = static_cast<std::pair<const SavedState*, UridMap*>*>(handle);
    const auto found = context->first->properties.find(context->second->unmap(key));
    // For a key that was not saved, size, type and flags stay unwritten.
    if (found == context->first->properties.end()) return nullptr;
    *size = found->second.value.size();
    *type = context->second->map(found->second.type.c_str());
    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return found->second.value.data();
}

} // namespace

UridMap::UridMap() {
    // Both records hold this object's address, so it must stay where it was built.
    mapData = {this, mapCallback};
    unmapData = {this, unmapCallback};
}

// An id is the URI's place in the list plus one, because LV2 keeps 0 for "no URID". The first URI
// gets 1, the second 2, and asking for the first again gives 1.
LV2_URID UridMap::map(const char* uri) {
    for (size_t i = 0; i < uris.size(); ++i)
        if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
    uris.emplace_back(uri);
    return static_cast<LV2_URID>(uris.size());
}

const char* UridMap::unmap(LV2_URID urid) const {
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
}

// On failure the result is null and the reason is in error; dropping the half-built instance
// closes its library if it was loaded.
std::unique_ptr<Instance> Instance::open(const std::string& bundle, double sampleRate,
                                         std::string& error) {
    std::unique_ptr<Instance> instance(new Instance());
    const std::string path = bundle + "/" + vexlo::lv2::kBinaryName;
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of in the middle of a
    // run.
    instance->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (instance->library == nullptr) {
        error = dlerror();
        return nullptr;
    }
    using DescriptorFunction = const LV2_Descriptor* (*)(uint32_t);
    auto entry = reinterpret_cast<DescriptorFunction>(dlsym(instance->library, "lv2_descriptor"));
    // Only descriptor 0 is asked for, so the plugin must come first in its binary.
    const LV2_Descriptor* descriptor = entry != nullptr ? entry(0) : nullptr;
    if (descriptor == nullptr || std::strcmp(descriptor->URI, vexlo::lv2::kPluginUri) != 0) {
        error = path + ": no Vexlo descriptor";
        return nullptr;
    }
    // Our loader has no Turtle reader: it takes the ports from the table the Turtle is written
    // from.
    const vexlo::Vexlo effect(vexlo::PresetLoading::None);
    // Sized for every port so a port's number is its index. Slots left with an empty symbol are
    // skipped by attach.
    instance->controlValues.assign(vexlo::lv2::kPortCount, 0.0f);
    instance->controlSymbols.assign(vexlo::lv2::kPortCount, "");
    for (const vexlo::lv2::ControlPort& port : vexlo::lv2::controlPorts(effect)) {
        instance->portIndexes[port.symbol] = port.index;
        instance->controlSymbols[port.index] = port.symbol;
        instance->controlValues[port.index] = port.defaultValue;
    }
    // The bypass switch, described beside the table's ports in the Turtle.
    instance->portIndexes["enabled"] = vexlo::lv2::kEnabledPort;
    instance->controlSymbols[vexlo::lv2::kEnabledPort] = "enabled";
    instance->controlValues[vexlo::lv2::kEnabledPort] = 1.0f;
    instance->transportIndex = vexlo::lv2::kTransport;
    LV2_Handle handle =
        descriptor->instantiate(descriptor, sampleRate, bundle.c_str(), instance->features());
    if (handle == nullptr) {
        error = "instantiate refused";
        return nullptr;
    }
    instance->attach(descriptor, handle);
    return instance;
}

// The records and the null-ended list are members, so they outlast the instantiate call.
const LV2_Feature* const* Instance::features() {
    mapFeatureRecord = {LV2_URID__map, uridMap->mapFeature()};
    unmapFeatureRecord = {LV2_URID__unmap, uridMap->unmapFeature()};
    featureList[0] = &mapFeatureRecord;
    featureList[1] = &unmapFeatureRecord;
    featureList[2] = nullptr;
    return featureList;
}

void Instance::attach(const LV2_Descriptor* plugin, LV2_Handle instanceHandle) {
    descriptor = plugin;
    handle = instanceHandle;
    // 64-bit words give the buffer the 8-byte alignment atoms need: 16384 bytes make 2048 words.
    sequence.assign(kSequenceBytes / sizeof(uint64_t), 0);
    positions.reserve(64);
    // Uses the same map the plugin was given, so atom type ids agree on both sides.
    lv2_atom_forge_init(&forge, uridMap->mapFeature());
    // The plugin keeps these addresses, so controlValues must not be resized from here on.
    for (size_t index = 0; index < controlSymbols.size(); ++index)
        if (!controlSymbols[index].empty())
            descriptor->connect_port(handle, static_cast<uint32_t>(index), &controlValues[index]);
}

// The order matters: deactivate comes before cleanup, and the library closes last because both run
// code inside it.
Instance::~Instance() {
    if (handle != nullptr) {
        if (activated && descriptor->deactivate) descriptor->deactivate(handle);
        descriptor->cleanup(handle);
    }
    if (library != nullptr) dlclose(library);
}

// An unknown symbol throws from at() instead of adding an entry.
void Instance::setControl(const std::string& symbol, float value) {
    controlValues[portIndexes.at(symbol)] = value;
}

float Instance::control(const std::string& symbol) const {
    return controlValues[portIndexes.at(symbol)];
}

bool Instance::hasControl(const std::string& symbol) const {
    return portIndexes.count(symbol) != 0;
}

void Instance::activate() {
    if (descriptor->activate) descriptor->activate(handle);
    activated = true;
}

// Positions are written in the order they were queued, without sorting, so queue them by rising
// frame.
void Instance::forgeSequence() {
    UridMap& ids = *uridMap;
    lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(sequence.data()),
                              sequence.size() * sizeof(uint64_t));
    LV2_Atom_Forge_Frame sequenceFrame;
    lv2_atom_forge_sequence_head(&forge, &sequenceFrame, 0);
    for (const Position& position : positions) {
        lv2_atom_forge_frame_time(&forge, position.frame);
        LV2_Atom_Forge_Frame objectFrame;
        lv2_atom_forge_object(&forge, &objectFrame, 0, ids.map(LV2_TIME__Position));
        lv2_atom_forge_key(&forge, ids.map(LV2_TIME__beatsPerMinute));
        lv2_atom_forge_float(&forge, static_cast<float>(position.bpm));
        lv2_atom_forge_key(&forge, ids.map(LV2_TIME__speed));
        lv2_atom_forge_float(&forge, static_cast<float>(position.speed));
        lv2_atom_forge_key(&forge, ids.map(LV2_TIME__beatUnit));
        lv2_atom_forge_int(&forge, position.beatUnit);
        lv2_atom_forge_key(&forge, ids.map(LV2_TIME__beatsPerBar));
        lv2_atom_forge_float(&forge, position.beatsPerBar);
        // A position is given either as an absolute beat or as bar and beat within it: with 4
        // beats per bar, bar 2 and barBeat 1.5 are the same place as beat 9.5.
        if (position.withBeat) {
            lv2_atom_forge_key(&forge, ids.map(LV2_TIME__beat));
            lv2_atom_forge_double(&forge, position.beat);
        } else {
            lv2_atom_forge_key(&forge, ids.map(LV2_TIME__bar));
            lv2_atom_forge_long(&forge, position.bar);
            lv2_atom_forge_key(&forge, ids.map(LV2_TIME__barBeat));
            lv2_atom_forge_float(&forge, position.barBeat);
        }
        lv2_atom_forge_pop(&forge, &objectFrame);
    }
    lv2_atom_forge_pop(&forge, &sequenceFrame);
    positions.clear();
}

// The atom's size leaves out its own 8-byte header, so that is added. With nothing queued the body
// is 8 bytes and the result 16. This uses up the queue.
std::vector<uint8_t> Instance::forgedSequence() {
    forgeSequence();
    const auto* atom = reinterpret_cast<const LV2_Atom*>(sequence.data());
    const auto* bytes = reinterpret_cast<const uint8_t*>(sequence.data());
    return std::vector<uint8_t>(bytes, bytes + sizeof(LV2_Atom) + atom->size);
}

// Sends the caller's bytes as the transport input; queued positions stay for a later run.
void Instance::runWithSequence(const void* transport, const float* inLeft, const float* inRight,
                               float* outLeft, float* outRight, uint32_t frames) {
    descriptor->connect_port(handle, transportIndex, const_cast<void*>(transport));
    descriptor->connect_port(handle, audioIndexes[0], const_cast<float*>(inLeft));
    descriptor->connect_port(handle, audioIndexes[1], const_cast<float*>(inRight));
    descriptor->connect_port(handle, audioIndexes[2], outLeft);
    descriptor->connect_port(handle, audioIndexes[3], outRight);
    descriptor->run(handle, frames);
}

void Instance::run(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                   uint32_t frames) {
    // Forged even when the transport is disconnected, so positions queued for this block don't
    // turn up in a later one.
    forgeSequence();
    descriptor->connect_port(handle, transportIndex,
                             transportConnected ? sequence.data() : nullptr);
    descriptor->connect_port(handle, audioIndexes[0], const_cast<float*>(inLeft));
    descriptor->connect_port(handle, audioIndexes[1], const_cast<float*>(inRight));
    descriptor->connect_port(handle, audioIndexes[2], outLeft);
    descriptor->connect_port(handle, audioIndexes[3], outRight);
    descriptor->run(handle, frames);
}

// Port values are filled in even when the plugin has no state interface and the result is false.
bool Instance::save(SavedState& state) {
    state = SavedState();
    for (const auto& [symbol, index] : portIndexes)
        state.ports[symbol] = controlValues[index];
    const auto* interface = static_cast<const LV2_State_Interface*>(
        descriptor->extension_data ? descriptor->extension_data(LV2_STATE__interface) : nullptr);
    if (interface == nullptr) return false;
    std::pair<SavedState*, UridMap*> context{&state, uridMap.get()};
    return interface->save(handle, storeCallback, &context,
                           LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr) == LV2_STATE_SUCCESS;
}

LV2_State_Status Instance::restoreProperties(const SavedState& state) {
    const auto* interface = static_cast<const LV2_State_Interface*>(
        descriptor->extension_data ? descriptor->extension_data(LV2_STATE__interface) : nullptr);
    if (interface == nullptr) return LV2_STATE_ERR_NO_FEATURE;
    std::pair<const SavedState*, UridMap*> context{&state, uridMap.get()};
    return interface->restore(handle, retrieveCallback, &context, 0, nullptr);
}

// Symbols this plugin lacks are skipped, as setControl would throw. The result reflects the
// properties alone; ports already set keep their new values if that step fails.
bool Instance::restore(const SavedState& state) {
    for (const auto& [symbol, value] : state.ports)
        if (hasControl(symbol)) setControl(symbol, value);
    return restoreProperties(state) == LV2_STATE_SUCCESS;
}

} // namespace lv2host
