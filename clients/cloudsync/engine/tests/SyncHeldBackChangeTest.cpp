// One server change this device cannot place holds back only itself: a
// colleague's edit in a folder the user made read-only or unreadable, a
// folder the server made where the user keeps a file of that name, a
// colleague's removal of a read-only folder or of a file in one, a file
// replaced by a folder there (its removal and the folder held side by
// side). The rest of the delta is placed, the user's new file goes up in
// the same pass, the held change is reported once per pass (one error
// line, one activity entry), nothing of the user's at its path goes up over
// it, and it is tried again at every pass, also after a restart, and placed
// (or applied) once the user made room. A hold file that cannot be used is
// set aside and what it held is found again. Permissions do not hold for
// root: run as root, the tests run themselves again as the unprivileged
// user nobody.

#include "SyncDevice.h"

#include "ConsoleLines.h"
#include "NameRules.h"
#include "Unprivileged.h"

#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace EngineTest {
namespace {

using Nuvaro::Sync::FSActivity;

class HeldBackChange : public OneDeviceTest {
public:
    // Open to the tables of cases.
    using OneDeviceTest::device;
    using OneDeviceTest::server;
    static constexpr const char* kUser = SyncDevice::kUser;

    // The file's content, "<folder>" for a folder, kNone when nothing is
    // there.
    static constexpr const char* kNone = "<none>";
    std::string onServer(const std::string& rel) {
        const std::string path = "/user1/" + rel;
        const auto item = server.item(kUser, path);
        return !item ? kNone : item->type == 0 ? "<folder>" : server.fileContent(kUser, path).value_or(kNone);
    }
    void setMode(const std::string& rel, mode_t mode) { ASSERT_EQ(::chmod(device->path(rel).c_str(), mode), 0); }
    // The folder of the case that runs (below My Files).
    std::string folder;
    std::string heldBackFile() const { return device->dataRoot() + "/.heldback"; }
    bool heldBackFileExists() const { return Poco::File(heldBackFile()).exists(); }
    // The log lines of error level or worse.
    static std::size_t errorLines(CloudSyncTest::LogCapture& log) {
        std::size_t count = 0;
        for (const auto& entry : log.channel().entries())
            count += entry.priority <= Poco::Message::PRIO_ERROR ? 1 : 0;
        return count;
    }
    // The conflict copies of `fileName` in `folder` of My Files, by content.
    std::vector<std::string> copiesOf(const std::string& folder, const std::string& fileName) {
        std::vector<std::string> copies;
        for (const auto& item : device->tree())
            if (item.first.compare(0, folder.size() + 1, folder + "/") == 0 &&
                Nuvaro::Sync::NameRules::isConflictCopyOf(item.first.substr(folder.size() + 1), fileName,
                                                          "Colleague"))
                copies.push_back(item.second);
        return copies;
    }
};

struct HoldCase {
    std::string what;
    // After the first sync of the case's folder (t.folder, holding
    // plan.txt): what keeps the colleague's change out.
    std::function<void(HeldBackChange&)> block;
    // The colleague's change that cannot be placed or applied: `path`
    // (below the case's folder, "" for the folder itself) gets `content` on
    // the server, or is removed there (content kNone).
    std::string path;
    std::string content;
    // The user makes room.
    std::function<void(HeldBackChange&)> unblock;
    // Changes held back: one report each per pass.
    std::size_t held;
    // Once placed.
    std::function<void(HeldBackChange&, const HoldCase&)> placed;
    // When set, makes the colleague's change instead (`content` is then
    // what the server holds at `path` afterwards).
    std::function<void(HeldBackChange&)> change = nullptr;
};

TEST_F(HeldBackChange, HoldsBackOnlyItselfAndIsPlacedOnceThereIsRoom) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    const std::string edit = "plan v2 by the colleague";
    auto placedAsSent = [](HeldBackChange& t, const HoldCase& c) {
        EXPECT_EQ(t.device->read(t.folder + "/" + c.path), c.content);
        EXPECT_TRUE(t.copiesOf(t.folder, c.path).empty());
    };
    // The server's plan.txt becomes a folder holding inner.txt.
    auto replaceByFolder = [](HeldBackChange& t) {
        ASSERT_TRUE(t.server.removeItem(kUser, "/user1/" + t.folder + "/plan.txt"));
        t.server.putFile(kUser, "/user1/" + t.folder + "/plan.txt/inner.txt", "inside the new folder");
    };
    auto placedAsFolder = [](HeldBackChange& t, const HoldCase&) {
        const std::map<std::string, std::string> expected{{"plan.txt", "<folder>"},
                                                          {"plan.txt/inner.txt", "inside the new folder"}};
        EXPECT_EQ(folderTree(t.device->path(t.folder)), expected);
        EXPECT_EQ(serverTree(t.server, kUser, "/user1/" + t.folder), expected);
    };
    const HoldCase cases[] = {
        {"an edit in a read-only folder", [](HeldBackChange& t) { t.setMode(t.folder, 0555); }, "plan.txt", edit,
         [](HeldBackChange& t) { t.setMode(t.folder, 0755); }, 1, placedAsSent},
        // The file itself stays writable: the user's edit is not sent over
        // the colleague's, and both end here once the folder is writable.
        {"an edit in a read-only folder whose file the user edited",
         [](HeldBackChange& t) {
             t.setMode(t.folder, 0555);
             t.device->write(t.folder + "/plan.txt", "my own edit of the plan", 100);
         },
         "plan.txt", edit, [](HeldBackChange& t) { t.setMode(t.folder, 0755); }, 1,
         [](HeldBackChange& t, const HoldCase& c) {
             EXPECT_EQ(t.device->read(t.folder + "/plan.txt"), "my own edit of the plan");
             EXPECT_EQ(t.copiesOf(t.folder, "plan.txt"), std::vector<std::string>{c.content});
         }},
        {"an edit in an unreadable folder", [](HeldBackChange& t) { t.setMode(t.folder, 0); }, "plan.txt", edit,
         [](HeldBackChange& t) { t.setMode(t.folder, 0755); }, 1, placedAsSent},
        {"a new folder where the user keeps a file of its name",
         [](HeldBackChange& t) { t.device->write(t.folder + "/sub", "my file named sub"); }, "sub/plan.txt",
         "their plan", [](HeldBackChange& t) { t.device->rename(t.folder + "/sub", t.folder + "/sub.txt"); }, 2,
         [&](HeldBackChange& t, const HoldCase& c) {
             placedAsSent(t, c);
             EXPECT_EQ(t.onServer(t.folder + "/sub.txt"), "my file named sub");
         }},
        // A removal that fails here is held the same way: the local items
        // are never sent up again as new (they were, undoing the
        // colleague's removal). The folder cannot go while plan.txt is held.
        {"a removal of a read-only folder", [](HeldBackChange& t) { t.setMode(t.folder, 0555); }, "",
         HeldBackChange::kNone, [](HeldBackChange& t) { t.setMode(t.folder, 0755); }, 2,
         [](HeldBackChange& t, const HoldCase&) { EXPECT_FALSE(t.device->exists(t.folder)); }},
        {"a removal of a file of a read-only folder", [](HeldBackChange& t) { t.setMode(t.folder, 0555); },
         "plan.txt", HeldBackChange::kNone, [](HeldBackChange& t) { t.setMode(t.folder, 0755); }, 1,
         [](HeldBackChange& t, const HoldCase&) { EXPECT_FALSE(t.device->exists(t.folder + "/plan.txt")); }},
        // One delta removes the file and brings the folder and its file at
        // the same server path: the removal and both placements are held,
        // and the file goes before the folder comes. Nothing of the old
        // file goes up again.
        {"a file replaced by a folder inside a read-only folder",
         [](HeldBackChange& t) { t.setMode(t.folder, 0555); }, "plan.txt", "<folder>",
         [](HeldBackChange& t) { t.setMode(t.folder, 0755); }, 3, placedAsFolder,
         replaceByFolder},
        // The edit held before stays staged until the folder replaces the
        // file: then it goes, and the folder's files are staged in its
        // place.
        {"an edit and then a folder in place of the file, inside a read-only folder",
         [](HeldBackChange& t) { t.setMode(t.folder, 0555); }, "plan.txt", "<folder>",
         [](HeldBackChange& t) { t.setMode(t.folder, 0755); }, 3, placedAsFolder,
         [&](HeldBackChange& t) {
             t.server.putFile(kUser, "/user1/" + t.folder + "/plan.txt", edit);
             t.device->syncOnce();
             replaceByFolder(t);
         }},
    };
    server.setApiPeer("web", "Colleague");
    device->settings["skipdeleteapproval"] = "1";
    ready();
    int round = 0;
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        folder = "case" + std::to_string(++round);
        server.putFile(kUser, "/user1/" + folder + "/plan.txt", "plan v1");
        device->syncOnce();
        ASSERT_EQ(device->read(folder + "/plan.txt"), "plan v1");

