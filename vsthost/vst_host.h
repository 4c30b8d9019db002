#pragma once

// A small VST 2.4 host: loads a plug-in shared object with dlopen, creates an
// instance the way real hosts do (entry point, then effOpen) and drives it
// through its dispatcher, parameter and process callbacks. Used by the tests
// and by the command-line tool and its validator.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/vst2.h"

namespace vsthost {

// What the host answers to the plug-in's time information request.
struct Transport {
    bool answerTimeInfo = true; // false: the request gets null
    bool playing = false;
    bool recording = false;
    bool ppqValid = true;
    bool tempoValid = true;
    bool barsValid = true;
    bool timeSignatureValid = true;
    bool cycleActive = false;
    double tempo = 120.0;
    double ppqPosition = 0.0; // quarter notes at the start of the next block
    double barStartPosition = 0.0;
    double cycleStart = 0.0;
    double cycleEnd = 0.0;
    double samplePosition = 0.0;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
    bool advanceWhilePlaying = true; // process() moves the positions on by the block length
};

struct Options {
    intptr_t hostVersion = vst2::kVstVersion; // answer to audioMasterVersion (0 refuses)
    bool nullHostCallback = false;            // call the entry point with no callback at all
    bool sendOpen = true;                     // effOpen right after the entry point
};

// A loaded shared object. Instances keep it alive.
class Library {
public:
    // Returns null and fills error when the file cannot be loaded or has no entry point.
    static std::shared_ptr<Library> open(const std::string& path, std::string& error);
    ~Library();
    vst2::EntryPoint entryPoint() const { return entry; }
    const std::string& path() const { return filePath; }

private:
    Library() = default;
    void* handle = nullptr;
    vst2::EntryPoint entry = nullptr;
    std::string filePath;
};

// What the host is calling in a plug-in, for a tool that explains a crash, a hang or an
// exception by the call it happened in.
enum class Call : int32_t {
    Load,         // dlopen: the library's constructors
    EntryPoint,   // VSTPluginMain
    Dispatcher,   // with the opcode
    Process,      // processReplacing
    SetParameter, // setParameter
    GetParameter, // getParameter
    Unload,       // dlclose: the library's destructors
};

// Told of each call into any plug-in, on the calling thread, before and after it (not after
// it when it throws), and of callbacks that name a record already closed. It runs around
// processReplacing, so it must be cheap and call no C library function.
class CallObserver {
public:
    virtual void enter(Call call, int32_t opcode) = 0;
    virtual void leave(Call call) = 0;
    virtual void calledAfterClose(int32_t opcode) = 0;

protected:
    ~CallObserver() = default;
};
void observeCalls(CallObserver* observer); // null: none

struct HostRequest {
    int32_t opcode;
    int32_t index;
    intptr_t value;
};

class Instance {
public:
    // Creates one plug-in instance. Returns null with a message in error when the
    // library cannot be loaded, the entry point returns null or the record is not
    // a VST 2.4 effect.
    static std::unique_ptr<Instance> create(const std::string& path, std::string& error,
                                            const Options& options = {});
    static std::unique_ptr<Instance> create(std::shared_ptr<Library> library, std::string& error,
                                            const Options& options = {});
    ~Instance(); // sends effMainsChanged 0 if resumed, then effClose

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // The record as the plug-in filled it.
    vst2::AEffect* effect() const { return record; }
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                      float opt = 0.0f);

    int numParameters() const;
    int numPrograms() const;
    int numInputs() const;
    int numOutputs() const;

    // Texts through the dispatcher (empty when the plug-in writes nothing).
    std::string effectName();
    std::string vendorName();
    std::string productName();
    std::string parameterName(int index);
    std::string parameterLabel(int index);
    std::string parameterDisplay(int index);
    std::string programName();                 // current program
    std::string programNameIndexed(int index); // empty when refused
    bool canBeAutomated(int index);
    intptr_t canDo(const char* capability);
    bool parameterProperties(int index, vst2::VstParameterProperties& out);

    float getParameter(int index);
    void setParameter(int index, float normalised);
    bool setParameterFromText(int index, const std::string& text); // effString2Parameter
    int findParameter(const std::string& name);                    // by name, or -1

    void setProgram(int index);
    int program();

    // Audio configuration.
    void setSampleRate(double rate);
    void setBlockSize(int frames);
    void resume();  // effMainsChanged 1 (with effStartProcess)
    void suspend(); // effMainsChanged 0 (with effStopProcess)
    double sampleRate() const { return rate; }

    // One block through processReplacing; advances the transport when playing.
    void process(float** inputs, float** outputs, int frames);
    // Convenience: planar stereo vectors of equal length, processed in blocks of blockSize.
    void processStereo(const std::vector<float>& inLeft, const std::vector<float>& inRight,
                       std::vector<float>& outLeft, std::vector<float>& outRight, int blockSize);

    // Saved state.
    std::vector<uint8_t> getChunk();
    bool setChunk(const std::vector<uint8_t>& bytes);

    // MIDI (events go with the next block, through effProcessEvents).
    intptr_t sendMidi(const std::vector<vst2::VstMidiEvent>& events);

    Transport& transport() { return timeline; }

    // What the plug-in asked of the host.
    const std::vector<HostRequest>& requests() const { return seen; }
    int countRequests(int32_t opcode) const;
    void clearRequests() { seen.clear(); }
    // Outgoing MIDI that the plug-in handed to the host.
    const std::vector<vst2::VstMidiEvent>& receivedMidi() const { return midiFromPlugin; }

    // The answer to a host request; public so the callback can reach it.
    intptr_t answer(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);

private:
    Instance() = default;
    std::string askText(int32_t opcode, int index = 0);
    std::shared_ptr<Library> library;
    vst2::AEffect* record = nullptr;
    Options options;
    Transport timeline;
    vst2::VstTimeInfo timeInfo{};
    std::vector<HostRequest> seen;
    std::vector<vst2::VstMidiEvent> midiFromPlugin;
    double rate = 44100.0;
    int blockSize = 512;
    bool resumed = false;
};

} // namespace vsthost
