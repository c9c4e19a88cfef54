// Every operation on a staged file reaches its folder at its own moment,
// never through a link: with a staging folder (the sync folder's subtree or
// one deeper) swapped for a link to a folder outside, each one fails and
// leaves what the link leads to exactly as it was (bytes, mode, time, place)
// and the link itself as it is; without the link each one does its work.

#include "StagingArea.h"
#include "SyncFolderArea.h"

#include "FolderSnapshot.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace EngineTest {
namespace {

using Nuvaro::Sync::StagingArea;
using Nuvaro::Sync::SyncFolderArea;

const std::string kStaged = "My Files/docs/a.txt";

// One operation on the staged file kStaged of `area`, the file kTarget of
// the sync folder `sync` its destination where it has one; `swap` puts the
// link in place, called where the operation wants it (most at once).
struct Operation {
    const char* what;
    std::function<bool(const StagingArea& area, const std::string& sync, const std::function<void()>& swap)> run;
};

const std::string kTarget = "a.txt";

const Poco::Timestamp kWhen = Poco::Timestamp::fromEpochTime(1709287200);

const std::vector<Operation>& operations() {
    static const std::vector<Operation> all = {
        {"look",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             struct stat info;
             return area.place(kStaged).look(info);
         }},
        {"read",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::string error;
             const int fd = area.place(kStaged).openFile(error);
             if (fd >= 0)
                 ::close(fd);
             return fd >= 0;
         }},
        {"remove the file",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             return area.place(kStaged).removeFile();
         }},
        {"remove all",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             return area.place(kStaged).removeAll();
         }},
        {"settle a reused one",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::string error;
             return area.place(kStaged).settle(true, kWhen, error);
         }},
        {"ready to move",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::string error;
             return area.place(kStaged).readyToMove(0644, kWhen, error);
         }},
        {"copy into the sync folder",
         [](const StagingArea& area, const std::string& sync, const std::function<void()>& swap) {
             swap();
             std::string error;
             const int source = area.place(kStaged).openFile(error);
             if (source < 0)
                 return false;
             const bool copied = SyncFolderArea(sync).writeThroughTemporary(kTarget, source, "staged", 0644, kWhen,
                                                                            nullptr, error) ==
                                 SyncFolderArea::Written::Done;
             ::close(source);
             return copied;
         }},
        {"move into the sync folder",
         [](const StagingArea& area, const std::string& sync, const std::function<void()>& swap) {
             swap();
             std::string error;
             return area.place(kStaged).moveTo(SyncFolderArea(sync).place(kTarget), error);
         }},
        {"move, the folder reached before the swap",
         [](const StagingArea& area, const std::string& sync, const std::function<void()>& swap) {
             // Reached before the swap: the rename stays in the folder
             // reached (gone by then), whatever the name leads to.
             const StagingArea::Place place = area.place(kStaged);
             swap();
             std::string error;
             return place.moveTo(SyncFolderArea(sync).place(kTarget), error);
         }},
        {"download",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::unique_ptr<StagingArea::Download> download = area.startDownload(kStaged);
             download->body() << "the server's";
             std::string error;
             return download->finish(false, kWhen, error);
         }},
        {"download swapped while written",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             std::unique_ptr<StagingArea::Download> download = area.startDownload(kStaged);
             download->body() << "the server's";
             swap();
             std::string error;
             return download->finish(false, kWhen, error);
         }},
        {"remove the sync folder's subtree",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::string error;
             return area.removeTree("My Files", error);
         }},
        {"remove a deeper folder",
         [](const StagingArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::string error;
             return area.removeTree("My Files/docs", error);
         }},
    };
    return all;
}

TEST(StagingArea, NoOperationOnAStagedFileGoesThroughALinkSwappedIntoItsPath) {
    // "" : no link; else the staging folder swapped, below ".cache".
    for (const std::string swapped : {"", "My Files", "My Files/docs"}) {
        for (const Operation& op : operations()) {
            SCOPED_TRACE(std::string(op.what) + (swapped.empty() ? ", no link" : ", " + swapped + " a link"));
            CloudSyncTest::TempFolder tmp;
            const std::string data = tmp / "data";
            tmp.write("data/.cache/" + kStaged, "staged", 1709280000);
            ::chmod((tmp / ("data/.cache/" + kStaged)).c_str(), 0600);
            Poco::File(tmp / "sync").createDirectories();
            // What the link leads to holds files of the staged names.
            const std::string inside = swapped == "My Files" ? "docs/" : "";
            tmp.write("outside/" + inside + "a.txt", "outside", 1709280000);
            const std::string outside = tmp / "outside";
            const std::map<std::string, std::string> before = snapshot(outside);
            const std::string link = data + "/.cache/" + swapped;
            auto swap = [&] {
                if (swapped.empty())
                    return;
                Poco::File(link).remove(true);
                ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
            };
            const StagingArea area(data);

            const bool done = op.run(area, tmp / "sync", swap);

            if (swapped.empty()) {
                EXPECT_TRUE(done);
                continue;
            }
            // A link inside a staging tree that is removed goes as a link.
            const bool linkInside =
                std::string(op.what) == "remove the sync folder's subtree" && swapped == "My Files/docs";
            EXPECT_EQ(done, linkInside);
            EXPECT_EQ(snapshot(outside), before);
            struct stat info;
            EXPECT_EQ(::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode), !linkInside);
            for (const auto& item : snapshot(tmp / "sync"))
                EXPECT_EQ(item.second.find("outside"), std::string::npos) << item.first;
        }
    }
}

} // namespace
} // namespace EngineTest
