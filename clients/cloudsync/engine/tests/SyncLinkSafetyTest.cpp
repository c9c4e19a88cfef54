// Links in the sync folder: what a link leads to is not part of the sync
// folder. The scan and the monitor never enter a link, nothing behind one is
// uploaded, and no server change is created, written, replaced or removed
// through one, while everything else keeps syncing. A server change that
// cannot be placed because of a link on its way is held back, tried again at
// every pass and placed once the way is a folder again (or nothing).

#include "LocalPlaces.h"
#include "LocalPlacesFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Message.h>

#include <map>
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

        // Moved back: every change comes within two passes.
        ASSERT_EQ(::unlink(device->path(c.linked).c_str()), 0);
        Poco::File(aside).renameTo(device->path(c.linked));
        for (int pass = 0; pass < 2 && folderTree(device->path(c.changed)) != expected; ++pass)
            device->syncOnce();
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
