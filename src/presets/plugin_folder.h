#pragma once

// The plug-in folder: the folder that holds the plug-in's own data, resolved once per process
// from QEL_PLUGIN_FOLDER or from the location of the plug-in's own library file.

#include <cstdint>
#include <cstdio>
#include <string>

namespace vexlo {

// Every "\" becomes "/", then trailing "/" go while the length is greater than 1.
std::string normalisePath(std::string s);
// Everything before the last "/"; "/" if that is the first character; empty without "/".
std::string parentPath(const std::string& s);
// Everything after the last "/"; s itself without "/".
std::string leafName(const std::string& s);

// Tells whether a marker file can be opened; replaceable so tests can fake a file system.
using MarkerProbe = bool (*)(const std::string& path);
bool markerFileExists(const std::string& path);

// The folder for a library file at ownLibrary (empty if unknown); envValue is the value of
// QEL_PLUGIN_FOLDER or null.
std::string resolvePluginFolder(const char* envValue, const std::string& ownLibrary,
                                MarkerProbe probe = markerFileExists);

// The path of the mapping in a memory-map listing (the format of /proc/self/maps) that
// contains address, or empty.
std::string libraryPathFromMaps(std::FILE* maps, uint64_t address);

// A loader-reported file name made absolute against cwd (null if unknown).
std::string absoluteLibraryName(const char* fileName, const char* cwd);

// The path of the file the plug-in's code was loaded from, or empty.
std::string ownLibraryPath();

// The process-wide plug-in folder; empty when it cannot be determined. Resolved on the first
// call, thread-safely, and never again.
const std::string& pluginFolder();

} // namespace vexlo
