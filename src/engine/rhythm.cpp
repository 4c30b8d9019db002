#include "engine/rhythm.h"

#include "engine/engine_state.h"

namespace vexlo {

void prepareRhythm(const EngineState&, SliceConstants&) {}

void processGate(EngineState&, const SliceConstants&, double, float&, float&) {}

void processPump(EngineState&, const SliceConstants&, double, float&, float&) {}

void processAutoPan(EngineState&, const SliceConstants&, double, float&, float&) {}

} // namespace vexlo
