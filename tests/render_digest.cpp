// Renders every mode at a few settings through a built Vexlo.so, the way a host does, and writes
// one digest of the output's bits per mode and setting. Each build writes its own file; the test
// command compares the files of all targets (tests/compare_renders.sh), so a difference between
// the processors' arithmetic shows up as the first mode and setting whose digests differ.
//   render_digest [--vst3] PLUGIN OUTPUT_FILE
// With --vst3, PLUGIN is the VST 3 bundle's object, driven through the VST 3 host with the same
// settings and timeline: its file must match the VST 2.4 build's line for line.
// Fails when the plug-in cannot be loaded or renders anything that is not finite.

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "vst3_host.h"
#include "vst_host.h"

namespace {

// The same length on every target, short enough for the emulators.
constexpr size_t kFrames = 32768;

struct Setting {
    const char* name;
    double rate, tempo;
    bool playing;
    float effect;
    bool flip;
    int block;
    float macros[4];       // normalised; negative leaves a macro at its default
    float mix;             // normalised; negative leaves the default
    double position = 2.5; // the song position of the first frame, in quarter notes
    size_t frames = kFrames;
};

// clang-format off
const Setting kSettings[] = {
    {"44.1 kHz, 117 BPM, playing",                   44100.0, 117.0, true,  0.5f, false, 512, {-1, -1, -1, -1},           -1.0f},
    {"48 kHz, 293 BPM, stopped, Effect 100 %",       48000.0, 293.0, false, 1.0f, false, 512, {-1, -1, -1, -1},           -1.0f},
    {"96 kHz, 31 BPM, playing, Flip on",             96000.0,  31.0, true,  0.5f, true,  512, {-1, -1, -1, -1},           -1.0f},
    {"48 kHz, 140 BPM, macros moved, Mix 70 %, blocks of 333",
                                                     48000.0, 140.0, true,  0.8f, false, 333, {0.9f, 0.15f, 0.7f, 0.35f}, 0.7f},
    // Song positions far beyond the engine's 32-bit steps, reduced alike on every target.
    {"44.1 kHz, 128 BPM, at beat 1e9",               44100.0, 128.0, true,  0.8f, false, 512, {-1, -1, -1, -1},           -1.0f, 1e9,   8192},
    {"44.1 kHz, 128 BPM, at beat 1e12",              44100.0, 128.0, true,  0.8f, false, 512, {-1, -1, -1, -1},           -1.0f, 1e12,  8192},
    {"44.1 kHz, 128 BPM, at beat 1e15",              44100.0, 128.0, true,  0.8f, false, 512, {-1, -1, -1, -1},           -1.0f, 1e15,  8192},
    {"44.1 kHz, 128 BPM, at beat 1e300",             44100.0, 128.0, true,  0.8f, false, 512, {-1, -1, -1, -1},           -1.0f, 1e300, 8192},
};
// clang-format on

// Sine and cosine of a small angle by their series: the input must not depend on the C
// library's transcendental functions, which may round differently from target to target.
void sinCos(double x, double& s, double& c) {
    s = 0.0;
    c = 0.0;
    double term = 1.0;
    for (int k = 0; k < 24; ++k) {
        if (k % 4 == 0) c += term;
        if (k % 4 == 1) s += term;
        if (k % 4 == 2) c -= term;
        if (k % 4 == 3) s -= term;
        term *= x / (k + 1);
    }
}

// A rotating phasor: a sine wave from multiplications and additions only.
struct Oscillator {
    double c = 1.0, s = 0.0, stepC = 1.0, stepS = 0.0;
    Oscillator(double frequency, double rate, double phase) {
        sinCos(phase, s, c);
        sinCos(2.0 * 3.14159265358979323846 * frequency / rate, stepS, stepC);
    }
    double next() {
        const double out = s;
        const double c2 = c * stepC - s * stepS;
        s = c * stepS + s * stepC;
        c = c2;
        return out;
    }
};

// Kick, chord and hi-hat in plain arithmetic, so rhythmic, spectral and level effects all have
// work; phase sets the chord apart between the channels.
std::vector<float> programme(size_t frames, double rate, double phase) {
    std::vector<float> signal(frames);
    Oscillator kick(55.0, rate, 0.0), a(220.0, rate, phase), b(277.2, rate, 0.0),
        c(329.6, rate, 0.0);
    const size_t beat = static_cast<size_t>(rate / 2.0), tick = static_cast<size_t>(rate / 8.0);
    const double kickDecay = 1.0 - 30.0 / rate, hatDecay = 1.0 - 60.0 / rate;
    double kickLevel = 0.0, hatLevel = 0.0;
    uint32_t noise = 99u;
    for (size_t i = 0; i < frames; ++i) {
        kickLevel = i % beat == 0 ? 1.0 : kickLevel * kickDecay;
        hatLevel = i % tick == 0 ? 1.0 : hatLevel * hatDecay;
        noise = noise * 1664525u + 1013904223u;
        const double hat = hatLevel * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
        const double chord = 0.2 * (a.next() + b.next() + c.next());
        signal[i] = static_cast<float>(0.5 * kickLevel * kick.next() + chord + 0.15 * hat);
    }
    return signal;
}

uint64_t digest(const std::vector<float>& left, const std::vector<float>& right) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a over the samples' bytes
    for (const std::vector<float>* channel : {&left, &right}) {
        for (float sample : *channel) {
            uint32_t bits;
            std::memcpy(&bits, &sample, sizeof bits);
            for (int byte = 0; byte < 4; ++byte) {
                hash ^= (bits >> (8 * byte)) & 0xffu;
                hash *= 1099511628211ull;
            }
        }
    }
    return hash;
}

} // namespace

