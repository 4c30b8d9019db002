#include "presets/loader.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "effect/vexlo.h"
#include "framework/log.h"

namespace vexlo {

namespace {

constexpr float kAttemptStep = 0.0137f;

// What the poll loop has already seen; lives on the loader thread's stack.
struct LoaderState {
    const PresetEntry* lastEntry = nullptr; // the library never changes, so identity is enough
    int32_t seenEngine = -1;
    int32_t seenMode = -1;
    float loaderPollCounter = 0.0f;
    bool firstPass = true;
};

// One reading of the selection: the entry together with the bank and folder it came from,
// so a load uses the bank and folder name of the very file it reads.
struct Selection {
    int32_t bank = -1;
    const PresetFolder* folder = nullptr;
    const PresetEntry* entry = nullptr;
};

int32_t roundedPlain(const Vexlo& effect, int32_t index) {
    return static_cast<int32_t>(lroundf(effect.plainValue(index)));
}

Selection currentSelection(const Vexlo& effect) {
    Selection s;
    if (!effect.isValidParameter(param::preset)) return s;
    s.bank = selectedBank(effect);
    if (s.bank < 0) return s;
    s.folder = pickFolder(effect.library.banks[static_cast<size_t>(s.bank)],
                          effect.plainValue(param::folder));
    if (s.folder != nullptr) s.entry = pickPreset(*s.folder, effect.plainValue(param::preset));
    return s;
}

void attemptLoad(Vexlo& effect, const Selection& selection, LoaderState& state) {
    // An exception escaping this thread would end the host: out of memory counts as a failed read.
    try {
        ParsedPreset parsed;
        const std::string folderName = selection.folder != nullptr ? selection.folder->name : "";
        if (readPreset(selection.entry->path, selection.bank, folderName, parsed))
            applyPreset(effect, parsed, *selection.entry);
    } catch (const std::bad_alloc&) {
    }

    // Moving the Loaded value makes polling hosts fetch its text again. It moves on from the
    // value as it stands, which a restored state may have set, so every attempt moves it.
    if (effect.isValidParameter(param::loaded))
        state.loaderPollCounter = effect.normalizedValue(param::loaded);
    state.loaderPollCounter += kAttemptStep;
    if (state.loaderPollCounter > 1.0f) state.loaderPollCounter -= 1.0f;
    if (effect.isValidParameter(param::loaded))
        effect.setNormalized(param::loaded, state.loaderPollCounter);
}

// Moves the text parameters' values when their texts change with Engine or Mode.
void followEngineAndMode(Vexlo& effect, LoaderState& state) {
    if (!effect.isValidParameter(param::mode)) return;
    const int32_t engineIndex = roundedPlain(effect, param::engine);
    const int32_t modeIndex = roundedPlain(effect, param::mode);
    if (engineIndex == state.seenEngine && modeIndex == state.seenMode) return;
    float v = static_cast<float>(modeIndex + 12 * engineIndex) / 71.0f;
    v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    for (int32_t k = param::modename; k <= param::l4 && effect.isValidParameter(k); ++k)
        effect.setNormalized(k, v);
    state.seenEngine = engineIndex;
    state.seenMode = modeIndex;
}

void pollPass(Vexlo& effect, LoaderState& state) {
    const Selection selection = currentSelection(effect);
    if (state.firstPass) {
        state.lastEntry = selection.entry;
    } else if (effect.resyncRequested.exchange(false)) {
        // A selection restored or present since a reset counts as handled, not as a request.
        state.lastEntry = selection.entry;
    } else if (selection.entry != state.lastEntry) {
        if (selection.entry != nullptr) attemptLoad(effect, selection, state);
        state.lastEntry = selection.entry;
    }
    followEngineAndMode(effect, state);
    state.firstPass = false;
}

} // namespace

int32_t pickIndex(float plain, size_t count) {
    if (count < 2) return 0;
    const long last = static_cast<long>(count - 1);
    long i = lroundf(plain * static_cast<float>(last));
    if (i > last) i = last;
    if (i < 0) i = 0;
    return static_cast<int32_t>(i);
}

int32_t selectedBank(const Vexlo& effect) {
    const int32_t bank = roundedPlain(effect, param::bank);
    // Compared unsigned, so negative values fail as well.
    return static_cast<uint32_t>(bank) < effect.library.banks.size() ? bank : -1;
}

const PresetFolder* pickFolder(const PresetBank& bank, float folderPlain) {
    if (bank.folders.empty()) return nullptr;
    return &bank.folders[static_cast<size_t>(pickIndex(folderPlain, bank.folders.size()))];
}

const PresetEntry* pickPreset(const PresetFolder& folder, float presetPlain) {
    if (folder.presets.empty()) return nullptr;
    return &folder.presets[static_cast<size_t>(pickIndex(presetPlain, folder.presets.size()))];
}

const PresetEntry* selectedEntry(const Vexlo& effect) {
    return currentSelection(effect).entry;
}

void applyPreset(Vexlo& effect, const ParsedPreset& preset, const PresetEntry& entry) {
    // clang-format off
    const float chained[] = {
        0.0f,                                 // output is written after the chain
        static_cast<float>(preset.engine),
        static_cast<float>(preset.mode),
        preset.effect * 100.0f,
        preset.macros[0] * 100.0f,
        preset.macros[1] * 100.0f,
        preset.macros[2] * 100.0f,
        preset.macros[3] * 100.0f,
        preset.inputDb,
    };
    // clang-format on
    for (int32_t i = param::engine; i <= param::input && effect.isValidParameter(i); ++i)
        effect.setPlain(i, chained[i]);
    effect.setPlain(param::output, preset.outputDb);
    effect.setPlain(param::flip, preset.flip ? 1.0f : 0.0f);

    std::lock_guard<std::mutex> lock(effect.loadedNameMutex);
    if (preset.presetName.empty())
        effect.loadedName = entry.name;
    else
        effect.loadedName = entry.name + "  [" + preset.presetName + "]";
}

void loaderMain(Vexlo& effect) {
    try {
        scanLibrary(effect.library);
    } catch (const std::bad_alloc&) {
        effect.library = PresetLibrary{}; // out of memory: no library rather than half of one
    }
    effect.scanComplete.store(true); // publishes the library; it is never written again
    const PresetLibrary& library = effect.library;
    qel::logMessage("Vexlo: presets %s (%d files)",
                    library.root.empty() ? "not found" : library.root.c_str(),
                    static_cast<int>(library.fileCount));
    if (effect.stopRequested.load()) return;

    LoaderState state;
    for (;;) {
        pollPass(effect, state);
        // A pause between polls that ends at once when the instance closes.
        std::unique_lock<std::mutex> lock(effect.stopMutex);
        if (effect.stopSignal.wait_for(lock, std::chrono::milliseconds(20),
                                       [&] { return effect.stopRequested.load(); }))
            return;
    }
}

} // namespace vexlo
