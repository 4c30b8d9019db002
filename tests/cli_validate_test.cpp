// 'vexlo validate' in the full tool: the same validator behind the tool's command line.

#include <gtest/gtest.h>

#ifdef VEXLO_CLI_PATH

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct ToolRun {
    int exitCode;
    std::string output; // standard output and error together
};

ToolRun vexlo(const std::string& arguments) {
    const std::string command = std::string("'") + VEXLO_CLI_PATH + "' " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ToolRun run{-1, {}};
    if (pipe == nullptr) return run;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(CliValidate, ValidatesThroughTheTool) {
    const ToolRun ours = vexlo(std::string("validate '") + VEXLO_PLUGIN_PATH +
                               "' --only identity,realtime --seed 2");
    EXPECT_EQ(ours.exitCode, 0) << ours.output;
    EXPECT_NE(ours.output.find("PASS realtime.process           0 allocations, 0 frees"),
              std::string::npos)
        << ours.output;
    EXPECT_NE(ours.output.find("\n6 passed, 0 failed\n"), std::string::npos) << ours.output;

    // The tool hands its own C library functions to the plug-in: allocations are seen.
    const ToolRun faulty =
        vexlo(std::string("validate '") + VEXLO_FAULTY_PLUGIN_PATH + "' --only realtime");
    EXPECT_EQ(faulty.exitCode, 1) << faulty.output;
    EXPECT_NE(faulty.output.find("FAIL realtime.process"), std::string::npos) << faulty.output;

    const ToolRun help = vexlo("help validate");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output.rfind("Usage: vexlo validate PLUGIN.so", 0), 0u) << help.output;
    const ToolRun unknown = vexlo(std::string("validate '") + VEXLO_PLUGIN_PATH + "' --skip audio");
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.output.find("vexlo validate: unknown check group 'audio' for --skip; "
                                  "groups: identity,"),
              std::string::npos)
        << unknown.output;
}

TEST(CliValidate, WarningsOutsideTheContractLeaveTheExitStatusAlone) {
    // The fixture crashes on null where hosts give buffers and on blocks larger than it
    // announced, and answers a huge sample with a long, finite decay.
    const std::string run = std::string("validate '") + VEXLO_CONTRACT_PLUGIN_PATH +
                            "' --only identity.fuzz,processing.large-blocks,bad-input.huge "
                            "--seed 4";
    const ToolRun fine = vexlo(run);
    EXPECT_EQ(fine.exitCode, 0) << fine.output;
    for (const char* line : {"\nWARN identity.fuzz ", "\nWARN processing.large-blocks ",
                             "\nPASS bad-input.huge ", "\n3 passed, 0 failed\n"})
        EXPECT_NE(fine.output.find(line), std::string::npos) << line << "\n" << fine.output;

    // The same answer kept for ever is a fault.
    setenv("CONTRACT_PLUGIN_HOLD", "1", 1);
    const ToolRun held = vexlo(run);
    unsetenv("CONTRACT_PLUGIN_HOLD");
    EXPECT_EQ(held.exitCode, 1) << held.output;
    for (const char* line :
         {"\nFAIL bad-input.huge ", " output does not decay after one huge (1e30) input sample",
          "\n2 passed, 1 failed\n"})
        EXPECT_NE(held.output.find(line), std::string::npos) << line << "\n" << held.output;
}

} // namespace

#else

TEST(CliValidate, ValidatesThroughTheTool) {
    GTEST_SKIP() << "the vexlo tool is built natively only";
}

#endif
