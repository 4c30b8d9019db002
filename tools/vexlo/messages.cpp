#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "cli_error.h"

// Present only in a sanitizer build: where its reports go.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace vexlo::cli {

namespace {
std::FILE* stream = nullptr;
// A batch job's messages, gathered to be shown together when its file is done.
thread_local std::FILE* gathering = nullptr;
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
    if (isatty(STDOUT_FILENO))
        fail(kExitUsage, "output '-' is standard output, which is a terminal; pipe it on "
                         "(vexlo render in.wav - | aplay) or give an output file name");
}

std::FILE* messages() {
    if (gathering) return gathering;
    return stream ? stream : stderr;
}

void gatherMessages(std::FILE* into) {
    gathering = into;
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
    // A sanitizer's report is the tool's own news, not the plug-in's chatter.
    if (__sanitizer_set_report_fd)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(original)));
    dup2(null, STDERR_FILENO);
    close(null);
}

} // namespace vexlo::cli
