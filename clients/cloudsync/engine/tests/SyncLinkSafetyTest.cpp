// Links in the sync folder: what a link leads to is not part of the sync
// folder. The scan and the monitor never enter a link, nothing behind one is
// uploaded, and no server change is created, written, replaced or removed
// through one, while everything else keeps syncing. A server change that
// cannot be placed because of a link on its way is held back, tried again at
// every pass and placed once the way is a folder again (or nothing).

#include "ConsoleLines.h"
#include "LocalPlaces.h"
#include "LocalPlacesFixture.h"

#include "LogCapture.h"
#include "NameRules.h"
#include "NuvaroUtil.h"
#include "WorkerHelpers.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Message.h>
#include <Poco/Path.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace EngineTest {
namespace {

bool isLink(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

class LinkSafety : public LocalPlacesTest {
public:
    // Open to the tables of cases.
    using LocalPlacesTest::kUser;
    using OneDeviceTest::device;
    using OneDeviceTest::server;

protected:
    // A folder of the user outside the sync folder.
    std::string outside(const std::string& rel = "") const {
        return rel.empty() ? m_tmp / "outside" : m_tmp / ("outside/" + rel);
    }
    std::size_t deleteRequests() const { return requestCount("/app/explorer/deletefile"); }
    // The error entries whose message holds `text`.
    std::size_t errorEntries(const std::string& text) {
        std::size_t count = 0;
        for (const auto& entry : activities(Nuvaro::Sync::FSActivity::TypeError))
            count += entry->message.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
};

TEST_F(LinkSafety, FolderLinkTargetIsNeverWrittenThroughAndItsOldRecordsAreNoDeletions) {
    ready();
    // What an earlier pass that entered the link left: docs synced as it
    // was, records and server copies of everything below it.
    device->write("docs/a.txt", "mine a", 10);
    device->write("docs/keep.txt", "mine keep", 10);
    device->write("docs/sub/deep.txt", "mine deep", 10);
    device->syncOnce();
    ASSERT_EQ(server.fileContent(kUser, "/user1/docs/sub/deep.txt").value_or(""), "mine deep");

    // docs is now a link to the user's folder outside, where the user works
    // on: one file gone, one new.
    Poco::File(device->path("docs")).renameTo(outside());
    ASSERT_EQ(::symlink(outside().c_str(), device->path("docs").c_str()), 0);
    Poco::File(outside("a.txt")).remove();
    m_tmp.write("outside/b.txt", "mine b");
    server.clearRequests();
    device->syncOnce();
    device->syncOnce();
    // The old records are no local deletions, and nothing behind the link
    // goes up.
    EXPECT_EQ(deleteRequests(), 0u);
    EXPECT_EQ(server.fileContent(kUser, "/user1/docs/a.txt").value_or(""), "mine a");
    EXPECT_FALSE(server.item(kUser, "/user1/docs/b.txt"));

    // The server writes, overwrites and deletes below the link's name, and
    // changes an ordinary file beside it.
    const std::map<std::string, std::string> before = folderTree(outside());
    server.putFile(kUser, "/user1/docs/new.txt", "server new", serverTime(100));
    server.putFile(kUser, "/user1/docs/keep.txt", "server overwrites keep", serverTime(100));
    server.putFile(kUser, "/user1/docs/fresh/x.txt", "in a new server folder", serverTime(100));
    server.removeItem(kUser, "/user1/docs/sub/deep.txt");
    server.putFile(kUser, "/user1/other.txt", "ordinary", serverTime(100));
    // Each change is held back (the new file, the overwrite, the new folder
    // and its file, the removal) and said once at every pass: one error
    // entry each, which lasts until the next save.
    for (int pass = 0; pass < 2; ++pass) {
        device->syncOnce();
        EXPECT_EQ(errorEntries("through the link My Files/docs"), 5u);
    }

    EXPECT_EQ(folderTree(outside()), before);
    EXPECT_TRUE(isLink(device->path("docs")));
    EXPECT_EQ(device->read("other.txt"), "ordinary");
    EXPECT_EQ(deleteRequests(), 0u);
    // Nothing the server holds went because of the link.
    EXPECT_EQ(server.fileContent(kUser, "/user1/docs/keep.txt").value_or(""), "server overwrites keep");
    EXPECT_EQ(server.fileContent(kUser, "/user1/docs/new.txt").value_or(""), "server new");

    // Nor when the user removes the link: it was never the server's folder.
    // The changes held back come in then, in a folder of the sync folder.
    ASSERT_EQ(::unlink(device->path("docs").c_str()), 0);
    device->syncOnce();
    device->syncOnce();
    EXPECT_EQ(deleteRequests(), 0u);
    EXPECT_EQ(server.fileContent(kUser, "/user1/docs/keep.txt").value_or(""), "server overwrites keep");
    EXPECT_EQ(folderTree(outside()), before);
    const std::map<std::string, std::string> placed{{"fresh", "<folder>"},
                                                    {"fresh/x.txt", "in a new server folder"},
                                                    {"keep.txt", "server overwrites keep"},
                                                    {"new.txt", "server new"}};
    EXPECT_EQ(folderTree(device->path("docs")), placed);
    EXPECT_EQ(errorEntries(""), 0u);
}

// Regression: a sync folder that was a link for a while (the user moved it
// away, left a link and moved it back) stranded the server's changes made
// meanwhile for good: each was flagged skipped, the stored status moved past
// it, and nothing came once the folder was back. Now each change that meets
// the link on its way is held back, said once per pass, and placed (or, for
// a removal, applied) within two passes once the way is a folder again;
// nothing reaches the folder the link leads to.
TEST_F(LinkSafety, FolderLinkedForAWhileNoLongerStrandsTheServersChanges) {
    struct Case {
        std::string what;
        // The folder the user moves away (a link in its place), and the one
        // whose files the server changes meanwhile (at or below it).
        std::string linked;
        std::string changed;
    };
    const Case cases[] = {
        {"the changed folder itself", "docs1", "docs1"},
        {"a folder above it", "docs2", "docs2/deeper"},
    };
    const std::size_t added = 20;
    ready();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device->write(c.changed + "/old.txt", "old", 10);
        device->write(c.changed + "/kept.txt", "kept", 10);
        device->syncOnce();
        ASSERT_EQ(server.fileContent(kUser, "/user1/" + c.changed + "/old.txt").value_or(""), "old");

        // Moved away, a link to the user's folder outside in its place.
        const std::string aside = m_tmp / ("aside-" + c.linked);
        Poco::File(device->path(c.linked)).renameTo(aside);
        ASSERT_EQ(::symlink(outside().c_str(), device->path(c.linked).c_str()), 0);
        m_tmp.write("outside/mine.txt", "the user's, outside");
        const std::map<std::string, std::string> before = folderTree(outside());
        std::map<std::string, std::string> expected{{"kept.txt", "kept"}};
        for (std::size_t i = 0; i < added; ++i) {
            const std::string name = "new" + std::to_string(i) + ".txt";
            server.putFile(kUser, "/user1/" + c.changed + "/" + name, "server " + name, serverTime(100));
            expected[name] = "server " + name;
        }
        ASSERT_TRUE(server.removeItem(kUser, "/user1/" + c.changed + "/old.txt"));
        CloudSyncTest::ConsoleLines console;
        for (int pass = 0; pass < 2; ++pass) {
            CloudSyncTest::LogCapture log({"Sync"});
            device->syncOnce();
            // Held, and said once: one error line and one entry per change.
            std::size_t errors = 0;
            for (const auto& line : log.channel().entries())
                errors += line.priority <= Poco::Message::PRIO_ERROR ? 1 : 0;
            EXPECT_EQ(errors, added + 1) << log.dump();
            EXPECT_EQ(errorEntries("through the link My Files/" + c.linked), added + 1);
            EXPECT_EQ(folderTree(outside()), before);
            EXPECT_TRUE(isLink(device->path(c.linked)));
        }

        // The user learns of the link once while it stands.
        const std::vector<std::string> told = console.lines();
        ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
        EXPECT_EQ(told[0], "Not placed: the server's changes below " + device->path(c.linked) +
                               " wait, because it is a link, and the client never writes through a link. Put the "
                               "folder back in its place (or remove the link) and they arrive with the next pass.");

        // Moved back: every change comes within two passes.
        ASSERT_EQ(::unlink(device->path(c.linked).c_str()), 0);
        Poco::File(aside).renameTo(device->path(c.linked));
        for (int pass = 0; pass < 2 && folderTree(device->path(c.changed)) != expected; ++pass)
            device->syncOnce();
        EXPECT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(folderTree(device->path(c.changed)), expected);
        EXPECT_EQ(errorEntries(""), 0u);
        EXPECT_FALSE(Poco::File(device->dataRoot() + "/.heldback").exists());
        EXPECT_EQ(folderTree(outside()), before);
        // The removal stays a removal, and nothing went away on the server.
        device->syncOnce();
        EXPECT_EQ(serverTree(server, kUser, "/user1/" + c.changed), expected);
        EXPECT_EQ(deleteRequests(), 0u);
    }
}

// A folder of the sync folder and a link to the folder outside, swapped in
// one step (the two names exchanged: the folder is never missing): while
// swapped, the folder lies at `aside` (outside the sync folder, as when the
// user moved it away) and the link in its place.
class FolderSwap {
public:
    FolderSwap(const std::string& folder, const std::string& aside, const std::string& target)
        : m_folder(folder), m_aside(aside) {
        Poco::File(Poco::Path(aside).parent()).createDirectories();
        EXPECT_EQ(::symlink(target.c_str(), aside.c_str()), 0);
    }
    ~FolderSwap() {
        toFolder();
        ::unlink(m_aside.c_str());
    }
    FolderSwap(const FolderSwap&) = delete;
    FolderSwap& operator=(const FolderSwap&) = delete;
    void swap() {
        EXPECT_EQ(::renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_aside.c_str(), RENAME_EXCHANGE), 0);
        m_linked = !m_linked;
    }
    void toLink() {
        if (!m_linked)
            swap();
    }
    void toFolder() {
        if (m_linked)
            swap();
    }

private:
    const std::string m_folder;
    const std::string m_aside;
    std::atomic<bool> m_linked{false};
};

// No temporary file of a replacement is left below `folder`.
std::size_t leftovers(const std::map<std::string, std::string>& tree) {
    std::size_t count = 0;
    for (const auto& item : tree)
        count += Nuvaro::Util::isReplacementTemporaryName(Poco::Path(item.first).getFileName()) ? 1 : 0;
    return count;
}

// Regression: placements were guarded by a look at the path just before
// the rename, so a folder swapped for a link right after it received the
// server's files (and conflict copies' temporary files) in the folder the
// link leads to; a later scan found them missing here and sent deletions
// for some. Now each operation reaches its folder at its own moment without
// following a link. Here the folder becomes a link at one walk of an
// operation after the other (a test hook, just before the walk), and back
// at the next: the operation met by the link waits and is done by the next
// pass, and nothing reaches the folder outside.
TEST_F(LinkSafety, FolderSwappedForALinkAtEachWalkOfAnOperationIsNeverWrittenThrough) {
    struct SwapCase {
        std::string what;
        // Item k's change, made before the pass (`f` the case's folder below
        // My Files, `k` the item), and what is here after it.
        std::function<void(LinkSafety&, const std::string& f, const std::string& k)> prepare;
        std::function<void(LinkSafety&, const std::string& f, const std::string& k)> change;
        std::function<void(LinkSafety&, const std::string& f, const std::string& k)> done;
        bool byCopy = false;
    };
    auto file = [](const std::string& f, const std::string& k) { return f + "/a" + k + ".txt"; };
    auto onServer = [](const std::string& rel) { return "/user1/" + rel; };
    auto addition = [&](LinkSafety& t, const std::string& f, const std::string& k) {
        t.server.putFile(t.kUser, onServer(file(f, k)), "server " + k, serverTime(100));
    };
    auto synced = [&](LinkSafety& t, const std::string& f, const std::string& k) {
        t.server.putFile(t.kUser, onServer(file(f, k)), "synced " + k, serverTime(10));
    };
    auto edit = [&](LinkSafety& t, const std::string& f, const std::string& k) {
        t.server.putFile(t.kUser, onServer(file(f, k)), "server edit " + k, serverTime(200));
    };
    auto hasServers = [&](const std::string& content) {
        return [&, content](LinkSafety& t, const std::string& f, const std::string& k) {
            EXPECT_EQ(t.device->read(file(f, k)), content + k);
        };
    };
    auto gone = [](const std::string& rel) {
        return [rel](LinkSafety& t, const std::string& f, const std::string& k) {
            EXPECT_FALSE(t.device->exists(f + "/" + rel + k + (rel == "a" ? ".txt" : "")));
        };
    };
    const SwapCase cases[] = {
        {"a new file renamed into place", nullptr, addition, hasServers("server ")},
        {"a new file copied through a temporary file", nullptr, addition, hasServers("server "), true},
        {"a conflict copy beside an edit, an older copy removed",
         [&](LinkSafety& t, const std::string& f, const std::string& k) {
             synced(t, f, k);
             // Made with a name the scan leaves alone.
             t.device->write(f + "/" + Nuvaro::Sync::NameRules::conflictCopyName("a" + k + ".txt", "Colleague",
                                                                                   "2020-01-01-00-00-00"),
                             "older copy");
         },
         [&](LinkSafety& t, const std::string& f, const std::string& k) {
             t.device->write(file(f, k), "my edit " + k, 300);
             edit(t, f, k);
         },
         [&](LinkSafety& t, const std::string& f, const std::string& k) {
             EXPECT_EQ(t.device->read(file(f, k)), "my edit " + k);
             std::size_t copies = 0;
             for (const auto& item : folderTree(t.device->path(f)))
                 copies += Nuvaro::Sync::NameRules::isConflictCopyOf(item.first, "a" + k + ".txt", "Colleague") &&
                                   item.second == "server edit " + k
                               ? 1
                               : 0;
             EXPECT_EQ(copies, 1u);
         }},
        {"a new folder made",
         nullptr,
         [&](LinkSafety& t, const std::string& f, const std::string& k) {
             t.server.putFile(t.kUser, onServer(f + "/sub" + k + "/x.txt"), "x", serverTime(100));
         },
         [](LinkSafety& t, const std::string& f, const std::string& k) {
             EXPECT_EQ(t.device->read(f + "/sub" + k + "/x.txt"), "x");
         }},
        {"a file removed", synced,
         [&](LinkSafety& t, const std::string& f, const std::string& k) {
             ASSERT_TRUE(t.server.removeItem(t.kUser, onServer(file(f, k))));
         },
         gone("a")},
        {"a folder removed",
         [&](LinkSafety& t, const std::string& f, const std::string& k) {
             t.server.putFile(t.kUser, onServer(f + "/sub" + k + "/x.txt"), "x", serverTime(10));
         },
         [&](LinkSafety& t, const std::string& f, const std::string& k) {
             ASSERT_TRUE(t.server.removeItem(t.kUser, onServer(f + "/sub" + k)));
         },
         gone("sub")},
    };
    const int kMaxWalks = 10;
    auto folderOf = [](std::size_t i) { return "swap" + std::to_string(i + 1); };
    server.setApiPeer("web", "Colleague");
    m_tmp.write("outside/mine.txt", "the user's, outside");
    const std::map<std::string, std::string> before = folderTree(outside());
    ready();
    // Every case at once, each in a folder of its own: item k of each case
    // waits to be prepared, then changed in round k.
    std::vector<std::unique_ptr<FolderSwap>> swaps;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        server.putFile(kUser, onServer(folderOf(i) + "/seed.txt"), "seed", serverTime(0));
        for (int k = 1; k <= kMaxWalks && cases[i].prepare; ++k)
            cases[i].prepare(*this, folderOf(i), std::to_string(k));
        swaps.emplace_back(new FolderSwap(device->path(folderOf(i)), m_tmp / ("swapped/" + folderOf(i)), outside()));
    }
    device->syncOnce();
    // Round k: walk k of each case's operation meets the link, until the
    // operation has fewer walks than that.
    std::vector<int> walks(std::size(cases), 0);
    std::vector<bool> running(std::size(cases), true);
    for (int k = 1; k <= kMaxWalks; ++k) {
        SCOPED_TRACE("walk " + std::to_string(k));
        const std::string item = std::to_string(k);
        std::vector<int> reaches(std::size(cases), 0);
        for (std::size_t i = 0; i < std::size(cases); ++i)
            if (running[i])
                cases[i].change(*this, folderOf(i), item);
        device->worker().setBeforeSyncFolderReachForTesting([&](const std::string& relative) {
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                if (!running[i] || !Nuvaro::Sync::atOrBelow(relative, "My Files/" + folderOf(i)))
                    continue;
                if (++reaches[i] == k)
                    swaps[i]->toLink();
                else
                    swaps[i]->toFolder();
            }
        });
        // Placed by a copy only in the case that asks for it.
        PassWorker& worker = device->worker();
        worker.beforePlacementForTesting = [&](const std::string& localPath) {
            worker.placeByCopyForTesting = false;
            for (std::size_t i = 0; i < std::size(cases); ++i)
                if (cases[i].byCopy && Nuvaro::Sync::atOrBelow(localPath, device->path(folderOf(i))))
                    worker.placeByCopyForTesting = true;
        };
        device->syncOnce();
        worker.beforePlacementForTesting = nullptr;
        worker.placeByCopyForTesting = false;
        worker.setBeforeSyncFolderReachForTesting(nullptr);
        for (auto& swap : swaps)
            swap->toFolder();
        EXPECT_EQ(folderTree(outside()), before);
        // What waited is done by the next pass.
        if (Poco::File(device->dataRoot() + "/.heldback").exists())
            device->syncOnce();
        bool any = false;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (!running[i])
                continue;
            SCOPED_TRACE(cases[i].what);
            cases[i].done(*this, folderOf(i), item);
            running[i] = reaches[i] >= k;
            walks[i] += running[i] ? 1 : 0;
            any = any || running[i];
        }
        if (!any)
            break;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FALSE(running[i]);
        EXPECT_GE(walks[i], 2);
        EXPECT_EQ(leftovers(folderTree(device->path(folderOf(i)))), 0u);
    }
    EXPECT_EQ(errorEntries(""), 0u);
    EXPECT_EQ(folderTree(outside()), before);
    EXPECT_EQ(deleteRequests(), 0u);
}

