#include "framework/log.h"

#include <cstdarg>
#include <cstdio>

namespace qel {

void logMessage(const char* format, ...) {
    std::fputs("[plugin] ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

} // namespace qel
