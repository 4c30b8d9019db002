// The newer validator checks through the built tool, on fixture plug-ins with one fault
// each, as a user runs them.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include "cli_harness.h"

namespace {

class CliValidateGaps : public cli_harness::CliHarness {};

TEST_F(CliValidateGaps, AnInstrumentIsPlayedNotes) {
    const auto run = this->run({"validate", VEXLO_SYNTH_PLUGIN_PATH, "--only",
                                "instrument,processing.grid", "--seed", "3"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // Without notes it makes silence, which the grid finds sound; with notes it does not.
    for (const char* line :
         {"\nPASS processing.grid ", "\nFAIL instrument.grid            notes at 22050 Hz",
          "\nFAIL instrument.silence         subnormal",
          "\nPASS instrument.cost            with "
          "notes playing",
          "\n2 passed, 2 failed\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST_F(CliValidateGaps, LeftThreadsAreNamedInTheJsonReport) {
    const auto run =
        this->run({"validate", VEXLO_THREAD_PLUGIN_PATH, "--only", "lifecycle.threads", "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("{\"check\": \"lifecycle.threads\", \"group\": \"lifecycle\", "
                           "\"status\": \"FAIL\", \"detail\": \"1 thread still running 1.0 s "
                           "after effClose of instance 1: "),
              std::string::npos)
        << run.out;
}

} // namespace

#else

TEST(CliValidateGaps, AnInstrumentIsPlayedNotes) {
    GTEST_SKIP() << "the vexlo tool is built natively only";
}

#endif
