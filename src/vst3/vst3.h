/*
 * Declares the tables and records through which a host and a plug-in call each other without
 * sharing any compiled code. Control starts at the module entry points: the host runs the entry
 * function, asks for the factory, creates objects by class id, and runs the exit function after
 * releasing them. Each object is reached through FUnknown, whose queryInterface leads from one
 * interface to the next. Audio, parameter changes and timing travel together in one ProcessData
 * per block, while the edit controller deals in normalized parameter values. Method order,
 * parameter types and member order are all part of the binary contract, so a reordering compiles
 * and then calls the wrong slot.
 */
#pragma once

// Our own declarations of the VST 3 binary interface on Linux, written from its published
// layout: interface identifiers, method order, record layouts. Interfaces are C++ classes of
// pure virtual methods without destructors, so their tables match the format's; on Linux the
// records keep their members' natural alignment. Only the VST 3 boundary and its test host
// include this.

#include <cstdint>
#include <cstring>

namespace vst3 {

using tresult = int32_t;
using TBool = uint8_t;
using TUID = char[16];
using FIDString = const char*;
using char16 = char16_t;
using String128 = char16[128];
using ParamID = uint32_t;
using ParamValue = double;
using SpeakerArrangement = uint64_t;

// Results outside Windows.
constexpr tresult kNoInterface = -1;
constexpr tresult kResultOk = 0;
// Has the same value as kResultOk, so success is zero and a plain truth test on a tresult reads
// backwards. Compare with the constant, also for calls that answer a yes or no question.
constexpr tresult kResultTrue = 0;
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = 2;
constexpr tresult kNotImplemented = 3;
constexpr tresult kInternalError = 4;
constexpr tresult kNotInitialized = 5;
constexpr tresult kOutOfMemory = 6;

// Outside Windows an identifier is its four 32-bit words, most significant byte first.
struct Uid {
    char bytes[16];
    // Shifts rather than copying the words, so the byte order does not depend on the machine. For
    // kFUnknownIid the third word 0xC0000000 puts 0xC0 in bytes[8], and the last word 0x00000046
    // puts 0x46 in bytes[15].
    constexpr Uid(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
        : bytes{static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
                static_cast<char>(a),       static_cast<char>(b >> 24), static_cast<char>(b >> 16),
                static_cast<char>(b >> 8),  static_cast<char>(b),       static_cast<char>(c >> 24),
                static_cast<char>(c >> 16), static_cast<char>(c >> 8),  static_cast<char>(c),
                static_cast<char>(d >> 24), static_cast<char>(d >> 16), static_cast<char>(d >> 8),
                static_cast<char>(d)} {}
    // Reads 16 bytes from the pointer whatever its type, so the caller must pass a full
    // identifier. Null compares as unequal instead of being read.
    bool is(const void* other) const {
        return other != nullptr && std::memcmp(bytes, other, 16) == 0;
    }
};

// ---- Base ----------------------------------------------------------------

class FUnknown {
public:
    // On success the caller receives a counted reference and must release it. An object that
    // inherits several interfaces has a separate table pointer for each, so convert to the
    // requested interface before storing into the void pointer; storing plain this can hand out
    // the wrong table.
    virtual tresult queryInterface(const TUID iid, void** object) = 0;
    virtual uint32_t addRef() = 0;
    virtual uint32_t release() = 0;
};
constexpr Uid kFUnknownIid{0x00000000, 0x00000000, 0xC0000000, 0x00000046};

class IPluginBase : public FUnknown {
public:
    // Pairs with terminate: references taken from the context here should be given up there,
    // before the last release.
    virtual tresult initialize(FUnknown* context) = 0;
    virtual tresult terminate() = 0;
};
constexpr Uid kIPluginBaseIid{0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625};

class IBStream : public FUnknown {
public:
    // The values agree with SEEK_SET, SEEK_CUR and SEEK_END on Linux.
    enum SeekMode : int32_t { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };
    // The number of bytes moved comes back apart from the result, so a reader should check the
    // count too and not take success to mean a full buffer.
    virtual tresult read(void* buffer, int32_t bytes, int32_t* bytesRead) = 0;
    virtual tresult write(void* buffer, int32_t bytes, int32_t* bytesWritten) = 0;
    virtual tresult seek(int64_t position, int32_t mode, int64_t* result) = 0;
    virtual tresult tell(int64_t* position) = 0;
};
constexpr Uid kIBStreamIid{0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B};

// ---- Factory -------------------------------------------------------------

struct PFactoryInfo {
    enum : int32_t { kUnicode = 1 << 4 };
    char vendor[64];
    char url[256];
    char email[128];
    int32_t flags;
};

constexpr int32_t kManyInstances = 0x7FFFFFFF;

struct PClassInfo {
    TUID cid;
    int32_t cardinality;
    char category[32];
    char name[64];
};

// Begins with the same four members as PClassInfo, so those offsets agree. PClassInfoW does not
// share this beyond category, because its name is 128 bytes wide instead of 64.
struct PClassInfo2 {
    TUID cid;
    int32_t cardinality;
    char category[32];
    char name[64];
    uint32_t classFlags;
    char subCategories[128];
    char vendor[64];
    char version[64];
    char sdkVersion[64];
};

struct PClassInfoW {
    TUID cid;
    int32_t cardinality;
    char category[32];
    char16 name[64];
    uint32_t classFlags;
    char subCategories[128];
    char16 vendor[64];
    char16 version[64];
    char16 sdkVersion[64];
};

class IPluginFactory : public FUnknown {
public:
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32_t countClasses() = 0;
    virtual tresult getClassInfo(int32_t index, PClassInfo* info) = 0;
    // Both ids are 16 raw bytes despite the string type, with no terminator. They may contain
    // zeros, as kFUnknownIid does in its first byte, so string functions would stop early; compare
    // them with Uid::is.
    virtual tresult createInstance(FIDString cid, FIDString iid, void** object) = 0;
};
constexpr Uid kIPluginFactoryIid{0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F};

// Each later factory derives from the one before, so new methods land after the old slots and a
// host that knows only IPluginFactory can still use the same pointer.
class IPluginFactory2 : public IPluginFactory {
public:
    virtual tresult getClassInfo2(int32_t index, PClassInfo2* info) = 0;
};
constexpr Uid kIPluginFactory2Iid{0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB};

class IPluginFactory3 : public IPluginFactory2 {
public:
    virtual tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) = 0;
    virtual tresult setHostContext(FUnknown* context) = 0;
};
constexpr Uid kIPluginFactory3Iid{0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931};

// ---- Audio records -------------------------------------------------------

enum MediaType : int32_t { kAudio = 0, kEvent = 1 };
enum BusDirection : int32_t { kInput = 0, kOutput = 1 };
enum BusType : int32_t { kMain = 0, kAux = 1 };
enum SymbolicSampleSize : int32_t { kSample32 = 0, kSample64 = 1 };
// One bit stands for one speaker, so the number of set bits is the channel count: 0x3 has two.
constexpr SpeakerArrangement kStereo = 0x3; // left and right
constexpr uint32_t kNoTail = 0;

struct BusInfo {
    enum : uint32_t { kDefaultActive = 1 };
    int32_t mediaType;
    int32_t direction;
    int32_t channelCount;
    String128 name;
    int32_t busType;
    uint32_t flags;
};

struct RoutingInfo {
    int32_t mediaType;
    int32_t busIndex;
    int32_t channel;
};

// Three 32-bit members end at byte 12, and on 64-bit Linux sampleRate starts at 16 after four
// bytes of padding. Packing this record would shift it.
struct ProcessSetup {
    int32_t processMode;
    int32_t symbolicSampleSize;
    int32_t maxSamplesPerBlock;
    double sampleRate;
};

struct AudioBusBuffers {
    int32_t numChannels;
    // One bit per channel, lowest bit first: a value of 2 marks channel 1 as silent and channel 0
    // as not.
    uint64_t silenceFlags;
    // Both members share one address; symbolicSampleSize in ProcessData tells which one applies,
    // kSample32 for the float pointers and kSample64 for the double ones.
    union {
        float** channelBuffers32;
        double** channelBuffers64;
    };
};

struct Chord {
    uint8_t keyNote;
    uint8_t rootNote;
    int16_t chordMask;
};

struct FrameRate {
    uint32_t framesPerSecond;
    uint32_t flags;
};

struct ProcessContext {
    // Apart from the transport states, these bits say which members below hold usable values. A
    // state of 1026 is kPlaying (2) plus kTempoValid (1024): tempo may be read, but the time
    // signature may not.
    enum : uint32_t {
        kPlaying = 1 << 1,
        kCycleActive = 1 << 2,
        kRecording = 1 << 3,
        kSystemTimeValid = 1 << 8,
        kProjectTimeMusicValid = 1 << 9,
        kTempoValid = 1 << 10,
        kBarPositionValid = 1 << 11,
        kCycleValid = 1 << 12,
        kTimeSigValid = 1 << 13,
        kContTimeValid = 1 << 17,
    };
    uint32_t state;
    double sampleRate;
    int64_t projectTimeSamples;
    int64_t systemTime;
    int64_t continousTimeSamples;
    double projectTimeMusic;
    double barPositionMusic;
    double cycleStartMusic;
    double cycleEndMusic;
    double tempo;
    int32_t timeSigNumerator;
    int32_t timeSigDenominator;
    Chord chord;
    int32_t smpteOffsetSubframes;
    FrameRate frameRate;
    int32_t samplesToNextClock;
};

class IParameterChanges;
class IEventList;

struct ProcessData {
    int32_t processMode;
    int32_t symbolicSampleSize;
    // May be zero when the host only wants parameter changes delivered, so processing must not
    // assume there is audio to read or write.
    int32_t numSamples;
    int32_t numInputs;
    int32_t numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    // Can be null, so test it before looking at state.
    ProcessContext* processContext;
};

struct ParameterInfo {
    enum : int32_t {
        kCanAutomate = 1 << 0,
        kIsReadOnly = 1 << 1,
        kIsWrapAround = 1 << 2,
        kIsList = 1 << 3,
        kIsHidden = 1 << 4,
        kIsProgramChange = 1 << 15,
        kIsBypass = 1 << 16,
    };
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    // Zero means continuous; otherwise it is one less than the number of values. With 3 there are
    // four values, and plain value 2 normalizes to 2/3.
    int32_t stepCount;
    ParamValue defaultNormalizedValue;
    int32_t unitId;
    int32_t flags;
};

constexpr int32_t kRootUnitId = 0;
// Goes in parentUnitId of the root unit. It equals kNoProgramListId, but the two belong to
// different members of UnitInfo.
constexpr int32_t kNoParentUnitId = -1;
constexpr int32_t kNoProgramListId = -1;

struct UnitInfo {
    int32_t id;
    int32_t parentUnitId;
    String128 name;
    int32_t programListId;
};

struct ProgramListInfo {
    int32_t id;
    String128 name;
    int32_t programCount;
};

// ---- Processing ----------------------------------------------------------

class IParamValueQueue : public FUnknown {
public:
    virtual ParamID getParameterId() = 0;
    virtual int32_t getPointCount() = 0;
    // Offsets count samples from the start of the current block, and points come in rising offset
    // order. The last point holds the value that remains in force after the block.
    virtual tresult getPoint(int32_t index, int32_t& sampleOffset, ParamValue& value) = 0;
    virtual tresult addPoint(int32_t sampleOffset, ParamValue value, int32_t& index) = 0;
};
constexpr Uid kIParamValueQueueIid{0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA};

class IParameterChanges : public FUnknown {
public:
    virtual int32_t getParameterCount() = 0;
    virtual IParamValueQueue* getParameterData(int32_t index) = 0;
    // The id is passed by reference, which means an address at the binary level. Taking it by
    // value would still compile but would read that address as the id.
    virtual IParamValueQueue* addParameterData(const ParamID& id, int32_t& index) = 0;
};
constexpr Uid kIParameterChangesIid{0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D};

class IComponent : public IPluginBase {
public:
    // The array parameter is really a pointer, so sizeof gives the pointer's size; copy 16 bytes
    // explicitly.
    virtual tresult getControllerClassId(TUID classId) = 0;
    virtual tresult setIoMode(int32_t mode) = 0;
    virtual int32_t getBusCount(int32_t type, int32_t direction) = 0;
    virtual tresult getBusInfo(int32_t type, int32_t direction, int32_t index, BusInfo& bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo& in, RoutingInfo& out) = 0;
    virtual tresult activateBus(int32_t type, int32_t direction, int32_t index, TBool state) = 0;
    virtual tresult setActive(TBool state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
};
constexpr Uid kIComponentIid{0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802};

class IAudioProcessor : public FUnknown {
public:
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32_t inputCount,
                                       SpeakerArrangement* outputs, int32_t outputCount) = 0;
    virtual tresult getBusArrangement(int32_t direction, int32_t index,
                                      SpeakerArrangement& arrangement) = 0;
    virtual tresult canProcessSampleSize(int32_t symbolicSampleSize) = 0;
    virtual uint32_t getLatencySamples() = 0;
    // Called while the component is inactive, before setActive and setProcessing turn processing
    // on. That makes it the place to learn the largest block and the sample rate that buffers must
    // be sized for.
    virtual tresult setupProcessing(ProcessSetup& setup) = 0;
    virtual tresult setProcessing(TBool state) = 0;
    // Runs on the host's real-time thread, so an implementation should avoid locks, allocation and
    // file access.
    virtual tresult process(ProcessData& data) = 0;
    virtual uint32_t getTailSamples() = 0;
};
constexpr Uid kIAudioProcessorIid{0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D};

// ---- Edit controller -----------------------------------------------------

class IComponentHandler : public FUnknown {
public:
    virtual tresult beginEdit(ParamID id) = 0;
    // Belongs between beginEdit and endEdit for the same id, so that the host can record the
    // changes as one gesture.
    virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
    virtual tresult endEdit(ParamID id) = 0;
    virtual tresult restartComponent(int32_t flags) = 0;
};
constexpr Uid kIComponentHandlerIid{0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6};
// The restart flags are bits and combine: values and titles together are 2 | 8 = 10.
constexpr int32_t kParamValuesChanged = 1 << 1;
constexpr int32_t kParamTitlesChanged = 1 << 3;

class IEditController : public IPluginBase {
public:
    // Receives the state written by the component's getState, which lets the controller bring its
    // parameter values in line with the processor.
    virtual tresult setComponentState(IBStream* state) = 0;
    // Has the same signature as IComponent::setState, so a single class deriving from both would
    // override the two with one function and could not tell the calls apart.
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual int32_t getParameterCount() = 0;
    virtual tresult getParameterInfo(int32_t index, ParameterInfo& info) = 0;
    // The text buffer arrives as a bare pointer; write at most 128 units, terminator included.
    virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                          String128 string) = 0;
    virtual tresult getParamValueByString(ParamID id, char16* string,
                                          ParamValue& valueNormalized) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    virtual void* createView(FIDString name) = 0; // no editor: always null
};
constexpr Uid kIEditControllerIid{0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E};

