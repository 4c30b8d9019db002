#pragma once

// The preset library: six bank slots (one per engine), each holding named folders of preset
// entries that point at ".patch" files. Built once per effect instance and then only read.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlo {

struct PresetEntry {
    std::string name; // display name: stem, or "sub-folder / stem" one level deeper
    std::string path;
};

struct PresetFolder {
    std::string name; // as found on disk, or "(loose)" for files lying in the bank folder
    std::vector<PresetEntry> presets;
};

struct PresetBank {
    std::vector<PresetFolder> folders;
    std::string path; // the folder grouped for this slot (the last one if several matched)
};

struct PresetLibrary {
    std::array<PresetBank, 6> banks;
    std::string root;
    int32_t fileCount = 0;
};

struct DirectoryListing {
    std::vector<std::string> folders;
    std::vector<std::string> files; // ".patch" files only
};

// Case-insensitive for ASCII letters, bytes compared unsigned; a prefix sorts first.
bool lessIgnoreCase(const std::string& a, const std::string& b);

// A path inside the "Content" folder of pluginFolder (relative "Content" if that is empty).
std::string contentPath(const std::string& relative, const std::string& pluginFolder);
std::string contentPath(const std::string& relative);

// The roots tried in order for a given plug-in folder.
std::vector<std::string> libraryRootCandidates(const std::string& pluginFolder);
// The first candidate that is a directory, or empty.
std::string findLibraryRoot(const std::string& pluginFolder);
std::string findLibraryRoot();

// Sub-folders and preset files of one folder, both sorted; empty if it cannot be opened.
DirectoryListing listDirectory(const std::string& path);

// The bank slot whose engine name occurs in the folder name, or -1.
int32_t bankIndexForFolder(const std::string& name);

// Appends the folders of one bank folder to a slot.
void groupBank(PresetLibrary& library, const std::string& folderPath, int32_t slot);

// Clears and rebuilds the library from the root found for pluginFolder.
void scanLibrary(PresetLibrary& library, const std::string& pluginFolder);
void scanLibrary(PresetLibrary& library);

} // namespace vexlo
