// Identity and requests: what the record says, every text the host asks for written
// into guarded buffers, capability answers, every request of the opcode range, and a
// seeded fuzz of odd requests after which the plug-in must still process.

#include <climits>
#include <cstring>

#include "apart.h"
#include "checks.h"
#include "guarded.h"

namespace vexlo::validate {

namespace {

// Sizes hosts give for each text, the interface's limits plus the terminating zero.
constexpr size_t kEffectNameSize = 33;
constexpr size_t kVendorSize = 65;
constexpr size_t kProgramNameSize = 25;

std::string quoted(const std::string& text) {
    std::string shown = text.size() > 48 ? text.substr(0, 45) + "..." : text;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return "\"" + shown + "\"";
}

struct TextCheck {
    int checked = 0;
    size_t longestParameterText = 0;
    std::string problem;
    std::string noted;

    // Asks for one text; remembers the first overrun or unterminated text.
    void ask(vsthost::Instance& instance, const std::string& what, int32_t opcode, int32_t index,
             size_t size) {
        GuardedBuffer buffer(size);
        buffer.clear(false);
        instance.dispatch(opcode, index, 0, buffer.text());
        ++checked;
        const std::string found = buffer.textProblem();
        if (!found.empty() && problem.empty())
            problem = opcodeName(opcode) + " for " + what + ": " + found + " (" +
                      quoted(buffer.content()) + ")";
    }

