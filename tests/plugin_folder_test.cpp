/*
 * Checks how the plugin's folder is worked out from an environment value, the library's own path
 * and a marker file, and how that library path is read out of a memory map. Most tests pass these
 * inputs as plain arguments, with a fake probe that answers from gMarkers and logs to gProbes.
 * Both are globals shared by the tests, so a test that reads the log has to clear it first. The
 * last two tests use the real process instead, and the final one depends on nothing having asked
 * for the process-wide folder before it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "presets/plugin_folder.h"

namespace vexlo {
namespace {

// Backslashes become slashes and trailing slashes go, except that a root stays "/". parentPath and
// leafName split at the last forward slash of the text as given, so an unnormalised Windows path
// has no parent and is all leaf, and "/a/b/" has the parent "/a/b" with an empty leaf.
TEST(PluginFolder, PathFunctions) {
    struct Case {
        const char* path;
        const char* normalised;
        const char* parent;
        const char* leaf;
    };
    // clang-format off
    const Case cases[] = {
        {"/a/b/c",           "/a/b/c",           "/a/b", "c"},
        {"/a/b/",            "/a/b",             "/a/b", ""},
        {"C:\\Plugins\\X\\", "C:/Plugins/X",     "",     "C:\\Plugins\\X\\"},
        {"/x",               "/x",               "/",    "x"},
        {"/",                "/",                "/",    ""},
        {"///",              "/",                "//",   ""},
        {"lib.so",           "lib.so",           "",     "lib.so"},
        {"",                 "",                 "",     ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(normalisePath(c.path), c.normalised) << c.path;
        EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
        EXPECT_EQ(leafName(c.path), c.leaf) << c.path;
    }
}

// A fake file system for the marker probe: the files that exist, and the probes made.
std::set<std::string> gMarkers;
// In call order, misses included; it grows until a test clears it.
std::vector<std::string> gProbes;

// Compares whole strings, so a marker is found only if the probed path is spelt exactly like the
// one in the set.
bool fakeProbe(const std::string& path) {
    gProbes.push_back(path);
    return gMarkers.count(path) != 0;
}

// A non-empty environment value wins. Next, a library in Contents/MacOS or
// Contents/<machine>-linux gives the sibling Resources, even with a marker beside the library.
// Otherwise the nearest marker going upwards decides, and without one the library's folder is
// used, less a final VST. For /a/b/c/d/VST/lib.so the marker in /a is a fifth step up, out of
// reach, so the result is /a/b/c/d.
TEST(PluginFolder, ResolvesFromEnvironmentAndLibraryPath) {
    struct Case {
        // A null pointer stands for an unset variable.
        const char* env;
        const char* library;
        std::set<std::string> markers;
        const char* folder;
    };
    // clang-format off
    const Case cases[] = {
        {"C:\\Plugins\\Vexlo\\", "/x/lib.so", {}, "C:/Plugins/Vexlo"},
        {"/",  "/x/lib.so", {}, "/"},
        {"",   "/x/lib.so", {}, "/x"},                                      // empty is ignored
        {nullptr, "/opt/x/Vexlo.bundle/Contents/MacOS/lib.so", {}, "/opt/x/Vexlo.bundle/Contents/Resources"},
        {nullptr, "/opt/x/Vexlo.bundle/Contents/MacOS/lib.so",
            {"/opt/x/Vexlo.bundle/Contents/MacOS/plugin.json"}, "/opt/x/Vexlo.bundle/Contents/Resources"},
        {nullptr, "/opt/x/contents/MacOS/lib.so", {}, "/opt/x/contents/MacOS"}, // case-sensitive
        {nullptr, "/usr/lib/vst3/Vexlo.vst3/Contents/x86_64-linux/Vexlo.so", {}, "/usr/lib/vst3/Vexlo.vst3/Contents/Resources"},
        {nullptr, "/h/.vst3/Vexlo.vst3/Contents/armv7l-linux/Vexlo.so", {}, "/h/.vst3/Vexlo.vst3/Contents/Resources"},
        {nullptr, "/x/Contents/-linux/lib.so", {}, "/x/Contents/-linux"},    // no machine named
        {nullptr, "/x/Other/x86_64-linux/lib.so", {}, "/x/Other/x86_64-linux"},
        {nullptr, "/a/b/c/d/lib.so", {"/a/b/c/plugin.json"}, "/a/b/c"},       // second probe
        {nullptr, "/a/b/c/d/lib.so", {"/a/b/plugin.json", "/a/plugin.json"}, "/a/b"},
        {nullptr, "/a/b/c/d/lib.so", {"/a/plugin.json"}, "/a"},               // fourth probe
        {nullptr, "/a/b/c/d/lib.so", {"/plugin.json", "//plugin.json"}, "/a/b/c/d"},
        {nullptr, "/a/b/c/d/VST/lib.so", {"/a/plugin.json"}, "/a/b/c/d"},     // VST fallback
        {nullptr, "/x/VST/lib.so", {}, "/x"},
        {nullptr, "/x/lib.so", {}, "/x"},
        {nullptr, "C:\\x\\VST\\lib.so", {}, "C:/x"},
        {nullptr, "VST/lib.so", {}, ""},
        {nullptr, "lib.so", {}, ""},
        {nullptr, "", {}, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Replaces the whole set, so no marker of an earlier row can affect this one.
        gMarkers = c.markers;
        // The message swaps a null env for a text, since streaming a null char pointer is
        // undefined.
        EXPECT_EQ(resolvePluginFolder(c.env, c.library, fakeProbe), c.folder)
            << (c.env ? c.env : "(unset)") << " " << c.library;
    }
}

// Fixes both the order, nearest folder first, and the limit of four probes. The relative path has
// a single folder and no parent, so it ends after one probe.
TEST(PluginFolder, ProbesTheLibraryFolderAndThreeAncestors) {
    gMarkers.clear();
    gProbes.clear();
    EXPECT_EQ(resolvePluginFolder(nullptr, "/a/b/c/d/lib.so", fakeProbe), "/a/b/c/d");
    EXPECT_EQ(gProbes, (std::vector<std::string>{"/a/b/c/d/plugin.json", "/a/b/c/plugin.json",
                                                 "/a/b/plugin.json", "/a/plugin.json"}));
    gProbes.clear();
    EXPECT_EQ(resolvePluginFolder(nullptr, "rel/lib.so", fakeProbe), "rel");
    EXPECT_EQ(gProbes, (std::vector<std::string>{"rel/plugin.json"}));
}

// The path begins after five fields and may itself contain blanks. A " (deleted)" is cut only at
// the end of the line, a carriage return is dropped, and a malformed line does not stop the search
// for later ranges.
TEST(PluginFolder, ReadsTheMemoryMap) {
    const char maps[] =
        "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/host\n"
        "garbage line\n"
        "7f0000000000-7f0000001000 r-xp 00001000 08:02 42 /opt/My Plugins/Vexlo.so (deleted)\n"
        "7f0000002000-7f0000003000 rw-p 00000000 00:00 0 \n"
        "7f0000003000-7f0000004000 r--p 00000000 08:02 43    /opt/crlf.so\r\n"
        "7f0000004000-7f0000005000 r--p 00000000 08:02 44 /opt/a (deleted) b.so\n";
    struct Case {
        uint64_t address;
        const char* path;
    };
    // clang-format off
    const Case cases[] = {
        {0x00400000ull,     "/usr/bin/host"},
        {0x00451fffull,     "/usr/bin/host"},
        {0x00452000ull,     ""},                       // the end is exclusive
        {0x7f0000000800ull, "/opt/My Plugins/Vexlo.so"},
        {0x7f0000002000ull, ""},                       // a mapping without a file
        {0x7f0000003abcull, "/opt/crlf.so"},
        {0x7f0000004000ull, "/opt/a (deleted) b.so"},
        {0xffffffffffffull, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each lookup needs a stream at its start, so one is opened per case. The size leaves out
        // the terminating NUL, which is no part of the map, and mode "r" does not write through
        // the cast pointer.
        std::FILE* f = fmemopen(const_cast<char*>(maps), sizeof maps - 1, "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(libraryPathFromMaps(f, c.address), c.path) << std::hex << c.address;
        std::fclose(f);
    }
}

// Only a relative name with a known working folder is joined. An empty or null name gives an empty
// result, not the folder itself.
TEST(PluginFolder, AbsoluteLibraryName) {
    EXPECT_EQ(absoluteLibraryName("plugins/lib.so", "/home/u"), "/home/u/plugins/lib.so");
    EXPECT_EQ(absoluteLibraryName("/opt/lib.so", "/home/u"), "/opt/lib.so");
    EXPECT_EQ(absoluteLibraryName("plugins/lib.so", nullptr), "plugins/lib.so");
    EXPECT_EQ(absoluteLibraryName("", "/home/u"), "");
    EXPECT_EQ(absoluteLibraryName(nullptr, "/home/u"), "");
}

TEST(PluginFolder, OwnLibraryIsTheFileHoldingTheCode) {
    // The core library is linked statically into this test program.
    const std::string own = ownLibraryPath();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own[0], '/');
    // This is the file name of the test program, so renaming the binary means changing it here.
    EXPECT_EQ(leafName(own), "plugin_folder_test");
}

// Eight threads compete for the first call and must all receive the same object. A later change of
// the variable must not show, because the value is fixed by then.
TEST(PluginFolder, ResolvedOnceForTheProcess) {
    // The only test here that touches the process-wide value.
    ASSERT_EQ(setenv("QEL_PLUGIN_FOLDER", "C:\\Plugins\\Vexlo\\", 1), 0);
    std::vector<const std::string*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes its own element and the vector keeps its size, so no lock is needed.
        // The index is captured by value because the loop changes it.
        threads.emplace_back([&seen, i] { seen[i] = &pluginFolder(); });
    }
    for (std::thread& t : threads)
        t.join();
    for (const std::string* s : seen) {
        // Compares addresses, not text: two equal strings at different addresses would mean two
        // results exist.
        ASSERT_EQ(s, seen[0]);
    }
    EXPECT_EQ(*seen[0], "C:/Plugins/Vexlo");

    ASSERT_EQ(setenv("QEL_PLUGIN_FOLDER", "/elsewhere", 1), 0);
    EXPECT_EQ(pluginFolder(), "C:/Plugins/Vexlo");
    unsetenv("QEL_PLUGIN_FOLDER");
}

} // namespace
} // namespace vexlo
