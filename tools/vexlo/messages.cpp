#include <fcntl.h>
#include <unistd.h>

#include "cli_error.h"

namespace vexlo::cli {

namespace {
std::FILE* stream = nullptr;
}

std::FILE* messages() {
    return stream ? stream : stderr;
}

void hidePluginLog() {
    if (stream) return;
    std::fflush(messages());
    int original = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (original < 0 || null < 0) return;
    stream = fdopen(original, "w");
    if (!stream) return;
    setvbuf(stream, nullptr, _IOLBF, 0);
    dup2(null, STDERR_FILENO);
    close(null);
}

} // namespace vexlo::cli
