// The validator's checks for faults the earlier checks missed, each on a fixture plug-in
// that has just that fault (the check FAILs, the earlier check that missed it passes),
// and on our plug-in, which passes them all.

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "validator_report.h"

namespace {

using validator_report::Report;
using validator_report::validate;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros when it builds with the address or thread sanitizer. Such a build gets
// the longer time limit, skips the heap fixture and lets lifecycle.memory end with WARN.
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#if defined(__arm__) || defined(__aarch64__)
// Decided by the target alone, so any ARM build gets the longer limits: 20 s instead of 5 for the
// fixtures and 900 s instead of 300 for our plug-in.
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif
// Enough for every check here to end, and short for the one that hangs.
const std::string kTimeout = kSanitizerBuild || kEmulated ? "20" : "5";

struct Expected {
    const char* check;
    const char* status;
    // Text to look for anywhere in the check's detail. An empty text is found at position 0 of any
    // detail, so such an entry tests the status alone.
    std::string mentions;
};

struct Case {
    const char* fixture;
    const char* path;
    std::vector<Expected> expected; // the new check first, then those that missed the fault
    bool needsOwnAllocator;         // measures the C library's heap
};

// Every row expects at least one FAIL, and each fixture runs only the checks its row names, so a
// fault caught by some other check cannot stand in for the one meant.
TEST(ValidateGaps, EachGapIsFoundOnAFixtureWithJustThatFault) {
    const Case cases[] = {
        {"rates",
         VEXLO_RATES_PLUGIN_PATH,
         {{"parameters.rates", "FAIL", "22050 Hz, blocks of 64: parameter 0 (P0) at 1: output "},
          {"parameters.extremes", "PASS", ""},
          {"processing.grid", "PASS", ""}},
         false},
        {"synth",
         VEXLO_SYNTH_PLUGIN_PATH,
         {{"instrument.grid", "FAIL",
           "notes at 22050 Hz, blocks of 1 frame: output 1 sample 0 of "
           "1 not written"},
          {"instrument.silence", "FAIL", "s into the silence after the notes ended"},
          {"instrument.cost", "PASS", "with notes playing (a new one every 0.1 s, peak 0.30)"},
          {"processing.grid", "PASS", ""},
          {"silence.tail", "PASS", ""}},
         false},
        {"leak",
         VEXLO_LEAK_PLUGIN_PATH,
         {{"lifecycle.memory", "FAIL", "memory grows with every instance: 48 open/close cycles"},
          {"lifecycle.instances", "PASS", ""}},
         true},
        {"shared",
         VEXLO_SHARED_PLUGIN_PATH,
         {{"lifecycle.isolation", "FAIL",
           "instance 1 of 2 in one process renders otherwise when the other gets other input "
           "(they share state): output 1 sample 256: "},
          {"processing.in-place", "PASS", ""}},
         false},
        {"nan_parameter",
         VEXLO_NAN_PARAMETER_PLUGIN_PATH,
         {{"parameters.nan", "FAIL", "parameter 1 (P1) set to NaN: output 1 sample 0 is NaN"},
          {"parameters.extremes", "PASS", ""}},
         false},
        {"thread",
         VEXLO_THREAD_PLUGIN_PATH,
         {{"lifecycle.threads", "FAIL",
           "1 thread still running 1.0 s after effClose of instance "
           "1: "},
          {"lifecycle.instances", "PASS", ""}},
         false},
        {"block_size",
         VEXLO_BLOCK_SIZE_PLUGIN_PATH,
         {{"processing.random-blocks", "FAIL",
           "hung (no end within " + kTimeout +
               " s) in processReplacing on a block of 700 frames (every size up to "
               "1024, in random order)"},
          {"processing.grid", "PASS", ""}},
         false},
        {"slow_tail",
         VEXLO_SLOW_TAIL_PLUGIN_PATH,
         {{"silence.long", "FAIL", "s into the silence after loud input"},
          {"silence.tail", "PASS", ""}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A sanitizer replaces the C library's allocator, so growth of that heap cannot be
        // measured and the row is skipped.
        if (c.needsOwnAllocator && kSanitizerBuild) continue;
        // Joins the row's checks with commas into one argument; the leak row gives
        // lifecycle.memory,lifecycle.instances.
        std::string only;
        for (const Expected& e : c.expected)
            only += (only.empty() ? "" : ",") + std::string(e.check);
        // kTimeout is both the limit passed here and part of the text the block_size row expects.
        // With a limit of 5 the detail has to say no end within 5 s, so one constant must feed
        // both places.
        const Report report =
            validate({c.path, "--seed", "7", "--only", only, "--timeout", kTimeout});
        // One failed check is enough for exit code 1, though other checks of the same run pass.
        EXPECT_EQ(report.exitCode, 1) << report.text << report.errors;
        for (const Expected& e : c.expected) {
            // Must come before at(), which throws for a missing key. A failed ASSERT leaves the
            // whole test, so the fixtures after this one are then not tried.
            ASSERT_TRUE(report.checks.count(e.check)) << e.check << " missing:\n" << report.text;
            const auto& line = report.checks.at(e.check);
            EXPECT_EQ(line.status, e.status) << e.check << ": " << line.detail;
            EXPECT_NE(line.detail.find(e.mentions), std::string::npos)
                << e.check << ": " << line.detail;
        }
    }
}

TEST(ValidateGaps, ASlowTailIsFoundWhereItStarts) {
    // The fixture's output turns subnormal about 4 s into the silence, after the 2 s that
    // silence.tail listens for.
    const Report report = validate({VEXLO_SLOW_TAIL_PLUGIN_PATH, "--only", "silence.long"});
    ASSERT_TRUE(report.checks.count("silence.long")) << report.text;
    const std::string& detail = report.checks.at("silence.long").detail;
    const size_t at = detail.find(" s into the silence");
    ASSERT_NE(at, std::string::npos) << detail;
    // The number is the word just before the found text. If the detail has 4.0 there, at is the
    // space after it, the search backwards from at - 1 stops at the space before it, and std::stod
    // reads 4.0 and stops at the next space.
    const double seconds = std::stod(detail.substr(detail.rfind(' ', at - 1) + 1));
    EXPECT_GT(seconds, 3.0) << detail;
    EXPECT_LT(seconds, 5.0) << detail;
}

TEST(ValidateGaps, InstancesThatOnlyShareAGeneratorWarn) {
    // Each instance's output depends on how often the process drew from one generator,
    // not on what the other instance hears: not a shared audio state.
    setenv("SHARED_PLUGIN_GENERATOR", "1", 1);
    const Report report = validate({VEXLO_SHARED_PLUGIN_PATH, "--only", "lifecycle.isolation"});
    // Removed before the first ASSERT, which could leave the test early: the shared fixture is
    // also run by the table above, where it has to FAIL without this variable.
    unsetenv("SHARED_PLUGIN_GENERATOR");
    ASSERT_TRUE(report.checks.count("lifecycle.isolation")) << report.text;
    const auto& line = report.checks.at("lifecycle.isolation");
    EXPECT_EQ(line.status, "WARN") << line.detail;
    // Starts at "of 2" so that either instance may be the one the validator names.
    EXPECT_NE(line.detail.find(" of 2 in one process renders otherwise than alone ("),
              std::string::npos)
        << line.detail;
    EXPECT_NE(line.detail.find("but not by the other's input"), std::string::npos) << line.detail;
}

TEST(ValidateGaps, OurPluginPassesEachNewCheck) {
    const char* const checks[] = {"lifecycle.memory",    "lifecycle.threads",
                                  "lifecycle.isolation", "processing.random-blocks",
                                  "silence.long",        "parameters.rates",
                                  "parameters.nan",      "instrument.grid",
                                  "instrument.silence",  "instrument.cost"};
    std::string only;
    for (const char* name : checks)
        only += (only.empty() ? "" : ",") + std::string(name);
    const Report report = validate({VEXLO_PLUGIN_PATH, "--seed", "15", "--only", only, "--timeout",
                                    kEmulated ? "900" : "300"});
    // Holds in a sanitizer build too, where lifecycle.memory is expected to WARN: a warning must
    // leave the exit code at 0.
    EXPECT_EQ(report.exitCode, 0) << report.text << report.errors;
    for (const char* name : checks) {
        ASSERT_TRUE(report.checks.count(name)) << name << " missing:\n" << report.text;
        // The sanitizer's allocator is not measured.
        const bool mayWarn = kSanitizerBuild && std::string(name) == "lifecycle.memory";
        EXPECT_EQ(report.checks.at(name).status, mayWarn ? "WARN" : "PASS")
            << name << ": " << report.checks.at(name).detail;
    }
    // An effect: the instrument checks leave it to the others.
    EXPECT_EQ(report.checks.at("instrument.grid").detail.rfind("not an instrument", 0), 0u);
    // A PASS alone does not show what was found, so the details of these two checks are pinned as
    // well.
    EXPECT_NE(report.checks.at("lifecycle.isolation").detail.find("bit for bit"),
              std::string::npos);
    EXPECT_NE(report.checks.at("lifecycle.threads").detail.find("none left"), std::string::npos);
}

} // namespace
