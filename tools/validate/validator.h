#pragma once

// The plug-in validator's command line: 'vexlo validate' in the full tool and the
// standalone vexlo-validate program of builds without it.

#include <cstdio>
#include <string>
#include <vector>

namespace vexlo::validate {

// Runs the command with the words after its name; reports go to out, errors for people
// to errors, prefixed with program. Returns the exit code: 0 when no check
// failed, 1 when one did, 2 for a bad command line, 4 when the plug-in cannot be loaded
// or is not a VST 2.4 plug-in.
int runValidator(const std::vector<std::string>& words, const std::string& program,
                 std::FILE* out = stdout, std::FILE* errors = stderr);

void printValidatorHelp(const std::string& program, std::FILE* out = stdout);

} // namespace vexlo::validate
