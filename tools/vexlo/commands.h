#pragma once

// The sub-commands. Each takes the words after its name and returns the exit code; errors
// for the user are thrown as CliError.

#include <string>
#include <vector>

namespace vexlo::cli {

using Words = std::vector<std::string>;

int runRender(const Words& words);
int runDemo(const Words& words);
int runModes(const Words& words);
int runParams(const Words& words);
int runInspect(const Words& words);
int runPresets(const Words& words);
// The shell's completion: candidates for the command line up to the cursor.
int runComplete(const Words& words);

// Help texts, printed by --help and by 'vexlo help COMMAND'.
void printMainHelp();
std::string commandHelp(const std::string& command); // empty for an unknown command
bool printCommandHelp(const std::string& command);   // false for an unknown command

} // namespace vexlo::cli
