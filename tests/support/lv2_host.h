#pragma once

// A small LV2 host for the tests: maps URIDs, forges time:Position events onto
// the transport port, connects and runs the ports, and saves and restores state
// through the plug-in's state interface. Instances come from our own loader
// (dlopen and lv2_descriptor, on every target) or, natively, from lilv, which
// reads the bundle's Turtle files as other hosts do.

#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lv2host {

class UridMap {
public:
    UridMap();
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID urid) const;
    LV2_URID_Map* mapFeature() { return &mapData; }
    LV2_URID_Unmap* unmapFeature() { return &unmapData; }

private:
    std::vector<std::string> uris; // urid - 1 indexes this
    LV2_URID_Map mapData;
    LV2_URID_Unmap unmapData;
};

// One time:Position as hosts send it.
struct Position {
    uint32_t frame = 0; // offset inside the next block
    double bpm = 120.0;
    double speed = 1.0;
    bool withBeat = true; // time:beat (double); otherwise time:bar and time:barBeat
    double beat = 0.0;
    int64_t bar = 0;
    float barBeat = 0.0f;
    int32_t beatUnit = 4;
    float beatsPerBar = 4.0f;
};

// What a host keeps of a session: the control port values and the plug-in's properties.
struct SavedState {
    struct Property {
        std::string type;
        std::vector<uint8_t> value;
    };
    std::map<std::string, float> ports; // by symbol
    std::map<std::string, Property> properties;
};

class Instance {
public:
    // Our own loader: the bundle's shared object, driven through lv2_descriptor.
    static std::unique_ptr<Instance> open(const std::string& bundle, double sampleRate,
                                          std::string& error);
    virtual ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void setControl(const std::string& symbol, float value);
    float control(const std::string& symbol) const;
    bool hasControl(const std::string& symbol) const;
    void connectTransport(bool connected) { transportConnected = connected; }
    void queuePosition(const Position& position) { positions.push_back(position); }

    // The queued positions as the sequence run() would hand over, as bytes to damage.
    std::vector<uint8_t> forgedSequence();
    // One block with the given bytes as the transport port's sequence instead of the queue.
    void runWithSequence(const void* transport, const float* inLeft, const float* inRight,
                         float* outLeft, float* outRight, uint32_t frames);

    void activate();
    // One block; the queued positions go with it. Allocates nothing once warmed up.
    void run(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
             uint32_t frames);

    virtual bool save(SavedState& state);
    virtual bool restore(const SavedState& state);
    // The raw status of the plug-in's restore, for damaged property sets.
    LV2_State_Status restoreProperties(const SavedState& state);

    UridMap& urids() { return *uridMap; }

protected:
    Instance() = default;
    // Called by the loaders once the descriptor and handle exist.
    void attach(const LV2_Descriptor* descriptor, LV2_Handle handle);
    const LV2_Feature* const* features();

    std::shared_ptr<UridMap> uridMap = std::make_shared<UridMap>();
    std::map<std::string, uint32_t> portIndexes; // control ports by symbol
    std::vector<float> controlValues;            // by port index
    std::vector<std::string> controlSymbols;     // by port index, empty for other ports
    uint32_t transportIndex = 0;
    uint32_t audioIndexes[4] = {0, 1, 2, 3}; // in L, in R, out L, out R
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    bool activated = false;

private:
    void forgeSequence();
    bool transportConnected = true;
    std::vector<Position> positions;
    std::vector<uint64_t> sequence; // 8-byte aligned atom storage
    LV2_Atom_Forge forge;
    LV2_Feature mapFeatureRecord{}, unmapFeatureRecord{};
    const LV2_Feature* featureList[3] = {};
    void* library = nullptr;
};

#ifdef VEXLO_LV2_LILV
// The same instance created by lilv from the bundle's Turtle files; state goes
// through lilv's own state objects.
std::unique_ptr<Instance> openWithLilv(const std::string& bundle, double sampleRate,
                                       std::string& error);
#endif

} // namespace lv2host
