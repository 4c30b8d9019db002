#include "engine/pitch_shifter.h"

#include "engine/engine_state.h"

namespace vexlo {

float shifterStep(PitchShifter&, float x, float) {
    return x;
}

void preparePitchShifter(const EngineState&, SliceConstants&) {}

void processPitchShifter(EngineState&, const SliceConstants&, float, float&, float&) {}

} // namespace vexlo
