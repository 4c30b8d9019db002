// Identity and requests: what the record says, every text the host asks for written
// into guarded buffers, capability answers, every request of the opcode range, and a
// seeded fuzz of odd requests after which the plug-in must still process.

#include <climits>
#include <cstring>

#include "checks.h"
#include "guarded.h"

namespace vexlo::validate {

namespace {

// Sizes hosts give for each text, the interface's limits plus the terminating zero.
constexpr size_t kEffectNameSize = 33;
constexpr size_t kVendorSize = 65;
constexpr size_t kProgramNameSize = 25;
constexpr size_t kParameterTextSize = 32;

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

    // Asks for one text; remembers the first overrun or unterminated text.
    void ask(vsthost::Instance& instance, const std::string& what, int32_t opcode, int32_t index,
             size_t size, bool parameterText = false) {
        GuardedBuffer buffer(size);
        buffer.clear(false);
        instance.dispatch(opcode, index, 0, buffer.text());
        ++checked;
        const std::string found = buffer.textProblem();
        if (!found.empty() && problem.empty())
            problem = opcodeName(opcode) + " for " + what + ": " + found + " (" +
                      quoted(buffer.content()) + ")";
        if (parameterText && found.empty() && buffer.writtenLength() > 0)
            longestParameterText = std::max(longestParameterText, buffer.writtenLength() - 1);
    }
};

std::string recordProblem(GuardedBuffer& record, size_t size, const char* what,
                          std::initializer_list<std::pair<size_t, size_t>> texts) {
    if (record.overrun() > 0)
        return std::string(what) + ": " + std::to_string(size + record.overrun()) +
               " bytes written into the " + std::to_string(size) + "-byte record";
    const auto* bytes = static_cast<const char*>(record.data());
    for (auto [offset, length] : texts)
        if (memchr(bytes + offset, 0, length) == nullptr)
            return std::string(what) + ": a label without its terminating zero";
    return {};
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
            const std::string problem =
                recordProblem(properties, sizeof(vst2::VstPinProperties),
                              output ? "output pin properties" : "input pin properties",
                              {{offsetof(vst2::VstPinProperties, label), 64},
                               {offsetof(vst2::VstPinProperties, shortLabel), 8}});
            if (!problem.empty()) return fail(format("pin %d: ", pin + 1) + problem);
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
        texts.ask(*instance, what, vst2::effGetParamName, i, kParameterTextSize, true);
        texts.ask(*instance, what, vst2::effGetParamLabel, i, kParameterTextSize, true);
        texts.ask(*instance, what, vst2::effGetParamDisplay, i, kParameterTextSize, true);
        GuardedBuffer properties(sizeof(vst2::VstParameterProperties));
        properties.clear(true);
        if (instance->dispatch(vst2::effGetParameterProperties, i, 0, properties.data()) != 0) {
            const std::string problem = recordProblem(
                properties, sizeof(vst2::VstParameterProperties), "parameter properties",
                {{offsetof(vst2::VstParameterProperties, label), 64},
                 {offsetof(vst2::VstParameterProperties, shortLabel), 8},
                 {offsetof(vst2::VstParameterProperties, categoryLabel), 24}});
            if (!problem.empty() && texts.problem.empty()) texts.problem = what + ": " + problem;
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
    return pass(format("%d texts end within their buffers (longest parameter text %zu "
                       "characters of %zu)",
                       texts.checked, texts.longestParameterText, kParameterTextSize - 1));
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

void* midiList(Scratch& scratch, std::mt19937_64& random, int count) {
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
    std::string problem = render(*instance, buffers, signal, 2048, 512, 1000.0f);
    instance->dispatch(53); // the old idle request, sent by hosts while processing
    instance->dispatch(vst2::effStopProcess);
    instance->dispatch(vst2::effStartProcess);
    if (problem.empty()) problem = render(*instance, buffers, signal, 2048, 512, 1000.0f);
    if (!problem.empty()) return fail("after the requests: " + problem);
    return pass(format("%d requests answered%s, then processing as before", sent,
                       editor ? " (editor requests left out: there is no window)" : ""));
}

Outcome checkFuzz(Context& context) {
    auto instance = context.instance(44100.0, 512, false);
    auto& random = context.random;
    const bool editor = context.settings.hasEditor();
    const int32_t parameters = instance->numParameters();
    const int32_t programs = instance->numPrograms();
    const int32_t oddIndexes[] = {-1,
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
    const intptr_t oddValues[] = {0, 1, -1, 2, 127, 128, 255, 65535, 1 << 24, INT_MAX, INT_MIN};
    const float oddOpts[] = {
        0.0f,  1.0f, -1.0f, 0.5f, 44100.0f, 1e30f, -1e30f, __builtin_nanf(""), __builtin_inff(),
        1e-40f};
    const float rates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    Scratch scratch;
    const int count = context.scale.fuzzRequests;
    for (int n = 0; n < count; ++n) {
        int32_t opcode;
        if (random() % 8 == 0) {
            const int32_t outside[] = {80, 81, 99, 127, 128, 255, 1000, -1, -2, INT_MAX, INT_MIN};
            opcode = outside[random() % 11];
        } else {
            do
                opcode = static_cast<int32_t>(2 + random() % 78);
            while (editor && isEditorRequest(opcode));
        }
        int32_t index =
            random() % 3 == 0 ? static_cast<int32_t>(random() % 64 - 8) : oddIndexes[random() % 12];
        intptr_t value = oddValues[random() % 11];
        float opt = oddOpts[random() % 10];
        scratch.reset();
        void* ptr = nullptr;
        const int pointerKind = static_cast<int>(random() % 3); // null, zeroed, random bytes
        if (pointerKind == 1) ptr = scratch.main.data();
        if (pointerKind == 2) {
            auto* bytes = static_cast<uint8_t*>(scratch.main.data());
            for (size_t i = 0; i < scratch.main.capacity(); ++i)
                bytes[i] = static_cast<uint8_t>(random());
            bytes[random() % 64] = 0; // texts end somewhere
            bytes[scratch.main.capacity() - 1] = 0;
            ptr = bytes;
        }
        // Where an argument is a size or a pointer, a host gives a true one.
        switch (opcode) {
        case vst2::effSetSampleRate:
            opt = rates[random() % 5];
            break;
        case vst2::effSetBlockSize:
            value = static_cast<intptr_t>(1 + random() % 4096);
            break;
        case 43:
            value = static_cast<intptr_t>(1 + random() % 4096);
            opt = rates[random() % 5];
            break;
        case vst2::effSetChunk:
            value = ptr == nullptr ? 0 : static_cast<intptr_t>(random() % scratch.main.capacity());
            break;
        case vst2::effProcessEvents:
            ptr = pointerKind == 0 ? nullptr
                                   : midiList(scratch, random, static_cast<int>(random() % 9));
            break;
        case 38:
        case 39:
        case 40:
            value = 0;
            break;
        case 41:
        case 42:
        case 69:
            if (pointerKind == 2) ptr = scratch.main.data(), std::memset(ptr, 0, 4096);
            value = random() % 2 ? reinterpret_cast<intptr_t>(scratch.second.data()) : 0;
            break;
        default:
            break;
        }
        const std::string request = format("request %d of %d: ", n + 1, count) +
                                    describeRequest(opcode, index, value, ptr, opt, scratch);
        context.now(request);
        instance->dispatch(opcode, index, value, ptr, opt);
        const std::string overrun = scratch.overrun(request);
        if (!overrun.empty()) return fail(overrun);
    }
    context.now("processing after the fuzz");
    instance->suspend();
    instance->setSampleRate(44100.0);
    instance->setBlockSize(512);
    if (programs > 0) instance->setProgram(0);
    instance->resume();
    Buffers buffers(*instance, 512);
    Signal signal;
    // Odd values may leave odd settings: the output must be sound, not of any level.
    const std::string problem = render(*instance, buffers, signal, 8192, 512, 1e6f);
    if (!problem.empty()) return fail(format("after %d random requests: ", count) + problem);
    return pass(format("%d random requests (seed %llu), then processing as before", count,
                       static_cast<unsigned long long>(context.settings.seed)));
}

} // namespace vexlo::validate