    void askParameter(vsthost::Instance& instance, const std::string& what, int32_t opcode,
                      int32_t index) {
        const ParameterText answer = askParameterText(instance, opcode, index);
        ++checked;
        longestParameterText = std::max(longestParameterText, answer.length);
        if (answer.problem.empty()) return;
        const std::string text = opcodeName(opcode) + " for " + what + ": " + answer.problem +
                                 " (" + quoted(answer.shown) + ")";
        if (!answer.fitsInRoomyHosts && problem.empty()) problem = text;
        if (answer.fitsInRoomyHosts && noted.empty())
            noted = text + format(", which fits in the %zu bytes most hosts give",
                                  kRoomyParameterTextSize);
    }
};

struct RecordText {
    size_t offset, length;
    const char* name;
};

// A record's texts must end within their fields. A short label that fills all of its 8
// bytes is only noted: the interface gives 8 as its length without saying whether the
// terminating zero is among them, and the next field keeps a reader inside the record.
struct RecordProblem {
    std::string text;
    bool onlyNoted = false;
};

RecordProblem recordProblem(GuardedBuffer& record, size_t size, const char* what,
                            std::initializer_list<RecordText> texts) {
    if (record.overrun() > 0)
        return {std::string(what) + ": " + std::to_string(size + record.overrun()) +
                " bytes written into the " + std::to_string(size) + "-byte record"};
    const auto* bytes = static_cast<const char*>(record.data());
    RecordProblem noted;
    for (const RecordText& field : texts) {
        if (memchr(bytes + field.offset, 0, field.length) != nullptr) continue;
        const std::string problem = std::string(what) + ": a " + field.name + " of " +
                                    std::to_string(field.length) +
                                    " characters without its terminating zero (" +
                                    quoted(std::string(bytes + field.offset, field.length)) + ")";
        if (field.length > 8) return {problem};
        if (noted.text.empty())
            noted = {problem + ", which hosts that read it as a text run past", true};
    }
    return noted;
}

} // namespace

Outcome checkRecord(Context& context) {
    auto instance = context.instance(44100.0, 512, false);
    const vst2::AEffect& record = *instance->effect();
    if (record.processReplacing == nullptr)
        return fail("no processReplacing: VST 2.4 hosts process through it");
    if (record.numInputs < 0 || record.numOutputs < 0 || record.numInputs > 256 ||
        record.numOutputs > 256)
        return fail(format("impossible channel counts: %d in, %d out", record.numInputs,
                           record.numOutputs));
    if (record.numParams < 0 || record.numPrograms < 0)
        return fail(format("negative counts: %d parameters, %d programs", record.numParams,
                           record.numPrograms));
    if (record.numOutputs == 0) return fail("no outputs");

    std::vector<std::string> warnings;
    if ((record.flags & vst2::effFlagsCanReplacing) == 0)
        warnings.push_back("effFlagsCanReplacing is not set");
    if (record.uniqueID == 0) warnings.push_back("unique id 0 (hosts tell plug-ins apart by it)");
    const intptr_t vstVersion = instance->dispatch(vst2::effGetVstVersion);
    if (vstVersion < 2400)
        warnings.push_back(format("VST version %d", static_cast<int>(vstVersion)));

    // Pin properties into guarded records: labels must end within their fields.
    for (int output = 0; output < 2; ++output) {
        const int count = output ? record.numOutputs : record.numInputs;
        for (int pin = 0; pin < count; ++pin) {
            GuardedBuffer properties(sizeof(vst2::VstPinProperties));
            properties.clear(true);
            const int32_t opcode =
                output ? vst2::effGetOutputProperties : vst2::effGetInputProperties;
            if (instance->dispatch(opcode, pin, 0, properties.data()) == 0) continue;
            const RecordProblem problem =
                recordProblem(properties, sizeof(vst2::VstPinProperties),
                              output ? "output pin properties" : "input pin properties",
                              {{offsetof(vst2::VstPinProperties, label), 64, "label"},
                               {offsetof(vst2::VstPinProperties, shortLabel), 8, "short label"}});
            if (problem.text.empty()) continue;
            const std::string where = format("pin %d: ", pin + 1);
            if (!problem.onlyNoted) return fail(where + problem.text);
            if (warnings.empty()) warnings.push_back(where + problem.text);
        }
    }
    std::string flags;
    if (record.flags & vst2::effFlagsCanReplacing) flags += ", replacing";
    if (record.flags & vst2::effFlagsProgramChunks) flags += ", chunks";
    if (record.flags & vst2::effFlagsHasEditor) flags += ", editor";
    if (record.flags & vst2::effFlagsIsSynth) flags += ", instrument";
    if (record.flags & vst2::effFlagsCanDoubleReplacing) flags += ", double";
    // The tail hosts keep processing for once the input is silent (0: not said, 1: none).
    const intptr_t tail = instance->dispatch(vst2::effGetTailSize);
    if (tail < 0)
        warnings.push_back(format("a negative tail of %ld samples", static_cast<long>(tail)));
    std::string detail = format(
        "%d in, %d out, %d parameters, %d programs, flags %d (%s), "
        "id 0x%08x, VST %d, category %d, tail %ld samples",
        record.numInputs, record.numOutputs, record.numParams, record.numPrograms, record.flags,
        flags.empty() ? "none" : flags.c_str() + 2, static_cast<unsigned>(record.uniqueID),
        static_cast<int>(vstVersion),
        static_cast<int>(instance->dispatch(vst2::effGetPlugCategory)), static_cast<long>(tail));
    if (!warnings.empty()) return warn(warnings[0] + "; " + detail);
    return pass(detail);
}

Outcome checkTexts(Context& context) {
    auto instance = context.instance(44100.0, 512, false);
    TextCheck texts;
    texts.ask(*instance, "the effect name", vst2::effGetEffectName, 0, kEffectNameSize);
    texts.ask(*instance, "the vendor", vst2::effGetVendorString, 0, kVendorSize);
    texts.ask(*instance, "the product", vst2::effGetProductString, 0, kVendorSize);
    for (int i = 0; i < instance->numParameters(); ++i) {
        const std::string what = format("parameter %d", i);
        texts.askParameter(*instance, what, vst2::effGetParamName, i);
        texts.askParameter(*instance, what, vst2::effGetParamLabel, i);
        texts.askParameter(*instance, what, vst2::effGetParamDisplay, i);
        GuardedBuffer properties(sizeof(vst2::VstParameterProperties));
        properties.clear(true);
        if (instance->dispatch(vst2::effGetParameterProperties, i, 0, properties.data()) != 0) {
            const RecordProblem problem = recordProblem(
                properties, sizeof(vst2::VstParameterProperties), "parameter properties",
                {{offsetof(vst2::VstParameterProperties, label), 64, "label"},
                 {offsetof(vst2::VstParameterProperties, shortLabel), 8, "short label"},
                 {offsetof(vst2::VstParameterProperties, categoryLabel), 24, "category label"}});
            std::string& kept = problem.onlyNoted ? texts.noted : texts.problem;
            if (!problem.text.empty() && kept.empty()) kept = what + ": " + problem.text;
        }
    }
    for (int p = 0; p < instance->numPrograms(); ++p) {
        const std::string what = format("program %d", p);
        texts.ask(*instance, what, vst2::effGetProgramNameIndexed, p, kProgramNameSize);
        instance->setProgram(p);
        texts.ask(*instance, what, vst2::effGetProgramName, 0, kProgramNameSize);
    }
    if (instance->numPrograms() > 0) instance->setProgram(0);
    if (!texts.problem.empty()) return fail(texts.problem);
    const std::string detail =
        format("%d texts end within their buffers (longest parameter text "
               "%zu characters of %zu)",
               texts.checked, texts.longestParameterText, kParameterTextSize - 1);
    if (!texts.noted.empty()) return warn(texts.noted + "; " + detail);
    return pass(detail);
}

Outcome checkCapabilities(Context& context) {
    auto instance = context.instance(44100.0, 512, false);
    static const char* const kQuestions[] = {
        "sendVstEvents",
        "sendVstMidiEvent",
        "receiveVstEvents",
        "receiveVstMidiEvent",
        "receiveVstTimeInfo",
        "offline",
        "midiProgramNames",
        "bypass",
        "plugAsChannelInsert",
        "plugAsSend",
        "mixDynamic",
        "noRealTime",
        "multipass",
        "metapass",
        "1in1out",
        "1in2out",
        "2in1out",
        "2in2out",
        "2in4out",
        "4in2out",
        "4in4out",
        "4in8out",
        "8in4out",
        "8in8out",
        "receiveVstSysexEvent",
        "sendVstTimeInfo",
        "startStopProcess",
        "shellCategory",
        "an unknown capability",
    };
    std::string yes, no, odd;
    for (const char* question : kQuestions) {
        const intptr_t answer = instance->canDo(question);
        if (answer == 1)
            yes += std::string(yes.empty() ? "" : ", ") + question;
        else if (answer == -1)
            no += std::string(no.empty() ? "" : ", ") + question;
        else if (answer != 0 && odd.empty())
            odd = format("answers %ld to \"%s\" (1, -1 or 0 expected)", static_cast<long>(answer),
                         question);
    }
    const std::string detail =
        "can do: " + (yes.empty() ? std::string("none of those asked") : yes) +
        "; cannot: " + (no.empty() ? std::string("none said") : no);
    if (!odd.empty()) return warn(odd + "; " + detail);
    return pass(detail);
}

namespace {

bool isEditorRequest(int32_t opcode) {
    return (opcode >= 13 && opcode <= 21) || (opcode >= 59 && opcode <= 61) || opcode == 55;
}

struct Scratch {
    // Room for any record the interface passes, zeroed before each request.
    GuardedBuffer main{4096};
    GuardedBuffer second{4096};
    std::vector<uint8_t> events; // a VstEvents list with its MIDI records
    void reset() {
        main.clear(true);
        second.clear(true);
    }
    std::string overrun(const std::string& request) const {
        if (main.overrun() == 0 && second.overrun() == 0) return {};
        return request + " wrote past the end of a 4096-byte host buffer";
    }
};

// deltaFrames inside a block of 512, or anywhere (odd requests).
void* midiList(Scratch& scratch, std::mt19937_64& random, int count, bool withinBlock) {
    const size_t header = offsetof(vst2::VstEvents, events);
    const size_t pointers = sizeof(vst2::VstEvent*) * static_cast<size_t>(std::max(count, 2));
    scratch.events.assign(header + pointers + sizeof(vst2::VstMidiEvent) * count, 0);
    auto* list = reinterpret_cast<vst2::VstEvents*>(scratch.events.data());
    list->numEvents = count;
    auto** slots = reinterpret_cast<vst2::VstEvent**>(scratch.events.data() + header);
    auto* midi = reinterpret_cast<vst2::VstMidiEvent*>(scratch.events.data() + header + pointers);
    for (int i = 0; i < count; ++i) {
        midi[i].type = vst2::kVstMidiType;
        midi[i].byteSize = sizeof(vst2::VstMidiEvent);
        const int offsets[] = {0, 1, 63, 511, 4096, -1, INT_MAX};
        midi[i].deltaFrames = offsets[random() % 7];
        if (withinBlock) midi[i].deltaFrames = std::clamp(midi[i].deltaFrames, 0, 511);
        for (char& byte : midi[i].midiData)
            byte = static_cast<char>(random());
        slots[i] = reinterpret_cast<vst2::VstEvent*>(&midi[i]);
    }
    return list;
}

std::string describeRequest(int32_t opcode, int32_t index, intptr_t value, const void* ptr,
                            float opt, const Scratch& scratch) {
    const char* pointer = ptr == nullptr                 ? "null"
                          : ptr == scratch.main.text()   ? "a host buffer"
                          : ptr == scratch.events.data() ? "a MIDI event list"
                                                         : "host data";
    return opcodeName(opcode) + format(" index %d value %lld ptr %s opt %g", index,
                                       static_cast<long long>(value), pointer,
                                       static_cast<double>(opt));
}

} // namespace

Outcome checkRequests(Context& context) {
    auto instance = context.instance(44100.0, 512, false);
    const bool editor = context.settings.hasEditor();
    std::vector<uint8_t> chunk = instance->getChunk();
    const std::string display = instance->numParameters() > 0 ? instance->parameterDisplay(0) : "";
    Scratch scratch;
    int sent = 0;
    for (int32_t opcode = 2; opcode <= 79; ++opcode) {
        if (editor && isEditorRequest(opcode)) continue;
        scratch.reset();
        int32_t index = 0;
        intptr_t value = 0;
        void* ptr = scratch.main.data();
        float opt = 0.0f;
        switch (opcode) {
        case vst2::effSetProgramName:
            std::strcpy(scratch.main.text(), "Validator");
            break;
        case vst2::effSetSampleRate:
            opt = 44100.0f;
            break;
        case vst2::effSetBlockSize:
            value = 512;
            break;
        case 14: // effEditOpen: there is no window to give
            ptr = nullptr;
            break;
        case vst2::effSetChunk:
            ptr = chunk.empty() ? scratch.main.data() : chunk.data();
            value = static_cast<intptr_t>(chunk.size());
            break;
        case vst2::effString2Parameter:
            std::strcpy(scratch.main.text(), display.c_str());
            break;
        case 42:
            value = reinterpret_cast<intptr_t>(scratch.second.data());
            break;
        case 43:
            value = 512;
            opt = 44100.0f;
            break;
        case vst2::effCanDo:
            std::strcpy(scratch.main.text(), "receiveVstTimeInfo");
            break;
        case 69:
            value = reinterpret_cast<intptr_t>(scratch.second.data());
            break;
        case 73:
            value = 44100;
            break;
        case 74:
            opt = 1.0f;
            break;
        default:
            break;
        }
        const std::string request = describeRequest(opcode, index, value, ptr, opt, scratch);
        if (!context.beginCase(opcode, request)) continue;
        instance->dispatch(opcode, index, value, ptr, opt);
        ++sent;
        const std::string overrun = scratch.overrun(request);
        if (!overrun.empty()) return fail(overrun);
    }

    // The requests a host sends around processing, with audio in between.
    context.now("processing after every request");
    instance->setSampleRate(44100.0);
    instance->setBlockSize(512);
    instance->resume();
    Buffers buffers(*instance, 512);
    Signal signal;
    std::string problem = render(*instance, buffers, signal, 2048, 512, kAnyLevel);
    instance->dispatch(53); // the old idle request, sent by hosts while processing
    instance->dispatch(vst2::effStopProcess);
    instance->dispatch(vst2::effStartProcess);
    if (problem.empty()) problem = render(*instance, buffers, signal, 2048, 512, kAnyLevel);
    if (!problem.empty()) return fail("after the requests: " + problem);
    return pass(format("%d requests answered%s, then processing as before", sent,
                       editor ? " (editor requests left out: there is no window)" : ""));
}

namespace {

// What a request's pointer argument is, by the interface: hosts give a buffer to every
// request that writes or reads through it, and null only where it is not used.
enum class Pointer {
    Unused,   // any value, null included
    TextIn,   // a text the host wrote
    Out,      // a buffer or a record the plug-in fills
    RecordIn, // a record the host filled (zeros are a valid one)
    Chunk,    // chunk bytes, with their size in value
    Events,   // a VstEvents list
    Window,   // the editor's window: there is none to give
};

Pointer pointerOf(int32_t opcode) {
    switch (opcode) {
    case vst2::effSetProgramName:
    case vst2::effString2Parameter:
    case vst2::effCanDo:
        return Pointer::TextIn;
    case vst2::effGetProgramName:
    case vst2::effGetParamLabel:
    case vst2::effGetParamDisplay:
    case vst2::effGetParamName:
    case 13: // effEditGetRect: a pointer to the rectangle's pointer
    case vst2::effGetChunk:
    case vst2::effGetProgramNameIndexed:
    case vst2::effGetInputProperties:
    case vst2::effGetOutputProperties:
    case vst2::effGetEffectName:
    case 46: // effGetErrorText
    case vst2::effGetVendorString:
    case vst2::effGetProductString:
    case vst2::effGetParameterProperties:
    case 70: // effShellGetNextPlugin: the name
        return Pointer::Out;
    case 38: // the offline requests: records of files and tasks, value counts them
    case 39:
    case 40:
    case 41: // effProcessVarIo
    case 42: // effSetSpeakerArrangement: value and ptr
    case 62: // the MIDI program and key name records name the entry asked for
    case 63:
    case 64:
    case 66:
    case 69: // effGetSpeakerArrangement: value and ptr receive a pointer each
    case 75: // effBeginLoadBank, effBeginLoadProgram: the patch's description
    case 76:
        return Pointer::RecordIn;
    case vst2::effSetChunk:
        return Pointer::Chunk;
    case vst2::effProcessEvents:
        return Pointer::Events;
    case 14:
        return Pointer::Window;
    default:
        return Pointer::Unused;
    }
}

// The value argument is a second pointer for these.
bool valueIsPointer(int32_t opcode) {
    return opcode == 42 || opcode == 69;
}

constexpr double kNullShare = 0.25; // of the child time limit, for the null requests

} // namespace

namespace {

struct Request {
    int32_t opcode = 0;
    int32_t index = 0;
    intptr_t value = 0;
    void* ptr = nullptr;
    float opt = 0.0f;
};

// One seeded draw: opcodes inside and outside the range, odd indexes, values and options,
// and the buffers a host gives where the request takes one.
class RequestDraw {
public:
    RequestDraw(vsthost::Instance& instance, bool editor) : editor(editor) {
        const int32_t parameters = instance.numParameters();
        const int32_t programs = instance.numPrograms();
        const int32_t indexes[] = {-1,
                                   0,
                                   1,
                                   2,
                                   parameters - 1,
                                   parameters,
                                   parameters + 1,
                                   programs,
                                   programs + 1,
                                   INT_MIN,
                                   INT_MAX,
                                   1 << 20};
        std::copy(std::begin(indexes), std::end(indexes), oddIndexes);
    }

