#pragma once

// A small VST 3 host for the tests: loads a bundle's object with dlopen, makes the component
// and its controller through the factory as hosts do, sets up processing, sends parameter
// changes with their sample offsets and a transport, and moves states through memory streams.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vst3/vst3.h"

namespace vst3host {

class ChangeList; // the parameter changes of one call, in fixed storage

// A loaded object; plug-ins keep it alive.
class Module {
public:
    static std::shared_ptr<Module> open(const std::string& path, std::string& error);
    ~Module();
    vst3::IPluginFactory* factory() const { return pluginFactory; }

private:
    Module() = default;
    void* handle = nullptr;
    vst3::IPluginFactory* pluginFactory = nullptr;
};

// A stream over bytes in memory, as hosts hand the plug-in for states.
class MemoryStream final : public vst3::IBStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<uint8_t> data) : bytes(std::move(data)) {}
    vst3::tresult queryInterface(const vst3::TUID iid, void** object) override;
    uint32_t addRef() override { return 1; } // lives on the test's stack
    uint32_t release() override { return 1; }
    vst3::tresult read(void* buffer, int32_t count, int32_t* done) override;
    vst3::tresult write(void* buffer, int32_t count, int32_t* done) override;
    vst3::tresult seek(int64_t position, int32_t mode, int64_t* result) override;
    vst3::tresult tell(int64_t* position) override;

    std::vector<uint8_t> bytes;
    int64_t position = 0;
};

// The host's transport, moved on by each block while it plays.
struct Transport {
    bool present = true; // false: no process context at all
    bool playing = false;
    double tempo = 120.0;
    double ppqPosition = 0.0;
    double barStartPosition = 0.0;
    int64_t samplePosition = 0;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
};

class Plugin {
public:
    // The factory's first audio module class and the controller it names, initialised and
    // connected; null with error filled when any step fails.
    static std::unique_ptr<Plugin> create(const std::string& path, std::string& error);
    ~Plugin();

    // setupProcessing, stereo buses, setActive and setProcessing; false when refused.
    bool start(double sampleRate, int32_t maxBlock);
    void stop(); // setProcessing(0), setActive(0)
    // Off and on again with the same set-up, as a VST 2.4 host's suspend and resume.
    void restart();

    // A change for the next process call, at a frame of its block.
    void change(vst3::ParamID id, double normalised, int32_t offset = 0);
    // One process call over the frames given (all changes queued so far go with it).
    void process(float* const* inputs, float* const* outputs, int32_t frames);
    // Whole signals in blocks of `block` frames.
    void processStereo(const std::vector<float>& inLeft, const std::vector<float>& inRight,
                       std::vector<float>& outLeft, std::vector<float>& outRight, int32_t block);

    std::vector<uint8_t> componentState();
    // The component's setState, then the controller's setComponentState as hosts do.
    bool setComponentState(const std::vector<uint8_t>& bytes);

    Transport transport;
    // What the plug-in reported in its output changes during the last process call.
    std::vector<std::pair<vst3::ParamID, double>> reported;
    vst3::IComponent* component = nullptr;
    vst3::IAudioProcessor* processor = nullptr;
    vst3::IEditController* controller = nullptr;
    vst3::IUnitInfo* units = nullptr;

private:
    struct Point {
        vst3::ParamID id;
        int32_t offset;
        double value;
    };
    Plugin() = default;
    std::shared_ptr<Module> module;
    vst3::IConnectionPoint* componentPoint = nullptr;
    vst3::IConnectionPoint* controllerPoint = nullptr;
    std::vector<Point> pending;
    std::unique_ptr<ChangeList> changes, outputChanges;
    double rate = 44100.0;
    bool active = false;
};

// UTF-16 text from the format's records as UTF-8 (ASCII and two-byte characters suffice here).
std::string narrow(const vst3::char16* text, size_t capacity = 128);

} // namespace vst3host
