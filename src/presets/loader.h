#pragma once

namespace vexlo {

class Vexlo;

// The instance's loader thread: scans the library, then polls the selection.
void loaderMain(Vexlo& effect);

} // namespace vexlo