        c.block(*this);
        const std::string changed = c.path.empty() ? folder : folder + "/" + c.path;
        if (c.change)
            c.change(*this);
        else if (c.content == kNone)
            ASSERT_TRUE(server.removeItem(kUser, "/user1/" + changed));
        else
            server.putFile(kUser, "/user1/" + changed, c.content);
        server.putFile(kUser, "/user1/" + folder + "-also.txt", "placed beside");
        device->write(folder + "-notes.txt", "my notes");
        for (int pass = 1; pass <= 3; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            if (pass == 3) {
                // A restart finds what is held in the data folder.
                device->stop();
                ASSERT_TRUE(device->logIn());
            }
            CloudSyncTest::LogCapture log({"Sync"});
            device->syncOnce();
            EXPECT_EQ(errorLines(log), c.held) << log.dump();
            EXPECT_EQ(activities(FSActivity::TypeError).size(), c.held);
            EXPECT_EQ(onServer(folder + "-notes.txt"), "my notes");
            EXPECT_EQ(device->read(folder + "-also.txt"), "placed beside");
            // Nothing of the user's went up over it.
            EXPECT_EQ(onServer(changed), c.content);
            EXPECT_TRUE(heldBackFileExists());
        }

        c.unblock(*this);
        device->syncOnce();
        c.placed(*this, c);
        EXPECT_EQ(onServer(changed), c.content);
        EXPECT_TRUE(activities(FSActivity::TypeError).empty());
        EXPECT_FALSE(heldBackFileExists());
        device->syncOnce();
        EXPECT_FALSE(device->syncOnce()) << "still busy after the change was placed";
    }
}

