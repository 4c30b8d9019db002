/*
 * Supplies what the checks share: test sizes, configured plug-in instances, audio buffers with a
 * test signal, and helpers that render, compare and describe. A check names its case through
 * Context, which keeps the text for messages and, given a report descriptor, writes a record
 * before the case runs. Renders fill the inputs from Signal, send each block through processBlock,
 * then inspect or keep the outputs. processBlock marks the outputs first and notes the first
 * change to the floating-point control bits, which controlChange returns. That note and the case
 * text are process-wide globals, so changes made in a forked child do not reach its parent.
 */
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "checks.h"
#include "fp_state.h"
#include "guarded.h"
#include "notes.h"
#include "runner.h"

namespace vexlo::validate {

const Scale& normalScale() {
    // The values are matched to Scale by position, so adding or moving a field means changing both
    // scales in step.
    static const Scale scale{
        {22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0},
        {1, 2, 3, 16, 32, 64, 100, 128, 256, 441, 512, 1000, 1024, 2048, 4096},
        8192,
        2.0,
        400,
        3000,
        16,
        10.0,
        1.0,
        64,
    };
    return scale;
}

// A shorter run: its rates and block sizes are subsets of the normal ones, still with the awkward
// 1, 3 and 441 frames, and the single numbers are all lower.
const Scale& quickScale() {
    static const Scale scale{
        {22050.0, 44100.0, 96000.0, 192000.0},
        {1, 3, 64, 441, 4096},
        4096,
        1.0,
        60,
        500,
        4,
        1.0,
        0.3,
        8,
    };
    return scale;
}

namespace {
// Longer descriptions are cut to 511 characters here, while the report record keeps them whole.
// The initial text serves messages made before a case is named.
char caseText[512] = "the start of the check";
} // namespace

// The pointer stays valid, but the text behind it is overwritten when the next case is named, so
// copy it to keep it.
const char* currentCase() {
    return caseText;
}

Context::Context(const Settings& settings, const std::string& checkName, int resumeFrom,
                 int reportFd, bool skipOutside)
    : settings(settings), scale(settings.scale()), resumeFrom(resumeFrom), reportFd(reportFd),
      skipOutside(skipOutside) {
    // Each check has its own stream, so --only and --skip do not change what a check does.
    std::seed_seq seeds{static_cast<uint32_t>(settings.seed),
                        static_cast<uint32_t>(settings.seed >> 32),
                        static_cast<uint32_t>(std::hash<std::string>{}(checkName))};
    // seed_seq works on 32-bit words, hence the two halves of the seed. std::hash may differ
    // between standard libraries, so the same seed need not repeat a run across builds.
    random.seed(seeds);
}

// Throws CheckError rather than returning null. Rate and block size are set before resume, so the
// plug-in is configured by the time it is switched on; with resume false that last step is left to
// the caller.
std::unique_ptr<vsthost::Instance> Context::instance(double rate, int blockSize, bool resume) {
    std::string error;
    auto made = vsthost::Instance::create(settings.pluginPath, error);
    if (!made) throw CheckError(error);
    made->setSampleRate(rate);
    made->setBlockSize(blockSize);
    if (resume) made->resume();
    return made;
}

// Names a stage without a case number: the record carries -1, and unlike beginCase it is not
// filtered by resumeFrom.
void Context::now(const std::string& description) {
    std::snprintf(caseText, sizeof caseText, "%s", description.c_str());
    if (reportFd < 0) return;
    std::string line = "C -1 " + description;
    // A newline ends a record, so one inside the description would split it in two.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    [[maybe_unused]] ssize_t written = write(reportFd, line.data(), line.size());
}

// False tells the caller to skip the case. With resumeFrom 5, cases 0 to 4 are passed over and 5
// is the first to run, so a case must keep its index from run to run. A skipped case changes
// neither the current text nor the report.
bool Context::beginCase(int index, const std::string& description, bool outsideContract) {
    if (index < resumeFrom || (outsideContract && skipOutside)) return false;
    std::snprintf(caseText, sizeof caseText, "%s", description.c_str());
    if (reportFd >= 0) {
        std::string line =
            (outsideContract ? "O " : "C ") + std::to_string(index) + " " + description;
        std::replace(line.begin(), line.end(), '\n', ' ');
        line += '\n';
        // Written straight to the descriptor, with no stdio buffer, so the record is already out
        // if the plug-in crashes during the case.
        [[maybe_unused]] ssize_t written = write(reportFd, line.data(), line.size());
    }
    return true;
}

// A plug-in reporting 0 programs still gets one visit. std::clamp requires maxPrograms to be at
// least 1.
int Context::programsToVisit(vsthost::Instance& instance) const {
    return std::clamp(instance.numPrograms(), 1, scale.maxPrograms);
}

Buffers::Buffers(int inputs, int outputs, int capacity) : frames(capacity) {
    // At least one channel is allocated on each side, so the pointer arrays are not empty even for
    // a plug-in without inputs or outputs.
    input.assign(static_cast<size_t>(std::max(inputs, 1)),
                 std::vector<float>(static_cast<size_t>(capacity), 0.0f));
    output.assign(static_cast<size_t>(std::max(outputs, 1)),
                  std::vector<float>(static_cast<size_t>(capacity), 0.0f));
    // These point into the vectors' storage, so they are taken after the channels have their final
    // size; resizing a channel later would leave them dangling.
    for (auto& channel : input)
        inPointers.push_back(channel.data());
    for (auto& channel : output)
        outPointers.push_back(channel.data());
}

Buffers::Buffers(vsthost::Instance& instance, int capacity)
    : Buffers(instance.numInputs(), instance.numOutputs(), capacity) {}

namespace {
constexpr uint32_t kUnwrittenBits = 0x7fa5a5a5u; // a quiet NaN with a payload of our own

float fromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
} // namespace

// count must not exceed the capacity, as fill_n does not check it.
void Buffers::markOutputs(int count) {
    const float marker = fromBits(kUnwrittenBits);
    for (size_t c = 0; c < output.size(); ++c) {
        // Aliased outputs hold the input, which must stay.
        if (outPointers[c] != output[c].data()) continue;
        std::fill_n(output[c].begin(), count, marker);
    }
}

// Sets up in-place processing. With 1 input and 2 outputs, output 0 shares the input's memory and
// output 1 keeps its own. The input is then overwritten by each block and has to be refilled
// before the next.
void Buffers::alias() {
    for (size_t c = 0; c < outPointers.size(); ++c)
        if (c < inPointers.size()) outPointers[c] = inPointers[c];
}

// Comparisons on the bit patterns, so that looking at a subnormal sample does not
// itself raise the processor's denormal flag.
bool isFiniteSample(float value) {
    // An exponent of all ones means infinity or NaN: 1.0 is 0x3f800000 and passes, infinity is
    // 0x7f800000 and fails.
    return (bitsOf(value) & 0x7f800000u) != 0x7f800000u;
}
bool isSubnormalSample(float value) {
    const uint32_t bits = bitsOf(value);
    // Both zeros, 0x00000000 and 0x80000000, have an empty mantissa and so do not count as
    // subnormal.
    return (bits & 0x7f800000u) == 0 && (bits & 0x007fffffu) != 0;
}
bool isUnwritten(float value) {
    // Compared as bits because a NaN is unequal even to itself; a NaN with another payload counts
    // as written.
    return bitsOf(value) == kUnwrittenBits;
}

// Mixes a 220 Hz tone, a partial at 3.01 times that, and noise. State and phase carry over between
// calls, so consecutive blocks join without a break.
void Signal::fill(Buffers& buffers, int frames, double rate) {
    const double step = 2.0 * M_PI * 220.0 / rate;
    for (int i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        // Dividing by 2^24 and rescaling maps the generator's upper bits to the range from -1 up
        // to, but not including, 1.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
        const double tone = std::sin(phase) + 0.5 * std::sin(3.01 * phase);
        phase += step;
        // Wraps after 100 cycles, not one, because 3.01 * 100 = 301 is also whole: both sines
        // continue smoothly across the wrap.
        if (phase > 2.0 * M_PI * 100.0) phase -= 2.0 * M_PI * 100.0;
        for (int c = 0; c < buffers.inputs(); ++c) {
            // The tone is at most 1.5, so its share is at most 0.6 and the noise adds at most 0.4,
            // keeping the result within peak. Odd channels get the noise inverted, which makes
            // neighbouring channels differ.
            const float mixed =
                static_cast<float>(0.6 * tone / 1.5) + 0.4f * noise * (c % 2 ? -1.0f : 1.0f);
            buffers.inputChannel(c)[static_cast<size_t>(i)] = peak * mixed;
        }
    }
}

// Returns the first problem found, channel by channel, or an empty string. A magnitude equal to
// bound still passes.
std::string outputProblem(const Buffers& buffers, int frames, float bound, float* peak) {
    for (int c = 0; c < buffers.outputs(); ++c) {
        const auto& channel = buffers.outputChannel(c);
        for (int i = 0; i < frames; ++i) {
            const float value = channel[static_cast<size_t>(i)];
            // Tested before finiteness, since the marker is itself a NaN and would otherwise be
            // reported as the plug-in's output.
            if (isUnwritten(value))
                return format("output %d sample %d of %d not written", c + 1, i, frames);
            if (!isFiniteSample(value))
                return format("output %d sample %d is %s", c + 1, i,
                              std::isnan(value) ? "NaN" : "infinite");
            const float magnitude = std::fabs(value);
            // Only ever raised, so one variable can gather the peak over many blocks; the caller
            // sets its start value. It is updated before the bound test and so includes an
            // offending sample.
            if (peak != nullptr && magnitude > *peak) *peak = magnitude;
            if (magnitude > bound)
                return format("output %d sample %d is %g, beyond %g", c + 1, i,
                              static_cast<double>(value), static_cast<double>(bound));
        }
    }
    return {};
}

namespace {
std::atomic<bool> controlChangeSeen{false};
char controlChangeText[640];
} // namespace

// frames must fit the capacity of the buffers, and the inputs must already be filled.
void processBlock(vsthost::Instance& instance, Buffers& buffers, int frames) {
    buffers.markOutputs(frames);
    const uint32_t before = readControl();
    instance.process(buffers.in(), buffers.out(), frames);
    const uint32_t after = readControl();
    // Masked so that sticky flags do not count: on x86, 0x1f80 becoming 0x1fa0 is ordinary
    // arithmetic, while 0x9fc0 means flush modes were switched on.
    if ((after & kControlBits) != (before & kControlBits)) {
        // The first change is kept for the checks that report it; the host's state is put
        // back so that the rest of a check runs as hosts run.
        writeControl(before);
        // exchange returns the old value, so the text is formatted once and later changes do not
        // replace it.
        if (!controlChangeSeen.exchange(true))
            std::snprintf(controlChangeText, sizeof controlChangeText,
                          "%s was 0x%0*x before and 0x%0*x after a %d-frame block (%s)",
                          kControlRegisterName, kControlDigits, before, kControlDigits, after,
                          frames, currentCase());
    }
}

// Reading does not clear the note: it lasts as long as the process.
std::string controlChange() {
    return controlChangeSeen.load() ? std::string(controlChangeText) : std::string();
}

std::string render(vsthost::Instance& instance, Buffers& buffers, Signal& signal, int frames,
                   int blockSize, float bound, float* peak) {
    return renderPlaying(instance, buffers, signal, nullptr, frames, blockSize, bound, peak);
}

// Renders one program of a fresh instance and keeps every output sample.
std::vector<std::vector<float>> renderKept(vsthost::Instance& instance, bool inPlace, int frames,
                                           int block) {
    Buffers buffers(instance, block);
    if (inPlace) buffers.alias();
    Signal signal;
    std::vector<std::vector<float>> kept(static_cast<size_t>(buffers.outputs()));
    // Renders whole blocks, so 1000 frames in blocks of 300 keep 1200 samples per channel. block
    // must be positive or the loop does not end.
    for (int done = 0; done < frames; done += block) {
        signal.fill(buffers, block, instance.sampleRate());
        processBlock(instance, buffers, block);
        for (int c = 0; c < buffers.outputs(); ++c) {
            // Read through the pointer the plug-in was given, which is the input's memory when
            // rendering in place.
            const float* out = buffers.out()[c];
            kept[static_cast<size_t>(c)].insert(kept[static_cast<size_t>(c)].end(), out,
                                                out + block);
        }
    }
    return kept;
}

std::vector<std::vector<float>>
renderApart(Context& context, int frames,
            const std::function<std::vector<std::vector<float>>()>& body) {
    // The same minimum of one channel as in Buffers. Samples lie channel after channel: 2 channels
    // of 1000 frames take 512 + 8000 bytes, and channel 1 starts at sample 1000.
    const size_t channels = static_cast<size_t>(std::max(context.settings.numOutputs, 1));
    const size_t count = channels * static_cast<size_t>(frames);
    constexpr size_t kMessage = 512; // an error of the child, ahead of the samples
    const size_t length = kMessage + count * sizeof(float);
    // Shared, so the parent sees what the child writes; a private mapping would be copied on
    // write. It starts zeroed, so an empty message means the child reported none. Other memory
    // that body changes is lost with the child.
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw CheckError("cannot map memory for a render");
    auto* message = static_cast<char*>(mapped);
    auto* samples = reinterpret_cast<float*>(message + kMessage);
    // Otherwise the child would inherit pending stdio text and could print it a second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Ends with this process when the time limit kills it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        try {
            const auto kept = body();
            // Extra channels and samples beyond frames are dropped; a shorter render leaves zeros
            // behind it.
            for (size_t c = 0; c < channels && c < kept.size(); ++c)
                std::memcpy(samples + c * static_cast<size_t>(frames), kept[c].data(),
                            std::min(kept[c].size(), static_cast<size_t>(frames)) * sizeof(float));
        } catch (...) {
            std::snprintf(message, kMessage, "%s", describeException().c_str());
            _exit(3);
        }
        // _exit skips the exit handlers and static destructors copied from the parent.
        _exit(0);
    }
    if (child < 0) {
        munmap(mapped, length);
        throw CheckError("could not start a child process for a render");
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait, which is then simply repeated.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        // The plug-in crashed in the child: this process ends the same way, in the same case.
        munmap(mapped, length);
        // The default action is restored first, so that an installed handler does not catch the
        // raised signal.
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        // Reached only if raise did not end the process; signal 11 gives status 139.
        _exit(128 + WTERMSIG(status));
    }
    std::vector<std::vector<float>> kept;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        for (size_t c = 0; c < channels; ++c)
            kept.emplace_back(samples + c * static_cast<size_t>(frames),
                              samples + (c + 1) * static_cast<size_t>(frames));
    // Copied out before the mapping goes away. The fallback covers a child that ended without
    // leaving a message, as when the plug-in calls exit itself.
    const std::string error = message[0] != 0 ? std::string(message)
                                              : format("the render ended the process with exit "
                                                       "status %d",
                                                       WEXITSTATUS(status));
    munmap(mapped, length);
    if (kept.empty()) throw CheckError(error);
    return kept;
}

