#pragma once

namespace qel {

// Writes "[plugin] ", the formatted message and a newline to standard error.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace qel