// Regression: held changes were known by their server path alone, so the
// held removal of a file the server replaced by a folder was lost to the
// held folder, and the old file stayed here for good. A newer change of
// only one of the two changes of the path takes the place of that one: the
// removal of the old file is still applied once there is room, before
// anything else is placed there, and nothing of it goes up again, nor does
// a removal of what came in its place.
TEST_F(HeldBackChange, HeldRemovalOfAReplacedFileOutlivesNewerChangesOfItsPath) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    // The time of the old file, and of a new file that would be taken for
    // it (same size, same second).
    const Poco::Timestamp then = Poco::Timestamp::fromEpochTime(1709287200);
    struct NewerCase {
        std::string what;
        // The colleague's next change of plan.txt, now a folder that holds
        // sub/inner.txt.
        std::function<void(HeldBackChange&, const std::string& path)> change;
        // Changes held back after it.
        std::size_t held;
        // The case's folder in the end, here and on the server.
        std::map<std::string, std::string> tree;
    };
    const NewerCase cases[] = {
        {"the folder removed again",
         [](HeldBackChange& t, const std::string& path) { ASSERT_TRUE(t.server.removeItem(kUser, path)); }, 1, {}},
        {"the folder replaced by a file again",
         [](HeldBackChange& t, const std::string& path) {
             ASSERT_TRUE(t.server.removeItem(kUser, path));
             t.server.putFile(kUser, path, "plan v3 by the colleague");
         },
         2, {{"plan.txt", "plan v3 by the colleague"}}},
        {"the folder replaced by a file the old one is taken for",
         [&](HeldBackChange& t, const std::string& path) {
             ASSERT_TRUE(t.server.removeItem(kUser, path));
             t.server.putFile(kUser, path, "plan v3", then);
         },
         2, {{"plan.txt", "plan v3"}}},
    };
    server.setApiPeer("web", "Colleague");
    device->settings["skipdeleteapproval"] = "1";
    ready();
    int round = 0;
    for (const NewerCase& c : cases) {
        SCOPED_TRACE(c.what);
        folder = "again" + std::to_string(++round);
        const std::string plan = "/user1/" + folder + "/plan.txt";
        server.putFile(kUser, plan, "plan v1", then);
        device->syncOnce();
        ASSERT_EQ(device->read(folder + "/plan.txt"), "plan v1");
        setMode(folder, 0555);
        ASSERT_TRUE(server.removeItem(kUser, plan));
        server.putFile(kUser, plan + "/sub/inner.txt", "inside the new folder");
        {
            CloudSyncTest::LogCapture log({"Sync"});
            device->syncOnce();
            ASSERT_EQ(errorLines(log), 4u) << log.dump();
        }

        c.change(*this, plan);
        {
            CloudSyncTest::LogCapture log({"Sync"});
            device->syncOnce();
            EXPECT_EQ(errorLines(log), c.held) << log.dump();
        }
        setMode(folder, 0755);
        for (int pass = 0; pass < 4 && device->syncOnce(); ++pass) {
        }
        EXPECT_EQ(folderTree(device->path(folder)), c.tree);
        EXPECT_EQ(serverTree(server, kUser, "/user1/" + folder), c.tree);
        EXPECT_FALSE(heldBackFileExists());
        EXPECT_TRUE(activities(FSActivity::TypeError).empty());
    }
}

