// End to end: the web replaces an item by one of the other kind while this
// computer has changes waiting in it. Nothing the server holds is removed
// for it and nothing waiting here is lost.
//
// A folder replaced by a file: the server's file goes beside the local
// folder as a conflict copy, the folder waits (told once at the console with
// both names) and the server keeps its file, until the user keeps one of the
// two under the name. The rule that brings the server's file down when the
// user removes the folder holds for any file whose version lies here only as
// a conflict copy: removing an edit held beside its copy keeps the server's
// version. A file replaced by a folder: the server's folder waits (held
// back) until the local file leaves the name.

#include "TwoDevicesFixture.h"

#include "CaseName.h"
#include "ConsoleLines.h"
#include "NameRules.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace EngineTest {
namespace {

using Nuvaro::Sync::NameRules::isConflictCopyName;

const char* const kWebFile = "the web's file";
const char* const kEdit = "edited here";

// The conflict copies of a tree under one name: "<copy of NAME>" in its
// folder, so that trees compare whatever the copy's time stamp.
std::map<std::string, std::string> withCopiesNamed(const std::map<std::string, std::string>& tree) {
    std::map<std::string, std::string> named;
    for (const auto& item : tree) {
        const std::string::size_type slash = item.first.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : item.first.substr(0, slash + 1);
        const std::string name = item.first.substr(folder.size());
        named[isConflictCopyName(name) ? folder + "<copy of " + name.substr(0, name.find("(Conflict_")) + ">"
                                       : item.first] = item.second;
    }
    return named;
}

// The name of the one conflict copy in the tree ("" when there is none).
std::string copyIn(const std::map<std::string, std::string>& tree) {
    for (const auto& item : tree)
        if (isConflictCopyName(item.first))
            return item.first;
    return "";
}

struct Resolution {
    std::string what;
    // What the user does on the laptop, given the copy's name.
    std::function<void(SyncDevice&, const std::string& copy)> act;
    // Then the server (and the phone) hold this tree, and the laptop this
    // one (conflict copies as withCopiesNamed names them).
    std::map<std::string, std::string> server;
    std::map<std::string, std::string> laptop;
};

void PrintTo(const Resolution& r, std::ostream* os) {
    *os << r.what;
}

class FolderReplacedOnServer : public TwoDevicesTest {
public:
    // The laptop's console lines naming its folder proj/ and the copy.
    int toldAboutTheFolder(CloudSyncTest::ConsoleLines& console, const std::string& copy) {
        int told = 0;
        for (const std::string& line : console.lines())
            if (line.find(laptop().path("proj") + " ") != std::string::npos && line.find(copy) != std::string::npos)
                ++told;
        return told;
    }
    // The laptop's tree while it holds proj/ (withCopiesNamed).
    static std::map<std::string, std::string> heldTree() {
        return {{"<copy of proj>", kWebFile}, {"other.txt", "other"}, {"proj", "<folder>"}, {"proj/a.txt", kEdit}};
    }
};

class ServerReplacedAFolder : public FolderReplacedOnServer, public ::testing::WithParamInterface<Resolution> {};

// Regression: the server's file went beside the folder as a conflict copy,
// and the next scan took the folder for a kind change made here: it deleted
// the server's file and made the folder again, so the web's file was left
// only in this computer's conflict copy, which is never uploaded.
TEST_P(ServerReplacedAFolder, TheServersFileStaysUntilTheUserKeepsOneOfTheTwo) {
    const Resolution& r = GetParam();
    server.putFile(kUser, "/user1/proj/a.txt", "a");
    server.putFile(kUser, "/user1/proj/sub/b.txt", "b");
    server.putFile(kUser, "/user1/other.txt", "other");
    syncAll();
    expectConverged();

    // An edit waits below proj/ when the web replaces the folder by a file.
    laptop().write("proj/a.txt", kEdit, 300);
    laptop().scan();
    server.removeItem(kUser, "/user1/proj");
    server.putFile(kUser, "/user1/proj", kWebFile);
    const std::map<std::string, std::string> webTree = serverTree();
    CloudSyncTest::ConsoleLines console;
    syncAll();

    // Held: the server keeps its file (the phone has it too), the edit stays
    // here beside the server's file, nothing of the folder went up.
    EXPECT_EQ(serverTree(), webTree);
    EXPECT_EQ(phone().tree(), webTree);
    const std::map<std::string, std::string> held = heldTree();
    EXPECT_EQ(withCopiesNamed(laptop().tree()), held);
    const std::string copy = copyIn(laptop().tree());
    EXPECT_EQ(toldAboutTheFolder(console, copy), 1) << ::testing::PrintToString(console.lines());

    // The held state lies on disk and in the records: a restarted worker
    // finds it again.
    ASSERT_TRUE(laptop().logIn());
    syncAll();
    EXPECT_EQ(serverTree(), webTree);
    EXPECT_EQ(withCopiesNamed(laptop().tree()), held);

    r.act(laptop(), copy);
    syncAll();
    EXPECT_EQ(serverTree(), r.server);
    EXPECT_EQ(phone().tree(), r.server);
    EXPECT_EQ(withCopiesNamed(laptop().tree()), r.laptop);
    // Settled: a pass more changes nothing.
    syncAll();
    EXPECT_EQ(serverTree(), r.server);
    EXPECT_EQ(withCopiesNamed(laptop().tree()), r.laptop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerReplacedAFolder,
    ::testing::Values(
        // The user chose the folder over the server's file seen beside it.
        Resolution{"conflict copy removed",
                   [](SyncDevice& d, const std::string& copy) { d.remove(copy); },
                   {{"other.txt", "other"}, {"proj", "<folder>"}, {"proj/a.txt", kEdit}},
                   {{"other.txt", "other"}, {"proj", "<folder>"}, {"proj/a.txt", kEdit}}},
        Resolution{"conflict copy renamed",
                   [](SyncDevice& d, const std::string& copy) { d.rename(copy, "proj from the web"); },
                   {{"other.txt", "other"}, {"proj", "<folder>"}, {"proj/a.txt", kEdit}, {"proj from the web", kWebFile}},
                   {{"other.txt", "other"}, {"proj", "<folder>"}, {"proj/a.txt", kEdit}, {"proj from the web", kWebFile}}},
        // The server's file comes down under the name; its copy stays for
        // the user to remove.
        Resolution{"folder removed",
                   [](SyncDevice& d, const std::string&) { d.remove("proj"); },
                   {{"other.txt", "other"}, {"proj", kWebFile}},
                   {{"<copy of proj>", kWebFile}, {"other.txt", "other"}, {"proj", kWebFile}}},
        Resolution{"folder removed and the copy renamed to the name",
                   [](SyncDevice& d, const std::string& copy) {
                       d.remove("proj");
                       d.rename(copy, "proj");
                   },
                   {{"other.txt", "other"}, {"proj", kWebFile}},
                   {{"other.txt", "other"}, {"proj", kWebFile}}},
        Resolution{"folder renamed",
                   [](SyncDevice& d, const std::string&) { d.rename("proj", "proj2"); },
                   {{"other.txt", "other"}, {"proj", kWebFile}, {"proj2", "<folder>"}, {"proj2/a.txt", kEdit}},
                   {{"<copy of proj>", kWebFile},
                    {"other.txt", "other"},
                    {"proj", kWebFile},
                    {"proj2", "<folder>"},
                    {"proj2/a.txt", kEdit}}}),
    NameByWhat());

// The folder itself has the size and the modification second of the server's
// file: it is still no edit of that file, whose record is saved, so the
// folder waits as any other.
TEST_F(FolderReplacedOnServer, AFolderOfTheServerFilesSizeAndSecondWaitsAsWell) {
    server.putFile(kUser, "/user1/proj/a.txt", "a");
    server.putFile(kUser, "/user1/other.txt", "other");
    syncAll();
    laptop().write("proj/a.txt", kEdit, 300);
    Poco::File(laptop().path("proj")).setLastModified(Poco::Timestamp::fromEpochTime(1709287200 + 600));
    laptop().scan();
    struct stat folder;
    ASSERT_EQ(::stat(laptop().path("proj").c_str(), &folder), 0);
    const std::string webFile(static_cast<std::size_t>(folder.st_size), 'w');
    server.removeItem(kUser, "/user1/proj");
    server.putFile(kUser, "/user1/proj", webFile, Poco::Timestamp::fromEpochTime(folder.st_mtime));
    const std::map<std::string, std::string> webTree = serverTree();
    CloudSyncTest::ConsoleLines console;
    syncAll();
    EXPECT_EQ(serverTree(), webTree);
    std::map<std::string, std::string> held = heldTree();
    held["<copy of proj>"] = webFile;
    EXPECT_EQ(withCopiesNamed(laptop().tree()), held);
    EXPECT_EQ(toldAboutTheFolder(console, copyIn(laptop().tree())), 1)
        << ::testing::PrintToString(console.lines());
}

// A file whose edit waited beside the conflict copy of the server's version,
// removed here: the user removed the edit, not the server's version, which
// was here only as the copy. The server keeps it, and it comes down under the
// name.
TEST_F(FolderReplacedOnServer, RemovingAnEditHeldBesideItsConflictCopyKeepsTheServersVersion) {
    server.putFile(kUser, "/user1/docs/f.txt", "as synced");
    syncAll();
    laptop().write("docs/f.txt", kEdit, 300);
    laptop().scan();
    server.putFile(kUser, "/user1/docs/f.txt", kWebFile);
    syncAll();
    ASSERT_EQ(withCopiesNamed(laptop().tree()),
              (std::map<std::string, std::string>{
                  {"docs", "<folder>"}, {"docs/<copy of f>", kWebFile}, {"docs/f.txt", kEdit}}));

    laptop().remove("docs/f.txt");
    syncAll();
    EXPECT_EQ(serverTree(), (std::map<std::string, std::string>{{"docs", "<folder>"}, {"docs/f.txt", kWebFile}}));
    EXPECT_EQ(phone().tree(), serverTree());
    EXPECT_EQ(withCopiesNamed(laptop().tree()),
              (std::map<std::string, std::string>{
                  {"docs", "<folder>"}, {"docs/<copy of f>", kWebFile}, {"docs/f.txt", kWebFile}}));
}

// The other way round: the web replaces a file by a folder while an edit of
// the file waits here. The server's folder is not placed over the edit and
// nothing of the server's is removed; once the user moves the edit away,
// the folder comes down and the edit goes up under its new name.
class ServerReplacedAFile : public TwoDevicesTest {};

TEST_F(ServerReplacedAFile, TheServersFolderWaitsForTheEditToLeaveTheName) {
    server.putFile(kUser, "/user1/notes", "notes as synced");
    server.putFile(kUser, "/user1/other.txt", "other");
    syncAll();
    laptop().write("notes", kEdit, 300);
    laptop().scan();
    server.removeItem(kUser, "/user1/notes");
    server.putFile(kUser, "/user1/notes/today.txt", "the web's today");
    const std::map<std::string, std::string> webTree = serverTree();
    // The folder is held back (tried again at every pass, so the laptop
    // stays busy): a few passes.
    for (int pass = 0; pass < 3; ++pass)
        laptop().syncOnce();
    EXPECT_EQ(serverTree(), webTree);
    EXPECT_EQ(laptop().read("notes"), kEdit);

    laptop().rename("notes", "notes.txt");
    syncAll();
    std::map<std::string, std::string> after = webTree;
    after["notes.txt"] = kEdit;
    EXPECT_EQ(serverTree(), after);
    expectConverged();
}

} // namespace
} // namespace EngineTest
