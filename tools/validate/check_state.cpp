// State: a saved chunk restores what it means (each parameter's text and value, and the
// audio); every truncation and random damage is taken without a crash, with the chunk
// ending at a no-access page so that a read past its end is caught where it happens.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "apart.h"
#include "checks.h"

namespace vexlo::validate {

namespace {

// A copy of some bytes whose last byte lies just before a page the process may not read.
class PageEndCopy {
public:
    PageEndCopy(const uint8_t* data, size_t size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t pages = (size + page - 1) / page + 1;
        length = pages * page;
        void* mapped =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw CheckError("cannot map memory for a chunk");
        base = static_cast<uint8_t*>(mapped);
        mprotect(base + length - page, page, PROT_NONE);
        start = base + length - page - size;
        if (size > 0) std::memcpy(start, data, size);
    }
    ~PageEndCopy() { munmap(base, length); }
    PageEndCopy(const PageEndCopy&) = delete;
    PageEndCopy& operator=(const PageEndCopy&) = delete;
    uint8_t* data() { return start; }

private:
    uint8_t* base = nullptr;
    uint8_t* start = nullptr;
    size_t length = 0;
};

intptr_t loadAtPageEnd(vsthost::Instance& instance, const std::vector<uint8_t>& bytes,
                       size_t size) {
    PageEndCopy copy(bytes.data(), size);
    return instance.dispatch(vst2::effSetChunk, 0, static_cast<intptr_t>(size), copy.data());
}

// Sets every parameter to a random value (and a program first, when there are several).
void randomState(vsthost::Instance& instance, std::mt19937_64& random) {
    if (instance.numPrograms() > 1)
        instance.setProgram(
            static_cast<int>(random() % static_cast<uint64_t>(instance.numPrograms())));
    for (int i = 0; i < instance.numParameters(); ++i)
        instance.setParameter(i, static_cast<float>(random() % 1001) / 1000.0f);
}

// What a host and a user see of the state: each parameter's value and its display text.
struct Shown {
    std::vector<float> values;
    std::vector<std::string> texts;
    bool operator==(const Shown& other) const {
        return texts == other.texts &&
               (values.empty() || std::memcmp(values.data(), other.values.data(),
                                              values.size() * sizeof(float)) == 0);
    }
};

Shown shown(vsthost::Instance& instance) {
    Shown state;
    for (int i = 0; i < instance.numParameters(); ++i) {
        state.values.push_back(instance.getParameter(i));
        state.texts.push_back(instance.parameterDisplay(i));
    }
    return state;
}

// Some plug-ins move parameters of their own on a background thread (texts that follow
// a mode, for example): the state is compared once it has stopped changing. The chunk's
// bytes are opaque and may differ on every save (a counter, an order of elements), so
// what is shown decides once it has held still for a while.
bool settle(vsthost::Instance& instance) {
    Shown state = shown(instance);
    std::vector<uint8_t> chunk = instance.getChunk();
    int still = 0;
    for (int tries = 0; tries < 40; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Shown again = shown(instance);
        std::vector<uint8_t> chunkAgain = instance.getChunk();
        if (again == state) {
            if (chunkAgain == chunk || ++still >= 4) return true;
        } else {
            still = 0;
        }
        state = std::move(again);
        chunk = std::move(chunkAgain);
    }
    return false;
}

// The largest sample difference between two renders, against the reference's peak.
struct RenderGap {
    float largest = 0.0f, peak = 0.0f;
    std::string first; // where they first differ beyond the tolerance
    bool same = true;  // bit for bit
    bool within() const { return largest <= kRenderTolerance * std::max(peak, 1e-6f); }
    static constexpr float kRenderTolerance = 1e-3f; // 60 dB below the peak
};

RenderGap gap(const std::vector<std::vector<float>>& reference,
              const std::vector<std::vector<float>>& other) {
    RenderGap found;
    for (size_t c = 0; c < reference.size(); ++c)
        for (float value : reference[c])
            found.peak = std::max(found.peak, std::fabs(value));
    const float allowed = RenderGap::kRenderTolerance * std::max(found.peak, 1e-6f);
    for (size_t c = 0; c < reference.size() && c < other.size(); ++c) {
        for (size_t i = 0; i < reference[c].size() && i < other[c].size(); ++i) {
            const float a = reference[c][i], b = other[c][i];
            if (std::memcmp(&a, &b, sizeof a) == 0) continue;
            found.same = false;
            const float apart = isFiniteSample(a) && isFiniteSample(b)
                                    ? std::fabs(a - b)
                                    : std::numeric_limits<float>::infinity();
            if (!(apart <= found.largest)) found.largest = apart;
            if (found.first.empty() && !(apart <= allowed))
                found.first = format("output %zu sample %zu: %.9g against %.9g", c + 1, i,
                                     static_cast<double>(b), static_cast<double>(a));
        }
    }
    return found;
}

std::string gapText(const RenderGap& found) {
    if (found.same) return "bit for bit";
    if (!isFiniteSample(found.largest)) return "with non-finite samples where the other has none";
    if (found.peak == 0.0f) return "where the saved state renders silence";
    return format("but for differences %.0f dB below its peak",
                  -20.0 * std::log10(std::max(static_cast<double>(found.largest), 1e-30) /
                                     std::max(static_cast<double>(found.peak), 1e-6)));
}

const char* const kNoChunk = "the plug-in keeps no state chunk (hosts restore its parameter "
                             "values one by one)";

} // namespace

Outcome checkRoundTrip(Context& context) {
    if (!context.settings.hasChunks()) return pass(kNoChunk);
    const uint64_t seed = context.random();
    auto original = context.instance(44100.0, 256, false);
    std::mt19937_64 random(seed);
    randomState(*original, random);
    context.now("saving the chunk");
    if (!settle(*original))
        return warn("the plug-in's state keeps changing by itself for 2 s, so it was "
                    "not compared");
    const std::vector<uint8_t> saved = original->getChunk();
    if (saved.empty()) return fail("effGetChunk gave no data although the plug-in declares chunks");

    context.now(format("loading the %zu-byte chunk into a new instance", saved.size()));
    auto restored = context.instance(44100.0, 256, false);
    loadAtPageEnd(*restored, saved, saved.size());
    context.now("reading the restored instance's parameters");
    settle(*restored);
    // The chunk means what it restores: its bytes are the plug-in's own business.
    const bool sameBytes = restored->getChunk() == saved;
    const Shown before = shown(*original), after = shown(*restored);
    for (int i = 0; i < original->numParameters(); ++i) {
        const size_t at = static_cast<size_t>(i);
        if (before.texts[at] != after.texts[at])
            return fail(format("parameter %d (%s) shows \"%s\" after the round trip, was \"%s\"", i,
                               original->parameterName(i).c_str(), after.texts[at].c_str(),
                               before.texts[at].c_str()));
    }
    // A value may come back in the plug-in's own steps (a switch saved as on or off) or
    // rounded: it must mean the same to the plug-in, which shows the same text for it.
    int stepped = 0;
    for (int i = 0; i < original->numParameters(); ++i) {
        const size_t at = static_cast<size_t>(i);
        const float a = before.values[at], b = after.values[at];
        if (std::memcmp(&a, &b, sizeof a) == 0) continue;
        ++stepped;
        if (std::fabs(a - b) <= 1e-6f) continue;
        original->setParameter(i, b);
        std::string text = original->parameterDisplay(i);
        original->setParameter(i, a);
        if (text != before.texts[at]) {
            // Setting a parameter may move others (a mode that loads its own values): the
            // text is asked again of a new instance in the saved state.
            auto fresh = context.instance(44100.0, 256, false);
            std::mt19937_64 same(seed);
            randomState(*fresh, same);
            settle(*fresh);
            fresh->setParameter(i, b);
            text = fresh->parameterDisplay(i);
        }
        if (text != before.texts[at])
            return fail(format("parameter %d (%s) is %.9g after the round trip, was %.9g: the "
                               "plug-in shows \"%s\" for it, not \"%s\"",
                               i, original->parameterName(i).c_str(), static_cast<double>(b),
                               static_cast<double>(a), text.c_str(), before.texts[at].c_str()));
    }

    // The audio from new instances in children of this process, which then has none alive.
    original.reset();
    restored.reset();
    const int frames = context.settings.quick ? 4096 : 16384;
    // fromChunk: the saved chunk, or with untouched, the default state's own chunk.
    auto renderState = [&](bool fromChunk, bool untouched = false) {
        return renderApart(context, frames, [&] {
            auto instance = context.instance(44100.0, 256, false);
            if (untouched) {
                if (fromChunk) {
                    const std::vector<uint8_t> own = instance->getChunk();
                    loadAtPageEnd(*instance, own, own.size());
                }
            } else if (fromChunk) {
                loadAtPageEnd(*instance, saved, saved.size());
            } else {
                std::mt19937_64 same(seed);
                randomState(*instance, same);
            }
            settle(*instance);
            instance->resume();
            return renderKept(*instance, false, frames, 256);
        });
    };
    context.now("rendering the saved state and the restored one");
    const auto first = renderState(false);
    const auto second = renderState(true);
    const RenderGap found = gap(first, second);
    if (!found.within()) {
        // A plug-in that renders differently each time cannot be compared this way.
        context.now("rendering the saved state once more");
        if (!gap(first, renderState(false)).within())
            return warn(format("the %zu-byte chunk restores every parameter, but two instances "
                               "in the same state render differently, so the audio was not "
                               "compared",
                               saved.size()));
        const std::string how = found.first + " (" + gapText(found) + ")";
        // A plug-in that prepares part of its processing only when a state is loaded sounds
        // otherwise after any load: that is no setting lost by the chunk.
        context.now("rendering the default state before and after loading its own chunk");
        const RenderGap untouched = gap(renderState(false, true), renderState(true, true));
        if (!untouched.within())
            return warn("the restored instance renders differently (" + how +
                        "), and so does the untouched default state once its own chunk is "
                        "loaded (" +
                        untouched.first +
                        "), so the difference comes with any load, not with "
                        "what the chunk holds");
        return fail("the restored instance renders differently: " + how);
    }
    std::string values = "every parameter's text and value";
    if (stepped > 0) values += format(" (%d in the plug-in's own steps or rounding)", stepped);
    return pass(format("%zu-byte chunk restores ", saved.size()) + values +
                format("; the new instance renders the same %d frames ", frames) + gapText(found) +
                (sameBytes ? "; the chunk's bytes are the same" : "; the chunk's bytes differ"));
}

Outcome checkTruncation(Context& context) {
    if (!context.settings.hasChunks()) return pass(kNoChunk);
    auto source = context.instance(44100.0, 256, false);
    const std::vector<uint8_t> chunk = source->getChunk();
    if (chunk.empty()) return fail("effGetChunk gave no data although the plug-in declares chunks");
    auto instance = context.instance(44100.0, 256, true);
    Buffers buffers(*instance, 256);
    Signal signal;
    // Every length of small chunks; of large ones the first 2048 lengths and a spread.
    std::vector<size_t> lengths;
    for (size_t n = 0; n < chunk.size() && n < 2048; ++n)
        lengths.push_back(n);
    for (size_t step = 1; chunk.size() > 2048 && step <= 256; ++step)
        lengths.push_back(2048 + (chunk.size() - 2048) * step / 257);
    int index = 0;
    for (size_t length : lengths) {
        if (!context.beginCase(index++,
                               format("a chunk cut to %zu of %zu bytes", length, chunk.size())))
            continue;
        loadAtPageEnd(*instance, chunk, length);
        const std::string problem = render(*instance, buffers, signal, 256, 256, kAnyLevel);
        if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
    }
    return pass(format("%zu truncations of the %zu-byte chunk loaded, each ending at a "
                       "no-access page; processing went on",
                       lengths.size(), chunk.size()));
}

Outcome checkDamage(Context& context) {
    if (!context.settings.hasChunks()) return pass(kNoChunk);
    auto source = context.instance(44100.0, 256, false);
    const uint64_t seed = context.random();
    std::mt19937_64 random(seed);
    randomState(*source, random);
    const std::vector<uint8_t> chunk = source->getChunk();
    if (chunk.empty()) return fail("effGetChunk gave no data although the plug-in declares chunks");
    auto instance = context.instance(44100.0, 256, true);
    Buffers buffers(*instance, 256);
    Signal signal;
    const int count = context.scale.damagedChunks;
    for (int n = 0; n < count; ++n) {
        // The damage is drawn before the case is skipped or run, so a rerun after a crash
        // sees the same cases.
        std::vector<uint8_t> damaged = chunk;
        std::string how;
        switch (random() % 6) {
        case 0: {
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int f = 0; f < flips; ++f)
                damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            how = format("%d bits flipped", flips);
            break;
        }
        case 1: {
            const size_t at = random() % damaged.size();
            const uint32_t words[] = {0xffffffffu, 0x7fffffffu, 0x80000000u, 0u,
                                      static_cast<uint32_t>(random())};
            const uint32_t word = words[random() % 5];
            for (size_t i = 0; i < 4 && at + i < damaged.size(); ++i)
                damaged[at + i] = static_cast<uint8_t>(word >> (8 * i));
            how = format("0x%08x written at byte %zu", word, at);
            break;
        }
        case 2: {
            const size_t at = random() % damaged.size();
            const size_t length = std::min<size_t>(1 + random() % 64, damaged.size() - at);
            const uint8_t fill = random() % 2 ? 0xff : 0x00;
            std::memset(damaged.data() + at, fill, length);
            how = format("%zu bytes of 0x%02x at byte %zu", length, fill, at);
            break;
        }
        case 3: {
            for (auto& byte : damaged)
                byte = static_cast<uint8_t>(random());
            how = "random bytes of the same length";
            break;
        }
        case 4: {
            damaged.resize(random() % damaged.size());
            if (!damaged.empty()) damaged[random() % damaged.size()] ^= 0xff;
            how = format("cut to %zu byte%s%s", damaged.size(), damaged.size() == 1 ? "" : "s",
                         damaged.empty() ? "" : " with a byte inverted");
            break;
        }
        default: {
            const size_t extra = 1 + random() % 512;
            for (size_t i = 0; i < extra; ++i)
                damaged.push_back(static_cast<uint8_t>(random()));
            how = format("%zu random bytes appended", extra);
            break;
        }
        }
        if (!context.beginCase(n, format("damaged chunk %d of %d (%s)", n + 1, count, how.c_str())))
            continue;
        loadAtPageEnd(*instance, damaged, damaged.size());
        const std::string problem = render(*instance, buffers, signal, 256, 256, kAnyLevel);
        if (!problem.empty()) return fail(currentCase() + std::string(": ") + problem);
    }
    return pass(format("%d damaged chunks (seed %llu) loaded, each ending at a no-access page; "
                       "processing went on",
                       count, static_cast<unsigned long long>(context.settings.seed)));
}

} // namespace vexlo::validate