// Where two renders first differ, or empty.
std::string difference(const std::vector<std::vector<float>>& a,
                       const std::vector<std::vector<float>>& b) {
    // Only the common part is compared, so a missing channel or a shorter render is not reported
    // as a difference.
    for (size_t c = 0; c < a.size() && c < b.size(); ++c)
        for (size_t i = 0; i < a[c].size() && i < b[c].size(); ++i)
            if (std::memcmp(&a[c][i], &b[c][i], sizeof(float)) != 0)
                return format("output %zu sample %zu: %.9g against %.9g", c + 1, i,
                              static_cast<double>(b[c][i]), static_cast<double>(a[c][i]));
    return {};
}

std::string describeProgram(vsthost::Instance& instance, int program) {
    // With no programs there is no valid index to ask a name for.
    if (instance.numPrograms() <= 0) return "the default program";
    const std::string name = instance.programNameIndexed(program);
    return name.empty() ? format("program %d", program)
                        : format("program %d \"%s\"", program, name.c_str());
}

// Text beyond 1023 characters is cut off. Arguments must match the pattern's types, so a
// std::string needs c_str().
std::string format(const char* pattern, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

std::string opcodeName(int32_t opcode) {
    // The position in the table is the opcode, so effMainsChanged must stay at 12; removing or
    // reordering an entry would mislabel those after it.
    static const char* const kNames[] = {
        "effOpen",
        "effClose",
        "effSetProgram",
        "effGetProgram",
        "effSetProgramName",
        "effGetProgramName",
        "effGetParamLabel",
        "effGetParamDisplay",
        "effGetParamName",
        "effGetVu",
        "effSetSampleRate",
        "effSetBlockSize",
        "effMainsChanged",
        "effEditGetRect",
        "effEditOpen",
        "effEditClose",
        "effEditDraw",
        "effEditMouse",
        "effEditKey",
        "effEditIdle",
        "effEditTop",
        "effEditSleep",
        "effIdentify",
        "effGetChunk",
        "effSetChunk",
        "effProcessEvents",
        "effCanBeAutomated",
        "effString2Parameter",
        "effGetNumProgramCategories",
        "effGetProgramNameIndexed",
        "effCopyProgram",
        "effConnectInput",
        "effConnectOutput",
        "effGetInputProperties",
        "effGetOutputProperties",
        "effGetPlugCategory",
        "effGetCurrentPosition",
        "effGetDestinationBuffer",
        "effOfflineNotify",
        "effOfflinePrepare",
        "effOfflineRun",
        "effProcessVarIo",
        "effSetSpeakerArrangement",
        "effSetBlockSizeAndSampleRate",
        "effSetBypass",
        "effGetEffectName",
        "effGetErrorText",
        "effGetVendorString",
        "effGetProductString",
        "effGetVendorVersion",
        "effVendorSpecific",
        "effCanDo",
        "effGetTailSize",
        "effIdle",
        "effGetIcon",
        "effSetViewPosition",
        "effGetParameterProperties",
        "effKeysRequired",
        "effGetVstVersion",
        "effEditKeyDown",
        "effEditKeyUp",
        "effSetEditKnobMode",
        "effGetMidiProgramName",
        "effGetCurrentMidiProgram",
        "effGetMidiProgramCategory",
        "effHasMidiProgramsChanged",
        "effGetMidiKeyName",
        "effBeginSetProgram",
        "effEndSetProgram",
        "effGetSpeakerArrangement",
        "effShellGetNextPlugin",
        "effStartProcess",
        "effStopProcess",
        "effSetTotalSampleToProcess",
        "effSetPanLaw",
        "effBeginLoadBank",
        "effBeginLoadProgram",
        "effSetProcessPrecision",
        "effGetNumMidiInputChannels",
        "effGetNumMidiOutputChannels",
    };
    constexpr int32_t count = static_cast<int32_t>(sizeof kNames / sizeof kNames[0]);
    if (opcode >= 0 && opcode < count) return format("%s (%d)", kNames[opcode], opcode);
    return format("opcode %d", opcode);
}

// Asks with the regular buffer size and, only if that goes wrong, again with the roomy one. The
// returned text and problem are from the first call; the second decides just fitsInRoomyHosts.
ParameterText askParameterText(vsthost::Instance& instance, int32_t opcode, int32_t index) {
    auto ask = [&](size_t size, ParameterText& answer) {
        GuardedBuffer buffer(size);
        buffer.clear(false);
        instance.dispatch(opcode, index, 0, buffer.text());
        answer.problem = buffer.textProblem();
        answer.shown = buffer.content();
        // writtenLength counts the terminating zero, so "dB" gives 3 and a length of 2. An
        // untouched buffer gives 0 and must not be decremented.
        if (answer.problem.empty() && buffer.writtenLength() > 0)
            answer.length = buffer.writtenLength() - 1;
    };
    ParameterText answer;
    ask(kParameterTextSize, answer);
    if (answer.problem.empty()) return answer;
    ParameterText roomy;
    ask(kRoomyParameterTextSize, roomy);
    answer.fitsInRoomyHosts = roomy.problem.empty();
    return answer;
}

} // namespace vexlo::validate
