/*
 * Checks on small folder trees, built in a temporary folder, how a preset library is located,
 * sorted into numbered banks and turned into display names. The early tests pin the helpers one at
 * a time: comparison, candidate roots, listing and bank matching. The whole-tree test then runs
 * the full scan and compares it as text, which render() produces with the temporary path replaced
 * by "$". The tests share no tree, but the process-wide plug-in folder is fixed by its first use,
 * so just one test may depend on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "presets/library_scan.h"
#include "presets/plugin_folder.h"
#include "temp_tree.h"

namespace vexlo {
namespace {

// A plain prefix cut that keeps the slash: with base "/t", "/t/Quav" becomes "$/Quav". Paths that
// do not start with base, the empty root included, come back unchanged.
std::string relative(const std::string& path, const std::string& base) {
    if (path.compare(0, base.size(), base) == 0) return "$" + path.substr(base.size());
    return path;
}

// The whole library as text, paths relative to base.
std::string render(const PresetLibrary& library, const std::string& base) {
    // With no root this line still ends in the space after "root", and the expected text of an
    // empty library relies on that.
    std::string text = "root " + relative(library.root, base) + "\n";
    text += "files " + std::to_string(library.fileCount) + "\n";
    for (size_t b = 0; b < library.banks.size(); ++b) {
        const PresetBank& bank = library.banks[b];
        // A bank is skipped only when it has neither path nor folders. An empty bank folder such
        // as pentu therefore still prints its line, and since the real index is printed, an absent
        // bank shows up as a gap in the numbers.
        if (bank.path.empty() && bank.folders.empty()) continue;
        text += "bank " + std::to_string(b) + " " + relative(bank.path, base) + "\n";
        for (const PresetFolder& folder : bank.folders) {
            text += "  " + folder.name + "\n";
            for (const PresetEntry& entry : folder.presets) {
                text += "    " + entry.name + " = " + relative(entry.path, base) + "\n";
            }
        }
    }
    return text;
}

// Names that differ only in case must give false in both directions, as "drums" and "Drums" do
// here, because a sort needs a strict ordering. A prefix sorts before the longer name.
TEST(LibraryScan, LessIgnoreCase) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // clang-format off
    const Case cases[] = {
        {"Bass",  "bass2", true},
        {"bass2", "Bass",  false},
        {"bass2", "drums", true},
        {"drums", "Drums", false},
        {"Drums", "drums", false},
        {"a",     "ab",    true},
        {"",      "a",     true},
        {"",      "",      false},
        {"_x",    "ax",    true},   // "_" sorts before every lower-case letter
        {"[",     "a",     true},   // "[" lies between the two letter cases
        {"z",     "\xe9",  true},   // bytes compare unsigned
        {"Z",     "a",     false},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(lessIgnoreCase(c.a, c.b), c.less) << c.a << " " << c.b;
}

TEST(LibraryScan, ContentPathAndRootCandidates) {
    // Separators at either end of the content name are trimmed and backslashes become slashes. An
    // empty plug-in folder yields a relative path with no leading slash.
    EXPECT_EQ(contentPath("Quav", "/p/Vexlo"), "/p/Vexlo/Content/Quav");
    EXPECT_EQ(contentPath("\\Quav\\Sub\\", "/p/Vexlo"), "/p/Vexlo/Content/Quav/Sub");
    EXPECT_EQ(contentPath("//x//", "/p"), "/p/Content/x");
    EXPECT_EQ(contentPath("Quav", ""), "Content/Quav");

    using List = std::vector<std::string>;
    // The list is in order of preference: the plug-in's own Content folder, then three places two
    // levels up. From "/data/plugins/Vexlo" the two cuts give "/data/plugins" and then "/data".
    EXPECT_EQ(libraryRootCandidates("/data/plugins/Vexlo"),
              (List{"/data/plugins/Vexlo/Content/Quav", "/data/Quav", "/data/VST Sound Banks/Quav",
                    "/data/Tovalund Presets"}));
    // A cut never removes the leading "/", and the second needs the first.
    EXPECT_EQ(libraryRootCandidates("/plugins/Vexlo"),
              (List{"/plugins/Vexlo/Content/Quav", "/plugins/Quav", "/plugins/VST Sound Banks/Quav",
                    "/plugins/Tovalund Presets"}));
    // Not even one cut is possible here, so the outer candidates fall inside the plug-in folder
    // itself.
    EXPECT_EQ(libraryRootCandidates("/Vexlo"),
              (List{"/Vexlo/Content/Quav", "/Vexlo/Quav", "/Vexlo/VST Sound Banks/Quav",
                    "/Vexlo/Tovalund Presets"}));
    // With no plug-in folder there is nothing to go up from, so just the relative content path
    // remains.
    EXPECT_EQ(libraryRootCandidates(""), (List{"Content/Quav"}));
}

// Each candidate must be an existing folder, reached directly or through a link. The plug-in sits
// two levels deep so that the outer candidates land in the temporary folder.
TEST(LibraryScan, FindsTheFirstExistingRoot) {
    fixture::TempFolder tree;
    ASSERT_FALSE(tree.path().empty());
    const std::string plugin = tree.path() + "/plugins/Vexlo";
    tree.add({"plugins/Vexlo/", "Tovalund Presets/", "VST Sound Banks/Quav -> ../elsewhere",
              "elsewhere/", "Quav"});
    // "Quav" is a file, so the linked folder comes next.
    EXPECT_EQ(findLibraryRoot(plugin), tree.path() + "/VST Sound Banks/Quav");
    // The linked folder still exists, but the plug-in's own Content folder is earlier in the list
    // and now wins.
    tree.add({"plugins/Vexlo/Content/Quav/"});
    EXPECT_EQ(findLibraryRoot(plugin), plugin + "/Content/Quav");
    // The "a/b" tail matters: two cuts end at "nowhere", not at the temporary folder, where
    // "Tovalund Presets" would be found.
    EXPECT_EQ(findLibraryRoot(tree.path() + "/nowhere/a/b"), "");
}

// Covers which names are listed and on which side. Dot names are dropped, the extension matches in
// either case, and "assets" is excluded while "Assets" is kept, so that exclusion is
// case-sensitive. Links count as what they point to: "to-folder" is a folder. Links that cannot be
// resolved still count as files if they end in the extension, as "dangling.patch" and "self.patch"
// do, while "loop" vanishes.
TEST(LibraryScan, ListDirectory) {
    fixture::TempFolder tree;
    ASSERT_FALSE(tree.path().empty());
    tree.add({"drums.patch",
              "Bass.PATCH",
              "bass2.Patch",
              "x.patch",
              ".patch",
              ".hidden.patch",
              "patch",
              "a.patchx",
              "notes.txt",
              "Folder/",
              "folder.patch/",
              "__MACOSX/",
              "node_modules/",
              "assets/",
              "Assets/",
              ".git/",
              "to-folder -> Folder",
              "to-file.patch -> drums.patch",
              "dangling.patch -> missing",
              "self.patch -> self.patch",
              "loop -> loop",
              "odd \x01\xff name.patch"});
    const DirectoryListing listing = listDirectory(tree.path());
    EXPECT_EQ(listing.folders,
              (std::vector<std::string>{"Assets", "Folder", "folder.patch", "to-folder"}));
    EXPECT_EQ(listing.files,
              (std::vector<std::string>{"Bass.PATCH", "bass2.Patch", "dangling.patch",
                                        "drums.patch", "odd \x01\xff name.patch", "self.patch",
                                        "to-file.patch", "x.patch"}));

    // A missing folder, or a path that is really a file, gives empty lists and no error.
    const DirectoryListing missing = listDirectory(tree.path() + "/none");
    EXPECT_TRUE(missing.folders.empty());
    EXPECT_TRUE(missing.files.empty());
    EXPECT_TRUE(listDirectory(tree.path() + "/drums.patch").files.empty());
}

// The bank's word may stand anywhere in the name, in either case, but must be unbroken: "za i"
// matches nothing and gives -1. "Kavro ZAI" contains two bank words and goes to bank 0, not 1.
TEST(LibraryScan, BankIndexForFolder) {
    struct Case {
        const char* name;
        int bank;
    };
    // clang-format off
    const Case cases[] = {
        {"ZAI Pack", 0}, {"Kavro ZAI", 0}, {"zai-extras", 0}, {"kavro", 1}, {"MyTessilBank", 2},
        {"quorb", 3},    {"MIRVA", 4},     {"Pentu x", 5},    {"Presets", -1}, {"za i", -1},
        {"", -1},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(bankIndexForFolder(c.name), c.bank) << c.name;
}

// Entries are relative to the Quav root, and those starting with "../" land beside it. The tree
// holds the awkward cases: three folders that merge into bank 0, a "presets" sub-folder that
// replaces its parent's other contents, a link back to its own folder, and presets too deep to be
// taken. One sub-folder level below a preset folder is read, so "Fills/x" appears and
// "Fills/Deep/y" does not. "Deep Only" has nothing within that depth and is left out altogether.
const std::vector<std::string> kLibraryTree = {
    "root.patch",
    "README/ignored.patch",
    "Kavro ZAI/b.patch",
    "Kavro ZAI/a.PATCH",
    "ZAI Pack/presets/Drums/kick.patch",
    "ZAI Pack/beside.patch",
    "ZAI Pack/Other/other.patch",
    "zai-extras/Extra/e\xc3\xa9.patch",
    "kavro_bank/Drums/kick.patch",
    "kavro_bank/Drums/Snare.patch",
    "kavro_bank/Drums/notes.txt",
    "kavro_bank/Drums/.hidden.patch",
    "kavro_bank/Drums/__MACOSX/z.patch",
    "kavro_bank/Drums/Fills/x.patch",
    "kavro_bank/Drums/Fills/Deep/y.patch",
    "kavro_bank/Drums/Again -> .",
    "kavro_bank/Drums/linked.patch -> ../../../outside/file.patch",
    "kavro_bank/Deep Only/Sub/Deeper/q.patch",
    "kavro_bank/assets/p.patch",
    "kavro_bank/node_modules/p.patch",
    "kavro_bank/Bass/one.patch",
    "kavro_bank/bass2/Sub/two.patch",
    "Mirva/x.patch",
    "Mirva/Other/y.patch",
    "Mirva/PRESETS/Pads/p1.patch",
    "Mirva/PRESETS/loose.patch",
    "pentu/",
    "Tessil Link -> ../outside/tessil",
    "../outside/file.patch",
    "../outside/tessil/Leads/lead.patch",
};

// Root sub-folders in sorted order: Kavro ZAI, kavro_bank, Mirva, pentu, README, Tessil Link,
// ZAI Pack, zai-extras.
const char kLibraryText[] = "root $/Quav\n"
                            "files 16\n"
                            "bank 0 $/Quav/zai-extras\n"
                            "  (loose)\n"
                            "    a = $/Quav/Kavro ZAI/a.PATCH\n"
                            "    b = $/Quav/Kavro ZAI/b.patch\n"
                            "  Drums\n"
                            "    kick = $/Quav/ZAI Pack/presets/Drums/kick.patch\n"
                            "  Extra\n"
                            "    e\xc3\xa9 = $/Quav/zai-extras/Extra/e\xc3\xa9.patch\n"
                            "bank 1 $/Quav/kavro_bank\n"
                            "  Bass\n"
                            "    one = $/Quav/kavro_bank/Bass/one.patch\n"
                            "  bass2\n"
                            "    Sub / two = $/Quav/kavro_bank/bass2/Sub/two.patch\n"
                            "  Drums\n"
                            "    kick = $/Quav/kavro_bank/Drums/kick.patch\n"
                            "    linked = $/Quav/kavro_bank/Drums/linked.patch\n"
                            "    Snare = $/Quav/kavro_bank/Drums/Snare.patch\n"
                            "    Again / kick = $/Quav/kavro_bank/Drums/Again/kick.patch\n"
                            "    Again / linked = $/Quav/kavro_bank/Drums/Again/linked.patch\n"
                            "    Again / Snare = $/Quav/kavro_bank/Drums/Again/Snare.patch\n"
                            "    Fills / x = $/Quav/kavro_bank/Drums/Fills/x.patch\n"
                            "bank 2 $/Quav/Tessil Link\n"
                            "  Leads\n"
                            "    lead = $/Quav/Tessil Link/Leads/lead.patch\n"
                            "bank 4 $/Quav/Mirva/PRESETS\n"
                            "  (loose)\n"
                            "    loose = $/Quav/Mirva/PRESETS/loose.patch\n"
                            "  Pads\n"
                            "    p1 = $/Quav/Mirva/PRESETS/Pads/p1.patch\n"
                            "bank 5 $/Quav/pentu\n";

TEST(LibraryScan, ScansAWholeTree) {
    fixture::TempFolder tree;
    ASSERT_FALSE(tree.path().empty());
    std::vector<std::string> lines;
    // Only the start of a line is tested, so link targets stay as written. "Mirva/x.patch" becomes
    // "Quav/Mirva/x.patch" and "../outside/file.patch" becomes "outside/file.patch".
    for (const std::string& line : kLibraryTree) {
        lines.push_back(line.compare(0, 3, "../") == 0 ? line.substr(3) : "Quav/" + line);
    }
    tree.add(lines);
    // Puts the plug-in two levels below the temporary folder, which makes the Quav folder there
    // the second root candidate.
    tree.add({"plugins/Vexlo/"});

    PresetLibrary library;
    scanLibrary(library, tree.path() + "/plugins/Vexlo");
    // The file count is of listed entries, not distinct files: the three presets reached again
    // through the "Again" link are part of the 16.
    EXPECT_EQ(render(library, tree.path()), kLibraryText);

    // A rescan replaces everything; without a root the library ends up empty.
    scanLibrary(library, tree.path() + "/plugins/Vexlo");
    // Equal text after a second scan into the same object shows that banks, folders and the count
    // are not added up.
    EXPECT_EQ(render(library, tree.path()), kLibraryText);
    scanLibrary(library, tree.path() + "/none/a/b");
    EXPECT_EQ(render(library, tree.path()), "root \nfiles 0\n");
}

// Exercises the overloads that take no folder and ask pluginFolder() instead. A further test using
// them in the same process could fix the folder before the variable is set here.
TEST(LibraryScan, UsesTheProcessPluginFolder) {
    fixture::TempFolder tree;
    ASSERT_FALSE(tree.path().empty());
    tree.add({"Vexlo/Content/Quav/Pentu/Air/bright.patch"});
    // The process-wide folder is resolved on first use; this is the only test that uses it.
    ASSERT_EQ(setenv("QEL_PLUGIN_FOLDER", (tree.path() + "/Vexlo/").c_str(), 1), 0);
    // Must follow setenv, since this call settles the folder. It also shows that the trailing
    // slash is dropped. The check is fatal because the scan below depends on the result.
    ASSERT_EQ(pluginFolder(), tree.path() + "/Vexlo");

    PresetLibrary library;
    scanLibrary(library);
    EXPECT_EQ(findLibraryRoot(), tree.path() + "/Vexlo/Content/Quav");
    EXPECT_EQ(render(library, tree.path()),
              "root $/Vexlo/Content/Quav\n"
              "files 1\n"
              "bank 5 $/Vexlo/Content/Quav/Pentu\n"
              "  Air\n"
              "    bright = $/Vexlo/Content/Quav/Pentu/Air/bright.patch\n");
}

} // namespace
} // namespace vexlo
