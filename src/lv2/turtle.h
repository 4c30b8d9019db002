#pragma once

// The bundle's Turtle files, written from the effect's parameter table and
// factory programs at build time.

#include <string>

namespace qel {
class Plugin;
}

namespace vexlo::lv2 {

std::string manifestTurtle(const qel::Plugin& effect);
std::string pluginTurtle(const qel::Plugin& effect);
std::string presetsTurtle(const qel::Plugin& effect);

} // namespace vexlo::lv2
