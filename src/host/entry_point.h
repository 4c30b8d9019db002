#pragma once

#include "host/vst2.h"

namespace qel {
class Plugin;
}

namespace vexlo {

// The effect object the entry point creates; defined by the effect.
qel::Plugin* createEffect();

} // namespace vexlo

namespace vst2host {

// The plug-in object behind a record (null for a null record or object).
qel::Plugin* pluginOf(vst2::AEffect* effect);

intptr_t dispatch(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                  float opt);

} // namespace vst2host

extern "C" __attribute__((visibility("default"))) vst2::AEffect*
VSTPluginMain(vst2::HostCallback hostCallback);
