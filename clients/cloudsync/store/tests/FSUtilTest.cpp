/*
 * Tests of the path and folder helpers declared in FSUtil.h, each run in a fresh TempFolder that
 * is removed afterwards. They cover name lookups that ignore Unicode composition but not letter
 * case, wipes and permission changes that must never follow a symbolic link, and private (0700)
 * folders made or adopted below a base. UmaskScope and CaseBlindLooks change process-wide
 * behaviour only while they live, so each test keeps them scoped to the checks that need them.
 * Later cases check plain path-text helpers against tables of inputs and expected strings.
 */
#include "FSUtil.h"

#include "CaseBlindLooks.h"
#include "FileModes.h"
#include "TempFolder.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace Nuvaro::Sync;

namespace {

// Masks with 07777 so setuid, setgid and sticky bits stay in the comparison. lstat reports a
// link's own mode rather than its target's.
mode_t modeOf(const std::string& path) {
    struct stat st;
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Uses lstat, so a link counts as present even when what it points to is gone; tests rely on this
// to see that links themselves were kept.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// "é" composed (NFC) and decomposed (NFD).
const std::string kComposed = "caf\xC3\xA9.txt";
// Same visible name as kComposed, but different bytes, so an exact byte match alone would miss it.
const std::string kDecomposed = "cafe\xCC\x81.txt";

// Each folder holds its name in only one form, so a hit under the other form proves the lookup
// matches across composition.
TEST(CaseSensitiveFileExists, IgnoresCompositionButNotCase) {
    CloudSyncTest::TempFolder tmp;
    tmp.write("nfd/" + kDecomposed, "d");
    tmp.write("nfc/" + kComposed, "c");
    tmp.write("case/Report.txt", "r");

    EXPECT_TRUE(caseSensitiveFileExists(tmp / ("nfd/" + kComposed)));
    EXPECT_TRUE(caseSensitiveFileExists(tmp / ("nfd/" + kDecomposed)));
    EXPECT_TRUE(caseSensitiveFileExists(tmp / ("nfc/" + kDecomposed)));
    EXPECT_TRUE(caseSensitiveFileExists(tmp / "case/Report.txt"));
    EXPECT_FALSE(caseSensitiveFileExists(tmp / "case/report.txt"));
    EXPECT_FALSE(caseSensitiveFileExists(tmp / "missing/Report.txt"));
    EXPECT_FALSE(caseSensitiveFileExists(tmp / "case/\xFF\xFE.txt"));
}

// Every folder of a path counts, also where the disk's looks ignore letter
// case (its open of "docs" reaches "Docs").
TEST(CaseSensitiveFileExists, EveryFolderOfAPathCounts) {
    CloudSyncTest::TempFolder tmp;
    tmp.write("Docs/" + kDecomposed, "d");
    // The unique_ptr is rebuilt on every pass, so the case-blind looks are live only for the
    // second pass and end with it.
    for (bool caseBlind : {false, true}) {
        std::unique_ptr<CloudSyncTest::CaseBlindLooks> looks;
        if (caseBlind)
            looks.reset(new CloudSyncTest::CaseBlindLooks());
        // Every component must match the disk in case, so "Docs" is found and "docs" or "DOCS" is
        // not, even when the disk's open would reach it.
        EXPECT_TRUE(caseSensitivePathExists(tmp.path(), "Docs/" + kComposed)) << caseBlind;
        EXPECT_TRUE(caseSensitivePathExists(tmp.path(), "Docs")) << caseBlind;
        EXPECT_FALSE(caseSensitivePathExists(tmp.path(), "docs/" + kComposed)) << caseBlind;
        EXPECT_FALSE(caseSensitivePathExists(tmp.path(), "DOCS/" + kDecomposed)) << caseBlind;
        // An empty relative path names nothing and is refused.
        EXPECT_FALSE(caseSensitivePathExists(tmp.path(), "")) << caseBlind;
    }
}

// The links inside the tree must be removed as links: the folder and file they point to survive
// the wipe.
TEST(GreedyRecursiveWipe, RemovesATreeButNothingALinkPointsTo) {
    CloudSyncTest::TempFolder tmp;
    std::string outsideFile = tmp.write("outside/keep.txt", "keep");
    tmp.write("tree/a/b/c.txt", "c");
    tmp.write("tree/top.txt", "t");
    // One link to a folder sits deep in the tree, and one link to a file sits at its top.
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(outsideFile.c_str(), (tmp / "tree/filelink").c_str()), 0);

    EXPECT_TRUE(greedyRecursiveWipe(tmp / "tree"));
    EXPECT_FALSE(exists(tmp / "tree"));
    EXPECT_TRUE(exists(outsideFile));
    EXPECT_TRUE(exists(tmp / "outside"));
}

// Every refusal returns false and leaves what the path names, or links to, in place.
TEST(GreedyRecursiveWipe, RefusesFilesLinksAndMissingPaths) {
    CloudSyncTest::TempFolder tmp;
    std::string file = tmp.write("file.txt", "f");
    std::string target = tmp.write("target/inner.txt", "i");
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "dirlink").c_str()), 0);

    EXPECT_FALSE(greedyRecursiveWipe(file));
    EXPECT_TRUE(exists(file));
    EXPECT_FALSE(greedyRecursiveWipe(tmp / "dirlink"));
    // A trailing slash would make path resolution enter the link's target; it is refused all the
    // same.
    EXPECT_FALSE(greedyRecursiveWipe(tmp / "dirlink/"));
    EXPECT_TRUE(exists(target));
    EXPECT_FALSE(greedyRecursiveWipe(tmp / "missing"));
    EXPECT_FALSE(greedyRecursiveWipe(""));
}

