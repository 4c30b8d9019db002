#pragma once

// What every check sees: the settings of the run, a way to make plug-in instances the
// way hosts do, host audio buffers that show unwritten, non-finite and subnormal
// samples, and a channel to the parent process naming the case being tried, so a
// crash or a hang can be reported with the case that caused it.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vst_host.h"

namespace vexlo::validate {

enum class Status { Pass, Warn, Fail };

struct Outcome {
    Status status;
    std::string detail;
};
inline Outcome pass(std::string detail) {
    return {Status::Pass, std::move(detail)};
}
inline Outcome warn(std::string detail) {
    return {Status::Warn, std::move(detail)};
}
inline Outcome fail(std::string detail) {
    return {Status::Fail, std::move(detail)};
}

// A check that cannot go on (no instance, for example) throws this; it becomes a FAIL.
struct CheckError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How much work each check does. Quick runs (and emulated targets) use the small one.
struct Scale {
    std::vector<double> rates;
    std::vector<int> blockSizes;
    int gridFrames;        // frames per block size and rate
    double silenceSeconds; // silence after the loud part
    int damagedChunks;
    int fuzzRequests;
    int instances;        // created and closed in a row, each way
    double costSeconds;   // audio timed by the cost check
    double threadSeconds; // parameters set from another thread for this long
    int maxPrograms;      // programs visited by the per-program checks
};
const Scale& normalScale();
const Scale& quickScale();

struct Settings {
    std::string pluginPath;
    uint64_t seed = 1;
    bool quick = false;
    double timeoutSeconds = 120.0;
    // What the parent learned from the plug-in before the checks.
    int numParams = 0;
    int numPrograms = 0;
    int numInputs = 0;
    int numOutputs = 0;
    int32_t flags = 0;
    const Scale& scale() const { return quick ? quickScale() : normalScale(); }
    bool hasEditor() const { return (flags & vst2::effFlagsHasEditor) != 0; }
    bool hasChunks() const { return (flags & vst2::effFlagsProgramChunks) != 0; }
};

class Context {
public:
    // skipOutside: cases outside the contract are passed over (enough of them crashed).
    Context(const Settings& settings, const std::string& checkName, int resumeFrom, int reportFd,
            bool skipOutside = false);

    const Settings& settings;
    const Scale& scale;
    std::mt19937_64 random;

    // A new instance (entry point, effOpen), set to rate and block size and, when resume
    // is true, switched on. Throws CheckError when the plug-in gives none.
    std::unique_ptr<vsthost::Instance> instance(double rate = 44100.0, int blockSize = 512,
                                                bool resume = true);
    // Names the case about to run (shown when the child crashes or hangs in it).
    void now(const std::string& description);
    // For checks made of independent numbered cases: after a crash the parent runs the
    // check again from the case after the crashing one, so every crash is found. Returns
    // false for cases an earlier run already went through. A crash in a case outside the
    // host contract (odd arguments no host sends) is noted as a warning, not a failure.
    bool beginCase(int index, const std::string& description, bool outsideContract = false);
    int programsToVisit(vsthost::Instance& instance) const;
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(random); }
    int reportChannel() const { return reportFd; }

private:
    int resumeFrom;
    int reportFd;
    bool skipOutside;
};

// The text of the current case, kept where a signal handler can read it.
const char* currentCase();

// Host buffers for one plug-in: its input and output channels (at least one each), with
// the outputs filled before every call by a marker no plug-in writes, so samples left
// unwritten can be told from silence.
class Buffers {
public:
    Buffers(int inputs, int outputs, int capacity);
    explicit Buffers(vsthost::Instance& instance, int capacity = 8192);
    float** in() { return inPointers.data(); }
    float** out() { return outPointers.data(); }
    int inputs() const { return static_cast<int>(input.size()); }
    int outputs() const { return static_cast<int>(output.size()); }
    int capacity() const { return frames; }
    std::vector<float>& inputChannel(int c) { return input[static_cast<size_t>(c)]; }
    const std::vector<float>& outputChannel(int c) const { return output[static_cast<size_t>(c)]; }
    void markOutputs(int count);
    // Makes the outputs the same buffers as the inputs (in-place processing).
    void alias();

private:
    int frames;
    std::vector<std::vector<float>> input, output;
    std::vector<float*> inPointers, outPointers;
};

// Test signal: a deterministic stereo mix of tones and noise at the given peak level.
class Signal {
public:
    explicit Signal(float peak = 0.5f, uint32_t seed = 1) : peak(peak), state(seed) {}
    void fill(Buffers& buffers, int frames, double rate);
    float peak;

private:
    uint32_t state;
    double phase = 0.0;
};