class IUnitInfo : public FUnknown {
public:
    virtual int32_t getUnitCount() = 0;
    virtual tresult getUnitInfo(int32_t index, UnitInfo& info) = 0;
    virtual int32_t getProgramListCount() = 0;
    virtual tresult getProgramListInfo(int32_t index, ProgramListInfo& info) = 0;
    virtual tresult getProgramName(int32_t listId, int32_t programIndex, String128 name) = 0;
    virtual tresult getProgramInfo(int32_t listId, int32_t programIndex, const char* attribute,
                                   String128 value) = 0;
    virtual tresult hasProgramPitchNames(int32_t listId, int32_t programIndex) = 0;
    virtual tresult getProgramPitchName(int32_t listId, int32_t programIndex, int16_t pitch,
                                        String128 name) = 0;
    virtual int32_t getSelectedUnit() = 0;
    virtual tresult selectUnit(int32_t unitId) = 0;
    virtual tresult getUnitByBus(int32_t type, int32_t direction, int32_t busIndex, int32_t channel,
                                 int32_t& unitId) = 0;
    virtual tresult setUnitProgramData(int32_t listOrUnitId, int32_t programIndex,
                                       IBStream* data) = 0;
};
constexpr Uid kIUnitInfoIid{0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1};

// The processor and the controller reach each other through this when the host connects them.
class IMessage;
class IConnectionPoint : public FUnknown {
public:
    // Each side is given the other, so two objects that both keep a counted reference hold each
    // other alive until disconnect.
    virtual tresult connect(IConnectionPoint* other) = 0;
    virtual tresult disconnect(IConnectionPoint* other) = 0;
    virtual tresult notify(IMessage* message) = 0;
};
constexpr Uid kIConnectionPointIid{0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1};

// ---- Module entry points -------------------------------------------------

using GetFactoryProc = IPluginFactory* (*)();
using ModuleEntryProc = bool (*)(void*);
using ModuleExitProc = bool (*)();

} // namespace vst3