// Regression: a hold file that could not be used (cut short, garbage, a
// folder in its place, unreadable after a run as another user, an entry
// outside the sync folder) counted as empty, so the server's edit it held
// was never placed and the user's next edit went up over it unseen. Now the
// file is set aside (one error line, one console line), every sync folder
// asks the server for its whole change set again, and the edit is held
// again, then placed once the folder is writable.
TEST_F(HeldBackChange, UnusableHoldFileIsSetAsideAndWhatItHeldIsFoundAgain) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    struct DamageCase {
        std::string what;
        // Damages the hold file, which holds the one change of the case.
        std::function<void(const std::string& file)> damage;
    };
    auto writeText = [](const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    const DamageCase cases[] = {
        {"cut short", [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 100), 0); }},
        {"garbage",
         [&](const std::string& file) { writeText(file, std::string(3 << 20, 'x') + "\nnot\ta\theld\tchange\n"); }},
        {"a folder in its place",
         [](const std::string& file) {
             Poco::File(file).remove();
             Poco::File(file).createDirectory();
         }},
        {"unreadable", [](const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0), 0); }},
        {"an entry outside the sync folder",
         [&](const std::string& file) {
             std::string line = CloudSyncTest::TempFolder::read(file);
             ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
             line = line.substr(0, line.rfind('\t') + 1) + "My%20Files/../../outside.txt\n";
             writeText(file, line);
         }},
    };
    const std::string edit = "plan v2 by the colleague";
    server.setApiPeer("web", "Colleague");
    ready();
    int round = 0;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        folder = "damage" + std::to_string(++round);
        server.putFile(kUser, "/user1/" + folder + "/plan.txt", "plan v1");
        device->syncOnce();
        ASSERT_EQ(device->read(folder + "/plan.txt"), "plan v1");
        setMode(folder, 0555);
        server.putFile(kUser, "/user1/" + folder + "/plan.txt", edit);
        device->syncOnce();
        ASSERT_TRUE(heldBackFileExists());

        device->stop();
        c.damage(heldBackFile());
        ASSERT_TRUE(device->logIn());
        CloudSyncTest::ConsoleLines console;
        {
            CloudSyncTest::LogCapture log({"Sync"});
            device->syncOnce();
            // Held again: nothing of the user's goes up over it.
            EXPECT_EQ(onServer(folder + "/plan.txt"), edit);
            EXPECT_EQ(errorLines(log), 2u) << log.dump(); // the hold file, the held edit
        }
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_NE(console.lines()[0].find(heldBackFile() + ".damaged-"), std::string::npos) << console.lines()[0];
        std::vector<std::string> names, setAside;
        Poco::File(device->dataRoot()).list(names);
        for (const std::string& name : names)
            if (name.compare(0, 18, ".heldback.damaged-") == 0)
                setAside.push_back(device->dataRoot() + "/" + name);
        EXPECT_EQ(setAside.size(), 1u);
        EXPECT_TRUE(heldBackFileExists());

        setMode(folder, 0755);
        device->syncOnce();
        EXPECT_EQ(device->read(folder + "/plan.txt"), edit);
        EXPECT_TRUE(copiesOf(folder, "plan.txt").empty());
        device->write(folder + "/plan.txt", "my edit of their plan", 200);
        device->syncOnce();
        EXPECT_EQ(onServer(folder + "/plan.txt"), "my edit of their plan");
        EXPECT_FALSE(heldBackFileExists());
        EXPECT_EQ(console.lines().size(), 1u);
        for (const std::string& path : setAside)
            Poco::File(path).remove(true);
    }
}

