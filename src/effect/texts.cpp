// Value texts of the effect's parameters: mode and macro names of the current mode, the
// library's folder and preset names, and the name of the last loaded preset.

#include <cmath>

#include "effect/mode_table.h"
#include "effect/vexlo.h"
#include "framework/utf8.h"
#include "presets/loader.h"

namespace vexlo {

namespace {

// The host's display request passes 31 bytes: a longer name ends in "~" within those 31,
// so the reader can see it was shortened, and is cut between characters, not inside one.
constexpr size_t kLongestText = 31;

std::string shortened(std::string text) {
    if (text.size() > kLongestText)
        text = text.substr(0, qel::utf8Boundary(text.c_str(), kLongestText - 1)) + "~";
    return text;
}

} // namespace

bool Vexlo::formatValue(int32_t index, std::string& text, float plain) {
    const int32_t engineIndex = static_cast<int32_t>(lroundf(plainValue(param::engine)));
    const int32_t modeIndex = static_cast<int32_t>(lroundf(plainValue(param::mode)));
    const Mode& current = modeAt(engineIndex, modeIndex);

    switch (index) {
    case param::mode: {
        long k = lroundf(plain);
        k = k < 0 ? 0 : (k > kModesPerEngine - 1 ? kModesPerEngine - 1 : k);
        text = modeAt(engineIndex, static_cast<int>(k)).name;
        return true;
    }
    case param::folder:
    case param::preset: {
        if (!scanComplete.load()) {
            text = "scanning...";
            return true;
        }
        const int32_t bank = selectedBank(*this);
        const PresetFolder* folder = nullptr;
        if (bank >= 0) {
            const PresetBank& slot = library.banks[static_cast<size_t>(bank)];
            // The Folder text follows the value being shown; the Preset text the Folder cell.
            folder = pickFolder(slot, index == param::folder ? plain : plainValue(param::folder));
        }
        const PresetEntry* entry =
            folder != nullptr && index == param::preset ? pickPreset(*folder, plain) : nullptr;
        if (index == param::folder && folder != nullptr)
            text = shortened(folder->name);
        else if (entry != nullptr)
            text = shortened(entry->name);
        else
            text = "(no presets found)";
        return true;
    }
    case param::loaded: {
        std::lock_guard<std::mutex> lock(loadedNameMutex);
        text = loadedName;
        return true;
    }
    case param::modename:
        text = current.name;
        return true;
    case param::l1:
    case param::l2:
    case param::l3:
    case param::l4:
        text = current.macroNames[index - param::l1];
        return true;
    default:
        return false;
    }
}

} // namespace vexlo