// The folder name holds quotes and a semicolon, so passing it through a shell would run "touch
// pwned" as a second command.
TEST(SetCustomPermissions, RestrictsTheTreeWithoutShellOrLinks) {
    CloudSyncTest::TempFolder tmp;
    // A name a shell would run as a second command.
    const std::string folder = tmp / "data'; touch pwned; '";
    std::string inner = tmp.write("data'; touch pwned; '/sub/f.txt", "f");
    std::string outside = tmp.write("outside.txt", "o");
    ::chmod(inner.c_str(), 0644);
    ::chmod(outside.c_str(), 0644);
    ::chmod((folder + "/sub").c_str(), 0755);
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);

    // Files as well as folders end at 0700, while the file that the inner link points to keeps its
    // 0644.
    setCustomPermissions(folder);

    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder + "/sub"), 0700u);
    EXPECT_EQ(modeOf(inner), 0700u);
    EXPECT_EQ(modeOf(outside), 0644u);
    EXPECT_FALSE(exists(tmp / "pwned"));
    // The injected command would run in the current working directory, so both there and tmp are
    // checked.
    EXPECT_FALSE(exists("pwned"));
    // A missing folder is ignored without an exception.
    EXPECT_NO_THROW(setCustomPermissions(tmp / "missing"));

    // A link given as the folder itself is not followed either.
    std::string linkedDir = tmp / "linked";
    Poco::File(linkedDir).createDirectories();
    ::chmod(linkedDir.c_str(), 0755);
    ASSERT_EQ(::symlink(linkedDir.c_str(), (tmp / "dirlink").c_str()), 0);
    // Both spellings of the link, with and without a trailing slash, must leave the linked
    // folder's 0755 alone.
    setCustomPermissions(tmp / "dirlink");
    setCustomPermissions(tmp / "dirlink/");
    EXPECT_EQ(modeOf(linkedDir), 0755u);
}

// UmaskScope(0) means a 0700 result comes from the helper itself and not from the umask.
TEST(PrivateFolders, MissingFoldersAreMadeForTheOwnerOnlyWhateverTheUmask) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::UmaskScope open(0);
    Poco::File(tmp / "have").createDirectories();
    ::chmod((tmp / "have").c_str(), 0755);
    tmp.write("file", "f");

    EXPECT_TRUE(createPrivateFolders(tmp / "have/a/b"));
    // Only folders the call made are set to 0700; the existing "have" keeps its mode.
    EXPECT_EQ(modeOf(tmp / "have"), 0755u);
    EXPECT_EQ(modeOf(tmp / "have/a"), 0700u);
    EXPECT_EQ(modeOf(tmp / "have/a/b"), 0700u);
    // A second call on folders that already exist still succeeds.
    EXPECT_TRUE(createPrivateFolders(tmp / "have/a/b"));
    // A file anywhere on the path fails the call, whether it lies in the middle or at the end.
    EXPECT_FALSE(createPrivateFolders(tmp / "file/x"));
    EXPECT_FALSE(createPrivateFolders(tmp / "file"));
}

