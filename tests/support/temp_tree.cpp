/*
 * Makes a uniquely named folder under /tmp, fills it with files, folders and links, and deletes
 * the tree when its owner goes. Both ways of writing a file with contents end in writeFile.
 */
#include "temp_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fixture {

TempFolder::TempFolder() {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/vexlo-test-XXXXXX";
    if (const char* made = mkdtemp(pattern)) folder = made;
    owner = static_cast<int>(getpid());
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A forked child inherits this object but has another process id, so its exit leaves the
    // parent's files alone.
    if (!folder.empty() && owner == static_cast<int>(getpid()))
        std::filesystem::remove_all(folder, ignored);
}

std::string TempFolder::write(const std::string& name, const std::string& bytes) const {
    const std::string full = folder + "/" + name;
    writeFile(full, bytes);
    return full;
}

void TempFolder::add(const std::vector<std::string>& lines) const {
    for (const std::string& line : lines) {
        const size_t arrow = line.find(" -> ");
        const std::string name = arrow == std::string::npos ? line : line.substr(0, arrow);
        // Makes each parent in turn, a and then a/b for "a/b/c"; a folder that already exists just
        // makes mkdir fail, which is ignored.
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            ::mkdir((folder + "/" + name.substr(0, slash)).c_str(), 0755);
        }
        const std::string full = folder + "/" + name;
        if (arrow != std::string::npos) {
            EXPECT_EQ(symlink(line.substr(arrow + 4).c_str(), full.c_str()), 0) << line;
        } else if (name.back() == '/') {
            ::mkdir(full.c_str(), 0755);
        } else if (std::FILE* f = std::fopen(full.c_str(), "wb")) {
            std::fclose(f);
        } else {
            ADD_FAILURE() << "cannot create " << line;
        }
    }
}

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace fixture