// The same with the folder and the link swapped in a tight loop of their
// own (a thread, bounded in time) while one pass places a few hundred
// server changes into the folder: new files and folders, edits, conflict
// copies beside edits made here (older copies removed), removals of files
// and folders. Whatever met the link waits; two more passes place it all.
TEST_F(LinkSafety, FolderSwappedForALinkInATightLoopWhilePlacingIsNeverWrittenThrough) {
    const std::string f = "busy";
    auto rel = [&](const std::string& name) { return f + "/" + name; };
    auto onServer = [&](const std::string& name) { return "/user1/" + rel(name); };
    auto name = [](const char* prefix, int i, const char* suffix = ".txt") {
        return prefix + std::to_string(i) + suffix;
    };
    const int kNew = 120, kEdited = 15, kConflicts = 10, kRemoved = 15, kFolders = 5;
    server.setApiPeer("web", "Colleague");
    m_tmp.write("outside/mine.txt", "the user's, outside");
    const std::map<std::string, std::string> before = folderTree(outside());
    ready();
    for (int i = 0; i < kEdited; ++i)
        server.putFile(kUser, onServer(name("e", i)), "synced", serverTime(10));
    for (int i = 0; i < kConflicts; ++i)
        server.putFile(kUser, onServer(name("c", i)), "synced", serverTime(10));
    for (int i = 0; i < kRemoved; ++i)
        server.putFile(kUser, onServer(name("r", i)), "synced", serverTime(10));
    for (int i = 0; i < kFolders; ++i)
        server.putFile(kUser, onServer(name("gone", i, "/x.txt")), "synced", serverTime(10));
    device->syncOnce();
    ASSERT_EQ(device->read(rel("c0.txt")), "synced");

    std::map<std::string, std::string> expected;
    for (int i = 0; i < kNew; ++i) {
        server.putFile(kUser, onServer(name("n", i)), "new " + std::to_string(i), serverTime(100));
        expected[name("n", i)] = "new " + std::to_string(i);
    }
    for (int i = 0; i < kFolders; ++i) {
        server.putFile(kUser, onServer(name("made", i, "/x.txt")), "x", serverTime(100));
        expected[name("made", i, "")] = "<folder>";
        expected[name("made", i, "/x.txt")] = "x";
    }
    for (int i = 0; i < kEdited; ++i) {
        server.putFile(kUser, onServer(name("e", i)), "server edit", serverTime(200));
        expected[name("e", i)] = "server edit";
    }
    for (int i = 0; i < kConflicts; ++i) {
        device->write(rel(name("c", i)), "my edit", 300);
        device->write(rel(Nuvaro::Sync::NameRules::conflictCopyName(name("c", i), "Colleague", "2020-01-01-00-00-00")),
                      "older copy");
        server.putFile(kUser, onServer(name("c", i)), "server edit", serverTime(200));
        expected[name("c", i)] = "my edit";
    }
    for (int i = 0; i < kRemoved; ++i)
        ASSERT_TRUE(server.removeItem(kUser, onServer(name("r", i))));
    for (int i = 0; i < kFolders; ++i)
        ASSERT_TRUE(server.removeItem(kUser, onServer(name("gone", i, ""))));

    // The scan before the swapping: a scan that meets the link takes the
    // records below it out (they are no local removals).
    device->scan();
    FolderSwap swap(device->path(f), m_tmp / ("swapped/" + f), outside());
    std::atomic<bool> passDone{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        std::mt19937 random(12345);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A link for a moment, the folder a little longer: operations are
        // met by the link at any of their steps, and some get through.
        while (!passDone && std::chrono::steady_clock::now() < deadline) {
            swap.toLink();
            std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 400));
            swap.toFolder();
            ++swaps;
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2500));
        }
        swap.toFolder();
    });
    device->worker().runSyncPass();
    passDone = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 10);
    EXPECT_EQ(folderTree(outside()), before);
    // The race was met: something waited.
    EXPECT_GT(errorEntries(""), 0u);

    for (int pass = 0; pass < 2; ++pass)
        device->syncOnce();
    std::map<std::string, std::string> here = folderTree(device->path(f));
    for (int i = 0; i < kConflicts; ++i) {
        std::size_t copies = 0;
        for (auto item = here.begin(); item != here.end();) {
            const bool copy = Nuvaro::Sync::NameRules::isConflictCopyOf(item->first, name("c", i), "Colleague");
            copies += copy && item->second == "server edit" ? 1 : 0;
            item = copy ? here.erase(item) : std::next(item);
        }
        EXPECT_EQ(copies, 1u) << name("c", i);
    }
    EXPECT_EQ(here, expected);
    EXPECT_EQ(leftovers(here), 0u);
    EXPECT_EQ(errorEntries(""), 0u);
    EXPECT_EQ(folderTree(outside()), before);
    EXPECT_EQ(deleteRequests(), 0u);
    for (int i = 0; i < kConflicts; ++i)
        EXPECT_EQ(server.fileContent(kUser, onServer(name("c", i))).value_or(""), "server edit");
    EXPECT_EQ(server.fileContent(kUser, onServer("n0.txt")).value_or(""), "new 0");
}

