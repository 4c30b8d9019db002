#pragma once

// What a mode does, read from the plug-in's own mode table: the units its mappings drive,
// and which engine controls Effect and each macro move.

#include <string>
#include <vector>

#include "effect/mode_table.h"

namespace vexlo::cli {

struct ModeDetails {
    std::vector<std::string> units;     // in the order the mappings first reach them
    std::vector<std::string> effect;    // controls the Effect amount moves
    std::vector<std::string> macros[4]; // controls each macro moves (empty: none)
    std::vector<std::string> flipped;   // controls whose Effect sweep Flip reverses
};

// Each control as "filter cutoff", or "filter cutoff (down)" when turning up lowers it.
ModeDetails describeMode(const Mode& mode);

} // namespace vexlo::cli
