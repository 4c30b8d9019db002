// The cost script's host: loads Vexlo.so (and, for comparison, a peer plug-in) through the VST 2.4
// interface and runs each case -- every one of the 72 modes, then the peer with its defaults --
// over the same programme at 48 kHz in blocks of 512 (or --block N). Around the measured part of
// each case it makes a marker call that the instruction-counting qemu plug-in reports; with
// --timing it also times every block, for the native figures.
//
//   cost_host --plugin Vexlo.so [--peer OTHER.so] [--cases FIRST-LAST] [--seconds S]
//             [--warmup S] [--effect F] [--timing] [--rounds N] [--block N]
//             [--input bursts|steady] [--per-block]
//             [--transport moving|stalled[=BEAT]|backwards|jumping] [--time-effects-only]
//
// --transport: how the host's song position moves while it says it plays: on with the
// time (the default), standing still (at beat 8, or the one given), running backwards, or
// jumping back a beat every other block. --time-effects-only skips the modes whose stutter,
// reverse, tape stop and warp are all off (at the default macros and the given Effect).
//
// --per-block: a marker call (phase 2) after every measured block as well, so the counter's lines
// give each block's own count: the cost script's largest block against the median.
//
// With --rounds N each case is rendered N times from the same start. The programme is the same
// every round, so a block's own work is too: the least time of each block over the rounds is
// what the plug-in needs for it, without the preemptions a shared machine adds at random, and
// the median and 99th percentile are taken over those.

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effect/mapping.h"
#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "engine/kernels.h"
#include "vst_host.h"