TEST_F(LinkSafety, LinksAreNeitherUploadedNorReplaced) {
    ready();
    m_tmp.write("outside/folder/g.txt", "behind a folder link");
    m_tmp.write("outside/f.txt", "behind a file link");
    ASSERT_EQ(::symlink(outside("folder").c_str(), device->path("shortcut").c_str()), 0);
    ASSERT_EQ(::symlink(outside("f.txt").c_str(), device->path("linked.txt").c_str()), 0);
    device->write("real.txt", "real");
    device->syncOnce();
    device->syncOnce();
    EXPECT_EQ(server.fileContent(kUser, "/user1/real.txt").value_or(""), "real");
    EXPECT_FALSE(server.item(kUser, "/user1/shortcut"));
    EXPECT_FALSE(server.item(kUser, "/user1/linked.txt"));

    // A server file under the file link's name goes beside the link.
    server.putFile(kUser, "/user1/linked.txt", "the server's", serverTime(200));
    device->syncOnce();
    EXPECT_TRUE(isLink(device->path("linked.txt")));
    EXPECT_EQ(CloudSyncTest::TempFolder::read(outside("f.txt")), "behind a file link");
    std::size_t copies = 0;
    for (const auto& item : device->tree())
        copies += item.first.rfind("linked(Conflict_", 0) == 0 && item.second == "the server's" ? 1 : 0;
    EXPECT_EQ(copies, 1u);
}

// The helper every writing step asks: which link lies on the way.
TEST(LinkOnTheWay, FindsTheFirstLinkWithoutFollowingAny) {
    CloudSyncTest::TempFolder root;
    CloudSyncTest::TempFolder elsewhere;
    elsewhere.write("deep/f.txt", "f");
    root.write("real/f.txt", "f");
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root / "real/link").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "deep/f.txt").c_str(), (root / "real/file-link").c_str()), 0);
    struct Case {
        std::string relative;
        bool withItem;
        std::string link;
    } cases[] = {
        {"real/f.txt", false, ""},
        {"real/link/deep/f.txt", false, "real/link"},
        {"real/link/new/g.txt", false, "real/link"},
        {"real/link", false, ""},  // the link itself is the item
        {"real/link", true, "real/link"},
        {"real/file-link", true, "real/file-link"},
        {"missing/link/f.txt", true, ""},  // nothing exists below a missing folder
        {"real", true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nuvaro::Sync::LocalPlaces::linkOnTheWay(root.path(), c.relative, c.withItem), c.link)
            << c.relative << (c.withItem ? " with the item" : "");
}

} // namespace
} // namespace EngineTest
