#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace vexlo::validate {

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const char* signalName(int number) {
    switch (number) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGKILL:
        return "SIGKILL";
    case SIGTRAP:
        return "SIGTRAP";
    default:
        return "a signal";
    }
}

// "SIGSEGV" when a sanitizer reported "...Sanitizer: SEGV on unknown address", and so on.
std::string sanitizerSignal(const std::string& errorOutput) {
    static const char* const kSignals[][2] = {{"Sanitizer: SEGV", "SIGSEGV"},
                                              {"Sanitizer: BUS", "SIGBUS"},
                                              {"Sanitizer: FPE", "SIGFPE"},
                                              {"Sanitizer: ILL", "SIGILL"},
                                              {"Sanitizer: ABRT", "SIGABRT"}};
    for (const auto& entry : kSignals)
        if (errorOutput.find(entry[0]) != std::string::npos) return entry[1];
    return {};
}

} // namespace

ChildRun runInChild(const std::function<void(int)>& body, double timeoutSeconds) {
    int report[2], errors[2];
    if (pipe(report) != 0 || pipe(errors) != 0) {
        ChildRun run;
        run.ending = std::string("could not start a child process: ") + std::strerror(errno);
        return run;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(errors[0]);
        dup2(errors[1], STDERR_FILENO);
        close(errors[1]);
        // A crashing plug-in should not leave core files behind.
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        body(report[1]);
        std::fflush(nullptr);
        _exit(0);
    }
    close(report[1]);
    close(errors[1]);
    ChildRun run;
    if (child < 0) {
        close(report[0]);
        close(errors[0]);
        run.ending = std::string("could not start a child process: ") + std::strerror(errno);
        return run;
    }

    std::string reported;
    const double deadline = now() + timeoutSeconds;
    bool hung = false;
    pollfd fds[2] = {{report[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const double left = deadline - now();
        if (left <= 0) {
            hung = true;
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(left * 1000.0) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (pollfd& entry : fds) {
            if (entry.fd < 0 || entry.revents == 0) continue;
            char chunk[4096];
            const ssize_t got = read(entry.fd, chunk, sizeof chunk);
            if (got <= 0) {
                close(entry.fd);
                entry.fd = -1;
                --open;
                continue;
            }
            if (entry.fd == report[0]) {
                reported.append(chunk, static_cast<size_t>(got));
            } else {
                run.errorOutput.append(chunk, static_cast<size_t>(got));
                if (run.errorOutput.size() > 65536)
                    run.errorOutput.erase(0, run.errorOutput.size() - 65536);
            }
        }
    }
    if (hung) kill(child, SIGKILL); // our own child, stuck in the plug-in
    for (pollfd& entry : fds)
        if (entry.fd >= 0) close(entry.fd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    std::istringstream lines(reported);
    for (std::string line; std::getline(lines, line);)
        run.lines.push_back(line);
    char text[160];
    if (hung) {
        std::snprintf(text, sizeof text, "hung (no end within %g s)", timeoutSeconds);
        run.ending = text;
    } else if (WIFSIGNALED(status)) {
        std::snprintf(text, sizeof text, "crashed (%s)", signalName(WTERMSIG(status)));
        run.ending = text;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
               !sanitizerSignal(run.errorOutput).empty()) {
        // A sanitizer caught the signal, reported it and ended the process itself.
        run.ending = "crashed (" + sanitizerSignal(run.errorOutput) + ")";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::snprintf(text, sizeof text, "ended the process with exit status %d",
                      WEXITSTATUS(status));
        run.ending = text;
    } else {
        run.exitedNormally = true;
    }
    return run;
}

std::string explanation(const std::string& errorOutput) {
    std::istringstream lines(errorOutput);
    std::string best;
    for (std::string line; std::getline(lines, line);) {
        // A caught signal is already named by the ending; the report's own lines say more.
        if (line.find("DEADLYSIGNAL") != std::string::npos || !sanitizerSignal(line).empty())
            continue;
        if (line.find("Sanitizer") != std::string::npos ||
            line.find("terminate called") != std::string::npos ||
            line.find("Assertion") != std::string::npos) {
            best = line;
            break;
        }
    }
    while (!best.empty() && (best.back() == '\r' || best.back() == ' '))
        best.pop_back();
    if (best.size() > 160) best = best.substr(0, 157) + "...";
    return best;
}

} // namespace vexlo::validate
