/*
 * Loads a VST 2 plug-in with dlopen, creates an instance from its entry point, and carries calls
 * both ways between host and plug-in. Calls into the plug-in run inside a scope that reports to an
 * optional global observer. Calls back arrive at one free function, which finds the instance
 * through the effect record and lets it answer from its transport, rate and block size. Two global
 * tables of record addresses separate open records from closed ones. An instance holds its
 * library, so the code stays loaded until effClose has been sent.
 */
#include "vst_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

namespace vsthost {

namespace {

// Shared by all instances and threads; null means that nobody is watching.
std::atomic<CallObserver*> observer{nullptr};

// Tells the observer of one call into the plug-in, and of its return unless the call
// threw: then the observer still knows which call the exception came from.
class Observed {
public:
    // The observer is read once and kept, so enter and leave go to the same one even if
    // observeCalls changes it during the call.
    explicit Observed(Call call, int32_t opcode = 0)
        : call(call), watcher(observer.load(std::memory_order_relaxed)),
          unwinding(std::uncaught_exceptions()) {
        if (watcher != nullptr) watcher->enter(call, opcode);
    }
    ~Observed() {
        // Compares counts instead of testing for any exception, so a call made while another
        // exception is already unwinding still reports its return. With a count of 1 at the start,
        // 1 at the end is a normal return and 2 means this call threw.
        if (watcher != nullptr && std::uncaught_exceptions() == unwinding) watcher->leave(call);
    }
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

private:
    Call call;
    CallObserver* watcher;
    int unwinding;
};

// The records of open instances and of the last ones closed, so that a callback naming a
// closed record (a plug-in's thread still running after effClose) is told apart and never
// reaches the freed instance. Lock-free: callbacks come from the audio thread too.
constexpr size_t kTrackedRecords = 64;
// A null slot is free, so null must not be looked up as a record: it would match an empty slot.
std::atomic<vst2::AEffect*> openRecords[kTrackedRecords];
std::atomic<vst2::AEffect*> closedRecords[kTrackedRecords];
// Runs on without a reset; the slot is its value modulo the table size, so the 65th closing (value
// 64) overwrites slot 0, the oldest entry.
std::atomic<unsigned> nextClosed{0};

bool tracked(std::atomic<vst2::AEffect*> (&table)[kTrackedRecords], vst2::AEffect* record) {
    for (auto& slot : table)
        if (slot.load(std::memory_order_acquire) == record) return true;
    return false;
}

// Clears every slot holding the record. The compare-and-exchange leaves a slot alone if another
// thread has meanwhile put a different record there.
void forget(std::atomic<vst2::AEffect*> (&table)[kTrackedRecords], vst2::AEffect* record) {
    for (auto& slot : table) {
        vst2::AEffect* expected = record;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

// Takes the first free slot. When all are taken the record stays untracked, and hostCallback then
// falls back on its reserved1 slot.
void recordOpened(vst2::AEffect* record) {
    forget(closedRecords, record); // the address of a closed one, used again
    for (auto& slot : openRecords) {
        vst2::AEffect* expected = nullptr;
        if (slot.compare_exchange_strong(expected, record)) return;
    }
}

void recordClosed(vst2::AEffect* record) {
    forget(openRecords, record);
    closedRecords[nextClosed.fetch_add(1) % kTrackedRecords].store(record,
                                                                   std::memory_order_release);
}

// The host callback has no user pointer of its own: the instance being created is
// parked here until the record exists, then found through the record's resvd1 slot.
thread_local Instance* instanceBeingCreated = nullptr;

// Tries the sources in order: an untracked record during creation goes to the instance being
// created, a closed one is reported and gets 0, and otherwise reserved1 decides. The closed check
// must come before reserved1 is read, because a closed record's memory may be gone.
intptr_t hostCallback(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                      void* ptr, float opt) {
    Instance* instance = nullptr;
    if (effect != nullptr && !tracked(openRecords, effect)) {
        // A new record (which may sit where a closed one was) during its entry point.
        if (instanceBeingCreated != nullptr)
            return instanceBeingCreated->answer(opcode, index, value, ptr, opt);
        if (tracked(closedRecords, effect)) {
            if (CallObserver* watcher = observer.load()) watcher->calledAfterClose(opcode);
            return 0;
        }
    }
    if (effect != nullptr && effect->reserved1 != 0)
        instance = reinterpret_cast<Instance*>(effect->reserved1);
    // Covers calls with a null effect, or with a record whose slot is not filled yet, made from
    // inside the entry point on the creating thread.
    if (instance == nullptr) instance = instanceBeingCreated;
    // With no instance to ask, the version is still given, since a plug-in may refuse to start
    // when it gets 0.
    if (instance == nullptr) return opcode == vst2::audioMasterVersion ? vst2::kVstVersion : 0;
    return instance->answer(opcode, index, value, ptr, opt);
}

constexpr size_t kRequestLogCapacity = 4096;

} // namespace

// The observer is not owned. It must outlive the calls in progress, which keep the pointer they
// read at their start.
void observeCalls(CallObserver* watcher) {
    observer.store(watcher);
}

std::shared_ptr<Library> Library::open(const std::string& path, std::string& error) {
    void* handle = nullptr;
    {
        Observed call(Call::Load);
        // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL
        // keeps one plug-in's symbols from being used to resolve another's.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = "cannot load " + path + ": " + (reason ? reason : "unknown error");
        return nullptr;
    }
    void* symbol = dlsym(handle, "VSTPluginMain");
    // Older plug-ins export their entry point under this name.
    if (symbol == nullptr) symbol = dlsym(handle, "main");
    if (symbol == nullptr) {
        dlclose(handle);
        error = path + " is not a VST 2.4 plug-in (no VSTPluginMain entry point)";
        return nullptr;
    }
    // The constructor is private, so std::make_shared cannot be used here.
    std::shared_ptr<Library> library(new Library());
    library->handle = handle;
    library->entry = reinterpret_cast<vst2::EntryPoint>(symbol);
    library->filePath = path;
    return library;
}

Library::~Library() {
    if (handle == nullptr) return;
    Observed call(Call::Unload);
    dlclose(handle);
}

// The library is moved on, so if creation fails its last reference goes and it is unloaded again.
std::unique_ptr<Instance> Instance::create(const std::string& path, std::string& error,
                                           const Options& options) {
    auto library = Library::open(path, error);
    if (!library) return nullptr;
    return create(std::move(library), error, options);
}

std::unique_ptr<Instance> Instance::create(std::shared_ptr<Library> library, std::string& error,
                                           const Options& options) {
    std::unique_ptr<Instance> instance(new Instance());
    instance->library = library;
    instance->options = options;
    instance->seen.reserve(kRequestLogCapacity);
    instance->midiFromPlugin.reserve(kRequestLogCapacity);

    // Set only around the entry point. It is thread-local, so instances created on different
    // threads at once do not receive each other's callbacks.
    instanceBeingCreated = instance.get();
    vst2::AEffect* record = nullptr;
    {
        Observed call(Call::EntryPoint);
        record = library->entryPoint()(options.nullHostCallback ? nullptr : hostCallback);
    }
    instanceBeingCreated = nullptr;
    // On this and the next failure the instance has no record yet, so its destructor returns early
    // and sends nothing to the plug-in.
    if (record == nullptr) {
        error = library->path() + ": the plug-in's entry point returned no effect";
        return nullptr;
    }
    if (record->magic != vst2::kEffectMagic) {
        error = library->path() + " is not a VST 2.4 plug-in (wrong magic number)";
        return nullptr;
    }
    // The record's first reserved slot belongs to the host.
    record->reserved1 = reinterpret_cast<intptr_t>(instance.get());
    instance->record = record;
    // The reserved slot is filled before the record is listed as open, and both come before
    // effOpen, so that callbacks made during effOpen already find this instance.
    recordOpened(record);
    if (options.sendOpen) instance->dispatch(vst2::effOpen);
    return instance;
}

// The record stays listed as open until effClose returns, because the plug-in may call the host
// while closing. After that its address serves only as a key and is not dereferenced. The library
// member is released after this body, so dlclose cannot come before effClose.
Instance::~Instance() {
    if (record == nullptr) return;
    if (resumed) suspend();
    vst2::AEffect* closing = record;
    dispatch(vst2::effClose);
    record = nullptr;
    recordClosed(closing);
}

// Without a record or dispatcher the result is 0, which callers cannot tell from a plug-in that
// answers 0.
intptr_t Instance::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    if (record == nullptr || record->dispatcher == nullptr) return 0;
    Observed call(Call::Dispatcher, opcode);
    return record->dispatcher(record, opcode, index, value, ptr, opt);
}

int Instance::numParameters() const {
    return record ? record->numParams : 0;
}
int Instance::numPrograms() const {
    return record ? record->numPrograms : 0;
}
int Instance::numInputs() const {
    return record ? record->numInputs : 0;
}
int Instance::numOutputs() const {
    return record ? record->numOutputs : 0;
}

namespace {
std::string textFrom(const char* buffer, size_t size) {
    // The length is bounded by the buffer, so a text that fills it without a terminator is still
    // read correctly.
    return std::string(buffer, strnlen(buffer, size));
}
} // namespace

// The dispatcher's result is ignored: the zeroed buffer alone decides, and stays empty if the
// plug-in writes nothing.
std::string Instance::askText(int32_t opcode, int index) {
    char text[256] = {};
    dispatch(opcode, index, 0, text);
    return textFrom(text, sizeof text);
}

std::string Instance::effectName() {
    return askText(vst2::effGetEffectName);
}
std::string Instance::vendorName() {
    return askText(vst2::effGetVendorString);
}
std::string Instance::productName() {
    return askText(vst2::effGetProductString);
}
std::string Instance::parameterName(int index) {
    return askText(vst2::effGetParamName, index);
}
std::string Instance::parameterLabel(int index) {
    return askText(vst2::effGetParamLabel, index);
}
std::string Instance::parameterDisplay(int index) {
    return askText(vst2::effGetParamDisplay, index);
}
std::string Instance::programName() {
    return askText(vst2::effGetProgramName);
}
std::string Instance::programNameIndexed(int index) {
    char text[256] = {};
    // Here the result does count, unlike in askText: 0 means refused, even if something was
    // written to the buffer.
    if (dispatch(vst2::effGetProgramNameIndexed, index, 0, text) == 0) return {};
    return textFrom(text, sizeof text);
}
bool Instance::canBeAutomated(int index) {
    return dispatch(vst2::effCanBeAutomated, index) != 0;
}
// The raw answer is passed on because VST tells three cases apart: 1 for yes, -1 for no and 0 for
// not known.
intptr_t Instance::canDo(const char* capability) {
    return dispatch(vst2::effCanDo, 0, 0, const_cast<char*>(capability));
}
bool Instance::parameterProperties(int index, vst2::VstParameterProperties& out) {
    // Cleared first, so that fields the plug-in leaves alone read as zero and not as the caller's
    // old contents.
    std::memset(&out, 0, sizeof out);
    return dispatch(vst2::effGetParameterProperties, index, 0, &out) != 0;
}

// The index goes to the plug-in unchecked; callers keep it within 0 to numParameters() - 1.
float Instance::getParameter(int index) {
    if (record == nullptr || record->getParameter == nullptr) return 0.0f;
    Observed call(Call::GetParameter);
    return record->getParameter(record, index);
}
void Instance::setParameter(int index, float normalised) {
    if (record == nullptr || record->setParameter == nullptr) return;
    Observed call(Call::SetParameter);
    record->setParameter(record, index, normalised);
}
bool Instance::setParameterFromText(int index, const std::string& text) {
    return dispatch(vst2::effString2Parameter, index, 0, const_cast<char*>(text.c_str())) != 0;
}
// Asks the plug-in for one name after another. The match is exact, including case, and the first
// of several equal names wins.
int Instance::findParameter(const std::string& name) {
    for (int i = 0; i < numParameters(); ++i)
        if (parameterName(i) == name) return i;
    return -1;
}

void Instance::setProgram(int index) {
    // VST passes the program number in value, not in index.
    dispatch(vst2::effSetProgram, 0, index);
}
int Instance::program() {
    return static_cast<int>(dispatch(vst2::effGetProgram));
}

void Instance::setSampleRate(double sampleRate) {
    // Stored before the plug-in is told, so a callback during the dispatch already gets the new
    // rate. The double is kept for the transport arithmetic; the plug-in receives a float.
    rate = sampleRate;
    dispatch(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(sampleRate));
}
void Instance::setBlockSize(int frames) {
    blockSize = frames;
    dispatch(vst2::effSetBlockSize, 0, frames);
}
// Processing starts only after the mains are on, and suspend undoes the two in reverse order. The
// flag tells the destructor whether a suspend is still due.
void Instance::resume() {
    dispatch(vst2::effMainsChanged, 0, 1);
    dispatch(vst2::effStartProcess);
    resumed = true;
}
void Instance::suspend() {
    dispatch(vst2::effStopProcess);
    dispatch(vst2::effMainsChanged, 0, 0);
    resumed = false;
}

void Instance::process(float** inputs, float** outputs, int frames) {
    if (record == nullptr || record->processReplacing == nullptr) return;
    {
        Observed call(Call::Process);
        record->processReplacing(record, inputs, outputs, frames);
    }
    // The positions move after the block, so a time request made during it sees the block's start.
    if (timeline.playing && timeline.advanceWhilePlaying && frames > 0) {
        timeline.samplePosition += frames;
        // Frames to quarter notes: at tempo 120 and rate 44100, 22050 frames give 120 * 22050 /
        // (44100 * 60) = 1. Only the sample and quarter-note positions move; the bar start stays
        // as the caller set it.
        timeline.ppqPosition += timeline.tempo * frames / (rate * 60.0);
    }
}

// Works on as many samples as the shorter input has and resizes both outputs to that. The block
// length is not announced to the plug-in here, so call setBlockSize with at least this value and
// resume first.
void Instance::processStereo(const std::vector<float>& inLeft, const std::vector<float>& inRight,
                             std::vector<float>& outLeft, std::vector<float>& outRight,
                             int frames) {
    const size_t total = std::min(inLeft.size(), inRight.size());
    outLeft.assign(total, 0.0f);
    outRight.assign(total, 0.0f);
    std::vector<float> blockIn[2];
    const size_t step = static_cast<size_t>(frames > 0 ? frames : 512);
    for (auto& b : blockIn)
        b.resize(step);
    const int channelsIn = std::max(numInputs(), 0);
    const int channelsOut = std::max(numOutputs(), 0);
    std::vector<float> spareIn(step, 0.0f);
    // At least two pointers exist even for a mono plug-in; inputs beyond the second all share one
    // silent buffer.
    std::vector<float*> inPointers(static_cast<size_t>(std::max(channelsIn, 2)), spareIn.data());
    inPointers[0] = blockIn[0].data();
    inPointers[1] = blockIn[1].data();
    // Every output gets a buffer of its own; the first two are the stereo result.
    std::vector<std::vector<float>> blockOut(static_cast<size_t>(std::max(channelsOut, 2)),
                                             std::vector<float>(step));
    std::vector<float*> outPointers;
    for (auto& b : blockOut)
        outPointers.push_back(b.data());
    for (size_t offset = 0; offset < total; offset += step) {
        // The last block may be shorter: 1200 samples in steps of 512 run as 512, 512 and 176.
        // Samples left behind n in the buffers belong to the previous block and are not copied
        // out.
        const size_t n = std::min(step, total - offset);
        std::copy_n(inLeft.begin() + static_cast<std::ptrdiff_t>(offset), n, blockIn[0].begin());
        std::copy_n(inRight.begin() + static_cast<std::ptrdiff_t>(offset), n, blockIn[1].begin());
        process(inPointers.data(), outPointers.data(), static_cast<int>(n));
        std::copy_n(blockOut[0].begin(), n, outLeft.begin() + static_cast<std::ptrdiff_t>(offset));
        // A plug-in with a single output is heard on both sides.
        const float* right = channelsOut >= 2 ? blockOut[1].data() : blockOut[0].data();
        std::copy_n(right, n, outRight.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

// The plug-in keeps ownership of the memory it points to, so the bytes are copied at once. Index 0
// asks for the whole bank, not just the current program, and setChunk uses the same index.
std::vector<uint8_t> Instance::getChunk() {
    void* data = nullptr;
    const intptr_t size = dispatch(vst2::effGetChunk, 0, 0, &data);
    if (size <= 0 || data == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

bool Instance::setChunk(const std::vector<uint8_t>& bytes) {
    return dispatch(vst2::effSetChunk, 0, static_cast<intptr_t>(bytes.size()),
                    const_cast<uint8_t*>(bytes.data())) != 0;
}

intptr_t Instance::sendMidi(const std::vector<vst2::VstMidiEvent>& events) {
    // VstEvents ends in an array of pointers, so the block is sized for the real count, with room
    // for at least two: 5 events take the header plus 5 pointers.
    std::vector<uint8_t> storage(offsetof(vst2::VstEvents, events) +
                                 sizeof(vst2::VstEvent*) * std::max<size_t>(events.size(), 2));
    auto* list = reinterpret_cast<vst2::VstEvents*>(storage.data());
    list->numEvents = static_cast<int32_t>(events.size());
    list->reserved = 0;
    auto** pointers =
        reinterpret_cast<vst2::VstEvent**>(storage.data() + offsetof(vst2::VstEvents, events));
    // The list points straight at the caller's events and is freed on return, so the plug-in can
    // use both only during the call.
    for (size_t i = 0; i < events.size(); ++i)
        pointers[i] =
            reinterpret_cast<vst2::VstEvent*>(const_cast<vst2::VstMidiEvent*>(&events[i]));
    return dispatch(vst2::effProcessEvents, 0, 0, list);
}

// Counts logged requests only; those that came after the log was full are missing.
int Instance::countRequests(int32_t opcode) const {
    return static_cast<int>(std::count_if(
        seen.begin(), seen.end(), [&](const HostRequest& r) { return r.opcode == opcode; }));
}

intptr_t Instance::answer(int32_t opcode, int32_t index, intptr_t value, void* ptr, float) {
    // The log never grows past its reserved capacity, so answering allocates nothing.
    if (seen.size() < seen.capacity()) seen.push_back(HostRequest{opcode, index, value});
    switch (opcode) {
    case vst2::audioMasterVersion:
        return options.hostVersion;
    case vst2::audioMasterGetTime: {
        // Null tells the plug-in that no time information is available.
        if (!timeline.answerTimeInfo) return 0;
        std::memset(&timeInfo, 0, sizeof timeInfo);
        timeInfo.samplePos = timeline.samplePosition;
        timeInfo.sampleRate = rate;
        timeInfo.ppqPos = timeline.ppqPosition;
        timeInfo.tempo = timeline.tempo;
        timeInfo.barStartPos = timeline.barStartPosition;
        timeInfo.cycleStartPos = timeline.cycleStart;
        timeInfo.cycleEndPos = timeline.cycleEnd;
        timeInfo.timeSigNumerator = timeline.timeSigNumerator;
        timeInfo.timeSigDenominator = timeline.timeSigDenominator;
        int32_t flags = 0;
        // Values are filled in above whether valid or not; only these flags tell the plug-in which
        // to use. An active cycle sets two of them, one for the state and one for its positions.
        if (timeline.playing) flags |= vst2::kVstTransportPlaying;
        if (timeline.recording) flags |= vst2::kVstTransportRecording;
        if (timeline.cycleActive) flags |= vst2::kVstTransportCycleActive;
        if (timeline.ppqValid) flags |= vst2::kVstPpqPosValid;
        if (timeline.tempoValid) flags |= vst2::kVstTempoValid;
        if (timeline.barsValid) flags |= vst2::kVstBarsValid;
        if (timeline.cycleActive) flags |= vst2::kVstCyclePosValid;
        if (timeline.timeSignatureValid) flags |= vst2::kVstTimeSigValid;
        timeInfo.flags = flags;
        // Points into this instance, so the next time request overwrites what the plug-in was
        // given.
        return reinterpret_cast<intptr_t>(&timeInfo);
    }
    case vst2::audioMasterProcessEvents: {
        const auto* list = static_cast<const vst2::VstEvents*>(ptr);
        if (list == nullptr) return 0;
        for (int32_t i = 0; i < list->numEvents; ++i) {
            const vst2::VstEvent* event = list->events[i];
            // The type is checked before the cast, as only MIDI events have that layout. Events
            // are copied because the list belongs to the plug-in; once the store is full, further
            // ones are dropped and the answer is still 1.
            if (event != nullptr && event->type == vst2::kVstMidiType &&
                midiFromPlugin.size() < midiFromPlugin.capacity())
                midiFromPlugin.push_back(*reinterpret_cast<const vst2::VstMidiEvent*>(event));
        }
        return 1;
    }
    case vst2::audioMasterGetSampleRate:
        // Any fraction of the rate is cut off, as the answer is an integer.
        return static_cast<intptr_t>(rate);
    case vst2::audioMasterGetBlockSize:
        return blockSize;
    case vst2::audioMasterGetCurrentProcessLevel:
        // In VST, 0 stands for an unknown process level.
        return 0;
    case vst2::audioMasterGetVendorString:
        // At most 64 bytes are written, including the terminator.
        if (ptr != nullptr) std::snprintf(static_cast<char*>(ptr), 64, "%s", "Vexlo developers");
        return 1;
    case vst2::audioMasterGetProductString:
        if (ptr != nullptr) std::snprintf(static_cast<char*>(ptr), 64, "%s", "Vexlo test host");
        return 1;
    case vst2::audioMasterGetVendorVersion:
        return 1000;
    case vst2::audioMasterCanDo: {
        const char* text = static_cast<const char*>(ptr);
        if (text == nullptr) return 0;
        // Capabilities are matched by exact, case-sensitive text; other names get 0, not known,
        // rather than -1.
        if (std::strcmp(text, "sendVstTimeInfo") == 0 || std::strcmp(text, "sendVstEvents") == 0 ||
            std::strcmp(text, "sendVstMidiEvent") == 0 ||
            std::strcmp(text, "receiveVstEvents") == 0 ||
            std::strcmp(text, "receiveVstMidiEvent") == 0)
            return 1;
        return 0;
    }
    case vst2::audioMasterGetLanguage:
        return 1; // English
    default:
        return 0;
    }
}

} // namespace vsthost
