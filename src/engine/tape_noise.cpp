#include "engine/tape_noise.h"

#include "engine/engine_state.h"

namespace vexlo {

void prepareTape(const EngineState&, SliceConstants&) {}

void processTape(EngineState&, const SliceConstants&, float&, float&) {}

void processNoise(EngineState&, const SliceConstants&, float&, float&) {}

} // namespace vexlo
