#pragma once

// Our own declarations of the VST 2.4 binary interface, written from the
// published record layouts. Only the host boundary (and hosts) include this.

#include <cstddef>
#include <cstdint>

namespace vst2 {

struct AEffect;

using HostCallback = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                                  void* ptr, float opt);
using DispatcherProc = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                                    void* ptr, float opt);
using ProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs,
                             int32_t sampleFrames);
using ProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                   int32_t sampleFrames);
using SetParameterProc = void (*)(AEffect* effect, int32_t index, float value);
using GetParameterProc = float (*)(AEffect* effect, int32_t index);
using EntryPoint = AEffect* (*)(HostCallback hostCallback);

// ---- Records -------------------------------------------------------------

struct AEffect {
    int32_t magic;
    DispatcherProc dispatcher;
    ProcessProc process; // old accumulating call; never set by us
    SetParameterProc setParameter;
    GetParameterProc getParameter;
    int32_t numPrograms;
    int32_t numParams;
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;
    intptr_t reserved1;
    intptr_t reserved2;
    int32_t initialDelay;
    int32_t realQualities;
    int32_t offQualities;
    float ioRatio;
    void* object;
    void* user;
    int32_t uniqueID;
    int32_t version;
    ProcessProc processReplacing;
    ProcessDoubleProc processDoubleReplacing;
    char future[56];
};

struct VstTimeInfo {
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    double ppqPos;
    double tempo;
    double barStartPos;
    double cycleStartPos;
    double cycleEndPos;
    int32_t timeSigNumerator;
    int32_t timeSigDenominator;
    int32_t smpteOffset;
    int32_t smpteFrameRate;
    int32_t samplesToNextClock;
    int32_t flags;
};

struct VstEvent {
    int32_t type;
    int32_t byteSize;
    int32_t deltaFrames;
    int32_t flags;
    char data[16];
};

struct VstMidiEvent {
    int32_t type; // kVstMidiType
    int32_t byteSize;
    int32_t deltaFrames;
    int32_t flags;
    int32_t noteLength;
    int32_t noteOffset;
    char midiData[4];
    char detune;
    char noteOffVelocity;
    char reserved1;
    char reserved2;
};

struct VstEvents {
    int32_t numEvents;
    intptr_t reserved;
    VstEvent* events[2]; // variable length: numEvents pointers
};

struct VstPinProperties {
    char label[64];
    int32_t flags;
    int32_t arrangementType;
    char shortLabel[8];
    char future[48];
};

struct VstParameterProperties {
    float stepFloat;
    float smallStepFloat;
    float largeStepFloat;
    char label[64];
    int32_t flags;
    int32_t minInteger;
    int32_t maxInteger;
    int32_t stepInteger;
    int32_t largeStepInteger;
    char shortLabel[8];
    int16_t displayIndex;
    int16_t category;
    int16_t numParametersInCategory;
    int16_t reserved;
    char categoryLabel[24];
    char future[16];
};

// ---- Effect opcodes (host -> plug-in dispatcher) ---------------------------

// clang-format off

enum EffectOpcode : int32_t {
    effOpen = 0,                      // no arguments; hosts send it right after the entry point
    effClose = 1,                     // deletes the plug-in; the record is gone afterwards
    effSetProgram = 2,                // value = program index
    effGetProgram = 3,                // result = current program
    effSetProgramName = 4,            // ptr = name text
    effGetProgramName = 5,            // ptr = char[25] receiving the current program name
    effGetParamLabel = 6,             // index, ptr = char[32] receiving the unit
    effGetParamDisplay = 7,           // index, ptr = char[32] receiving the value text
    effGetParamName = 8,              // index, ptr = char[32] receiving the name
    effSetSampleRate = 10,            // opt = sample rate
    effSetBlockSize = 11,             // value = largest block size
    effMainsChanged = 12,             // value = 1 on, 0 off
    effGetChunk = 23,                 // ptr = void** receiving the data; result = size
    effSetChunk = 24,                 // ptr = data, value = size; result 1 when loaded
    effProcessEvents = 25,            // ptr = VstEvents*
    effCanBeAutomated = 26,           // index; result 1 or 0
    effString2Parameter = 27,         // index, ptr = text; result 1 when applied
    effGetProgramNameIndexed = 29,    // index, ptr = char[25]; result 1 or 0
    effGetInputProperties = 33,       // index, ptr = VstPinProperties*
    effGetOutputProperties = 34,      // index, ptr = VstPinProperties*
    effGetPlugCategory = 35,          // result = category
    effSetBypass = 44,                // value = 1 bypass
    effGetEffectName = 45,            // ptr = char[33]
    effGetVendorString = 47,          // ptr = char[65]
    effGetProductString = 48,         // ptr = char[65]
    effGetVendorVersion = 49,         // result = vendor version
    effCanDo = 51,                    // ptr = capability text; result 1, -1 or 0
    effGetTailSize = 52,              // result = tail in samples
    effGetParameterProperties = 56,   // index, ptr = VstParameterProperties*
    effGetVstVersion = 58,            // result = 2400
    effStartProcess = 71,             // no arguments
    effStopProcess = 72,              // no arguments
    effSetProcessPrecision = 77,      // value = 0 for 32-bit, 1 for 64-bit; result 1 accepted
    effGetNumMidiInputChannels = 78,  // result = channel count
    effGetNumMidiOutputChannels = 79, // result = channel count
};

// ---- Host opcodes (plug-in -> host callback) -------------------------------

