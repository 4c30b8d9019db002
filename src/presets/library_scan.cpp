/*
 * Finds the preset library on disk and sorts its files into one bank per engine. scanLibrary
 * empties the library, picks a root from the candidate folders, matches each folder in it to an
 * engine by name and hands it to groupBank, which appends the preset entries. Directory reads go
 * through listDirectory, which filters and sorts, so the order follows the names rather than the
 * file system. Folders that cannot be opened simply look empty, and a missing root leaves an empty
 * library.
 */
#include "presets/library_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "effect/mode_table.h"
#include "presets/plugin_folder.h"

namespace vexlo {

namespace {

// isPresetFileName and stem both count on this length, so it must change together with the suffix
// literal.
constexpr size_t kSuffixLength = 6; // ".patch"

// Independent of the locale; bytes outside A to Z, such as those of UTF-8 sequences, come back
// unchanged.
unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

std::string lowerAsciiCopy(const std::string& s) {
    std::string lowered(s);
    for (char& c : lowered)
        c = static_cast<char>(lowerAscii(static_cast<unsigned char>(c)));
    return lowered;
}

bool isPresetFileName(const std::string& name) {
    // At least one character must precede the suffix, so a stem is never empty: "a.patch" passes
    // and ".patch" alone does not.
    if (name.size() < kSuffixLength + 1) return false;
    static const char kSuffix[] = ".patch";
    for (size_t i = 0; i < kSuffixLength; ++i) {
        const auto c = static_cast<unsigned char>(name[name.size() - kSuffixLength + i]);
        if (lowerAscii(c) != static_cast<unsigned char>(kSuffix[i])) return false;
    }
    return true;
}

// The leading dot test also drops "." and "..", which would otherwise lead a scan back into the
// same folder or its parent. The other names are compared with case. Files are filtered by these
// rules as well as folders.
bool isExcludedName(const char* name) {
    return name[0] == '\0' || name[0] == '.' || std::strcmp(name, "__MACOSX") == 0 ||
           std::strcmp(name, "node_modules") == 0 || std::strcmp(name, "assets") == 0;
}

// The 64-bit interfaces: on the 32-bit target the plain ones fail with EOVERFLOW on file
// systems whose inode numbers or directory offsets need more than 32 bits.
bool isDirectory(const std::string& path) {
    struct stat64 info;
    // stat64 follows symbolic links, so a link to a folder counts as one, while a broken link or a
    // failed call gives false.
    return ::stat64(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Expects a name accepted by isPresetFileName, which makes the subtraction valid: "Lead.patch"
// gives "Lead".
std::string stem(const std::string& fileName) {
    return fileName.substr(0, fileName.size() - kSuffixLength);
}

// Removes the last component, unless the string has no "/" or only a leading one.
bool cutLastComponent(std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    path.resize(slash);
    return true;
}

} // namespace

// Names that differ only in ASCII case are equivalent here, so std::sort may leave them in either
// order. Comparing unsigned bytes puts non-ASCII characters after ASCII ones whether or not char
// is signed.
bool lessIgnoreCase(const std::string& a, const std::string& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const unsigned char ca = lowerAscii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = lowerAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

std::string contentPath(const std::string& relative, const std::string& pluginFolder) {
    std::string cleaned = relative;
    // Separators are unified first so that the trimming below sees both kinds: "\Quav\" becomes
    // "Quav".
    std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
    while (cleaned.size() > 1 && cleaned.back() == '/')
        cleaned.pop_back();
    // Leading slashes go, which keeps the joined path free of doubled separators. Input made of
    // slashes alone becomes empty, and the result then ends in "Content/".
    const size_t first = cleaned.find_first_not_of('/');
    cleaned.erase(0, first == std::string::npos ? cleaned.size() : first);

    const std::string content = pluginFolder.empty() ? "Content" : pluginFolder + "/Content";
    return content + "/" + cleaned;
}

std::string contentPath(const std::string& relative) {
    return contentPath(relative, pluginFolder());
}

std::vector<std::string> libraryRootCandidates(const std::string& pluginFolder) {
    std::vector<std::string> candidates{contentPath("Quav", pluginFolder)};
    if (!pluginFolder.empty()) {
        std::string base = pluginFolder;
        // Goes up two levels where possible: "/opt/audio/plug" gives "/opt", so the next candidate
        // is "/opt/Quav". If the first cut fails, as for "/plug", base stays the plug-in folder
        // itself.
        if (cutLastComponent(base)) cutLastComponent(base);
        candidates.push_back(base + "/Quav");
        candidates.push_back(base + "/VST Sound Banks/Quav");
        candidates.push_back(base + "/Tovalund Presets");
    }
    return candidates;
}

// The first existing candidate wins outright; the contents of later ones are not merged in.
std::string findLibraryRoot(const std::string& pluginFolder) {
    for (const std::string& candidate : libraryRootCandidates(pluginFolder)) {
        if (isDirectory(candidate)) return candidate;
    }
    return std::string();
}

std::string findLibraryRoot() {
    return findLibraryRoot(pluginFolder());
}

DirectoryListing listDirectory(const std::string& path) {
    DirectoryListing listing;
    DIR* dir = ::opendir(path.c_str());
    // The caller gets the same empty listing as for a folder with nothing in it.
    if (!dir) return listing;

    while (const dirent64* entry = ::readdir64(dir)) {
        if (isExcludedName(entry->d_name)) continue;
        std::string name(entry->d_name);
        bool folder = entry->d_type == DT_DIR;
        // Some file systems report no entry type, and a link's own type does not tell what it
        // points to. Only these two cases cost an extra stat call.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            folder = isDirectory(path + "/" + name);
        }
        // Folders are tested first, so a folder named "x.patch" is listed as a folder and not as a
        // preset.
        if (folder) {
            listing.folders.push_back(std::move(name));
        } else if (isPresetFileName(name)) {
            listing.files.push_back(std::move(name));
        }
    }
    ::closedir(dir);

    // readdir64 returns entries in no particular order, and presets are later picked by their
    // position in these lists.
    std::sort(listing.folders.begin(), listing.folders.end(), lessIgnoreCase);
    std::sort(listing.files.begin(), listing.files.end(), lessIgnoreCase);
    return listing;
}

// Any occurrence of an engine name counts, whatever the ASCII case or surrounding text. If a
// folder name contains several, the lowest engine index wins.
int32_t bankIndexForFolder(const std::string& name) {
    const std::string lowered = lowerAsciiCopy(name);
    for (int32_t i = 0; i < kEngineCount; ++i) {
        if (lowered.find(lowerAsciiCopy(kEngineNames[i])) != std::string::npos) return i;
    }
    return -1;
}

void groupBank(PresetLibrary& library, const std::string& folderPath, int32_t slot) {
    // A slot out of range leaves the library untouched.
    if (slot < 0 || slot >= kEngineCount) return;
    PresetBank& bank = library.banks[static_cast<size_t>(slot)];
    bank.path = folderPath;

    const DirectoryListing top = listDirectory(folderPath);
    // Files directly in the bank folder form a group of their own, placed ahead of the named
    // folders this call adds.
    if (!top.files.empty()) {
        PresetFolder loose;
        loose.name = "(loose)";
        for (const std::string& f : top.files) {
            loose.presets.push_back({stem(f), folderPath + "/" + f});
            ++library.fileCount;
        }
        bank.folders.push_back(std::move(loose));
    }

    // Two levels below the bank folder are visited; the fixed depth also stops link loops.
    for (const std::string& d : top.folders) {
        const std::string folder = folderPath + "/" + d;
        const DirectoryListing inner = listDirectory(folder);
        PresetFolder group;
        group.name = d;
        for (const std::string& g : inner.files) {
            group.presets.push_back({stem(g), folder + "/" + g});
            ++library.fileCount;
        }
        // The files of sub-folders join the parent's group after its own files. "Low.patch" in
        // "Bass/Dark" becomes the entry "Dark / Low" in the group "Bass".
        for (const std::string& e : inner.folders) {
            const std::string sub = folder + "/" + e;
            for (const std::string& h : listDirectory(sub).files) {
                group.presets.push_back({e + " / " + stem(h), sub + "/" + h});
                ++library.fileCount;
            }
        }
        // Groups without presets are dropped, so every folder a bank offers has something to pick.
        if (!group.presets.empty()) bank.folders.push_back(std::move(group));
    }
}

void scanLibrary(PresetLibrary& library, const std::string& pluginFolder) {
    // Clearing comes before the search for a root, so a failed search cannot leave old entries
    // behind. It also destroys the entries, so pointers into the library do not survive another
    // scan; loaderMain therefore scans once, before it sets scanComplete.
    for (PresetBank& bank : library.banks) {
        bank.folders.clear();
        bank.path.clear();
    }
    library.fileCount = 0;

    library.root = findLibraryRoot(pluginFolder);
    if (library.root.empty()) return;

    // Files lying directly in the root belong to no bank.
    for (const std::string& s : listDirectory(library.root).folders) {
        const int32_t slot = bankIndexForFolder(s);
        if (slot < 0) continue;
        std::string bankFolder = library.root + "/" + s;
        // If the bank folder has a sub-folder called "presets" in any case, that one is grouped in
        // its place and files beside it are not listed. Two root folders matching one engine both
        // add to its slot.
        for (const std::string& sub : listDirectory(bankFolder).folders) {
            if (lowerAsciiCopy(sub) == "presets") {
                bankFolder += "/" + sub;
                break;
            }
        }
        groupBank(library, bankFolder, slot);
    }
}

void scanLibrary(PresetLibrary& library) {
    scanLibrary(library, pluginFolder());
}

} // namespace vexlo
