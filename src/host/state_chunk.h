#pragma once

// The saved-state chunk: "QELP", version, parameters keyed by id, extra block.

#include <cstddef>
#include <cstdint>

namespace qel {
class Plugin;
}

namespace vst2host {

// Fills the plug-in's chunk buffer; returns its size (the data is plugin.chunk.data()).
size_t buildChunk(qel::Plugin& plugin);
// 1 when the whole chunk was read, 0 when refused or cut short.
int loadChunk(qel::Plugin& plugin, const uint8_t* data, size_t size);

} // namespace vst2host