TEST(PrivateFolders, AnExistingFolderIsMadePrivateButNeverThroughALink) {
    CloudSyncTest::TempFolder tmp;
    Poco::File(tmp / "open").createDirectories();
    Poco::File(tmp / "target").createDirectories();
    ::chmod((tmp / "open").c_str(), 0755);
    ::chmod((tmp / "target").c_str(), 0755);
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
    tmp.write("file", "f");

    EXPECT_TRUE(makeFolderPrivate(tmp / "open"));
    EXPECT_EQ(modeOf(tmp / "open"), 0700u);
    EXPECT_FALSE(makeFolderPrivate(tmp / "link"));
    EXPECT_EQ(modeOf(tmp / "target"), 0755u);
    EXPECT_FALSE(makeFolderPrivate(tmp / "file"));
    EXPECT_FALSE(makeFolderPrivate(tmp / "missing"));
    // Only root can chown to another uid, so this branch runs only as root.
    if (::geteuid() == 0) {
        // Root could change it; another user's folder is never adopted.
        ASSERT_EQ(::chown((tmp / "target").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(makeFolderPrivate(tmp / "target"));
        EXPECT_EQ(modeOf(tmp / "target"), 0755u);
    }
}

// Below the base, folders are made or made 0700 when they are ours, and
// refused, left as they were, when they are links, files or another user's.
TEST(PrivateFolders, OwnPrivateFoldersBelowABaseNeverThroughALinkNorAnotherUsersFolder) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::UmaskScope open(0);
    Poco::File(tmp / "target").createDirectories();
    ::chmod((tmp / "target").c_str(), 0755);
    Poco::File(tmp / "ours/a").createDirectories();
    ::chmod((tmp / "ours").c_str(), 0755);
    ::chmod((tmp / "ours/a").c_str(), 0755);
    Poco::File(tmp / "linked").createDirectories();
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "linked/a").c_str()), 0);
    tmp.write("filed/a", "f");
    const bool root = ::geteuid() == 0;
    if (root) {
        Poco::File(tmp / "foreign/a").createDirectories();
        ::chmod((tmp / "foreign/a").c_str(), 0755);
        ASSERT_EQ(::chown((tmp / "foreign/a").c_str(), 65534, 65534), 0);
    }
    // An empty refused means the whole chain is ready; otherwise refused is the first component
    // that stopped the walk, and reason is its text.
    struct Case {
        const char* relative;
        std::string refused; // "": ready
        std::string reason;
    } cases[] = {
        {"made/a/b", "", ""},
        {"ours/a//b/", "", ""},
        {"linked/a/b", tmp / "linked/a", "it is a link"},
        {"filed/a/b", tmp / "filed/a", "it is not a folder"},
        {"ours/../target", tmp / "ours/..", "it is no plain folder name"},
        {"foreign/a/b", root ? tmp / "foreign/a" : "", root ? "it belongs to another user (uid 65534)" : ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        // Without root no folder was given away, so the foreign case has nothing to test.
        if (!root && std::string(c.relative).rfind("foreign", 0) == 0)
            continue;
        const FolderRefusal found = ownPrivateFolders(tmp.path(), c.relative);
        EXPECT_EQ(found.path, c.refused);
        EXPECT_EQ(found.reason, c.reason);
        EXPECT_EQ(found.refused(), !c.refused.empty());
    }
    EXPECT_EQ(modeOf(tmp / "made"), 0700u);
    EXPECT_EQ(modeOf(tmp / "made/a/b"), 0700u);
    EXPECT_EQ(modeOf(tmp / "ours"), 0700u);
    EXPECT_EQ(modeOf(tmp / "ours/a/b"), 0700u);
    EXPECT_EQ(modeOf(tmp / "target"), 0755u);
    EXPECT_FALSE(exists(tmp / "target/b"));
    if (root) {
        EXPECT_EQ(modeOf(tmp / "foreign/a"), 0755u);
        EXPECT_FALSE(exists(tmp / "foreign/a/b"));
    }
    // A missing base is itself the refused path.
    EXPECT_EQ(ownPrivateFolders(tmp / "missing", "a").path, tmp / "missing");
}

// Left open, the folder is the one reached without a link; without making
// missing ones, a missing folder is refused as missing and nothing is made.
TEST(PrivateFolders, OpenOwnPrivateFolderIsReachedWithoutALinkAndMakesNothingWhenAsked) {
    CloudSyncTest::TempFolder tmp;
    Poco::File(tmp / "ours/a").createDirectories();
    Poco::File(tmp / "target").createDirectories();
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "ours/link").c_str()), 0);
    // missing is true only when an absent folder was refused because makeMissing was false.
    struct Case {
        const char* relative;
        bool makeMissing;
        std::string refused; // "": opened
        bool missing;
    } cases[] = {
        {"ours/a", false, "", false},
        {"ours/new/b", false, tmp / "ours/new", true},
        {"ours/new/b", true, "", false}, // made now
        {"ours/link/b", false, tmp / "ours/link", false},
        {"ours/link/b", true, tmp / "ours/link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.relative) + (c.makeMissing ? ", making missing ones" : ""));
        FolderRefusal refusal;
        const int fd = openOwnPrivateFolder(tmp.path(), c.relative, c.makeMissing, refusal);
        EXPECT_EQ(refusal.path, c.refused);
        EXPECT_EQ(refusal.missing, c.missing);
        EXPECT_EQ(fd >= 0, c.refused.empty());
        if (fd >= 0) {
            struct stat opened, named;
            EXPECT_EQ(::fstat(fd, &opened), 0);
            EXPECT_EQ(::lstat((tmp / c.relative).c_str(), &named), 0);
            // Equal inodes show the descriptor is the folder reached by its name with no link in
            // between.
            EXPECT_EQ(opened.st_ino, named.st_ino);
            ::close(fd);
        } else if (c.missing) {
            // A refusal for a missing folder must not have created it.
            EXPECT_FALSE(exists(c.refused));
        }
    }
    // Even with makeMissing set, nothing is made through ours/link inside the link's target.
    EXPECT_FALSE(exists(tmp / "target/b"));
}

