// Every create, write, rename and remove in the sync folder reaches its
// folder at its own moment, never through a link: with a folder on the way
// (a folder of the sync folder or one deeper) swapped for a link to a folder
// outside, each operation fails and leaves what the link leads to exactly as
// it was (bytes, mode, time, place) and the link itself as it is; without
// the link each one does its work.

#include "SyncFolderArea.h"

#include "FolderSnapshot.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace EngineTest {
namespace {

using Nuvaro::Sync::FolderPlace;
using Nuvaro::Sync::SyncFolderArea;

// The file every operation works on (or beside), and a folder with content
// beside it.
const std::string kItem = "My Files/docs/a.txt";
const std::string kFolder = "My Files/docs/sub";

const Poco::Timestamp kWhen = Poco::Timestamp::fromEpochTime(1709287200);

// One operation of `area`; `swap` puts the link in place, called where the
// operation wants it (most at once); `source` is a file outside the sync
// folder to copy or move in.
struct Operation {
    const char* what;
    std::function<bool(SyncFolderArea& area, const std::string& source, const std::function<void()>& swap)> run;
};

// Writes a copy of `source` at kItem through a temporary file.
bool writeIn(SyncFolderArea& area, const std::string& source) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::string error;
    const bool written =
        area.writeThroughTemporary(kItem, fd, source, 0644, kWhen, nullptr, error) == SyncFolderArea::Written::Done;
    ::close(fd);
    return written;
}

// Moves a file in from a folder of its own (as the staging area does).
bool moveIn(const std::string& source, const FolderPlace& target) {
    const std::string::size_type slash = source.rfind('/');
    std::string error;
    return SyncFolderArea(source.substr(0, slash)).place(source.substr(slash + 1)).moveTo(target, error);
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> all = {
        {"look",
         [](SyncFolderArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             struct stat info;
             return area.place(kItem).look(info);
         }},
        {"read",
         [](SyncFolderArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::string error;
             const int fd = area.place(kItem).openFile(error);
             if (fd >= 0)
                 ::close(fd);
             return fd >= 0;
         }},
        {"list",
         [](SyncFolderArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::vector<std::string> names;
             return area.folder("My Files/docs").list(names) && !names.empty();
         }},
        {"remove a file",
         [](SyncFolderArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             return area.place(kItem).removeFile();
         }},
        {"remove a folder with its content",
         [](SyncFolderArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             return area.place(kFolder).removeAll();
         }},
        {"make folders",
         [](SyncFolderArea& area, const std::string&, const std::function<void()>& swap) {
             swap();
             std::vector<std::string> made;
             return area.folder("My Files/docs/new/deeper", true, &made).reached() && made.size() == 2;
         }},
        {"move a file in",
         [](SyncFolderArea& area, const std::string& source, const std::function<void()>& swap) {
             swap();
             return moveIn(source, area.place(kItem));
         }},
        {"move a file in, the folder reached before the swap",
         [](SyncFolderArea& area, const std::string& source, const std::function<void()>& swap) {
             // Reached before the swap: the rename stays in the folder
             // reached (gone by then), whatever the name leads to.
             const FolderPlace target = area.place(kItem);
             swap();
             return moveIn(source, target);
         }},
        {"write through a temporary file",
         [](SyncFolderArea& area, const std::string& source, const std::function<void()>& swap) {
             swap();
             return writeIn(area, source);
         }},
        {"write through a temporary file, swapped before the rename",
         [](SyncFolderArea& area, const std::string& source, const std::function<void()>& swap) {
             // The second walk is the rename's.
             int reaches = 0;
             area.beforeReachForTesting = [&](const std::string&) {
                 if (++reaches == 2)
                     swap();
             };
             const bool written = writeIn(area, source);
             area.beforeReachForTesting = nullptr;
             return written && reaches == 2;
         }},
    };
    return all;
}

TEST(SyncFolderArea, NoOperationGoesThroughALinkSwappedIntoItsPath) {
    // "" : no link; else the folder of the sync folder swapped for a link.
    for (const std::string swapped : {"", "My Files", "My Files/docs"}) {
        for (const Operation& op : operations()) {
            SCOPED_TRACE(std::string(op.what) + (swapped.empty() ? ", no link" : ", " + swapped + " a link"));
            CloudSyncTest::TempFolder tmp;
            tmp.write("sync/" + kItem, "here", 1709280000);
            tmp.write("sync/" + kFolder + "/inner.txt", "inner", 1709280000);
            tmp.write("source/b.txt", "the server's", 1709280000);
            // What the link leads to holds entries of the same names.
            const std::string inside = swapped == "My Files" ? "docs/" : "";
            tmp.write("outside/" + inside + "a.txt", "outside", 1709280000);
            tmp.write("outside/" + inside + "sub/inner.txt", "outside", 1709280000);
            const std::string outside = tmp / "outside";
            const std::map<std::string, std::string> before = snapshot(outside);
            const std::string link = tmp / ("sync/" + swapped);
            auto swap = [&] {
                if (swapped.empty())
                    return;
                Poco::File(link).remove(true);
                ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
            };
            SyncFolderArea area(tmp / "sync");

            const bool done = op.run(area, tmp / "source/b.txt", swap);

            if (swapped.empty()) {
                EXPECT_TRUE(done);
                continue;
            }
            EXPECT_FALSE(done);
            EXPECT_EQ(snapshot(outside), before);
            struct stat info;
            EXPECT_TRUE(::lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
        }
    }
}

// A place that cannot be reached says why: the link on the way (as a path
// below the sync folder), or a folder that is not there (nothing can be at
// the place then).
TEST(SyncFolderArea, APlaceNotReachedNamesTheLinkOrTheMissingFolder) {
    CloudSyncTest::TempFolder tmp;
    tmp.write("sync/My Files/real/a.txt", "a");
    tmp.write("sync/My Files/file", "a file where a folder would be");
    tmp.write("outside/a.txt", "outside");
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "sync/My Files/linked").c_str()), 0);
    const SyncFolderArea area(tmp / "sync");
    struct Case {
        std::string relative;
        bool reached;
        std::string link;
        bool missing;
    } cases[] = {
        {"My Files/real/a.txt", true, "", false},
        {"My Files/real/new.txt", true, "", false},
        {"My Files/linked", true, "", false}, // the link itself is the item
        {"My Files/linked/a.txt", false, "My Files/linked", false},
        {"My Files/linked/deeper/a.txt", false, "My Files/linked", false},
        {"My Files/gone/a.txt", false, "", true},
        {"My Files/file/a.txt", false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const FolderPlace at = area.place(c.relative);
        EXPECT_EQ(at.reached(), c.reached);
        EXPECT_EQ(at.link(), c.link);
        EXPECT_EQ(at.missing(), c.missing);
    }
}

} // namespace
} // namespace EngineTest