// One way of rendering: a VST 2.4 instance or a VST 3 component, set and run alike.
struct Renderer {
    virtual ~Renderer() = default;
    virtual void setUp(const Setting& setting) = 0;
    // A cleared engine with these normalised values, then the input in the setting's blocks.
    virtual void render(const Setting& setting, const std::vector<std::pair<int, float>>& values,
                        const std::vector<float>& inL, const std::vector<float>& inR,
                        std::vector<float>& outL, std::vector<float>& outR) = 0;
};

struct Vst2Renderer final : Renderer {
    std::unique_ptr<vsthost::Instance> instance;
    void setUp(const Setting& setting) override {
        instance->setSampleRate(setting.rate);
        instance->setBlockSize(setting.block);
        instance->transport().tempo = setting.tempo;
        instance->transport().playing = setting.playing;
    }
    void render(const Setting& setting, const std::vector<std::pair<int, float>>& values,
                const std::vector<float>& inL, const std::vector<float>& inR,
                std::vector<float>& outL, std::vector<float>& outR) override {
        for (const auto& [index, value] : values)
            instance->setParameter(index, value);
        instance->transport().ppqPosition = setting.position;
        instance->suspend();
        instance->resume(); // every render starts from a cleared engine
        instance->processStereo(inL, inR, outL, outR, setting.block);
    }
};

struct Vst3Renderer final : Renderer {
    std::unique_ptr<vst3host::Plugin> plugin;
    bool ready = false;
    void setUp(const Setting& setting) override {
        ready = plugin->start(setting.rate, setting.block);
        plugin->transport.tempo = setting.tempo;
        plugin->transport.playing = setting.playing;
    }
    void render(const Setting& setting, const std::vector<std::pair<int, float>>& values,
                const std::vector<float>& inL, const std::vector<float>& inR,
                std::vector<float>& outL, std::vector<float>& outR) override {
        plugin->restart(); // as the VST 2.4 host's suspend and resume
        for (const auto& [index, value] : values)
            plugin->change(static_cast<vst3::ParamID>(index), value);
        plugin->transport.ppqPosition = setting.position;
        if (ready) {
            plugin->processStereo(inL, inR, outL, outR, setting.block);
        } else {
            outL.assign(inL.size(), NAN); // a refused set-up shows as non-finite output
            outR.assign(inR.size(), NAN);
        }
    }
};

int main(int argc, char** argv) {
    const bool vst3 = argc == 4 && std::strcmp(argv[1], "--vst3") == 0;
    if (vst3) ++argv, --argc;
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_digest [--vst3] PLUGIN OUTPUT_FILE\n");
        return 2;
    }
    std::string text;
    int failures = 0;
    char line[256];
    for (const Setting& setting : kSettings) {
        std::string error;
        std::unique_ptr<Renderer> renderer;
        if (vst3) {
            auto made = std::make_unique<Vst3Renderer>();
            made->plugin = vst3host::Plugin::create(argv[1], error);
            if (made->plugin) renderer = std::move(made);
        } else {
            auto made = std::make_unique<Vst2Renderer>();
            made->instance = vsthost::Instance::create(argv[1], error);
            if (made->instance) renderer = std::move(made);
        }
        if (!renderer) {
            std::fprintf(stderr, "render_digest: %s\n", error.c_str());
            return 1;
        }
        renderer->setUp(setting);
        const std::vector<float> inL = programme(setting.frames, setting.rate, 0.0);
        const std::vector<float> inR = programme(setting.frames, setting.rate, 0.7);
        std::snprintf(line, sizeof line, "%s\tinput\t%016llx\n", setting.name,
                      static_cast<unsigned long long>(digest(inL, inR)));
        text += line;
        std::vector<std::pair<int, float>> values = {
            {vexlo::param::effect, setting.effect},
            {vexlo::param::flip, setting.flip ? 1.0f : 0.0f}};
        for (int m = 0; m < 4; ++m)
            if (setting.macros[m] >= 0.0f)
                values.push_back({vexlo::param::m1 + m, setting.macros[m]});
        if (setting.mix >= 0.0f) values.push_back({vexlo::param::mix, setting.mix});
        values.push_back({vexlo::param::engine, 0.0f});
        values.push_back({vexlo::param::mode, 0.0f});
        for (int e = 0; e < vexlo::kEngineCount; ++e) {
            for (int m = 0; m < vexlo::kModesPerEngine; ++m) {
                values[values.size() - 2].second =
                    static_cast<float>(e) / (vexlo::kEngineCount - 1);
                values.back().second = static_cast<float>(m) / (vexlo::kModesPerEngine - 1);
                std::vector<float> outL, outR;
                renderer->render(setting, values, inL, inR, outL, outR);
                const std::string where =
                    std::string(vexlo::kEngineNames[e]) + " " + vexlo::modeAt(e, m).name;
                for (size_t i = 0; i < setting.frames; ++i) {
                    if (!std::isfinite(outL[i]) || !std::isfinite(outR[i])) {
                        std::fprintf(stderr, "render_digest: %s at %s: sample %zu not finite\n",
                                     where.c_str(), setting.name, i);
                        ++failures;
                        break;
                    }
                }
                std::snprintf(line, sizeof line, "%s\t%s\t%016llx\n", setting.name, where.c_str(),
                              static_cast<unsigned long long>(digest(outL, outR)));
                text += line;
            }
        }
    }
    // The folder is shared by the builds of all targets; the first to finish makes it.
    const std::string path = argv[2];
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdir(path.substr(0, slash).c_str(), 0777);
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "render_digest: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%s: digests of %zu renders written\n", argv[2],
                std::size(kSettings) * vexlo::kModeCount);
    return failures ? 1 : 0;
}