// Removal below an open folder: a tree with its links removed as links; a
// name that is a link, a file or missing is no folder and stays.
TEST(RemoveFolderAt, RemovesATreeBelowAnOpenFolderNeverThroughALink) {
    CloudSyncTest::TempFolder tmp;
    const std::string outsideFile = tmp.write("outside/keep.txt", "keep");
    tmp.write("base/tree/a/b/c.txt", "c");
    tmp.write("base/file.txt", "f");
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "base/tree/a/link").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "base/dirlink").c_str()), 0);
    // removeFolderAt resolves names relative to this descriptor.
    const int base = ::open((tmp / "base").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(base, 0);
    EXPECT_FALSE(removeFolderAt(base, "dirlink"));
    EXPECT_FALSE(removeFolderAt(base, "file.txt"));
    EXPECT_FALSE(removeFolderAt(base, "missing"));
    // ".." is refused rather than removing the base's parent.
    EXPECT_FALSE(removeFolderAt(base, ".."));
    EXPECT_TRUE(removeFolderAt(base, "tree"));
    ::close(base);
    EXPECT_FALSE(exists(tmp / "base/tree"));
    EXPECT_TRUE(exists(tmp / "base/file.txt"));
    EXPECT_TRUE(exists(tmp / "base/dirlink"));
    // Reading the file shows its content survived, not only its name.
    EXPECT_EQ(CloudSyncTest::TempFolder::read(outsideFile), "keep");
}

TEST(UsualNewFileMode, IsWhatTheUmaskLeavesOf0666) {
    // Each UmaskScope restores the old mask at the end of its pass. For example, 0022 gives 0644,
    // 0077 gives 0600 and 0027 gives 0640.
    for (const mode_t mask : {0000, 0022, 0077, 0027}) {
        CloudSyncTest::UmaskScope set(mask);
        EXPECT_EQ(usualNewFileMode(), 0666 & ~mask) << std::oct << mask;
    }
}

// The name gets the text after the last slash. Everything up to and including that slash is
// appended to parent, so "base/" plus "docs/sub/" gives "base/docs/sub/". Without a slash, parent
// is unchanged, and an empty path leaves both outputs as they were.
TEST(PathText, SplitFolder) {
    struct {
        const char* path;
        const char* parentBefore;
        const char* name;
        const char* parent;
    } cases[] = {
        {"/docs/a.txt", "", "a.txt", "/docs/"},
        {"docs/sub/a.txt", "base/", "a.txt", "base/docs/sub/"},
        {"a.txt", "kept", "a.txt", "kept"},
        {"a//b", "", "b", "a//"},
        {"", "kept", "old", "kept"},
    };
    for (const auto& c : cases) {
        std::string name = "old", parent = c.parentBefore;
        FSUtilSplitFolder(c.path, name, parent);
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
    }
}

// RemoveEndingSlash drops one trailing '/' or '\' unless the string is "/". RemoveDoubleSlash
// turns each pair of separators into one, so the three slashes in "a///b/" become two, not one.
TEST(PathText, SlashTrimming) {
    struct {
        const char* in;
        const char* endingRemoved;
        const char* doubleRemoved;
    } cases[] = {
        {"/", "/", "/"},
        {"", "", ""},
        {"a/", "a", "a/"},
        {"a\\", "a", "a\\"},
        {"/a//b", "/a//b", "/a/b"},
        {"a///b/", "a///b", "a//b/"},
        {"a\\\\b", "a\\\\b", "a\\b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FSUtilRemoveEndingSlash(c.in), c.endingRemoved) << c.in;
        EXPECT_EQ(FSUtilRemoveDoubleSlash(c.in), c.doubleRemoved) << c.in;
    }
    // Here the Windows-named helpers do nothing: no UNC path is recognised, the path comes back
    // unchanged, and the delete reports failure.
    EXPECT_FALSE(isUNCPath("//server/share"));
    EXPECT_EQ(getLongPrefix("/a/b"), "/a/b");
    EXPECT_FALSE(DeleteDirectoryWin32("/a", true));
}

} // namespace
