/*
 * Runs a piece of test code in a forked child and turns the way it ends into a text for the
 * report. Parent and child share one anonymous mapping: the child writes each case it starts and
 * its final problem there, so the last case can still be read after a crash. The parent polls with
 * waitpid until the child ends or the time limit is up, kills it in that case, and only then reads
 * the texts.
 */
#include "apart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "checks.h"

namespace vexlo::validate {

std::string levelText(float peak) {
    // The negated comparison sends NaN here too, along with 0. A peak of 500 gives 20 *
    // log10(500), so +54.0 dBFS.
    if (!(peak > 0.0f)) return "silence";
    return format("%+.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
}

namespace {

constexpr size_t kTextSize = 1024;
struct Shared {
    char lastCase[kTextSize];
    char problem[kTextSize];
};

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Cuts a text to 1023 bytes and ends it with a null, so it fits its field.
void copyInto(char* to, const std::string& text) {
    std::snprintf(to, kTextSize, "%s", text.c_str());
}

} // namespace

ApartRun
runApart(double limitSeconds,
         const std::function<std::string(const std::function<void(const std::string&)>&)>& body) {
    void* mapped =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw CheckError("cannot map memory for a child");
    auto* shared = static_cast<Shared*>(mapped);
    // Empties the stdio buffers first, or the child would inherit unwritten text and could print
    // it again.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // What the plug-in or a sanitizer writes here is about a case the contract does
        // not cover: it must not read as the check's own report.
        const int nowhere = open("/dev/null", O_WRONLY);
        if (nowhere >= 0) {
            dup2(nowhere, STDOUT_FILENO);
            dup2(nowhere, STDERR_FILENO);
            close(nowhere);
        }
        int status = 0;
        try {
            copyInto(shared->problem,
                     body([shared](const std::string& text) { copyInto(shared->lastCase, text); }));
        } catch (const std::exception& error) {
            copyInto(shared->problem, error.what());
            status = 3;
        }
        // _exit skips the exit handlers and static destructors the child copied from its parent.
        _exit(status);
    }
    if (child < 0) {
        munmap(mapped, sizeof(Shared));
        throw CheckError("could not start a child process");
    }
    ApartRun run;
    int status = 0;
    const double deadline = now() + limitSeconds;
    bool hung = false;
    while (true) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) break;
        if (now() > deadline) {
            hung = true;
            kill(child, SIGKILL);
            // Reaps the killed child; a signal to the parent only repeats the wait.
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        const timespec pause{0, 5'000'000};
        nanosleep(&pause, nullptr);
    }
    run.lastCase = shared->lastCase;
    if (hung) {
        run.ending = format("hung (no end within %g s)", limitSeconds);
    } else if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        run.ending = format("crashed (SIG%s)", name ? name : "?");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.finished = true;
        run.problem = shared->problem;
    } else {
        run.ending = shared->problem[0] != 0
                         ? std::string(shared->problem)
                         : format("ended the process with exit status %d", WEXITSTATUS(status));
    }
    munmap(mapped, sizeof(Shared));
    return run;
}

} // namespace vexlo::validate
