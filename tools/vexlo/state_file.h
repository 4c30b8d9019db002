#pragma once

// A plug-in's saved state in the exchange files that hosts import and export: ".fxp" holds
// one program, ".fxb" a bank. A plug-in that keeps its state as a chunk is saved in the
// chunk form, any other as its parameter values. All numbers are big-endian.

#include <memory>
#include <string>

#include "audio_file.h"
#include "vst_host.h"

namespace vexlo::cli {

// Throws a usage error unless path ends in .fxp or .fxb (any letter case).
void checkStatePath(const std::string& path);

// The state of the plug-in as it stands, captured at once and written by write().
class StateFile {
public:
    // Takes the plug-in's state now and opens the file's partial copy beside it, so a folder
    // that cannot take it fails before any audio is made. programName is stored as the
    // current program's name (empty: the plug-in's own); a name beyond the field's 27 bytes
    // is cut at a character boundary, with a warning.
    StateFile(vsthost::Instance& plugin, const std::string& path,
              const std::string& programName = "");
    // Replaces the file only when it is complete; throws an output error.
    void write();

private:
    std::string path;
    std::string bytes;
    std::unique_ptr<PendingOutput> output;
};

// Loads a state file into the plug-in and returns the name stored for the current program
// (empty when the file holds none, as a bank of chunks). Throws an input error naming the
// problem for a file that is not a state file, is cut short, claims impossible sizes,
// belongs to another plug-in or is refused by the plug-in.
std::string loadStateFile(vsthost::Instance& plugin, const std::string& path);

// The longest program name a state file holds, in bytes, and a name cut to it at a UTF-8
// character boundary.
constexpr size_t kLongestProgramName = 27;
std::string fitProgramName(const std::string& name);

} // namespace vexlo::cli
