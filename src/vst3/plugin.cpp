// The VST 3 boundary: the factory, the processor component and the edit controller. Like the
// other two boundaries it only translates; the framework and the effect do the work. The state
// is the VST 2.4 build's chunk, so a state moves between the formats.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "effect/vexlo.h"
#include "host/state_chunk.h"
#include "vst3/vst3.h"

namespace vexlo::vst3 {

using namespace ::vst3;

namespace {

// Our classes and the private door between them.
constexpr Uid kProcessorCid{0x48C43477, 0x4BEE42FF, 0xB44F82F9, 0xB6CB0807};
constexpr Uid kControllerCid{0xBBE3D3D6, 0xC4F04A80, 0x95EB455A, 0xBB31A641};
// Processor::queryInterface answers this id with its plain object pointer, and Controller::connect
// asks for it to reach the processor directly.
constexpr Uid kProcessorSelfIid{0xF1E6B899, 0x29314DC6, 0xB8FEBA94, 0x98C2B291};

// Parameter ids: the VST 2.4 parameter indices, then the two the format adds.
constexpr ParamID kBypassId = 1000;
// This id and kBypassId lie outside the effect's own ids, which double as indices into its
// parameter table. The table therefore has to stay at 1000 entries or fewer, or an index would
// collide with them.
constexpr ParamID kProgramId = 1001;
constexpr int32_t kProgramListId = 1;
// A state larger than this is damaged data.
constexpr int64_t kMaxStateSize = 1 << 20;

// Converts UTF-8 to UTF-16 and cuts what does not fit. The capacity counts char16 units including
// the terminator and must be at least 1. Going on only while n + 2 is below it leaves room for a
// surrogate pair and the terminator: with 128, a pair begun at n = 125 fills 125 and 126, and the
// zero lands in 127.
void copyUtf16(char16* out, size_t capacity, const std::string& text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n + 2 < capacity;) {
        const auto byte = static_cast<unsigned char>(text[i]);
        uint32_t code = byte;
        // The lead byte tells how many continuation bytes follow, and the mask on the next line
        // strips its length bits: 0x1F, 0x0F or 0x07 for one, two or three of them. For the bytes
        // C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
        int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
        if (extra > 0) code = byte & (0x3F >> extra);
        // A sequence cut off by the end of the text is dropped, since the loop below would
        // otherwise read past the last byte.
        if (i + static_cast<size_t>(extra) >= text.size()) break;
        for (int k = 1; k <= extra; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += static_cast<size_t>(extra) + 1;
        // Code points above 0xFFFF need two units. For 0x1F600 the remainder is 0xF600; its upper
        // ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out[n++] = static_cast<char16>(0xD800 + (code >> 10));
            out[n++] = static_cast<char16>(0xDC00 + (code & 0x3FF));
        } else {
            out[n++] = static_cast<char16>(code);
        }
    }
    out[n] = 0;
}

// The way back from UTF-16, ending at the first zero unit or at capacity, so a host buffer filled
// to the brim without a terminator is not overrun.
std::string toUtf8(const char16* text, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
        uint32_t code = text[i];
        // A high surrogate is joined with the low one after it, and the ++i inside the sum
        // consumes that second unit. The bound on i + 1 is tested before the neighbour is read. A
        // surrogate without its partner stays as it is and takes the three-byte form below.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < capacity && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits. For 0x20AC these are 0x2, 0x02 and 0x2C, which
            // gives E2 82 AC.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// The array reference lets the compiler deduce N, so a field's size cannot be passed wrongly.
// Longer text is cut and still terminated, and the fixed format keeps a percent sign in the text
// from being interpreted.
template <size_t N> void copyText(char (&out)[N], const char* text) {
    std::snprintf(out, N, "%s", text);
}

// The whole of what a stream holds from its position on, or false when it is damaged or larger
// than any state.
bool readStream(IBStream* stream, std::vector<uint8_t>& out) {
    if (stream == nullptr) return false;
    out.clear();
    uint8_t buffer[4096];
    for (;;) {
        int32_t got = 0;
        // A failed read ends the stream once some bytes have arrived, and they are kept; a failure
        // on the very first read means there is no state.
        if (stream->read(buffer, sizeof buffer, &got) != kResultOk) return !out.empty();
        // An empty stream also ends here with true and no bytes, so loadState has to test for
        // empty data itself.
        if (got <= 0) return true;
        // A count larger than the buffer would make the insert below copy memory beyond it.
        if (got > static_cast<int32_t>(sizeof buffer)) return false;
        // The limit is tested before the bytes are added, so out does not grow past it. 256 full
        // buffers of 4096 bytes reach exactly 1 << 20 and are accepted; one byte more is refused.
        if (static_cast<int64_t>(out.size()) + got > kMaxStateSize) return false;
        out.insert(out.end(), buffer, buffer + got);
        // A partly filled buffer is taken as the end of the stream, which saves a further call
        // that would deliver nothing.
        if (got < static_cast<int32_t>(sizeof buffer)) return true;
    }
}

// Writes in pieces of at most 65536 bytes and advances by what the stream reports as taken, so
// partial writes are continued. A size of zero succeeds without a call.
bool writeStream(IBStream* stream, const uint8_t* data, size_t size) {
    if (stream == nullptr) return false;
    size_t done = 0;
    while (done < size) {
        int32_t wrote = 0;
        const auto part = static_cast<int32_t>(std::min<size_t>(size - done, 1 << 16));
        // The interface takes a non-const pointer, hence the cast. A reported count of zero has to
        // fail as well, because done would stand still and the loop would not end.
        if (stream->write(const_cast<uint8_t*>(data + done), part, &wrote) != kResultOk ||
            wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// A state from a stream, all or nothing: a chunk cut short would leave its first values
// applied, so the values from before are put back.
tresult loadState(Vexlo& effect, IBStream* stream) {
    std::vector<uint8_t> data;
    if (!readStream(stream, data) || data.empty()) return kResultFalse;
    // buildChunk leaves the current values in effect.chunk and returns their length. They are
    // copied out before the new data is loaded, so the way back does not depend on what that
    // shared buffer holds afterwards.
    const size_t size = vst2host::buildChunk(effect);
    const std::vector<uint8_t> before(effect.chunk.begin(),
                                      effect.chunk.begin() + static_cast<std::ptrdiff_t>(size));
    if (vst2host::loadChunk(effect, data.data(), data.size()) == 1) return kResultOk;
    // Even after a successful return to the old values the caller gets kResultFalse, because the
    // state it offered was not taken.
    vst2host::loadChunk(effect, before.data(), before.size());
    return kResultFalse;
}

// Reference counting shared by the two classes.
class Counted {
protected:
    // Counting starts at 1 for whoever creates the object; Factory::createInstance gives that
    // reference back once the requested interface holds its own. The counter is atomic so that
    // hosts may take and drop references on different threads.
    std::atomic<uint32_t> references{1};
};

// The transport of the block being processed, moved on to the start of each span.
class Vst3Transport final : public qel::HostConnection {
public:
    // Translates the host's context into the framework's. Fields whose validity flag is missing
    // keep the value the caller put in, and without a context nothing is written and the answer is
    // false.
    bool readTransport(qel::ProcessContext& out) override {
        if (context == nullptr) return false;
        const ProcessContext& in = *context;
        // A missing host rate is replaced by the one already in out, as the musical position below
        // is worked out from it.
        const double rate = in.sampleRate > 0.0 ? in.sampleRate : out.sampleRate;
        out.playing = (in.state & ProcessContext::kPlaying) != 0;
        out.recording = (in.state & ProcessContext::kRecording) != 0;
        out.cycleActive = (in.state & ProcessContext::kCycleActive) != 0;
        out.tempoValid = (in.state & ProcessContext::kTempoValid) != 0 && in.tempo > 0.0;
        out.ppqValid = (in.state & ProcessContext::kProjectTimeMusicValid) != 0;
        out.samplePosition = static_cast<double>(in.projectTimeSamples) + offset;
        if (out.tempoValid) out.tempo = in.tempo;
        if (out.ppqValid) {
            // The host's musical position belongs to the first sample of the block, so a later
            // span adds the quarter notes passed since. An offset of 24000 samples at 120 beats
            // per minute and 48000 Hz gives 24000 * 120 / (60 * 48000) = 1. While the transport
            // stands still, the position does not move.
            const double moved = out.playing && out.tempoValid && rate > 0.0
                                     ? offset * in.tempo / (60.0 * rate)
                                     : 0.0;
            out.ppqPosition = in.projectTimeMusic + moved;
            if (in.state & ProcessContext::kBarPositionValid)
                out.barStartPosition = in.barPositionMusic;
        }
        if (in.state & ProcessContext::kCycleValid) {
            out.cycleStart = in.cycleStartMusic;
            out.cycleEnd = in.cycleEndMusic;
        }
        // Both numbers must be positive as well as flagged valid, so a zero denominator does not
        // reach code that divides by it.
        if ((in.state & ProcessContext::kTimeSigValid) && in.timeSigNumerator > 0 &&
            in.timeSigDenominator > 0) {
            out.timeSigNumerator = in.timeSigNumerator;
            out.timeSigDenominator = in.timeSigDenominator;
        }
        return true;
    }
    void sendEvents(const qel::MidiEvent*, int32_t) override {}

    // Belongs to the host and is set only while Processor::process runs; null at other times makes
    // readTransport answer false.
    const ProcessContext* context = nullptr;
    // Start of the current span in samples from the beginning of the host's block.
    int32_t offset = 0;
};

// ---- The processor -------------------------------------------------------

class Processor final : public IComponent,
                        public IAudioProcessor,
                        public IConnectionPoint,
                        private Counted {
public:
    Processor() : effect(new Vexlo(PresetLoading::Library)) {
        transport = new Vst3Transport();
        // The effect's host member takes ownership; the raw pointer is kept beside it so that
        // process can set the context and the offset.
        effect->host.reset(transport);
        // Takes the starting values as known to the host, so the first block does not send every
        // one of them as a change.
        noteReported();
    }

    tresult queryInterface(const TUID iid, void** object) override {
        if (object == nullptr) return kInvalidArgument;
        *object = nullptr;
        // Each interface base brings its own FUnknown, so the cast must name one of them. Going
        // through IComponent gives a host the same pointer each time it asks for FUnknown, which
        // is how it recognises one object behind several interfaces.
        if (kFUnknownIid.is(iid) || kIPluginBaseIid.is(iid) || kIComponentIid.is(iid))
            *object = static_cast<IComponent*>(this);
        else if (kIAudioProcessorIid.is(iid))
            *object = static_cast<IAudioProcessor*>(this);
        else if (kIConnectionPointIid.is(iid))
            *object = static_cast<IConnectionPoint*>(this);
        else if (kProcessorSelfIid.is(iid))
            *object = this; // not counted: only our controller asks, inside this module
        else
            return kNoInterface;
        // The private id hands out a borrowed pointer. Counting it would need a matching release,
        // which Controller does not make, and the processor would then outlive its host's
        // references.
        if (!kProcessorSelfIid.is(iid)) addRef();
        return kResultOk;
    }
    uint32_t addRef() override { return ++references; }
    uint32_t release() override {
        // The result of the decrement is kept in a local because two threads could both see zero
        // on a second read, and because no member may be touched after the delete.
        const uint32_t left = --references;
        if (left == 0) delete this;
        return left;
    }

    tresult initialize(FUnknown*) override { return kResultOk; }
    tresult terminate() override { return kResultOk; }

    tresult getControllerClassId(TUID classId) override {
        if (classId == nullptr) return kInvalidArgument;
        std::memcpy(classId, kControllerCid.bytes, 16);
        return kResultOk;
    }
    tresult setIoMode(int32_t) override { return kResultOk; }
    // One audio bus for input and one for output; other media types, such as events, have none.
    int32_t getBusCount(int32_t type, int32_t) override { return type == kAudio ? 1 : 0; }
    tresult getBusInfo(int32_t type, int32_t direction, int32_t index, BusInfo& bus) override {
        if (type != kAudio || index != 0 || (direction != kInput && direction != kOutput))
            return kInvalidArgument;
        std::memset(&bus, 0, sizeof bus);
        bus.mediaType = kAudio;
        bus.direction = direction;
        bus.channelCount = 2;
        copyUtf16(bus.name, 128, direction == kInput ? "Stereo In" : "Stereo Out");
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult activateBus(int32_t type, int32_t, int32_t index, TBool) override {
        return type == kAudio && index == 0 ? kResultOk : kInvalidArgument;
    }
    tresult setActive(TBool state) override {
        if (!state) return kResultOk;
        try {
            // Resuming may allocate the engine's buffers, and an exception must not travel into
            // the host, so failure becomes a result code.
            effect->resume();
        } catch (...) {
            return kOutOfMemory; // the engine's buffers; tried again at the first block
        }
        // The first block starts from the values its changes bring, as a VST 2.4 host's
        // resume after setting its parameters would.
        effect->stateChanged.store(true);
        return kResultOk;
    }
    tresult setState(IBStream* state) override {
        const tresult result = loadState(*effect, state);
        noteReported(); // the host gives the same state to the controller
        return result;
    }
    tresult getState(IBStream* state) override {
        // Only the first size bytes of the chunk buffer are the state, so that length is written
        // and not the size of the buffer.
        const size_t size = vst2host::buildChunk(*effect);
        return writeStream(state, effect->chunk.data(), size) ? kResultOk : kResultFalse;
    }

    tresult setBusArrangements(SpeakerArrangement* inputs, int32_t inputCount,
                               SpeakerArrangement* outputs, int32_t outputCount) override {
        // Only one stereo bus on each side is accepted. Nothing is stored on a refusal; the host
        // can ask getBusArrangement for the layout that holds.
        const bool stereo = inputCount == 1 && outputCount == 1 && inputs != nullptr &&
                            outputs != nullptr && inputs[0] == kStereo && outputs[0] == kStereo;
        return stereo ? kResultTrue : kResultFalse;
    }
    tresult getBusArrangement(int32_t direction, int32_t index,
                              SpeakerArrangement& arrangement) override {
        if (index != 0 || (direction != kInput && direction != kOutput)) return kInvalidArgument;
        arrangement = kStereo;
        return kResultOk;
    }
    tresult canProcessSampleSize(int32_t size) override {
        return size == kSample32 ? kResultTrue : kResultFalse;
    }
    uint32_t getLatencySamples() override { return static_cast<uint32_t>(effect->latency); }
    // Stores the set-up for a later preparation and does not resize anything itself. The negated
    // comparisons below also refuse a rate that is not a number, since every ordinary comparison
    // with it is false.
    tresult setupProcessing(ProcessSetup& setup) override {
        if (setup.symbolicSampleSize != kSample32) return kResultFalse;
        // Outside 8 kHz .. 768 kHz the engine's windows and lines cannot be sized sensibly.
        if (!(setup.sampleRate >= qel::kLowestSampleRate) ||
            !(setup.sampleRate <= qel::kHighestSampleRate))
            return kResultFalse;
        effect->sampleRate.store(setup.sampleRate);
        // A block size of zero or less is raised to 1, so what is sized from it is not empty.
        effect->blockSize.store(std::max<int32_t>(1, setup.maxSamplesPerBlock));
        effect->prepared.store(false); // prepared again for the new set-up when activated
        return kResultOk;
    }
    tresult setProcessing(TBool) override { return kResultOk; }
    tresult process(ProcessData& data) override;
    uint32_t getTailSamples() override {
        const int32_t tail = effect->tailSamples();
        return tail <= 1 ? kNoTail : static_cast<uint32_t>(tail);
    }

    tresult connect(IConnectionPoint*) override { return kResultOk; }
    tresult disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult notify(IMessage*) override { return kResultOk; }

    // The texts that come from the preset library, which only the processor reads.
    std::string libraryText(int32_t index, float plain) {
        std::string text;
        // This one is a text and not a value, so plain has no meaning for it and the effect's
        // current text is returned.
        if (index == param::loaded) return effect->displayText(index);
        // The effect gets the first say on the wording; when it declines, the parameter's general
        // format is used.
        if (!effect->formatValue(index, text, plain))
            text = effect->parameters[static_cast<size_t>(index)].defaultText(plain);
        return text;
    }

private:
    // One point of a host automation queue: the offset counts samples from the block's start, and
    // the value is normalised and already limited to 0..1 by process.
    struct Change {
        int32_t offset;
        ParamID id;
        double value;
    };
    // Changes kept per block; more are applied at the block's start.
    static constexpr int32_t kMaxChanges = 512;

    // Carries out one change on the effect. Ids from param::loaded up, apart from the two added
    // ones, fall through without effect, as the text parameters cannot be set.
    void apply(const Change& change) {
        const auto value = static_cast<float>(change.value);
        if (change.id == kBypassId) {
            effect->setBypass(value >= 0.5f);
        } else if (change.id == kProgramId) {
            // The normalised value is spread over the program indices: with 5 programs, 0.5 * 4
            // selects index 2. The parameters this changes are deliberately not noted in reported,
            // so reportChanges sends them to the host.
            effect->setProgram(static_cast<int32_t>(
                std::lround(value * static_cast<float>(effect->programs.size() - 1))));
        } else if (change.id < static_cast<ParamID>(param::loaded)) {
            const auto index = static_cast<int32_t>(change.id);
            effect->setNormalized(index, value);
            // The value is read back instead of copied from the change because reportChanges
            // compares exactly. A value the effect rounds would otherwise look like a change of
            // its own and be echoed to the host.
            reported[index] = effect->normalizedValue(index); // the host's own change
        }
    }

    // The values the host was last told of, so it hears of those the plug-in changed itself.
    void noteReported() {
        for (int32_t i = 0; i < param::loaded; ++i)
            reported[i] = effect->normalizedValue(i);
    }
    // A loaded preset or program changes values behind the host's back: each goes out as a
    // change at the block's start, so the host and its controller follow.
    void reportChanges(IParameterChanges* out) {
        // Without an output list nothing is marked as reported, so the differences stay pending
        // for a later block.
        if (out == nullptr) return;
        for (int32_t i = 0; i < param::loaded; ++i) {
            const float now = effect->normalizedValue(i);
            if (now == reported[i]) continue;
            int32_t queueIndex = 0, pointIndex = 0;
            IParamValueQueue* queue = out->addParameterData(static_cast<ParamID>(i), queueIndex);
            // A point the host does not take leaves reported as it was, and the same change is
            // offered again after the next block.
            if (queue == nullptr || queue->addPoint(0, now, pointIndex) != kResultOk) continue;
            reported[i] = now;
        }
    }

    // Runs the effect over samples from up to but not including to. Empty spans are skipped,
    // inputs may be null and are passed on as null, while both outputs must exist, which process
    // checks first.
    void processSpan(float** inputs, float** outputs, int32_t from, int32_t to) {
        if (to <= from) return;
        float* in[2] = {inputs[0] ? inputs[0] + from : nullptr,
                        inputs[1] ? inputs[1] + from : nullptr};
        float* out[2] = {outputs[0] + from, outputs[1] + from};
        // Must be set before the effect runs, as readTransport adds it to the host's position for
        // the block.
        transport->offset = from;
        effect->processBlock(in, out, to - from);
    }

    std::unique_ptr<Vexlo> effect;
    Vst3Transport* transport; // owned by the effect
    // A fixed array inside the object gives process its room for sorting without allocating on the
    // audio thread.
    Change changes[kMaxChanges];
    float reported[param::loaded] = {};
};

// Splits the block at the parameter changes so that each takes effect at its own sample. The
// changes are collected and sorted first, then spans of audio and changes alternate, and finally
// the values the effect changed by itself are reported back.
tresult Processor::process(ProcessData& data) {
    // Gather the block's changes in the order of their offsets; no allocation.
    int32_t count = 0;
    if (IParameterChanges* in = data.inputParameterChanges) {
        const int32_t queues = in->getParameterCount();
        for (int32_t q = 0; q < queues; ++q) {
            IParamValueQueue* queue = in->getParameterData(q);
            if (queue == nullptr) continue;
            const ParamID id = queue->getParameterId();
            const int32_t points = queue->getPointCount();
            for (int32_t p = 0; p < points; ++p) {
                Change change{0, id, 0.0};
                if (queue->getPoint(p, change.offset, change.value) != kResultOk) continue;
                if (!(change.value >= 0.0)) change.value = 0.0; // also not a number
                if (change.value > 1.0) change.value = 1.0;
                // An offset equal to the block length is allowed: such a change is applied after
                // the last sample and counts from the next block on. The inner maximum keeps the
                // range valid if the host passes a negative length.
                change.offset = std::clamp(change.offset, 0, std::max(0, data.numSamples));
                if (count == kMaxChanges) {
                    change.offset = 0; // too many: applied at once, never later
                    apply(change);
                    continue;
                }
                int32_t at = count++;
                // Queues arrive one parameter at a time, so their points have to be merged by
                // offset. With 0 and 64 stored, an arriving 32 moves 64 up one place and takes
                // slot 1. The strict comparison keeps changes with equal offsets in the order they
                // came.
                while (at > 0 && changes[at - 1].offset > change.offset) {
                    changes[at] = changes[at - 1];
                    --at;
                }
                changes[at] = change;
            }
        }
    }

    float* outputs[2] = {nullptr, nullptr};
    float* inputs[2] = {nullptr, nullptr};
    // Both channels are required, because processSpan addresses two pointers without asking how
    // many there are.
    if (data.numOutputs > 0 && data.outputs != nullptr && data.outputs[0].numChannels >= 2 &&
        data.outputs[0].channelBuffers32 != nullptr) {
        outputs[0] = data.outputs[0].channelBuffers32[0];
        outputs[1] = data.outputs[0].channelBuffers32[1];
        // The flags tell the host which channels are silent; they are cleared because the effect
        // may write sound to both.
        data.outputs[0].silenceFlags = 0;
    }
    if (data.numInputs > 0 && data.inputs != nullptr && data.inputs[0].numChannels >= 2 &&
        data.inputs[0].channelBuffers32 != nullptr) {
        inputs[0] = data.inputs[0].channelBuffers32[0];
        inputs[1] = data.inputs[0].channelBuffers32[1];
    }
    // A call without audio only brings the parameters up to date.
    if (data.numSamples <= 0 || outputs[0] == nullptr || outputs[1] == nullptr ||
        data.symbolicSampleSize != kSample32) {
        // The order of the offsets still matters here: for two points of the same parameter the
        // later one has to win.
        for (int32_t i = 0; i < count; ++i)
            apply(changes[i]);
        reportChanges(data.outputParameterChanges);
        return kResultOk;
    }

    transport->context = data.processContext;
    try {
        int32_t position = 0;
        for (int32_t i = 0; i < count; ++i) {
            // With changes at 0, 100 and 100 in a block of 256, the first is applied before any
            // audio, samples 0..99 are processed, both others are applied together, and the call
            // after the loop handles 100..255.
            if (changes[i].offset > position) {
                processSpan(inputs, outputs, position, changes[i].offset);
                position = changes[i].offset;
            }
            apply(changes[i]);
        }
        processSpan(inputs, outputs, position, data.numSamples);
    } catch (...) {
        // Only prepare can throw (its buffers); it is tried again at the next block.
    }
    // The context is valid only during this call. This line is also reached after an exception, so
    // no stale pointer is left for readTransport.
    transport->context = nullptr;
    reportChanges(data.outputParameterChanges);
    return kResultOk;
}

// ---- The controller ------------------------------------------------------

class Controller final : public IEditController,
                         public IUnitInfo,
                         public IConnectionPoint,
                         private Counted {
public:
    // Its own instance holds the values and makes the texts; it never processes audio.
    Controller() : effect(new Vexlo(PresetLoading::None)) {}
    ~Controller() {
        // Covers a host that drops the controller without calling terminate, which would have
        // released the handler and set it to null.
        if (handler != nullptr) handler->release();
    }

    tresult queryInterface(const TUID iid, void** object) override {
        if (object == nullptr) return kInvalidArgument;
        *object = nullptr;
        if (kFUnknownIid.is(iid) || kIPluginBaseIid.is(iid) || kIEditControllerIid.is(iid))
            *object = static_cast<IEditController*>(this);
        else if (kIUnitInfoIid.is(iid))
            *object = static_cast<IUnitInfo*>(this);
        else if (kIConnectionPointIid.is(iid))
            *object = static_cast<IConnectionPoint*>(this);
        else
            return kNoInterface;
        addRef();
        return kResultOk;
    }
    uint32_t addRef() override { return ++references; }
    uint32_t release() override {
        const uint32_t left = --references;
        if (left == 0) delete this;
        return left;
    }

    tresult initialize(FUnknown*) override { return kResultOk; }
    tresult terminate() override {
        // Passing null releases the stored handler. The borrowed processor pointer goes too, since
        // the processor may be destroyed after this.
        setComponentHandler(nullptr);
        processor = nullptr;
        return kResultOk;
    }

    // The component's state is loaded into the controller's own effect instance, so both sides
    // show the same values without sharing an object.
    tresult setComponentState(IBStream* state) override { return loadState(*effect, state); }
    // Everything the controller knows is in the component's state.
    tresult setState(IBStream*) override { return kResultOk; }
    tresult getState(IBStream*) override { return kResultOk; }

    // The two added parameters follow the effect's own: bypass has the index parameterCount() and
    // the program the one after it. getParameterInfo relies on this order.
    int32_t getParameterCount() override { return effect->parameterCount() + 2; }
    tresult getParameterInfo(int32_t index, ParameterInfo& info) override;
    tresult getParamStringByValue(ParamID id, ParamValue value, String128 string) override;
    tresult getParamValueByString(ParamID id, char16* string, ParamValue& value) override;
    ParamValue normalizedParamToPlain(ParamID id, ParamValue value) override {
        if (!isEffectParameter(id)) return value * steps(id);
        return parameterAt(id).toPlain(static_cast<float>(value));
    }
    ParamValue plainParamToNormalized(ParamID id, ParamValue plain) override {
        // With no steps, as for an unknown id or a single program, the division is avoided and the
        // result is 0.
        if (!isEffectParameter(id)) return steps(id) > 0 ? plain / steps(id) : 0.0;
        return parameterAt(id).toNormalized(static_cast<float>(plain));
    }
    ParamValue getParamNormalized(ParamID id) override {
        if (id == kBypassId) return bypass;
        if (id == kProgramId) return programValue;
        if (!isEffectParameter(id)) return 0.0;
        return effect->normalizedValue(static_cast<int32_t>(id));
    }
    tresult setParamNormalized(ParamID id, ParamValue value) override {
        // The negated test turns a value that is not a number into 0 as well, before it reaches
        // the rounding or the effect.
        if (!(value >= 0.0)) value = 0.0;
        if (value > 1.0) value = 1.0;
        if (id == kBypassId) {
            bypass = value;
        } else if (id == kProgramId) {
            programValue = value;
            effect->setProgram(static_cast<int32_t>(std::lround(value * steps(id))));
            // A program replaces many values at once, so the host is asked to read all parameters
            // again.
            if (handler != nullptr) handler->restartComponent(kParamValuesChanged);
        } else if (isEffectParameter(id)) {
            effect->setNormalized(static_cast<int32_t>(id), static_cast<float>(value));
        } else {
            return kInvalidArgument;
        }
        return kResultOk;
    }
    tresult setComponentHandler(IComponentHandler* newHandler) override {
        // The new handler is counted before the old one is released. If the host sets the same
        // handler twice, the other order could drop its last reference in between.
        if (newHandler != nullptr) newHandler->addRef();
        if (handler != nullptr) handler->release();
        handler = newHandler;
        return kResultOk;
    }
    // A null view tells the host that there is no editor here, which leaves it to offer its own
    // controls.
    void* createView(FIDString) override { return nullptr; }

    int32_t getUnitCount() override { return 1; }
    tresult getUnitInfo(int32_t index, UnitInfo& info) override {
        if (index != 0) return kInvalidArgument;
        info.id = kRootUnitId;
        info.parentUnitId = kNoParentUnitId;
        copyUtf16(info.name, 128, "Vexlo");
        // Ties the program list to the root unit, the unit that the program parameter also names,
        // so a host can match the two.
        info.programListId = kProgramListId;
        return kResultOk;
    }
    int32_t getProgramListCount() override { return 1; }
    tresult getProgramListInfo(int32_t index, ProgramListInfo& info) override {
        if (index != 0) return kInvalidArgument;
        info.id = kProgramListId;
        copyUtf16(info.name, 128, "Factory programs");
        info.programCount = static_cast<int32_t>(effect->programs.size());
        return kResultOk;
    }
    tresult getProgramName(int32_t listId, int32_t index, String128 name) override {
        if (listId != kProgramListId || index < 0 ||
            index >= static_cast<int32_t>(effect->programs.size()))
            return kInvalidArgument;
        copyUtf16(name, 128, effect->programs[static_cast<size_t>(index)].name);
        return kResultOk;
    }
    tresult getProgramInfo(int32_t, int32_t, const char*, String128) override {
        return kNotImplemented;
    }
    tresult hasProgramPitchNames(int32_t, int32_t) override { return kResultFalse; }
    tresult getProgramPitchName(int32_t, int32_t, int16_t, String128) override {
        return kNotImplemented;
    }
    int32_t getSelectedUnit() override { return kRootUnitId; }
    tresult selectUnit(int32_t) override { return kResultOk; }
    tresult getUnitByBus(int32_t, int32_t, int32_t, int32_t, int32_t& unitId) override {
        unitId = kRootUnitId;
        return kResultOk;
    }
    tresult setUnitProgramData(int32_t, int32_t, IBStream*) override { return kNotImplemented; }

    // Connected to our own processor, the controller shows the preset it loaded.
    tresult connect(IConnectionPoint* other) override {
        void* self = nullptr;
        // The pointer came from a Processor stored as void, so it must be cast back to exactly
        // that type and not to an interface, whose address may differ. It carries no reference to
        // release. An object that does not know the id leaves processor unchanged.
        if (other != nullptr && other->queryInterface(kProcessorSelfIid.bytes, &self) == kResultOk)
            processor = static_cast<Processor*>(self);
        return kResultOk;
    }
    tresult disconnect(IConnectionPoint*) override {
        // The pointer is not counted, so it must be forgotten as soon as the connection ends; the
        // texts then come from the controller's own effect.
        processor = nullptr;
        return kResultOk;
    }
    tresult notify(IMessage*) override { return kResultOk; }

private:
    bool isEffectParameter(ParamID id) const {
        return id < static_cast<ParamID>(effect->parameterCount());
    }
    const qel::Parameter& parameterAt(ParamID id) const {
        return effect->parameters[static_cast<size_t>(id)];
    }
    // The number of intervals between the normalised ends: 1 for bypass, and one less than the
    // number of programs for the program. Other ids give 0, which the conversions above treat as
    // having no plain range.
    double steps(ParamID id) const {
        if (id == kBypassId) return 1.0;
        if (id == kProgramId) return static_cast<double>(effect->programs.size()) - 1.0;
        return 0.0;
    }
    // The format counts the steps between values and not the values, with 0 meaning continuous. A
    // choice of 12 entries gives 11, and an integer from -12 to 12 gives 24. An empty choice list
    // is held at 0 instead of -1.
    int32_t stepCount(const qel::Parameter& parameter) const {
        switch (parameter.kind) {
        case qel::ParameterKind::Choice:
            return std::max(0, static_cast<int32_t>(parameter.choices.size()) - 1);
        case qel::ParameterKind::Switch:
            return 1;
        case qel::ParameterKind::Integer:
            return static_cast<int32_t>(std::lround(parameter.maxValue - parameter.minValue));
        default:
            return 0;
        }
    }
    // Also true for the bypass and program ids, which are larger still, so callers must sort those
    // out before asking.
    bool isText(ParamID id) const { return id >= static_cast<ParamID>(param::loaded); }

    std::unique_ptr<Vexlo> effect;
    IComponentHandler* handler = nullptr;
    Processor* processor = nullptr; // our own processor, when the host connected us
    // Kept here only to answer the host; the processor gets its bypass through the parameter
    // changes of a block.
    double bypass = 0.0;
    double programValue = 0.0;
};

tresult Controller::getParameterInfo(int32_t index, ParameterInfo& info) {
    if (index < 0 || index >= getParameterCount()) return kInvalidArgument;
    // Clearing the structure first lets the branches below set just what applies: titles without a
    // unit stay empty, and unset counts, defaults and flags are zero.
    std::memset(&info, 0, sizeof info);
    info.unitId = kRootUnitId;
    if (index == effect->parameterCount()) {
        info.id = kBypassId;
        copyUtf16(info.title, 128, "Bypass");
        copyUtf16(info.shortTitle, 128, "Bypass");
        info.stepCount = 1;
        info.flags = ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass;
        return kResultOk;
    }
    if (index == effect->parameterCount() + 1) {
        info.id = kProgramId;
        copyUtf16(info.title, 128, "Program");
        copyUtf16(info.shortTitle, 128, "Program");
        info.stepCount = static_cast<int32_t>(steps(kProgramId));
        info.flags = ParameterInfo::kIsProgramChange | ParameterInfo::kIsList;
        return kResultOk;
    }
    const qel::Parameter& parameter = effect->parameters[static_cast<size_t>(index)];
    info.id = static_cast<ParamID>(index);
    copyUtf16(info.title, 128, parameter.name);
    copyUtf16(info.shortTitle, 128, parameter.name);
    copyUtf16(info.units, 128, parameter.unit);
    // Text parameters show something but take no value, so they are read-only and keep zero steps
    // and a zero default.
    if (isText(info.id)) {
        info.flags = ParameterInfo::kIsReadOnly;
        return kResultOk;
    }
    info.stepCount = stepCount(parameter);
    info.defaultNormalizedValue = parameter.toNormalized(parameter.defaultValue);
    info.flags = parameter.automatable ? ParameterInfo::kCanAutomate : 0;
    if (parameter.kind == qel::ParameterKind::Choice) info.flags |= ParameterInfo::kIsList;
    return kResultOk;
}

tresult Controller::getParamStringByValue(ParamID id, ParamValue value, String128 string) {
    if (string == nullptr) return kInvalidArgument;
    if (id == kBypassId) {
        copyUtf16(string, 128, value >= 0.5 ? "on" : "off");
        return kResultOk;
    }
    if (id == kProgramId) {
        // A negative result turns into a very large unsigned index, so the single comparison below
        // refuses values beyond either end.
        const auto index = static_cast<size_t>(std::lround(value * steps(id)));
        if (index >= effect->programs.size()) return kInvalidArgument;
        copyUtf16(string, 128, effect->programs[index].name);
        return kResultOk;
    }
    if (!isEffectParameter(id)) return kInvalidArgument;
    const auto index = static_cast<int32_t>(id);
    // These texts depend on the preset library, which the controller's effect was told not to
    // load. The connected processor supplies them; without one, the code below falls back on the
    // controller's own effect.
    const bool fromLibrary =
        index == param::folder || index == param::preset || index == param::loaded;
    if (fromLibrary && processor != nullptr) {
        copyUtf16(
            string, 128,
            processor->libraryText(index, parameterAt(id).toPlain(static_cast<float>(value))));
        return kResultOk;
    }
    if (isText(id)) {
        copyUtf16(string, 128, effect->displayText(index));
        return kResultOk;
    }
    const float plain = parameterAt(id).toPlain(static_cast<float>(value));
    std::string text;
    if (!effect->formatValue(index, text, plain)) text = parameterAt(id).defaultText(plain);
    copyUtf16(string, 128, text);
    return kResultOk;
}

tresult Controller::getParamValueByString(ParamID id, char16* string, ParamValue& value) {
    // The order of the tests matters: the id must be known to be a valid index before parameterAt
    // uses it further down.
    if (string == nullptr || !isEffectParameter(id) || isText(id)) return kInvalidArgument;
    const std::string text = toUtf8(string, 128);
    const auto plain = parameterAt(id).parseText(text.c_str());
    // Text that cannot be parsed leaves value untouched and is reported as a failure, not as a
    // default.
    if (!plain) return kResultFalse;
    value = parameterAt(id).toNormalized(*plain);
    return kResultOk;
}

// ---- The factory ---------------------------------------------------------

class Factory final : public IPluginFactory3 {
public:
    tresult queryInterface(const TUID iid, void** object) override {
        if (object == nullptr) return kInvalidArgument;
        // The factory has one chain of interfaces, so a single pointer serves all four ids. No
        // reference is added, as the object is static and is not deleted by release.
        if (kFUnknownIid.is(iid) || kIPluginFactoryIid.is(iid) || kIPluginFactory2Iid.is(iid) ||
            kIPluginFactory3Iid.is(iid)) {
            *object = this;
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    // One factory for the life of the module.
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }

    tresult getFactoryInfo(PFactoryInfo* info) override {
        if (info == nullptr) return kInvalidArgument;
        std::memset(info, 0, sizeof *info);
        copyText(info->vendor, "KELDRAVON");
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }
    // Index 0 is the processor and index 1 the controller in all three class info methods; a
    // further class would need their bounds and choices changed as well.
    int32_t countClasses() override { return 2; }
    tresult getClassInfo(int32_t index, PClassInfo* info) override {
        if (info == nullptr || index < 0 || index > 1) return kInvalidArgument;
        std::memset(info, 0, sizeof *info);
        std::memcpy(info->cid, (index == 0 ? kProcessorCid : kControllerCid).bytes, 16);
        info->cardinality = kManyInstances;
        copyText(info->category, index == 0 ? kAudioModuleClass : kControllerClass);
        copyText(info->name, "Vexlo");
        return kResultOk;
    }
    tresult getClassInfo2(int32_t index, PClassInfo2* info) override {
        if (info == nullptr || index < 0 || index > 1) return kInvalidArgument;
        PClassInfo base;
        // The arguments have been checked above, so this call fills base completely and its result
        // needs no test.
        getClassInfo(index, &base);
        std::memset(info, 0, sizeof *info);
        std::memcpy(info->cid, base.cid, 16);
        info->cardinality = base.cardinality;
        // The length comes from the target array, so the matching array in base has to be at least
        // as long.
        std::memcpy(info->category, base.category, sizeof info->category);
        std::memcpy(info->name, base.name, sizeof info->name);
        copyText(info->subCategories, index == 0 ? "Fx" : "");
        copyText(info->vendor, "KELDRAVON");
        copyText(info->version, "1.0.0");
        copyText(info->sdkVersion, kInterfaceVersion);
        return kResultOk;
    }
    tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) override {
        if (info == nullptr || index < 0 || index > 1) return kInvalidArgument;
        PClassInfo2 narrow;
        getClassInfo2(index, &narrow);
        std::memset(info, 0, sizeof *info);
        std::memcpy(info->cid, narrow.cid, 16);
        info->cardinality = narrow.cardinality;
        std::memcpy(info->category, narrow.category, sizeof info->category);
        // The capacity of 64 counts UTF-16 units including the terminator, and longer names are
        // cut by copyUtf16.
        copyUtf16(info->name, 64, narrow.name);
        std::memcpy(info->subCategories, narrow.subCategories, sizeof info->subCategories);
        copyUtf16(info->vendor, 64, narrow.vendor);
        copyUtf16(info->version, 64, narrow.version);
        copyUtf16(info->sdkVersion, 64, narrow.sdkVersion);
        return kResultOk;
    }
    tresult setHostContext(FUnknown*) override { return kResultOk; }

    // Creates the class named by cid and hands out the interface named by iid. The object starts
    // with one reference, queryInterface adds the caller's, and the first is then dropped.
    tresult createInstance(FIDString cid, FIDString iid, void** object) override {
        if (object == nullptr) return kInvalidArgument;
        *object = nullptr;
        FUnknown* made = nullptr;
        try {
            if (kProcessorCid.is(cid))
                made = static_cast<IComponent*>(new Processor());
            else if (kControllerCid.is(cid))
                made = static_cast<IEditController*>(new Controller());
            else
                return kInvalidArgument;
        } catch (...) {
            return kOutOfMemory; // nothing throws across the host boundary
        }
        // If the interface is not supported, object stays null, no second reference exists, and
        // the release below deletes the new instance.
        const tresult result = made->queryInterface(iid, object);
        made->release(); // the interface asked for holds the only reference
        return result;
    }

private:
    // Hosts compare the category texts to tell processors from controllers, so they must match the
    // format's spelling exactly.
    static constexpr const char* kAudioModuleClass = "Audio Module Class";
    static constexpr const char* kControllerClass = "Component Controller Class";
    static constexpr const char* kInterfaceVersion = "VST 3.7.7";
};

// A static object whose reference methods return a constant, so a host's releases cannot destroy
// it while the module is loaded.
Factory factory;

} // namespace

} // namespace vexlo::vst3

extern "C" {

// The host looks this function up by name in the loaded library, which is why it has C linkage and
// is exported. Every call returns the same factory.
__attribute__((visibility("default"))) vst3::IPluginFactory* GetPluginFactory() {
    return &vexlo::vst3::factory;
}

// The module needs no set-up of its own beyond what loading it does.
__attribute__((visibility("default"))) bool ModuleEntry(void*) {
    return true;
}

// The factory needs no release here because it is a static object that goes with the module.
__attribute__((visibility("default"))) bool ModuleExit() {
    return true;
}
}
