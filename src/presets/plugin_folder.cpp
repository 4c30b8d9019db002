/*
 * Works out the folder that holds the plug-in's data. pluginFolder takes an environment override
 * if there is one; otherwise resolvePluginFolder derives the folder from the path of the library
 * this code was loaded from. ownLibraryPath finds that path in the process's memory map and falls
 * back to dladdr. The result is computed once and shared by later callers.
 */
#include "presets/plugin_folder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vexlo {

std::string normalisePath(std::string s) {
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    // The size test keeps a lone "/" from being trimmed to nothing.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// A name without a slash has the empty string as parent, and "/" is its own parent; the marker
// search relies on both to stop.
std::string parentPath(const std::string& s) {
    const size_t slash = s.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return s.substr(0, slash);
}

std::string leafName(const std::string& s) {
    const size_t slash = s.rfind('/');
    if (slash == std::string::npos) return s;
    return s.substr(slash + 1);
}

// A file that exists but cannot be opened for reading counts as missing.
bool markerFileExists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

std::string resolvePluginFolder(const char* envValue, const std::string& ownLibrary,
                                MarkerProbe probe) {
    // A non-empty override wins at once and is not checked for existence.
    if (envValue && envValue[0] != '\0') return normalisePath(envValue);

    const std::string own = normalisePath(ownLibrary);
    if (own.empty()) return std::string();
    const std::string dir = parentPath(own);

    // "/a/V.vst/Contents/MacOS/V" leads to "/a/V.vst/Contents/Resources".
    if (leafName(dir) == "MacOS" && leafName(parentPath(dir)) == "Contents") {
        return parentPath(dir) + "/Resources";
    }
    // A VST 3 bundle holds one folder per machine (x86_64-linux, armv7l-linux, ...) beside the
    // Resources they share.
    const std::string machine = leafName(dir);
    const std::string suffix = "-linux";
    if (machine.size() > suffix.size() &&
        machine.compare(machine.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        leafName(parentPath(dir)) == "Contents") {
        return parentPath(dir) + "/Resources";
    }

    // The marker is looked for in dir and at most three of its ancestors.
    std::string cur = dir;
    for (int probes = 0; probes < 4; ++probes) {
        if (cur.empty()) break;
        if (probe(cur + "/plugin.json")) return cur;
        std::string up = parentPath(cur);
        // At the root the parent is the same path, so the search ends instead of probing it again.
        if (up == cur) break;
        cur = std::move(up);
    }

    // Without a marker, "/opt/VST/v.so" gives "/opt", and a library in any other folder gives that
    // folder.
    if (leafName(dir) == "VST") return parentPath(dir);
    return dir;
}

std::string libraryPathFromMaps(std::FILE* maps, uint64_t address) {
    // A longer line arrives in pieces; each piece is parsed as a line of its own.
    char line[4608];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char permissions[8];
        int pathAt = 0;
        // The skipped columns and %n do not count as fields, so a full match returns 3. pathAt
        // stays 0 if the line ends too early, and otherwise marks where the path starts, so a path
        // with spaces is kept whole.
        const int fields =
            std::sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &start, &end, permissions, &pathAt);
        if (fields < 3 || pathAt < 1) continue;
        // The end of a mapping is exclusive, so an address equal to it belongs to another one.
        if (!(start <= address && address < end)) continue;

        std::string path(line + pathAt);
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
            path.pop_back();
        // Linux adds this mark when the mapped file has been removed or replaced; without it the
        // path names the original place again.
        static const char kDeleted[] = " (deleted)";
        const size_t deletedLength = sizeof kDeleted - 1;
        if (path.size() >= deletedLength &&
            path.compare(path.size() - deletedLength, deletedLength, kDeleted) == 0) {
            path.resize(path.size() - deletedLength);
        }
        return path;
    }
    return std::string();
}

// Makes a relative name absolute with cwd. If cwd is null, as after a failed getcwd, the name
// comes back unchanged.
std::string absoluteLibraryName(const char* fileName, const char* cwd) {
    if (!fileName) return std::string();
    std::string name(fileName);
    if (!name.empty() && name[0] != '/' && cwd) return std::string(cwd) + "/" + name;
    return name;
}

namespace {

// Its address identifies the object the plug-in's code lives in.
void addressAnchor() {}

} // namespace

std::string ownLibraryPath() {
    // The address of a function in this library lies in the library's own mapping, whichever
    // program loaded it.
    const uint64_t address = reinterpret_cast<uintptr_t>(&addressAnchor);

    std::string path;
    if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
        path = libraryPathFromMaps(maps, address);
        std::fclose(maps);
    }
    if (!path.empty()) return path;

    // Reached when the map cannot be read or gives no path. dladdr may report a relative name,
    // which is then joined to the current directory.
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (dladdr(reinterpret_cast<void*>(&addressAnchor), &info) == 0 || !info.dli_fname) {
        return std::string();
    }
    char cwd[4096];
    return absoluteLibraryName(info.dli_fname, getcwd(cwd, sizeof cwd));
}

const std::string& pluginFolder() {
    // Initialised once, even if several threads arrive together, so later changes to the
    // environment variable have no effect.
    static const std::string folder =
        resolvePluginFolder(std::getenv("QEL_PLUGIN_FOLDER"), ownLibraryPath());
    return folder;
}

} // namespace vexlo