// Regression: the whole change set asked for again after a damaged hold
// file brings every item, also those the server has not changed since the
// last sync, and the apply step took them for server changes: a file edited
// here while the client was stopped got a conflict copy of the server's
// unchanged version (the edit then stayed here, held by that copy), and
// what was removed here came back. A server version the records already
// hold brings nothing new: the changes made here go up.
TEST_F(HeldBackChange, ChangesMadeHereWhileStoppedSurviveTheWholeChangeSetAskedAgain) {
    device->settings["skipdeleteapproval"] = "1";
    ready();
    server.putFile(kUser, "/user1/kept/edited.txt", "edited v1");
    server.putFile(kUser, "/user1/kept/removed.txt", "removed v1");
    server.putFile(kUser, "/user1/kept/gone/inside.txt", "inside v1");
    server.putFile(kUser, "/user1/kept/same.txt", "same v1");
    device->syncOnce();
    ASSERT_EQ(device->read("kept/gone/inside.txt"), "inside v1");

    device->stop();
    std::ofstream(heldBackFile(), std::ios::binary | std::ios::trunc) << "not a held change\n";
    device->write("kept/edited.txt", "edited here while stopped", 300);
    device->remove("kept/removed.txt");
    device->remove("kept/gone");
    ASSERT_TRUE(device->logIn());
    for (int pass = 0; pass < 6 && device->syncOnce(); ++pass) {
    }

    EXPECT_EQ(onServer("kept/edited.txt"), "edited here while stopped");
    EXPECT_EQ(onServer("kept/removed.txt"), kNone);
    EXPECT_EQ(onServer("kept/gone"), kNone);
    EXPECT_EQ(onServer("kept/same.txt"), "same v1");
    const std::map<std::string, std::string> expected{
        {"kept", "<folder>"}, {"kept/edited.txt", "edited here while stopped"}, {"kept/same.txt", "same v1"}};
    EXPECT_EQ(device->tree(), expected);
}

