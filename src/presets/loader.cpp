#include "presets/loader.h"

#include <chrono>
#include <thread>

#include "effect/vexlo.h"

namespace vexlo {

void loaderMain(Vexlo& effect) {
    // Until the library is scanned here, the thread only waits to be stopped.
    while (!effect.stopRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace vexlo
