#include "engine/modulation.h"

#include "engine/engine_state.h"

namespace vexlo {

void prepareModulation(const EngineState&, SliceConstants&) {}

void processModulation(EngineState&, const SliceConstants&, float&, float&) {}

} // namespace vexlo
