#include "engine/delay.h"

#include "engine/engine_state.h"

namespace vexlo {

void prepareDelay(const EngineState&, SliceConstants&) {}

void processDelay(EngineState&, const SliceConstants&, float&, float&) {}

void processReverb(EngineState&, const SliceConstants&, float&, float&) {}

} // namespace vexlo
