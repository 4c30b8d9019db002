// Built the ordinary way, with the shared C++ runtime and the current C library, so the
// binary check has something to name: expf at its 2.27 version and C++ runtime symbols.
#include <cmath>
#include <stdexcept>

extern "C" __attribute__((visibility("default"))) float VSTPluginMain(float x) {
    if (x < 0.0f) throw std::runtime_error("negative");
    return std::exp(x);
}
