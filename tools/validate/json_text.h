#pragma once

// JSON string literals, for the validator's report and the vexlo tool's listings.

#include <string>

namespace vexlo::validate {

// The text as a quoted JSON string, its quotes, backslashes and control characters escaped.
std::string jsonString(const std::string& text);

} // namespace vexlo::validate