enum HostOpcode : int32_t {
    audioMasterAutomate = 0,                // index, opt = value
    audioMasterVersion = 1,                 // result = host's VST version; 0 refuses
    audioMasterCurrentId = 2,               // result = id of the plug-in being loaded
    audioMasterIdle = 3,                    // no arguments
    audioMasterGetTime = 7,                 // value = wanted flags; result = VstTimeInfo*
    audioMasterProcessEvents = 8,           // ptr = VstEvents*
    audioMasterIOChanged = 13,              // no arguments
    audioMasterSizeWindow = 15,             // index = width, value = height
    audioMasterGetSampleRate = 16,          // result = sample rate
    audioMasterGetBlockSize = 17,           // result = block size
    audioMasterGetCurrentProcessLevel = 23, // result = process level
    audioMasterGetAutomationState = 24,     // result = automation state
    audioMasterGetVendorString = 32,        // ptr = char[65]
    audioMasterGetProductString = 33,       // ptr = char[65]
    audioMasterGetVendorVersion = 34,       // result = version
    audioMasterCanDo = 37,                  // ptr = text; result 1, -1 or 0
    audioMasterGetLanguage = 38,            // result = language
    audioMasterUpdateDisplay = 42,          // no arguments
    audioMasterBeginEdit = 43,              // index = parameter
    audioMasterEndEdit = 44,                // index = parameter
};

// clang-format on

// ---- Constants and flags ---------------------------------------------------

constexpr int32_t kEffectMagic = 0x56737450; // 'VstP'
constexpr int32_t kVstVersion = 2400;

enum EffectFlags : int32_t {
    effFlagsHasEditor = 1,
    effFlagsCanReplacing = 16,
    effFlagsProgramChunks = 32,
    effFlagsIsSynth = 256,
    effFlagsNoSoundInStop = 512,
    effFlagsCanDoubleReplacing = 4096,
};

enum TimeInfoFlags : int32_t {
    kVstTransportChanged = 1,
    kVstTransportPlaying = 1 << 1,
    kVstTransportCycleActive = 1 << 2,
    kVstTransportRecording = 1 << 3,
    kVstNanosValid = 1 << 8,
    kVstPpqPosValid = 1 << 9,
    kVstTempoValid = 1 << 10,
    kVstBarsValid = 1 << 11,
    kVstCyclePosValid = 1 << 12,
    kVstTimeSigValid = 1 << 13,
};

constexpr int32_t kVstMidiType = 1;

enum PinFlags : int32_t {
    kVstPinIsActive = 1,
    kVstPinIsStereo = 2,
};

enum ParameterFlags : int32_t {
    kVstParameterIsSwitch = 1,
    kVstParameterUsesIntegerMinMax = 2,
    kVstParameterUsesFloatStep = 4,
    kVstParameterUsesIntStep = 8,
};

// effGetPlugCategory's answers.
enum PlugCategory : int32_t {
    kPlugCategUnknown = 0,
    kPlugCategEffect = 1,
    kPlugCategSynth = 2,
    kPlugCategAnalysis = 3,
    kPlugCategMastering = 4,
    kPlugCategSpatializer = 5,
    kPlugCategRoomFx = 6,
    kPlugCategSurroundFx = 7,
    kPlugCategRestoration = 8,
    kPlugCategOfflineProcess = 9,
    kPlugCategShell = 10,
    kPlugCategGenerator = 11,
};

enum ProcessPrecision : int32_t {
    kVstProcessPrecision32 = 0,
    kVstProcessPrecision64 = 1,
};

// ---- Layout checks -----------------------------------------------------------

constexpr size_t P = sizeof(void*);
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == P);
static_assert(offsetof(AEffect, process) == 2 * P);
static_assert(offsetof(AEffect, setParameter) == 3 * P);
static_assert(offsetof(AEffect, getParameter) == 4 * P);
static_assert(offsetof(AEffect, numPrograms) == 5 * P);
static_assert(offsetof(AEffect, flags) == 5 * P + 16);
static_assert(sizeof(VstEvent) == 32);
static_assert(sizeof(VstMidiEvent) == 32);
static_assert(sizeof(VstPinProperties) == 128);
static_assert(sizeof(VstParameterProperties) == 152);
static_assert(offsetof(VstTimeInfo, timeSigNumerator) == 64);
static_assert(sizeof(VstTimeInfo) == 88);
static_assert(offsetof(VstEvents, events) == 2 * P);

#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit target: the offsets hosts rely on.
static_assert(sizeof(AEffect) == 144);
static_assert(offsetof(AEffect, numParams) == 24);
static_assert(offsetof(AEffect, numInputs) == 28);
static_assert(offsetof(AEffect, numOutputs) == 32);
static_assert(offsetof(AEffect, flags) == 36);
static_assert(offsetof(AEffect, initialDelay) == 48);
static_assert(offsetof(AEffect, realQualities) == 52);
static_assert(offsetof(AEffect, offQualities) == 56);
static_assert(offsetof(AEffect, ioRatio) == 60);
static_assert(offsetof(AEffect, object) == 64);
static_assert(offsetof(AEffect, user) == 68);
static_assert(offsetof(AEffect, uniqueID) == 72);
static_assert(offsetof(AEffect, version) == 76);
static_assert(offsetof(AEffect, processReplacing) == 80);
static_assert(offsetof(AEffect, processDoubleReplacing) == 84);
static_assert(offsetof(AEffect, future) == 88);
static_assert(sizeof(VstEvents) == 16);
#else
// 64-bit targets (x86_64, aarch64): natural alignment of the same fields.
static_assert(offsetof(AEffect, reserved1) == 64);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, ioRatio) == 92);
static_assert(offsetof(AEffect, object) == 96);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(offsetof(AEffect, future) == 136);
static_assert(sizeof(AEffect) == 192);
static_assert(sizeof(VstEvents) == 32);
#endif

} // namespace vst2