    Request next(std::mt19937_64& random, Scratch& scratch, bool eventsWithinBlock) {
        Request r;
        if (random() % 8 == 0) {
            const int32_t outside[] = {80, 81, 99, 127, 128, 255, 1000, -1, -2, INT_MAX, INT_MIN};
            r.opcode = outside[random() % 11];
        } else {
            do
                r.opcode = static_cast<int32_t>(2 + random() % 78);
            while (editor && isEditorRequest(r.opcode));
        }
        r.index =
            random() % 3 == 0 ? static_cast<int32_t>(random() % 64 - 8) : oddIndexes[random() % 12];
        const intptr_t oddValues[] = {0, 1, -1, 2, 127, 128, 255, 65535, 1 << 24, INT_MAX, INT_MIN};
        r.value = oddValues[random() % 11];
        const float oddOpts[] = {
            0.0f,  1.0f, -1.0f, 0.5f, 44100.0f, 1e30f, -1e30f, __builtin_nanf(""), __builtin_inff(),
            1e-40f};
        r.opt = oddOpts[random() % 10];
        scratch.reset();
        const Pointer contract = pointerOf(r.opcode);
        int pointerKind = static_cast<int>(random() % 3); // null, zeroed, random bytes
        if (contract != Pointer::Unused && pointerKind == 0) pointerKind = 1;
        if (contract == Pointer::RecordIn) pointerKind = 1;
        if (pointerKind == 1) r.ptr = scratch.main.data();
        if (pointerKind == 2) {
            auto* bytes = static_cast<uint8_t*>(scratch.main.data());
            for (size_t i = 0; i < scratch.main.capacity(); ++i)
                bytes[i] = static_cast<uint8_t>(random());
            bytes[random() % 64] = 0; // texts end somewhere
            bytes[scratch.main.capacity() - 1] = 0;
            r.ptr = bytes;
        }
        if (contract == Pointer::Window) r.ptr = nullptr;
        // Where an argument is a size or a pointer, a host gives a true one.
        const float rates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
        switch (r.opcode) {
        case vst2::effSetSampleRate:
            r.opt = rates[random() % 5];
            break;
        case vst2::effSetBlockSize:
            r.value = static_cast<intptr_t>(1 + random() % 4096);
            break;
        case 43:
            r.value = static_cast<intptr_t>(1 + random() % 4096);
            r.opt = rates[random() % 5];
            break;
        case vst2::effSetChunk:
            r.value = static_cast<intptr_t>(random() % scratch.main.capacity());
            break;
        case vst2::effProcessEvents:
            r.ptr = midiList(scratch, random, static_cast<int>(random() % 9), eventsWithinBlock);
            break;
        case 38:
        case 39:
        case 40:
            r.value = 0;
            break;
        default:
            break;
        }
        if (valueIsPointer(r.opcode)) r.value = reinterpret_cast<intptr_t>(scratch.second.data());
        return r;
    }

private:
    bool editor;
    int32_t oddIndexes[12];
};

// A text a host writes is one a person typed: printable, and no longer than its field.
void printable(void* text, size_t longest) {
    if (text == nullptr) return;
    auto* bytes = static_cast<unsigned char*>(text);
    size_t i = 0;
    for (; i < longest && bytes[i] != 0; ++i)
        bytes[i] = static_cast<unsigned char>(0x20 + bytes[i] % 0x5f);
    bytes[i] = 0;
}

int32_t within(int64_t drawn, int32_t count) {
    return static_cast<int32_t>(((drawn % count) + count) % count);
}

// What a host may send, and whether the instance is on (rates, block sizes and speaker
// arrangements change only while it is off; processing starts only while it is on).
struct HostContract {
    bool on = false;