namespace {

constexpr double kRate = 48000.0;
// Frames per process call: 512 unless --block says otherwise.
int kBlock = 512;
constexpr long kMarkTag = 0x56584c4f;
constexpr int kPeerCase = vexlo::kModeCount;

struct Options {
    std::string plugin, peer;
    int firstCase = 0, lastCase = vexlo::kModeCount; // the peer's case is the last
    double seconds = 2.0, warmup = 1.0;
    float effect = 0.8f;
    bool timing = false;
    int rounds = 1;
    enum class Transport { Moving, Stalled, Backwards, Jumping } transport = Transport::Moving;
    double stalledAt = 8.0; // beats; --transport stalled=BEAT stands still elsewhere
    bool timeEffectsOnly = false;
    bool steady = false;   // steady loud noise instead of bursts
    bool perBlock = false; // a marker after every measured block
};

bool usesTimeEffects(const vexlo::Mode& mode, float effect) {
    const float macros[4] = {0.5f, 0.5f, 0.5f, 0.3f};
    vexlo::EngineControls c;
    vexlo::computeEngineControls(mode, macros, false, effect, c);
    using namespace vexlo::control;
    return vexlo::isActive(c[stutterChance]) || vexlo::isActive(c[reverseChance]) ||
           vexlo::isActive(c[tapeStop]) || vexlo::isActive(c[tempoWarp]);
}

// Read by the counting plug-in from the system call's arguments; natively one cheap call.
void mark(int caseIndex, int phase) {
    syscall(SYS_getppid, kMarkTag, static_cast<long>(caseIndex), static_cast<long>(phase));
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Noise in bursts on every beat at 120 BPM, loud for the first tenth of the beat: reverbs,
// gates and compressors all see attacks and tails. The same for every case. With steady, the
// noise stays loud throughout, which keeps a compressor working on every sample.
void programme(std::vector<float>& left, std::vector<float>& right, size_t frames, bool steady) {
    left.resize(frames);
    right.resize(frames);
    uint32_t seed = 1;
    for (size_t i = 0; i < frames; ++i) {
        const double beat = static_cast<double>(i) / kRate * 2.0;
        const float envelope = steady || beat - std::floor(beat) < 0.1 ? 0.5f : 0.025f;
        seed = seed * 1664525u + 1013904223u;
        left[i] = envelope * (static_cast<float>(seed >> 8) * (2.0f / 16777216.0f) - 1.0f);
        seed = seed * 1664525u + 1013904223u;
        right[i] = envelope * (static_cast<float>(seed >> 8) * (2.0f / 16777216.0f) - 1.0f);
    }
}

struct Timing {
    double nsPerFrame = 0.0, medianBlockUs = 0.0, p99BlockUs = 0.0;
};

// Warm-up, then the measured blocks between two markers; each measured block's time is added to
// blockSeconds.
double runCase(vsthost::Instance& instance, int caseIndex, const std::vector<float>& left,
               const std::vector<float>& right, size_t warmupFrames, bool timing,
               std::vector<double>& blockSeconds, const Options& options) {
    const Options::Transport transport = options.transport;
    std::vector<float> outL(kBlock), outR(kBlock), inL(kBlock), inR(kBlock);
    float* ins[2] = {inL.data(), inR.data()};
    float* outs[2] = {outL.data(), outR.data()};
    blockSeconds.clear();
    blockSeconds.reserve(left.size() / kBlock + 1);
    double measured = 0.0;
    for (size_t offset = 0; offset + kBlock <= left.size(); offset += kBlock) {
        if (offset == warmupFrames) mark(caseIndex, 0);
        std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(offset), kBlock, inL.begin());
        std::copy_n(right.begin() + static_cast<std::ptrdiff_t>(offset), kBlock, inR.begin());
        // The host's own count moves the position on after every block (the moving case).
        const double beatsPerBlock = instance.transport().tempo * kBlock / (kRate * 60.0);
        const double block = static_cast<double>(offset / kBlock);
        if (transport == Options::Transport::Stalled)
            instance.transport().ppqPosition = options.stalledAt;
        else if (transport == Options::Transport::Backwards)
            instance.transport().ppqPosition = 1000.0 - block * beatsPerBlock;
        else if (transport == Options::Transport::Jumping)
            instance.transport().ppqPosition = 8.0 + block * beatsPerBlock - (offset / kBlock % 2);
        if (timing && offset >= warmupFrames) {
            const double start = now();
            instance.process(ins, outs, kBlock);
            const double took = now() - start;
            blockSeconds.push_back(took);
            measured += took;
        } else {
            instance.process(ins, outs, kBlock);
        }
        if (options.perBlock && offset >= warmupFrames) mark(caseIndex, 2);
    }
    mark(caseIndex, 1);
    return measured;
}

// The quickest round's time per frame; median and p99 over each block's least time.
Timing timeCase(int rounds, const std::function<double(std::vector<double>&)>& round) {
    std::vector<double> blockSeconds, fastestBlocks;
    double fastest = 0.0;
    for (int r = 0; r < rounds; ++r) {
        const double took = round(blockSeconds);
        if (r == 0 || took < fastest) fastest = took;
        if (r == 0)
            fastestBlocks = blockSeconds;
        else
            for (size_t b = 0; b < fastestBlocks.size() && b < blockSeconds.size(); ++b)
                fastestBlocks[b] = std::min(fastestBlocks[b], blockSeconds[b]);
    }
    blockSeconds = fastestBlocks;
    Timing t;
    if (blockSeconds.empty()) return t;
    t.nsPerFrame = fastest * 1e9 / static_cast<double>(blockSeconds.size() * kBlock);
    std::sort(blockSeconds.begin(), blockSeconds.end());
    t.medianBlockUs = blockSeconds[blockSeconds.size() / 2] * 1e6;
    t.p99BlockUs =
        blockSeconds[std::min(blockSeconds.size() - 1, blockSeconds.size() * 99 / 100)] * 1e6;
    return t;
}

std::unique_ptr<vsthost::Instance> open(const std::string& path) {
    std::string error;
    auto instance = vsthost::Instance::create(path, error);
    if (!instance) {
        std::fprintf(stderr, "cost_host: %s\n", error.c_str());
        std::exit(1);
    }
    instance->setSampleRate(kRate);
    instance->setBlockSize(kBlock);
    instance->transport().playing = true;
    instance->transport().tempo = 120.0;
    return instance;
}

void usage() {
    std::fprintf(stderr,
                 "usage: cost_host --plugin Vexlo.so [--peer OTHER.so] [--cases FIRST-LAST]\n"
                 "                 [--seconds S] [--warmup S] [--effect 0..1] [--timing]\n"
                 "                 [--rounds N] [--block 1..8192] [--input bursts|steady]\n"
                 "                 [--per-block]\n"
                 "                 [--transport moving|stalled[=BEAT]|backwards|jumping]\n"
                 "cases 0..71 are the modes (12 per engine), 72 the peer\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--plugin")
            o.plugin = value();
        else if (a == "--peer")
            o.peer = value();
        else if (a == "--cases") {
            const std::string range = value();
            if (std::sscanf(range.c_str(), "%d-%d", &o.firstCase, &o.lastCase) != 2) usage();
        } else if (a == "--seconds")
            o.seconds = std::atof(value().c_str());
        else if (a == "--warmup")
            o.warmup = std::atof(value().c_str());
        else if (a == "--effect")
            o.effect = static_cast<float>(std::atof(value().c_str()));
        else if (a == "--timing")
            o.timing = true;
        else if (a == "--rounds")
            o.rounds = std::atoi(value().c_str());
        else if (a == "--input") {
            const std::string kind = value();
            if (kind != "bursts" && kind != "steady") usage();
            o.steady = kind == "steady";
        } else if (a == "--block") {
            kBlock = std::atoi(value().c_str());
            if (kBlock < 1 || kBlock > 8192) usage();
        } else if (a == "--per-block")
            o.perBlock = true;
        else if (a == "--time-effects-only")
            o.timeEffectsOnly = true;
        else if (a == "--transport") {
            const std::string kind = value();
            if (kind == "moving")
                o.transport = Options::Transport::Moving;
            else if (kind == "stalled" || kind.rfind("stalled=", 0) == 0) {
                o.transport = Options::Transport::Stalled;
                if (kind.size() > 8) o.stalledAt = std::atof(kind.c_str() + 8);
            } else if (kind == "backwards")
                o.transport = Options::Transport::Backwards;
            else if (kind == "jumping")
                o.transport = Options::Transport::Jumping;
            else
                usage();
        } else
            usage();
    }
    if (o.plugin.empty() || o.seconds <= 0.0 || o.warmup < 0.0 || o.rounds < 1) usage();
    o.firstCase = std::max(o.firstCase, 0);
    o.lastCase = std::min(o.lastCase, kPeerCase);
    return o;
}

