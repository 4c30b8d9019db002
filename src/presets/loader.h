#pragma once

// The instance's loader thread: scans the library once, then polls the Bank, Folder and
// Preset values and applies the preset file they select. Also the pick rule that the value
// texts share, so the name shown is always the one that would be loaded.

#include <cstddef>
#include <cstdint>

#include "presets/library_scan.h"
#include "presets/preset_reader.h"

namespace vexlo {

class Vexlo;

// The index a Folder or Preset value (0..1) picks from a list of count entries.
int32_t pickIndex(float plain, size_t count);

// The bank slot the Bank value selects, or -1 when it lies outside 0..5.
int32_t selectedBank(const Vexlo& effect);
// The folder of bank a Folder value picks; null when the slot is empty.
const PresetFolder* pickFolder(const PresetBank& bank, float folderPlain);
// The preset of folder a Preset value picks; null when the folder is empty.
const PresetEntry* pickPreset(const PresetFolder& folder, float presetPlain);

// The entry the Bank, Folder and Preset values select, or null. Reads the library, so only
// after it has been published.
const PresetEntry* selectedEntry(const Vexlo& effect);

// Writes a parsed preset into the parameters and shows the entry's name as loaded.
void applyPreset(Vexlo& effect, const ParsedPreset& preset, const PresetEntry& entry);

// The thread's body; returns once the effect asks it to stop.
void loaderMain(Vexlo& effect);

} // namespace vexlo
