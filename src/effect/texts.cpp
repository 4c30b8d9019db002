// Value texts of the effect's parameters.

#include "effect/vexlo.h"

namespace vexlo {

bool Vexlo::formatValue(int32_t, std::string&, float) { return false; }

} // namespace vexlo
