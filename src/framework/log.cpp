#include "framework/log.h"

#include <cstdarg>
#include <cstdio>

namespace qel {

void logMessage(const char* format, ...) {
    // One write per line, so lines from several instances' threads never interleave.
    char line[1024];
    const int prefix = std::snprintf(line, sizeof line, "[plugin] ");
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, arguments);
    va_end(arguments);
    size_t end = prefix + (length < 0 ? 0 : static_cast<size_t>(length));
    if (end > sizeof line - 2) end = sizeof line - 2; // an over-long message is cut
    line[end] = '\n';
    std::fwrite(line, 1, end + 1, stderr);
}

} // namespace qel
