#include "engine/time_effects.h"

#include "engine/engine_state.h"

namespace vexlo {

void prepareTimeEffects(const EngineState&, SliceConstants&) {}

void writeHistory(EngineState&, float, float) {}

void processTimeEffects(EngineState&, const SliceConstants&, double, float&, float&) {}

} // namespace vexlo