// Regression: a damaged hold file made every sync folder ask for its whole
// change set instead of the changes since its last pass. A whole change set
// names live items only, so what the server removed or moved meanwhile
// (here while the device was stopped) stayed here for good: the removed
// file and folder, the old folder beside its moved copy. Now the changes
// since the last pass are applied first, removals and moves included, and
// then the whole change set; nothing done here meanwhile is undone.
TEST_F(HeldBackChange, DamagedHoldFileKeepsTheServersRemovalsAndMoves) {
    struct StoppedCase {
        std::string what;
        // The case's folder on the server before the device stops.
        std::map<std::string, std::string> before;
        // While the device is stopped (`at` is the case's folder): the
        // server's change or the user's.
        std::function<void(HeldBackChange&, const std::string& at)> change;
        // The case's folder in the end, here and on the server.
        std::map<std::string, std::string> after;
    };
    auto serverPath = [](const std::string& at) { return "/user1/" + at; };
    const StoppedCase cases[] = {
        {"a file removed on the server", {{"a.txt", "a"}, {"b.txt", "b"}},
         [&](HeldBackChange& t, const std::string& at) {
             ASSERT_TRUE(t.server.removeItem(kUser, serverPath(at + "/a.txt")));
         },
         {{"b.txt", "b"}}},
        {"a folder removed on the server", {{"sub/inner.txt", "inner"}, {"b.txt", "b"}},
         [&](HeldBackChange& t, const std::string& at) {
             ASSERT_TRUE(t.server.removeItem(kUser, serverPath(at + "/sub")));
         },
         {{"b.txt", "b"}}},
        {"a folder moved on the server", {{"old/inner.txt", "inner"}},
         [&](HeldBackChange& t, const std::string& at) {
             ASSERT_TRUE(t.server.moveItem(kUser, serverPath(at + "/old"), serverPath(at + "/new")));
         },
         {{"new", "<folder>"}, {"new/inner.txt", "inner"}}},
        {"a file moved on the server", {{"a.txt", "a"}},
         [&](HeldBackChange& t, const std::string& at) {
             ASSERT_TRUE(t.server.moveItem(kUser, serverPath(at + "/a.txt"), serverPath(at + "/moved.txt")));
         },
         {{"moved.txt", "a"}}},
        {"a file edited on the server", {{"a.txt", "a v1"}},
         [&](HeldBackChange& t, const std::string& at) {
             t.server.putFile(kUser, serverPath(at + "/a.txt"), "a v2, longer");
         },
         {{"a.txt", "a v2, longer"}}},
        {"a file edited here", {{"a.txt", "a v1"}},
         [](HeldBackChange& t, const std::string& at) { t.device->write(at + "/a.txt", "edited here", 300); },
         {{"a.txt", "edited here"}}},
        {"a file removed here", {{"a.txt", "a"}, {"b.txt", "b"}},
         [](HeldBackChange& t, const std::string& at) { t.device->remove(at + "/a.txt"); }, {{"b.txt", "b"}}},
    };
    device->settings["skipdeleteapproval"] = "1";
    ready();
    auto caseFolder = [](std::size_t i) { return "stopped" + std::to_string(i + 1); };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        for (const auto& file : cases[i].before)
            server.putFile(kUser, serverPath(caseFolder(i) + "/" + file.first), file.second);
    device->syncOnce();

    device->stop();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        cases[i].change(*this, caseFolder(i));
    }
    std::ofstream(heldBackFile(), std::ios::binary | std::ios::trunc) << "not a held change\n";
    ASSERT_TRUE(device->logIn());
    for (int pass = 0; pass < 6 && device->syncOnce(); ++pass) {
    }

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(folderTree(device->path(caseFolder(i))), cases[i].after);
        EXPECT_EQ(serverTree(server, kUser, serverPath(caseFolder(i))), cases[i].after);
    }
    // Done asking the server again.
    EXPECT_FALSE(Poco::File(heldBackFile() + ".askagain").exists());
}

