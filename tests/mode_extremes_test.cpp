// Every mode at the extremes of its controls, through the built plug-in. What it leaves behind
// once its input stops: two seconds of programme, then silence; the tail must keep falling,
// and a reverb's must reach -60 dB within twice the time its decay control promises. And what
// it adds to a tone that has no offset: no offset either.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "effect/mapping.h"
#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "engine/kernels.h"
#include "mode_render.h"
#include "vst_host.h"

namespace vexlo {
namespace {

constexpr double kRate = 44100.0;
constexpr size_t kSecond = 44100;
constexpr size_t kSignal = 2 * kSecond;
constexpr size_t kWindow = kSecond / 10; // for the time to -60 dB
// Below this a second's level is rounding noise.
constexpr double kFloor = -100.0;

struct Setting {
    float effect;    // fraction
    float macros[4]; // fractions
    bool flip;
};

constexpr float kDefaultMacros[4] = {0.5f, 0.5f, 0.5f, 0.3f};

std::string describe(const Setting& s) {
    std::ostringstream text;
    text << "Effect " << s.effect * 100.0f << " %, macros ";
    if (s.macros[3] == kDefaultMacros[3])
        text << "default";
    else
        text << s.macros[0] * 100.0f << " %";
    text << ", Flip " << (s.flip ? "on" : "off");
    return text.str();
}

// The emulated ARM targets run about 25 times slower, the thread sanitizer's build about 15
// times: there every mode is heard with Effect and the macros at 100 %, where its feedback and
// decay are longest, with Flip off and on.
#if defined(__arm__) || defined(__aarch64__) || defined(__SANITIZE_THREAD__) ||                    \
    defined(__SANITIZE_ADDRESS__)
constexpr bool kFullGrid = false;
#else
constexpr bool kFullGrid = true;
#endif

std::vector<Setting> settings() {
    std::vector<Setting> out;
    for (float effect : {0.5f, 1.0f}) {
        for (int m = 0; m < 3; ++m) {
            for (bool flip : {false, true}) {
                Setting s{effect, {0.0f, 0.0f, 0.0f, 0.0f}, flip};
                if (m == 1) std::copy(kDefaultMacros, kDefaultMacros + 4, s.macros);
                if (m == 2) std::fill(s.macros, s.macros + 4, 1.0f);
                if (kFullGrid || (effect == 1.0f && m == 2)) out.push_back(s);
            }
        }
    }
    return out;
}

bool isShimmerMode(const Mode& mode) {
    for (const char* name : {"Glass Cloud", "Particle Arp", "Riser Verb", "Washout"})
        if (std::strcmp(mode.name, name) == 0) return true;
    return false;
}

// One loaded library for every instance of every thread: it is opened and closed once, by
// the main thread.
std::shared_ptr<vsthost::Library> plugInLibrary() {
    static std::shared_ptr<vsthost::Library> library = [] {
        std::string error;
        auto loaded = vsthost::Library::open(VEXLO_PLUGIN_PATH, error);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }();
    return library;
}

std::unique_ptr<vsthost::Instance> makeInstance() {
    std::string error;
    const std::shared_ptr<vsthost::Library> library = plugInLibrary();
    if (!library) return nullptr;
    auto instance = vsthost::Instance::create(library, error);
    EXPECT_TRUE(instance) << error;
    if (instance) {
        instance->setSampleRate(kRate);
        instance->setBlockSize(512);
        instance->transport().playing = true;
    }
    return instance;
}

struct Stereo {
    std::vector<float> left, right;
};

// The mode and the setting, on a cleared engine at beat 0.
void selectMode(vsthost::Instance& instance, int engine, int mode, const Setting& s) {
    instance.setParameter(param::engine, engine / 5.0f);
    instance.setParameter(param::mode, mode / 11.0f);
    instance.setParameter(param::effect, s.effect);
    for (int k = 0; k < 4; ++k)
        instance.setParameter(param::m1 + k, s.macros[k]);
    instance.setParameter(param::flip, s.flip ? 1.0f : 0.0f);
    instance.transport().ppqPosition = 0.0;
    instance.suspend();
    instance.resume();
}

// From a cleared engine at beat 0: the programme, times sign, for two seconds, then silence.
Stereo render(vsthost::Instance& instance, int engine, int mode, const Setting& s, size_t frames,
              float sign) {
    selectMode(instance, engine, mode, s);
    Stereo in{fixture::programme(kSignal, kRate, 0.0), fixture::programme(kSignal, kRate, 0.9)};
    for (size_t i = 0; i < kSignal; ++i) {
        in.left[i] *= sign;
        in.right[i] *= sign;
    }
    in.left.resize(frames, 0.0f);
    in.right.resize(frames, 0.0f);
    Stereo out;
    instance.processStereo(in.left, in.right, out.left, out.right, 512);
    return out;
}

// Levels in dB (mean power of both channels) over consecutive windows from `from` on.
std::vector<double> levels(const Stereo& x, size_t from, size_t window) {
    std::vector<double> out;
    for (size_t start = from; start + window <= x.left.size(); start += window) {
        double sum = 0.0;
        for (size_t i = start; i < start + window; ++i)
            sum += static_cast<double>(x.left[i]) * x.left[i] +
                   static_cast<double>(x.right[i]) * x.right[i];
        out.push_back(10.0 * std::log10(sum / (2.0 * static_cast<double>(window)) + 1e-30));
    }
    return out;
}

// Every complaint about one mode at one setting, empty when its tail behaves.
std::string checkTail(int engine, int mode, const Setting& s,
                      std::unique_ptr<vsthost::Instance>& instance) {
    const Mode& m = modeAt(engine, mode);
    EngineControls c;
    computeEngineControls(m, s.macros, s.flip, s.effect, c);
    const bool delayOn = isActive(c[control::delayMix]);
    const bool shimmerMode = isShimmerMode(m);
    const double decay = c[control::reverbDecay];
    const double bound = std::min(20.0, 2.0 * (0.25 + 9.0 * decay * decay));
    // Tails with no repeats to wait for need no more than their bound (emulated targets only).
    double silence = 30.0;
    if (!kFullGrid && !delayOn && !shimmerMode) silence = std::min(30.0, std::ceil(bound) + 4.0);
    const size_t frames = kSignal + static_cast<size_t>(silence * kRate);

    Stereo out;
    if (isActive(c[control::tapeHiss]) || isActive(c[control::crackle]) ||
        isActive(c[control::noiseAmount])) {
        // Hiss and crackle sound without any input, the same whatever the input's sign; the
        // tail is half the difference from a twin instance that hears the programme inverted.
        auto upright = makeInstance();
        auto inverted = makeInstance();
        if (!upright || !inverted) return "no instance";
        out = render(*upright, engine, mode, s, frames, 1.0f);
        const Stereo twin = render(*inverted, engine, mode, s, frames, -1.0f);
        for (size_t i = 0; i < frames; ++i) {
            out.left[i] = 0.5f * (out.left[i] - twin.left[i]);
            out.right[i] = 0.5f * (out.right[i] - twin.right[i]);
        }
    } else {
        out = render(*instance, engine, mode, s, frames, 1.0f);
    }

    std::ostringstream complaint;
    const double atStop = levels(out, kSignal - kSecond, kSecond)[0];
    const std::vector<double> second = levels(out, kSignal, kSecond);
    // From one second after the stop on, no second louder than the one before.
    for (size_t k = 2; k < second.size() && second[k - 1] > kFloor; ++k) {
        if (second[k] > second[k - 1] + 0.5)
            complaint << " second " << k << " after the stop rises from " << second[k - 1] << " to "
                      << second[k] << " dB;";
    }
    // When it is 60 dB below the stop for good, in seconds after the stop.
    const std::vector<double> fine = levels(out, kSignal, kWindow);
    size_t loudWindows = fine.size();
    while (loudWindows > 0 && fine[loudWindows - 1] < atStop - 60.0)
        --loudWindows;
    const double timeTo60 =
        loudWindows == fine.size() ? 1e9 : static_cast<double>(loudWindows * kWindow) / kRate;
    if (!delayOn && timeTo60 > bound)
        complaint << " reaches -60 dB after " << timeTo60 << " s, bound " << bound << " s;";
    if (shimmerMode && timeTo60 > 20.0)
        complaint << " shimmer reaches -60 dB after " << timeTo60 << " s;";
    // The tempo delay's repeats may last longer, but they fade.
    if (delayOn && second.back() > atStop - 20.0)
        complaint << " the repeats are at " << second.back() - atStop << " dB from the stop after "
                  << silence << " s;";
    if (complaint.str().empty()) return "";
    return std::string(kEngineNames[engine]) + " " + m.name + ", " + describe(s) + " (stop at " +
           std::to_string(atStop) + " dB):" + complaint.str();
}

// A 0.5 tone of 220 Hz on both channels; after two seconds, when the blockers and the
// loudness compensation have settled, the mean of each channel over whole bars.
std::string checkOffset(int engine, int mode, const Setting& s,
                        std::unique_ptr<vsthost::Instance>& instance) {
    const size_t settle = 2 * kSecond;
    const size_t frames = settle + (kFullGrid ? 8 : 4) * kSecond;
    selectMode(*instance, engine, mode, s);
    std::vector<float> tone(frames);
    for (size_t i = 0; i < frames; ++i)
        tone[i] =
            static_cast<float>(0.5 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / kRate));
    Stereo out;
    instance->processStereo(tone, tone, out.left, out.right, 512);
    // Weighted by a Hann window: a plain mean would also count where the wave happens to
    // stand at the ends of the measured stretch.
    double offset = 0.0;
    for (const std::vector<float>* channel : {&out.left, &out.right}) {
        double sum = 0.0, weights = 0.0;
        for (size_t i = settle; i < frames; ++i) {
            const double w = 1.0 - std::cos(2.0 * M_PI * static_cast<double>(i - settle) /
                                            static_cast<double>(frames - settle));
            sum += w * (*channel)[i];
            weights += w;
        }
        offset = std::max(offset, std::fabs(sum / weights));
    }
    if (offset < 1e-3) return "";
    return std::string(kEngineNames[engine]) + " " + modeAt(engine, mode).name + ", " +
           describe(s) + ": an offset of " + std::to_string(20.0 * std::log10(offset)) + " dBFS";
}

// A mode none of whose controls Flip turns round sounds the same with it on.
bool flipChangesNothing(const Mode& mode, const Setting& s) {
    EngineControls off, on;
    computeEngineControls(mode, s.macros, false, s.effect, off);
    computeEngineControls(mode, s.macros, true, s.effect, on);
    return std::equal(off.values, off.values + kControlCount, on.values);
}

using Check = std::string (*)(int, int, const Setting&, std::unique_ptr<vsthost::Instance>&);

// Every mode at every setting of the grid, the modes shared out over a few threads, each with
// its own instance; the complaints are reported here.
void checkEveryMode(Check check) {
    const std::vector<Setting> grid = settings();
    ASSERT_TRUE(plugInLibrary());
    std::vector<std::string> complaints;
    std::mutex complaintsMutex;
    std::atomic<int> next{0};
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 6);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            auto instance = makeInstance();
            if (!instance) return;
            for (int job; (job = next++) < kModeCount;) {
                for (const Setting& s : grid) {
                    if (s.flip &&
                        flipChangesNothing(modeAt(job / kModesPerEngine, job % kModesPerEngine), s))
                        continue;
                    std::string complaint =
                        check(job / kModesPerEngine, job % kModesPerEngine, s, instance);
                    if (complaint.empty()) continue;
                    std::lock_guard<std::mutex> lock(complaintsMutex);
                    complaints.push_back(std::move(complaint));
                }
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
    ASSERT_GE(next.load(), kModeCount); // every mode was heard
    for (const std::string& complaint : complaints)
        ADD_FAILURE() << complaint;
}

TEST(ModeExtremes, EveryModeFallsSilentAfterItsInputStops) {
    checkEveryMode(checkTail);
}

// No unit may leave an offset behind: not the drive's asymmetric curves, not a tape that
// stops on a sample, a loop over part of a wave or a filter that follows the signal.
TEST(ModeExtremes, NoModeGivesAToneAnOffset) {
    checkEveryMode(checkOffset);
}

} // namespace
} // namespace vexlo
