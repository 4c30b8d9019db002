/*
 * Lays out a small tree of preset files, leads the plug-in to it through an environment variable,
 * and helps tests wait for the plug-in's loader. patchText makes the file contents,
 * buildPresetLibrary spreads them over folders, and usePresetLibrary does this once and keeps the
 * folder until the process ends. runInChild turns a forked child's exit status into a test result,
 * and waitForLoaderPass polls through waitUntil.
 */
#include "preset_fixture.h"

#include "effect/vexlo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace fixture {

const char* const kLongFolder = "Cosmic Drift Collection Of Long Folder Names";
const char* const kLongPreset = "Long preset name that runs past the limit";
// These two names lie on either side of a 32-character limit. Their files carry no preset object,
// so the name can only come from the file name.
const char* const kPreset32 = "Exactly thirty-two characters ok";
const char* const kPreset33 = "Just thirty-three characters long";

std::string patchText(const std::vector<std::pair<std::string, float>>& values,
                      const std::string& presetName) {
    std::string text = "{\"format\": 3, \"parameters\": [\n";
    for (const auto& [key, value] : values)
        text += "  {\"key\": \"" + key + "\", \"value\": " + std::to_string(value) + "},\n";
    if (!presetName.empty())
        text += "  {\"key\": \"preset\", \"valueName\": \"" + presetName + "\"},\n";
    // The empty object takes up the comma left by the last entry, so the list stays valid JSON
    // even when values is empty.
    return text + "  {}\n]}\n";
}

void buildPresetLibrary(const std::string& pluginFolder) {
    const std::string zai = pluginFolder + "/Content/Quav/ZAI/presets/";
    const std::string kavro = pluginFolder + "/Content/Quav/KAVRO/";
    writeFile(zai + "Alpha/Amber.patch", patchText({{"effect", 0.2f}}, "Wide Halo"));
    writeFile(zai + "Alpha/Broken.patch", "no value objects in here\n");
    writeFile(zai + "Alpha/Grit.patch", patchText({{"effect", 0.8f},
                                                   {"var1", 0.1f},
                                                   {"var2", 0.2f},
                                                   {"var3", 0.3f},
                                                   {"var4", 0.4f},
                                                   {"input", 1.0f},
                                                   {"output", 0.5f},
                                                   {"flip", 1.0f}},
                                                  "Neon Grit"));
    writeFile(zai + "Alpha/" + kLongPreset + ".patch", patchText({{"effect", 0.6f}}, ""));
    writeFile(zai + "Beta/Solo.patch", patchText({{"var1", 0.9f}}, "Solo"));
    writeFile(zai + kLongFolder + "/" + kPreset32 + ".patch", patchText({{"var2", 0.1f}}, ""));
    writeFile(zai + kLongFolder + "/" + kPreset33 + ".patch", patchText({{"var3", 0.1f}}, ""));
    writeFile(kavro + "Keys/k1.patch", patchText({{"effect", 0.3f}}, "Echo Chamber"));
    writeFile(kavro + "Keys/k2.patch", patchText({{"effect", 0.4f}}, "Found Tape"));
}

void usePresetLibrary() {
    static const TempFolder tree;
    // The initialiser runs on the first call only, and tree is declared before it because the
    // files go there. Later calls just check the stored result, so a failed setenv fails every
    // caller.
    static const bool built = [] {
        fixture::buildPresetLibrary(tree.path() + "/plugin");
        return setenv("QEL_PLUGIN_FOLDER", (tree.path() + "/plugin").c_str(), 1) == 0;
    }();
    EXPECT_TRUE(built);
}

::testing::AssertionResult runInChild(const std::function<void()>& scenario,
                                      unsigned timeoutSeconds) {
    // Output still buffered here would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        // The default action of SIGALRM ends the child, so a hung scenario comes back as a signal
        // failure below.
        alarm(timeoutSeconds);
        scenario();
        std::fflush(nullptr);
        // exit, not _exit: a sanitizer's report at exit must still turn into a failure.
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    // A signal to the parent can interrupt the wait; only that case is retried.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status))
        return ::testing::AssertionFailure() << "scenario ended by signal " << WTERMSIG(status);
    return ::testing::AssertionFailure() << "scenario exited with " << WEXITSTATUS(status);
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested before the clock, so the condition is tried at least once even with a timeout of
        // 0, and once more after the last sleep.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool waitForLoaderPass(const std::vector<vsthost::Instance*>& instances) {
    // Engine and Mode as the plug-in's list steps; the loader sets its text parameters to
    // (mode + 12 * engine) / 71 when it sees them move.
    constexpr int kEngine = 5;
    // Mode 0 gives 60 / 71 and mode 11 gives 71 / 71; neighbours differ by about 0.014, far more
    // than the 1e-5 tolerance.
    const auto textValue = [](int mode) { return static_cast<float>(mode + 12 * kEngine) / 71.0f; };
    const auto shows = [](vsthost::Instance& fx, float value) {
        return std::fabs(fx.getParameter(vexlo::param::modename) - value) < 1e-5f;
    };
    // Neither shown nor already selected, or the pass that follows might have begun earlier.
    vsthost::Instance& first = *instances.front();
    int mode = 0;
    // The text shown rules out at most one mode and the current selection another, so the search
    // ends at 2 or below: with 0 shown and 1 selected, mode becomes 2.
    while (shows(first, textValue(mode)) || (first.getParameter(vexlo::param::engine) == 1.0f &&
                                             std::fabs(first.getParameter(vexlo::param::mode) -
                                                       static_cast<float>(mode) / 11.0f) < 1e-5f))
        ++mode;
    for (vsthost::Instance* fx : instances) {
        fx->setParameter(vexlo::param::engine, 1.0f);
        fx->setParameter(vexlo::param::mode, static_cast<float>(mode) / 11.0f);
    }
    for (vsthost::Instance* fx : instances) {
        if (!waitUntil([&] { return shows(*fx, textValue(mode)); })) return false;
    }
    return true;
}

} // namespace fixture