// Regression: a server removal held back (a folder read-only here) that
// stood only in a damaged hold file was never applied. The stored status
// was past it and the whole change set asked for again names live items
// only, so nothing told the client: the folder and its files stayed here
// for good, until an upload into it was refused. Now, once a sync folder's
// whole change set is in (every page of it), what the records list below
// that folder and the set does not name is the server's removal, applied as
// one: unchanged items go, an edit made here stays and goes up with its
// folders made again. A whole change set cut short after a page is never
// taken for all of it: what its later pages name stays.
TEST_F(HeldBackChange, RemovalHeldInADamagedHoldFileIsAppliedOnceTheWholeChangeSetIsIn) {
    if (::geteuid() == 0)
        return CloudSyncTest::expectPassesAsUnprivilegedUser();
    struct RemovalCase {
        std::string what;
        // Removed on the server, below the case's folder, while "locked" and
        // "locked/sub" are read-only here.
        std::string removed;
        // While the device is stopped (the folders are writable again).
        std::function<void(HeldBackChange&)> meanwhile;
        // The whole change set comes in pages of two records, and the one
        // after its first page is refused once.
        bool cutShort;
        // The case's folder in the end, here and on the server.
        std::map<std::string, std::string> after;
        // Damages the hold file (null: garbage in its place).
        std::function<void(const std::string& file)> damage = nullptr;
    };
    const std::map<std::string, std::string> before{{"kept.txt", "kept"},
                                                     {"locked", "<folder>"},
                                                     {"locked/notes.txt", "notes"},
                                                     {"locked/plan.txt", "plan"},
                                                     {"locked/sub", "<folder>"},
                                                     {"locked/sub/deep.txt", "deep"}};
    const RemovalCase cases[] = {
        {"the read-only folder removed on the server", "locked", nullptr, false, {{"kept.txt", "kept"}}},
        {"the read-only folder removed on the server, a file in it edited here", "locked",
         [](HeldBackChange& t) { t.device->write(t.folder + "/locked/plan.txt", "plan edited here", 300); }, false,
         {{"kept.txt", "kept"}, {"locked", "<folder>"}, {"locked/plan.txt", "plan edited here"}}},
        {"a file of the read-only folder removed on the server", "locked/plan.txt", nullptr, false,
         {{"kept.txt", "kept"},
          {"locked", "<folder>"},
          {"locked/notes.txt", "notes"},
          {"locked/sub", "<folder>"},
          {"locked/sub/deep.txt", "deep"}}},
        {"the whole change set cut short after its first page", "locked", nullptr, true, {{"kept.txt", "kept"}}},
        // The first line holds the folder's removal: it is applied (the
        // folder is kept, it holds files) before the whole change set
        // brings the removal of what it holds, and the folder then goes
        // with them.
        {"the hold file cut short after the folder's removal", "locked", nullptr, false, {{"kept.txt", "kept"}},
         [](const std::string& file) {
             const std::string text = CloudSyncTest::TempFolder::read(file);
             const std::string::size_type firstLine = text.find('\n') + 1;
             ASSERT_LT(text.find("/locked\t"), firstLine);
             ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(firstLine + 10)), 0);
         }},
    };
    device->settings["skipdeleteapproval"] = "1";
    ready();
    int round = 0;
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.what);
        folder = "removal" + std::to_string(++round);
        for (const auto& item : before)
            if (item.second != "<folder>")
                server.putFile(kUser, "/user1/" + folder + "/" + item.first, item.second);
        device->syncOnce();
        ASSERT_EQ(folderTree(device->path(folder)), before);
        setMode(folder + "/locked/sub", 0555);
        setMode(folder + "/locked/sub", 0555);
        setMode(folder + "/locked", 0555);
        ASSERT_TRUE(server.removeItem(kUser, "/user1/" + folder + "/" + c.removed));
        device->syncOnce();
        ASSERT_TRUE(heldBackFileExists());
        ASSERT_EQ(folderTree(device->path(folder)), before);

        device->stop();
        if (c.damage)
            c.damage(heldBackFile());
        else
            std::ofstream(heldBackFile(), std::ios::binary | std::ios::trunc) << "not a held change\n";
        setMode(folder + "/locked", 0755);
        setMode(folder + "/locked/sub", 0755);
        if (c.meanwhile)
            c.meanwhile(*this);
        ASSERT_TRUE(device->logIn());
        Nuvaro::Sync::TestServer::SyncOptions options = server.syncOptions();
        if (c.cutShort) {
            options.pageSize = 2;
            server.setSyncOptions(options);
            // The changes since the last pass, the whole change set's first
            // page, then the refused one.
            TestFault refused = TestFault::withStatus("/app/sync/getsyncdelta", 503);
            refused.skip = 2;
            refused.times = 1;
            const std::size_t deltas = requestCount("/app/sync/getsyncdelta");
            const int fault = server.addFault(refused);
            device->syncOnce();
            server.removeFault(fault);
            const auto asked = server.requests("/app/sync/getsyncdelta");
            ASSERT_EQ(asked.size(), deltas + 3);
            EXPECT_EQ(asked[deltas + 1].body, "status=");
            EXPECT_EQ(asked[deltas + 2].status, 503);
            // What the pages not in yet name is not taken for removed.
            EXPECT_EQ(folderTree(device->path(folder)), before);
        }
        for (int pass = 0; pass < 2; ++pass)
            device->syncOnce();
        EXPECT_EQ(folderTree(device->path(folder)), c.after);
        for (int pass = 0; pass < 4 && device->syncOnce(); ++pass) {
        }
        EXPECT_EQ(folderTree(device->path(folder)), c.after);
        EXPECT_EQ(serverTree(server, kUser, "/user1/" + folder), c.after);
        EXPECT_FALSE(Poco::File(heldBackFile() + ".askagain").exists());
        EXPECT_FALSE(heldBackFileExists());
        options.pageSize = 0;
        server.setSyncOptions(options);
    }
}