bool isFiniteSample(float value);
bool isSubnormalSample(float value);
bool isUnwritten(float value);

// The first output sample of the last call that is unwritten, not finite or beyond
// bound, described; empty when all are fine. peak grows to the largest magnitude seen.
std::string outputProblem(const Buffers& buffers, int frames, float bound, float* peak = nullptr);

// processReplacing with the buffers. Fills the outputs with the marker first, and looks
// at the floating-point control register before and after the call.
void processBlock(vsthost::Instance& instance, Buffers& buffers, int frames);
// The first call of processBlock after which the control register differed, described;
// empty when none.
std::string controlChange();

// Renders frames of the signal in blocks; stops at the first output problem and returns
// it with where it happened; empty when all was fine.
std::string render(vsthost::Instance& instance, Buffers& buffers, Signal& signal, int frames,
                   int blockSize, float bound, float* peak = nullptr);

// Renders the signal and keeps every output sample; in place: outputs are the inputs.
std::vector<std::vector<float>> renderKept(vsthost::Instance& instance, bool inPlace, int frames,
                                           int block);
// Runs body, which renders frames on each output of the plug-in, in a child of this
// process and returns what it kept. Renders that are compared run this way from the
// same state of the process, so plug-ins with process-wide state (one random generator
// for all instances, say) render alike each time. Call it with no instance alive: a
// plug-in's threads would not be there in the child.
std::vector<std::vector<float>>
renderApart(Context& context, int frames,
            const std::function<std::vector<std::vector<float>>()>& body);

// Where two renders first differ (bit for bit), or empty.
std::string difference(const std::vector<std::vector<float>>& a,
                       const std::vector<std::vector<float>>& b);

std::string describeProgram(vsthost::Instance& instance, int program);

// A parameter text (name, unit or value) asked into the 32 bytes hosts give at least. The
// interface's own limit is 8 characters, which no host keeps to; a text that does not fit
// is asked again into 64 bytes, what most hosts give, and is only noted when it fits there.
struct ParameterText {
    std::string problem; // empty when it fits in 32 bytes
    std::string shown;   // what was written, quoted
    bool fitsInRoomyHosts = false;
    size_t length = 0; // characters, when it fits
};
ParameterText askParameterText(vsthost::Instance& instance, int32_t opcode, int32_t index);
constexpr size_t kParameterTextSize = 32, kRoomyParameterTextSize = 64;
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string opcodeName(int32_t opcode);

// The checks, by group.
// Half a second of loud input (Input) or notes (Notes) in each of the first `programs`
// programs, then quietSeconds of silence, in blocks of `block`: every output sample is looked
// at for subnormal numbers and, where the processor has one, the denormal-operand trap is on
// while the plug-in runs. `seed` picks the loud input.
enum class Excite { Input, Notes };
Outcome listenForSubnormals(Context& context, vsthost::Instance& instance, int programs,
                            Excite excite, double quietSeconds, int block, uint32_t seed);

Outcome checkRecord(Context&);
Outcome checkTexts(Context&);
Outcome checkCapabilities(Context&);
Outcome checkRequests(Context&);
Outcome checkFuzz(Context&);
Outcome checkInstances(Context&);
Outcome checkSuspendResume(Context&);
Outcome checkRateChange(Context&);
Outcome checkGrid(Context&);
Outcome checkLargeBlocks(Context&);
Outcome checkInPlace(Context&);
Outcome checkControlState(Context&);
Outcome checkSilence(Context&);
Outcome checkNaN(Context&);
Outcome checkInfinity(Context&);
Outcome checkHuge(Context&);
Outcome checkParameterExtremes(Context&);
Outcome checkValueTexts(Context&);
Outcome checkParameterThreads(Context&);
Outcome checkRoundTrip(Context&);
Outcome checkTruncation(Context&);
Outcome checkDamage(Context&);
Outcome checkRealtime(Context&);
Outcome checkCost(Context&);
// Filling the gaps: lifetimes, isolation, odd block sizes, long tails, parameters at
// other rates and NaN, and instruments played notes.
Outcome checkMemory(Context&);
Outcome checkThreadsAfterClose(Context&);
Outcome checkIsolation(Context&);
Outcome checkRandomBlocks(Context&);
Outcome checkLongSilence(Context&);
Outcome checkParametersAtRates(Context&);
Outcome checkNaNParameters(Context&);
Outcome checkInstrumentGrid(Context&);
Outcome checkInstrumentSilence(Context&);
Outcome checkInstrumentCost(Context&);

} // namespace vexlo::validate
