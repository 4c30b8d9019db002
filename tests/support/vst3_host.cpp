/*
 * Loads a VST3 module with dlopen, creates its component and controller, and plays the host to
 * both in one process. Plugin::create builds the pair and connects it, start prepares it for
 * audio, change collects parameter points, and process hands them over with one block and reads
 * back what the plug-in reports. State travels as bytes through MemoryStream. The interfaces point
 * into the loaded library, so Plugin's destructor releases them in its body, before its hold on
 * the module goes.
 */
#include "vst3_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace vst3host {

using namespace vst3;

namespace {

// The changes of one process call, in fixed storage so a call allocates nothing.
class Queue final : public IParamValueQueue {
public:
    tresult queryInterface(const TUID iid, void** object) override {
        if (kFUnknownIid.is(iid) || kIParamValueQueueIid.is(iid)) {
            *object = this;
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    // The count is fixed because queues are members of a ChangeList: a release by the plug-in must
    // not delete them.
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    ParamID getParameterId() override { return id; }
    int32_t getPointCount() override { return count; }
    tresult getPoint(int32_t index, int32_t& offset, ParamValue& value) override {
        if (index < 0 || index >= count) return kInvalidArgument;
        offset = offsets[index];
        value = values[index];
        return kResultOk;
    }
    // Points stay in the order they arrive, with no sorting by offset, and a point beyond the 64th
    // is refused.
    tresult addPoint(int32_t offset, ParamValue value, int32_t& index) override {
        if (count == kPoints) return kOutOfMemory;
        offsets[count] = offset;
        values[count] = value;
        index = count++;
        return kResultOk;
    }

    static constexpr int32_t kPoints = 64;
    ParamID id = 0;
    int32_t count = 0;
    int32_t offsets[kPoints] = {};
    double values[kPoints] = {};
};

} // namespace

// Holds one queue per changed parameter. All queues exist from the start, so setting count to 0
// empties the list without freeing anything. Like the queues, it ignores reference counting; its
// owner decides how long it lives.
class ChangeList final : public IParameterChanges {
public:
    tresult queryInterface(const TUID iid, void** object) override {
        if (kFUnknownIid.is(iid) || kIParameterChangesIid.is(iid)) {
            *object = this;
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    int32_t getParameterCount() override { return count; }
    IParamValueQueue* getParameterData(int32_t index) override {
        return index >= 0 && index < count ? &queues[index] : nullptr;
    }
    IParamValueQueue* addParameterData(const ParamID& id, int32_t& index) override {
        // A parameter that already has a queue gets the same one again, so its points in a block
        // stay together.
        for (int32_t i = 0; i < count; ++i)
            if (queues[i].id == id) return index = i, &queues[i];
        if (count == kQueues) return nullptr;
        queues[count].id = id;
        // The slot may still hold points from an earlier block.
        queues[count].count = 0;
        index = count;
        return &queues[count++];
    }

    static constexpr int32_t kQueues = 32;
    int32_t count = 0;
    Queue queues[kQueues];
};

// Turns UTF-16 text into UTF-8, stopping at a zero or after capacity units, so a full buffer
// without a terminator is not read past its end.
std::string narrow(const char16* text, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes: U+00E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Three bytes: U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- Module ----------------------------------------------------------------

std::shared_ptr<Module> Module::open(const std::string& path, std::string& error) {
    // Held by the shared pointer from the start, so each early return below runs the destructor,
    // which closes a library that was opened.
    std::shared_ptr<Module> module(new Module());
    // RTLD_NOW makes a missing symbol fail here with a message instead of at a later call;
    // RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded afterwards.
    module->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr) {
        const char* why = dlerror();
        error = why ? why : "cannot load " + path;
        return nullptr;
    }
    auto entry = reinterpret_cast<ModuleEntryProc>(dlsym(module->handle, "ModuleEntry"));
    auto factory = reinterpret_cast<GetFactoryProc>(dlsym(module->handle, "GetPluginFactory"));
    if (entry == nullptr || factory == nullptr || dlsym(module->handle, "ModuleExit") == nullptr) {
        error = path + " lacks GetPluginFactory, ModuleEntry or ModuleExit";
        return nullptr;
    }
    // ModuleEntry has to succeed before the factory is asked for; on Linux it receives the dlopen
    // handle.
    if (!entry(module->handle)) {
        error = "ModuleEntry refused";
        return nullptr;
    }
    module->pluginFactory = factory();
    if (module->pluginFactory == nullptr) {
        error = "GetPluginFactory gave no factory";
        return nullptr;
    }
    return module;
}

// ModuleExit is code inside the library, so it must run before dlclose. The handle is null when
// dlopen failed, and then there is nothing to undo.
Module::~Module() {
    if (handle == nullptr) return;
    if (auto exit = reinterpret_cast<ModuleExitProc>(dlsym(handle, "ModuleExit"))) exit();
    dlclose(handle);
}

// ---- Stream ----------------------------------------------------------------

tresult MemoryStream::queryInterface(const TUID iid, void** object) {
    if (kFUnknownIid.is(iid) || kIBStreamIid.is(iid)) {
        *object = this;
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}

// Reading past the end is no error: with 10 bytes, position 8 and count 4, two bytes are copied
// and done is 2. A position beyond the end, which seek allows, counts as nothing left.
tresult MemoryStream::read(void* buffer, int32_t count, int32_t* done) {
    if (count < 0) return kInvalidArgument;
    const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(bytes.size()) - position);
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, left));
    if (n > 0) std::memcpy(buffer, bytes.data() + position, static_cast<size_t>(n));
    position += n;
    if (done) *done = n;
    return kResultOk;
}

// Overwrites from the current position and grows the buffer only as far as needed: 4 bytes at
// position 8 of 10 make it 12. After a seek beyond the end, the gap is filled with zeros.
tresult MemoryStream::write(void* buffer, int32_t count, int32_t* done) {
    if (count < 0) return kInvalidArgument;
    if (static_cast<int64_t>(bytes.size()) < position + count)
        bytes.resize(static_cast<size_t>(position + count));
    std::memcpy(bytes.data() + position, buffer, static_cast<size_t>(count));
    position += count;
    if (done) *done = count;
    return kResultOk;
}

// A target before the start is refused and leaves the position as it was. A mode other than
// kSeekSet and kSeekCur counts from the end.
tresult MemoryStream::seek(int64_t to, int32_t mode, int64_t* result) {
    const int64_t base = mode == kSeekSet   ? 0
                         : mode == kSeekCur ? position
                                            : static_cast<int64_t>(bytes.size());
    if (base + to < 0) return kInvalidArgument;
    position = base + to;
    if (result) *result = position;
    return kResultOk;
}

tresult MemoryStream::tell(int64_t* at) {
    if (at == nullptr) return kInvalidArgument;
    *at = position;
    return kResultOk;
}

// ---- Plugin ----------------------------------------------------------------

std::unique_ptr<Plugin> Plugin::create(const std::string& path, std::string& error) {
    // The destructor checks each interface pointer, so a return halfway through releases just what
    // was obtained so far.
    std::unique_ptr<Plugin> plugin(new Plugin());
    plugin->module = Module::open(path, error);
    if (!plugin->module) return nullptr;
    IPluginFactory* factory = plugin->module->factory();
    PClassInfo info{};
    int32_t found = -1;
    // The loop stops as soon as found is set, so info still describes that class when its cid is
    // used below.
    for (int32_t i = 0; i < factory->countClasses() && found < 0; ++i)
        if (factory->getClassInfo(i, &info) == kResultOk &&
            std::strcmp(info.category, "Audio Module Class") == 0)
            found = i;
    if (found < 0) {
        error = "the factory has no audio module class";
        return nullptr;
    }
    void* object = nullptr;
    if (factory->createInstance(info.cid, kIComponentIid.bytes, &object) != kResultOk || !object) {
        error = "the factory made no component";
        return nullptr;
    }
    plugin->component = static_cast<IComponent*>(object);
    if (plugin->component->initialize(nullptr) != kResultOk) {
        error = "the component's initialize failed";
        return nullptr;
    }
    // This is a further reference to the component, released separately in the destructor.
    if (plugin->component->queryInterface(kIAudioProcessorIid.bytes, &object) != kResultOk) {
        error = "the component is no audio processor";
        return nullptr;
    }
    plugin->processor = static_cast<IAudioProcessor*>(object);
    TUID controllerId;
    // The component names the class of its controller, which the same factory then creates as an
    // object of its own.
    if (plugin->component->getControllerClassId(controllerId) != kResultOk ||
        factory->createInstance(controllerId, kIEditControllerIid.bytes, &object) != kResultOk ||
        !object) {
        error = "the factory made no controller for the component";
        return nullptr;
    }
    plugin->controller = static_cast<IEditController*>(object);
    if (plugin->controller->initialize(nullptr) != kResultOk) {
        error = "the controller's initialize failed";
        return nullptr;
    }
    // Units are optional: without them the pointer stays unset and creation goes on.
    if (plugin->controller->queryInterface(kIUnitInfoIid.bytes, &object) == kResultOk)
        plugin->units = static_cast<IUnitInfo*>(object);
    // Connected as hosts connect them, then the controller learns the component's state.
    if (plugin->component->queryInterface(kIConnectionPointIid.bytes, &object) == kResultOk)
        plugin->componentPoint = static_cast<IConnectionPoint*>(object);
    if (plugin->controller->queryInterface(kIConnectionPointIid.bytes, &object) == kResultOk)
        plugin->controllerPoint = static_cast<IConnectionPoint*>(object);
    // Messages go both ways, so each side is given the other; if either lacks a connection point,
    // neither is connected.
    if (plugin->componentPoint && plugin->controllerPoint) {
        plugin->componentPoint->connect(plugin->controllerPoint);
        plugin->controllerPoint->connect(plugin->componentPoint);
    }
    plugin->setComponentState(plugin->componentState());
    // Room for 256 waiting points, so that change does not allocate in ordinary use. At most 32
    // queues can report a value, so the 64 places in reported never run out.
    plugin->pending.reserve(256);
    plugin->changes.reset(new ChangeList());
    plugin->outputChanges.reset(new ChangeList());
    plugin->reported.reserve(64);
    return plugin;
}

// Takes things down in the reverse of their making: processing stops, the two sides let go of each
// other, and the controller goes before the component. terminate comes before the last release of
// each, since the object may be gone after it.
Plugin::~Plugin() {
    if (active) stop();
    if (componentPoint && controllerPoint) {
        componentPoint->disconnect(controllerPoint);
        controllerPoint->disconnect(componentPoint);
    }
    if (componentPoint) componentPoint->release();
    if (controllerPoint) controllerPoint->release();
    if (units) units->release();
    if (controller) {
        controller->terminate();
        controller->release();
    }
    if (processor) processor->release();
    if (component) {
        component->terminate();
        component->release();
    }
}

// Setup and bus arrangements may only change while the component is inactive, hence the stop
// first. The order is the one VST3 expects: setup, arrangements, buses, activation, processing.
// active is set only at the end, so after a failed start the destructor does not call stop.
bool Plugin::start(double sampleRate, int32_t maxBlock) {
    if (active) stop();
    rate = sampleRate;
    ProcessSetup setup{0, kSample32, maxBlock, sampleRate};
    if (processor->setupProcessing(setup) != kResultOk) return false;
    SpeakerArrangement in = kStereo, out = kStereo;
    if (processor->setBusArrangements(&in, 1, &out, 1) != kResultTrue) return false;
    component->activateBus(kAudio, kInput, 0, 1);
    component->activateBus(kAudio, kOutput, 0, 1);
    if (component->setActive(1) != kResultOk) return false;
    processor->setProcessing(1);
    active = true;
    return true;
}

void Plugin::stop() {
    processor->setProcessing(0);
    component->setActive(0);
    active = false;
}

// Switches the component off and on without a new setup, so rate, block size and buses stay as the
// last start left them. It needs a successful start before it.
void Plugin::restart() {
    processor->setProcessing(0);
    component->setActive(0);
    component->setActive(1);
    processor->setProcessing(1);
    active = true;
}

// Only stores the point; it reaches the plug-in with the next process call, where offset counts
// samples from the start of that block.
void Plugin::change(ParamID id, double normalised, int32_t offset) {
    pending.push_back({id, offset, normalised});
}

void Plugin::process(float* const* inputs, float* const* outputs, int32_t frames) {
    changes->count = 0; // fixed storage: the call allocates nothing
    // Sorts the waiting points into one queue per parameter. Points for a 33rd parameter find no
    // queue and are dropped.
    for (const Point& point : pending) {
        int32_t index = 0;
        if (IParamValueQueue* queue = changes->addParameterData(point.id, index))
            queue->addPoint(point.offset, point.value, index);
    }
    // clear keeps the reserved memory for the next block.
    pending.clear();

    AudioBusBuffers in{}, out{};
    in.numChannels = 2;
    in.channelBuffers32 = const_cast<float**>(inputs);
    out.numChannels = 2;
    out.channelBuffers32 = const_cast<float**>(outputs);
    ProcessContext context{};
    // The flags declare tempo, position, bar and time signature valid even when stopped; only
    // kPlaying follows the transport.
    context.state = (transport.playing ? ProcessContext::kPlaying : 0u) |
                    ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid |
                    ProcessContext::kBarPositionValid | ProcessContext::kTimeSigValid;
    context.sampleRate = rate;
    context.projectTimeSamples = transport.samplePosition;
    context.projectTimeMusic = transport.ppqPosition;
    context.barPositionMusic = transport.barStartPosition;
    context.tempo = transport.tempo;
    context.timeSigNumerator = transport.timeSigNumerator;
    context.timeSigDenominator = transport.timeSigDenominator;

    ProcessData data{};
    data.processMode = 0;
    data.symbolicSampleSize = kSample32;
    data.numSamples = frames;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &in;
    data.outputs = &out;
    data.inputParameterChanges = changes.get();
    outputChanges->count = 0;
    data.outputParameterChanges = outputChanges.get();
    // A null context stands for a host that gives no transport at all, which differs from one that
    // is stopped.
    data.processContext = transport.present ? &context : nullptr;
    processor->process(data);
    reported.clear();
    for (int32_t q = 0; q < outputChanges->count; ++q) {
        const auto& queue = outputChanges->queues[q];
        // Only the last point of each queue is kept, the value the parameter has reached at the
        // end of the block.
        if (queue.count > 0) reported.emplace_back(queue.id, queue.values[queue.count - 1]);
    }
    // Moves on for the next block: 512 frames at 48000 Hz and 120 BPM add 120 * 512 / (48000 *
    // 60), about 0.0213 quarter notes. The bar start is not moved, so a caller that crosses a bar
    // line sets it.
    if (transport.playing && frames > 0) {
        transport.samplePosition += frames;
        transport.ppqPosition += transport.tempo * frames / (rate * 60.0);
    }
}

// Renders the length of the shorter input in pieces: 1000 frames with a block of 512 run as 512
// and 488. block must be above 0, and the outputs must be other vectors than the inputs because
// they are zeroed first. Changes already waiting all go with the first piece.
void Plugin::processStereo(const std::vector<float>& inLeft, const std::vector<float>& inRight,
                           std::vector<float>& outLeft, std::vector<float>& outRight,
                           int32_t block) {
    const size_t total = std::min(inLeft.size(), inRight.size());
    outLeft.assign(total, 0.0f);
    outRight.assign(total, 0.0f);
    for (size_t at = 0; at < total; at += static_cast<size_t>(block)) {
        const auto frames = static_cast<int32_t>(std::min<size_t>(block, total - at));
        float* inputs[2] = {const_cast<float*>(inLeft.data()) + at,
                            const_cast<float*>(inRight.data()) + at};
        float* outputs[2] = {outLeft.data() + at, outRight.data() + at};
        process(inputs, outputs, frames);
    }
}

// An empty result means that the component refused or that it wrote nothing.
std::vector<uint8_t> Plugin::componentState() {
    MemoryStream stream;
    if (component->getState(&stream) != kResultOk) return {};
    return stream.bytes;
}

bool Plugin::setComponentState(const std::vector<uint8_t>& bytes) {
    // Reading moves a stream's position, so each side gets its own copy that starts at 0. The
    // controller is told only after the component took the state, which keeps it from showing
    // values the component refused.
    MemoryStream forComponent(bytes), forController(bytes);
    const bool taken = component->setState(&forComponent) == kResultOk;
    if (taken) controller->setComponentState(&forController);
    return taken;
}

} // namespace vst3host
