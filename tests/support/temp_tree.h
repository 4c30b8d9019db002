#pragma once

// Temporary folders and files on disk for the tests that read them.

#include <string>
#include <vector>

namespace fixture {

// A temporary folder, removed with everything in it by the process that made it (not by a
// forked child that exits). path() is empty if it could not be made.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return folder; }

    // Writes name (relative to the folder) with bytes, making its parent folders; returns
    // the full path.
    std::string write(const std::string& name, const std::string& bytes) const;

    // Adds a tree described line by line: "dir/" makes a folder, "link -> target" a
    // symbolic link, anything else an empty file; parents are made as needed.
    void add(const std::vector<std::string>& lines) const;

private:
    std::string folder;
    int owner = 0;
};

// Writes a file, making its parent folders.
void writeFile(const std::string& path, const std::string& text);

} // namespace fixture