// The note of the sync folders that still ask the server again after a
// damaged hold file is never taken for "nothing to ask" when it cannot be
// read: it is set aside as a damaged hold file is (one console line) and
// every sync folder asks again. Here a start set the damaged file aside
// (nothing of it read) and was killed before its folder asked again; the
// note was damaged since. The server's folder the damaged file held (the
// user kept a file of its name) is still found and placed, and the user's
// file goes up. Regression: a folder in the note's place could not be
// replaced, so every pass only logged that, and no upload went out again.
TEST_F(HeldBackChange, UnreadableNoteOfTheFoldersAskingAgainMakesEveryFolderAskAgain) {
    const std::pair<std::string, std::function<void(const std::string& note)>> cases[] = {
        {"cut short", [](const std::string& note) { std::ofstream(note, std::ios::binary) << "%2Fuser1"; }},
        {"garbage", [](const std::string& note) { std::ofstream(note, std::ios::binary) << "%zz\n"; }},
        {"a folder in its place",
         [](const std::string& note) {
             Poco::File(note).createDirectory();
             std::ofstream(note + "/inside", std::ios::binary) << "%2Fuser1\n";
         }},
    };
    const std::string note = heldBackFile() + ".askagain";
    // The damaged notes set aside so far.
    auto setAside = [&] {
        std::vector<std::string> names;
        Poco::File(device->dataRoot()).list(names);
        return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
            return name.rfind(".heldback.askagain.damaged-", 0) == 0;
        }));
    };
    ready();
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        folder = "note" + std::to_string(++round);
        server.putFile(kUser, "/user1/" + folder + "/seed.txt", "seed");
        device->syncOnce();
        device->write(folder + "/plans", "my file named plans");
        server.putFile(kUser, "/user1/" + folder + "/plans/q3.txt", "their plan");
        device->syncOnce();
        ASSERT_TRUE(heldBackFileExists());

        device->stop();
        Poco::File(heldBackFile()).remove();
        c.second(note);
        device->rename(folder + "/plans", folder + "/plans.txt");
        const std::size_t setAsideBefore = setAside();
        ASSERT_TRUE(device->logIn());
        CloudSyncTest::ConsoleLines console;
        for (int pass = 0; pass < 6 && device->syncOnce(); ++pass) {
        }
        EXPECT_EQ(device->read(folder + "/plans/q3.txt"), "their plan");
        EXPECT_EQ(onServer(folder + "/plans.txt"), "my file named plans");
        EXPECT_FALSE(Poco::File(note).exists());
        EXPECT_EQ(setAside(), setAsideBefore + 1);
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_NE(console.lines()[0].find(note + ".damaged-"), std::string::npos) << console.lines()[0];
    }
}

} // namespace
} // namespace EngineTest
