#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "cli_error.h"

namespace vexlo::cli {

namespace {
std::FILE* stream = nullptr;
bool standardOutputWasClosed = false;
} // namespace

void holdClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open takes the lowest free number: this one.
        const int held = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (held >= 0 && held != fd) close(held);
        if (fd == STDOUT_FILENO) standardOutputWasClosed = true;
    }
}

void checkStandardOutput() {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (standardOutputWasClosed || flags < 0)
        fail(kExitOutput, "standard output is closed; give an output file name instead of '-'");
    if ((flags & O_ACCMODE) == O_RDONLY)
        fail(kExitOutput, "standard output is not open for writing; give an output file name "
                          "instead of '-'");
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