void report(int caseIndex, size_t frames, const std::string& label, const Timing& t, bool timing) {
    std::printf("case %d frames %zu %s\n", caseIndex, frames, label.c_str());
    if (timing)
        std::printf("time %d ns_per_frame %.2f median_block_us %.2f p99_block_us %.2f\n", caseIndex,
                    t.nsPerFrame, t.medianBlockUs, t.p99BlockUs);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const size_t warmupFrames = static_cast<size_t>(o.warmup * kRate) / kBlock * kBlock;
    const size_t measuredFrames =
        std::max<size_t>(kBlock, static_cast<size_t>(o.seconds * kRate) / kBlock * kBlock);
    std::vector<float> left, right;
    programme(left, right, warmupFrames + measuredFrames, o.steady);

    auto vexlo = open(o.plugin);
    for (int k = o.firstCase; k <= std::min(o.lastCase, kPeerCase - 1); ++k) {
        const int engine = k / vexlo::kModesPerEngine, mode = k % vexlo::kModesPerEngine;
        if (o.timeEffectsOnly && !usesTimeEffects(vexlo::modeAt(engine, mode), o.effect)) continue;
        const Timing t = timeCase(o.timing ? o.rounds : 1, [&](std::vector<double>& blocks) {
            vexlo->suspend();
            vexlo->setParameter(vexlo::param::engine, static_cast<float>(engine) / 5.0f);
            vexlo->setParameter(vexlo::param::mode, static_cast<float>(mode) / 11.0f);
            vexlo->setParameter(vexlo::param::effect, o.effect);
            vexlo->transport().ppqPosition = 0.0;
            vexlo->resume();
            return runCase(*vexlo, k, left, right, warmupFrames, o.timing, blocks, o);
        });
        report(k, measuredFrames,
               std::string(vexlo::kEngineNames[engine]) + " " + vexlo::modeAt(engine, mode).name, t,
               o.timing);
    }
    if (o.lastCase == kPeerCase && !o.peer.empty()) {
        auto peer = open(o.peer);
        const Timing t = timeCase(o.timing ? o.rounds : 1, [&](std::vector<double>& blocks) {
            peer->suspend();
            peer->resume();
            return runCase(*peer, kPeerCase, left, right, warmupFrames, o.timing, blocks, o);
        });
        report(kPeerCase, measuredFrames, "peer", t, o.timing);
    }
    return 0;
}