    // Brings a drawn request inside the contract: indexes to existing parameters, programs,
    // pins and MIDI channels, switches to 0 or 1, printable texts (program names within 24
    // characters). False
    // where the request has no such form (damaged chunks are the state checks' to send).
    // The counts are read from the record each time: a setting may change the pins, and
    // hosts read them again when told.
    bool admit(Request& r, const vst2::AEffect& record) const {
        const int32_t parameters = record.numParams, programs = record.numPrograms;
        const int32_t inputs = record.numInputs, outputs = record.numOutputs;
        auto index = [&](int32_t count) {
            if (count <= 0) return false;
            r.index = within(r.index, count);
            return true;
        };
        if (isEditorRequest(r.opcode)) return false; // no host asks without an editor flag
        switch (r.opcode) {
        case vst2::effSetProgram:
            if (programs <= 0) return false;
            r.value = within(r.value, programs);
            return true;
        case vst2::effSetProgramName:
            printable(r.ptr, 24);
            return true;
        case vst2::effCanDo:
            printable(r.ptr, 64);
            return true;
        case vst2::effGetParamLabel:
        case vst2::effGetParamDisplay:
        case vst2::effGetParamName:
        case 26: // effCanBeAutomated
        case vst2::effString2Parameter:
            printable(r.ptr, 64);
            return index(parameters);
        case vst2::effGetParameterProperties:
            return index(parameters);
        case vst2::effGetProgramNameIndexed:
            return index(programs);
        case vst2::effGetInputProperties:
            return index(inputs);
        case vst2::effGetOutputProperties:
            return index(outputs);
        case vst2::effGetChunk:
            r.index = r.index != 0 ? 1 : 0; // the bank or the current program
            return true;
        case vst2::effMainsChanged:
        case 44: // effSetBypass
            r.value = r.value != 0 ? 1 : 0;
            return true;
        case 77: // effSetProcessPrecision
            r.value = r.value != 0 ? 1 : 0;
            return !on;
        case vst2::effSetSampleRate:
        case vst2::effSetBlockSize:
        case 43:
            return !on;
        case 62: // the MIDI program and key names: index is the channel
        case 63:
        case 64:
        case 65:
        case 66:
            r.index = within(r.index, 16);
            return true;
        case vst2::effStartProcess:
        case vst2::effStopProcess:
        case vst2::effProcessEvents:
            return on;
        case vst2::effSetChunk:
        case 41: // effProcessVarIo: a zeroed record has no buffers
        case 42: // effSetSpeakerArrangement: a zeroed record is no arrangement
            return false;
        default:
            return true;
        }
    }
};

} // namespace

Outcome checkFuzz(Context& context) {
    auto instance = context.instance(44100.0, 512, false);
    auto& random = context.random;
    const bool editor = context.settings.hasEditor();
    const int32_t programs = instance->numPrograms();
    HostContract contract;
    RequestDraw draw(*instance, editor);
    Scratch scratch;
    const int count = context.scale.fuzzRequests;
    auto processAfter = [&](const std::string& what) {
        if (contract.on) instance->suspend();
        instance->setSampleRate(44100.0);
        instance->setBlockSize(512);
        if (programs > 0) instance->setProgram(0);
        instance->resume();
        Buffers buffers(*instance, 512);
        Signal signal;
        // Odd values may leave odd settings: the output must be sound, not of any level.
        const std::string problem = render(*instance, buffers, signal, 8192, 512, kAnyLevel);
        return problem.empty() ? problem : what + problem;
    };

    // First the requests a host may send, in random order and with random arguments inside
    // what each request allows: a crash or unsound output afterwards is the plug-in's fault.
    // Every draw happens before the case is run or skipped, so a run resumed after a crash
    // sends the same requests.
    int admitted = 0;
    for (int n = 0; n < count; ++n) {
        Request r = draw.next(random, scratch, true);
        if (!contract.admit(r, *instance->effect())) continue;
        ++admitted;
        const std::string request =
            format("request %d of %d: ", n + 1, count) +
            describeRequest(r.opcode, r.index, r.value, r.ptr, r.opt, scratch);
        // After a crash the run goes on in a fresh instance from the next request.
        if (!context.beginCase(n, request)) continue;
        instance->dispatch(r.opcode, r.index, r.value, r.ptr, r.opt);
        if (r.opcode == vst2::effMainsChanged) contract.on = r.value != 0;
        const std::string overrun = scratch.overrun(request);
        if (!overrun.empty()) return fail(overrun);
    }
    if (context.beginCase(count, "processing after the random requests")) {
        context.now("processing after the random requests");
        const std::string problem =
            processAfter(format("after %d random requests inside the host contract: ", admitted));
        if (!problem.empty()) return fail(problem);
    }

    // Then odd requests no host sends (indexes past the counts, switches at 255, events
    // outside the block) in a fresh instance: a crash there is noted, not failed.
    instance = context.instance(44100.0, 512, false);
    contract.on = false;
    std::vector<std::string> notes;
    for (int n = 0; n < count; ++n) {
        Request r = draw.next(random, scratch, false);
        const std::string request =
            format("odd request %d of %d: ", n + 1, count) +
            describeRequest(r.opcode, r.index, r.value, r.ptr, r.opt, scratch);
        if (!context.beginCase(count + 1 + n, request, true)) continue;
        instance->dispatch(r.opcode, r.index, r.value, r.ptr, r.opt);
        if (r.opcode == vst2::effMainsChanged) contract.on = r.value != 0;
        const std::string overrun = scratch.overrun(request);
        if (!overrun.empty()) {
            notes.push_back(overrun + " (outside the host contract)");
            break;
        }
    }
    if (context.beginCase(2 * count + 1, "processing after the odd requests", true)) {
        context.now("processing after the odd requests");
        const std::string problem = processAfter(format("after %d odd requests: ", count));
        if (!problem.empty()) notes.push_back(problem + " (outside the host contract)");
    }
    instance.reset();
    const std::string detail =
        format("%d random requests inside the host contract and %d odd ones (seed %llu), each "
               "with the buffers a host gives, then processing as before",
               admitted, count, static_cast<unsigned long long>(context.settings.seed));

    // Null where the request takes a buffer is outside the contract: a crash there is
    // noted, each request in a child of its own.
    context.now("requests with null where the request takes a buffer");
    std::string nullCrashes;
    int nullRequests = 0;
    for (int32_t opcode = 2; opcode <= 79; ++opcode) {
        const Pointer contract = pointerOf(opcode);
        if (contract == Pointer::Unused || contract == Pointer::Window) continue;
        if (editor && isEditorRequest(opcode)) continue;
        ++nullRequests;
        const ApartRun run = runApart(context.settings.timeoutSeconds * kNullShare / 8, [&](auto) {
            auto alone = context.instance(44100.0, 512, false);
            alone->dispatch(opcode, 0, 0, nullptr, 0.0f);
            return std::string();
        });
        if (!run.finished)
            nullCrashes += (nullCrashes.empty() ? "" : ", ") + opcodeName(opcode) + " " +
                           (run.ending.empty() ? run.problem : run.ending);
    }
    if (!nullCrashes.empty())
        notes.push_back("with null where the request takes a buffer (hosts give one): " +
                        nullCrashes);
    if (!notes.empty()) {
        std::string text;
        for (const std::string& note : notes)
            text += note + "; ";
        return warn(text + detail);
    }
    return pass(detail +
                format("; %d requests also take null where they need a buffer", nullRequests));
}

} // namespace vexlo::validate
