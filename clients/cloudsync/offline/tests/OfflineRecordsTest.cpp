// The job records, the manager's notification, the jobs' path helpers,
// their look at local files and what they remember of names a disk refused.

#include "ExfatDisk.h"
#include "FOJobMark.h"
#include "FOLocalFiles.h"
#include "FOMountLayout.h"
#include "FOOfflineEntry.h"
#include "FOOfflineJobData.h"
#include "FOPathHelpers.h"
#include "FORefusedNames.h"
#include "LayoutPrint.h"
#include "OfflineJobNotification.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/DateTime.h>
#include <Poco/NotificationQueue.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using Nuvaro::Sync::FOOfflineEntry;
using Nuvaro::Sync::FOOfflineJobData;
using Nuvaro::Sync::OfflineJobNotification;

namespace {

TEST(FOOfflineEntry, BuiltEmptyIsNeitherFolderNorFile) {
    FOOfflineEntry entry;
    EXPECT_EQ(entry.type, -1);
    EXPECT_NE(entry.type, FOOfflineEntry::TYPE_FOLDER);
    EXPECT_NE(entry.type, FOOfflineEntry::TYPE_FILE);
    EXPECT_EQ(entry.size, 0);
    EXPECT_EQ(entry.modified, 0);
    for (const std::string* text : {&entry.fullPath, &entry.name, &entry.parent, &entry.localLinkPath,
                                    &entry.fileCrc, &entry.fileMod})
        EXPECT_TRUE(text->empty());
}

TEST(FOOfflineEntry, CopiesAreIndependent) {
    FOOfflineEntry entry("/job/a.txt", 1, "a.txt", "/job", 5368709120LL, 122192928000000000LL, "/job", "crc",
                         "2020-01-31 08:05:09");
    FOOfflineEntry copy = entry;
    copy.name = "b.txt";
    copy.size = 1;
    EXPECT_EQ(entry.name, "a.txt");
    EXPECT_EQ(entry.size, 5368709120LL);
    EXPECT_EQ(copy.fullPath, "/job/a.txt");
    EXPECT_EQ(copy.fileMod, "2020-01-31 08:05:09");
}

// MODIFIED counts 100-nanosecond units since 1582-10-15, as Poco's UTC time
// values do.
TEST(FOOfflineEntry, ModifiedIsAPocoUtcTimeValue) {
    struct Case {
        Poco::DateTime when;
        long long expected;
    } cases[] = {
        {Poco::DateTime(1970, 1, 1, 0, 0, 0), 122192928000000000LL},
        {Poco::DateTime(1970, 1, 1, 0, 0, 1), 122192928010000000LL},
        {Poco::DateTime(2020, 1, 31, 8, 5, 9), 122192928000000000LL + 1580457909LL * 10000000LL},
    };
    for (const Case& c : cases) {
        FOOfflineEntry entry;
        entry.modified = c.when.utcTime();
        EXPECT_EQ(entry.modified, c.expected);
    }
}

TEST(FOOfflineJobData, BuiltEmptyIsNoKindOfJobAndHasEveryFlagOff) {
    FOOfflineJobData job;
    EXPECT_EQ(job.syncType, FOOfflineJobData::TYPE_UNSET);
    EXPECT_NE(job.syncType, FOOfflineJobData::TYPE_NETWORK_FOLDER);
    EXPECT_NE(job.syncType, FOOfflineJobData::TYPE_BACKUP);
    EXPECT_FALSE(job.recurse);
    EXPECT_FALSE(job.remoteDelete);
    EXPECT_FALSE(job.sendEmail);
    EXPECT_TRUE(job.remotePath.empty() && job.localLinkPath.empty() && job.schedule.empty() && job.lastRun.empty());
}

TEST(OfflineJobNotification, KindsKeepTheirNumbers) {
    EXPECT_EQ(OfflineJobNotification::KIND_ADD_JOB, 0);
    EXPECT_EQ(OfflineJobNotification::KIND_STOP_ALL, 4);
    EXPECT_EQ(OfflineJobNotification::KIND_RUN_MANUAL, 5);
}

// What the runner posts is what the manager takes from its queue: the kind
// and a copy of the job (an empty record for the kinds without one).
TEST(OfflineJobNotification, TravelsThroughAQueueWithItsKindAndJob) {
    FOOfflineJobData job("/acct/docs", "/home/u/docs", FOOfflineJobData::TYPE_BACKUP, true, "1h", "", false, true);
    Poco::NotificationQueue queue;
    queue.enqueueNotification(new OfflineJobNotification(OfflineJobNotification::KIND_ADD_JOB, job));
    queue.enqueueNotification(new OfflineJobNotification(OfflineJobNotification::KIND_STOP_ALL));
    job.localLinkPath = "/changed/after/posting";

    Poco::AutoPtr<Poco::Notification> first(queue.dequeueNotification());
    auto* add = dynamic_cast<OfflineJobNotification*>(first.get());
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->kind, 0);
    EXPECT_EQ(add->job.localLinkPath, "/home/u/docs");
    EXPECT_EQ(add->job.syncType, FOOfflineJobData::TYPE_BACKUP);
    EXPECT_TRUE(add->job.recurse);
    EXPECT_TRUE(add->job.sendEmail);

    Poco::AutoPtr<Poco::Notification> second(queue.dequeueNotification());
    auto* stop = dynamic_cast<OfflineJobNotification*>(second.get());
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->kind, 4);
    EXPECT_TRUE(stop->job.localLinkPath.empty());
    EXPECT_EQ(stop->job.syncType, FOOfflineJobData::TYPE_UNSET);
}

TEST(FOPathHelpers, FolderPrefix) {
    struct Case {
        const char* folder;
        const char* prefix;
    } cases[] = {
        {"/data/a", "/data/a/"}, {"/data/a/", "/data/a/"}, {"/", "/"}, {"", ""}, {"rel", "rel/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nuvaro::Sync::FOFolderPrefix(c.folder), c.prefix) << c.folder;
}

TEST(FOPathHelpers, RelativePathComparesWholeComponents) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/data/a", "/data/a/x/y.txt", "x/y.txt"},
        {"/data/a/", "/data/a/x", "x"},
        {"/data/a", "/data/a", ""},
        {"/data/a", "/data/a/", ""},
        {"/", "/etc/x", "etc/x"},
        // Not inside the base: the path as it is.
        {"/data/a", "/data/ab/x", "/data/ab/x"},
        {"/data/a", "/x/data/a/y", "/x/data/a/y"},
        {"/data/a", "/data", "/data"},
        {"", "/data/a", "/data/a"},
        {"/data/a", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nuvaro::Sync::relativePath(c.base, c.path), c.expected) << c.base << " , " << c.path;
    for (const char* path : {"/data/a", "/data/a/x", "/data/a/x/y"})
        EXPECT_TRUE(Nuvaro::Sync::FOAtOrBelow("/data/a", path)) << path;
    for (const char* path : {"/data/ab", "/data", "/x/data/a", ""})
        EXPECT_FALSE(Nuvaro::Sync::FOAtOrBelow("/data/a", path)) << path;
    for (const char* path : {"", "z", "z/z1.txt"})
        EXPECT_TRUE(Nuvaro::Sync::FOAtOrBelow("", path)) << path;
    EXPECT_FALSE(Nuvaro::Sync::FOAtOrBelow("z", "zz"));
}

} // namespace

namespace {

using Nuvaro::Sync::FOLocalKind;

TEST(FOPathHelpers, ServerPathsTranslateOnlyIntoTheJobFolder) {
    struct Case {
        const char* remote;
        const char* remoteBase;
        const char* localBase;
        const char* expected; // "" : refused
    } cases[] = {
        {"/user1/net/docs/a.txt", "/user1/net", "/home/u/Net", "/home/u/Net/docs/a.txt"},
        {"/user1/net/docs/", "/user1/net", "/home/u/Net", "/home/u/Net/docs"},
        {"/user1/net", "/user1/net", "/home/u/Net/", "/home/u/Net"},
        {"/user1/net/a.txt", "/user1/net/", "/home/u/Net", "/home/u/Net/a.txt"},
        {"/USER1/Net/a.txt", "/user1/net", "/home/u/Net", "/home/u/Net/a.txt"},
        {"/user1/net/a b/..x", "/user1/net", "/home/u/Net", "/home/u/Net/a b/..x"},
        {"/a.txt", "/", "/home/u/Net", "/home/u/Net/a.txt"},
        // Refused: out of the server folder, or components that climb or are empty.
        {"/user1/net/../x", "/user1/net", "/home/u/Net", ""},
        {"/user1/net/a/../../x", "/user1/net", "/home/u/Net", ""},
        {"/user1/net/./x", "/user1/net", "/home/u/Net", ""},
        {"/user1/net//x", "/user1/net", "/home/u/Net", ""},
        {"/user1/netx/a", "/user1/net", "/home/u/Net", ""},
        {"/user1/other/a", "/user1/net", "/home/u/Net", ""},
        {"/user1", "/user1/net", "/home/u/Net", ""},
        {"", "/user1/net", "/home/u/Net", ""},
        {"/user1/net/a", "/user1/net", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nuvaro::Sync::FOTranslateToNativePath(c.remote, c.remoteBase, c.localBase), c.expected)
            << c.remote << " in " << c.remoteBase;
    // A NUL byte inside a component.
    EXPECT_EQ(Nuvaro::Sync::FOTranslateToNativePath(std::string("/user1/net/a\0b", 14), "/user1/net", "/home/u/Net"),
              "");
}

TEST(FOPathHelpers, LocalPathsTranslateToTheServerFolder) {
    struct Case {
        const char* local;
        const char* remoteBase;
        const char* localBase;
        const char* expected;
    } cases[] = {
        {"/home/u/Net/docs/a.txt", "/user1/net", "/home/u/Net", "/user1/net/docs/a.txt"},
        {"/home/u/Net/docs/a.txt", "/user1/net/", "/home/u/Net/", "/user1/net/docs/a.txt"},
        {"/home/u/Net", "/user1/net", "/home/u/Net", "/user1/net"},
        {"/home/u/Net/a", "/", "/home/u/Net", "/a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nuvaro::Sync::FOTranslateToRemotePath(c.local, c.remoteBase, c.localBase), c.expected) << c.local;
}

TEST(FOPathHelpers, NamesForTextsAndConflictCopies) {
    using Nuvaro::Sync::FOTrimName;
    EXPECT_EQ(FOTrimName("short", 80), "short");
    EXPECT_EQ(FOTrimName("abcdefgh", 4), "ab...gh");
    EXPECT_EQ(FOTrimName("abcd", 4), "ab...cd");
    // A cut never splits a UTF-8 character ("\xC3\xA9" is one).
    EXPECT_EQ(FOTrimName("a\xC3\xA9" "bcd", 4), "a...cd");
    EXPECT_EQ(FOTrimName("abc\xC3\xA9" "d", 4), "ab...d");
    EXPECT_EQ(Nuvaro::Sync::FORemoveEndingSlash("/a/"), "/a");
    EXPECT_EQ(Nuvaro::Sync::FORemoveEndingSlash("/"), "/");
    EXPECT_EQ(Nuvaro::Sync::FORemoveEndingSlash("a\\"), "a");
    EXPECT_EQ(Nuvaro::Sync::FOConflictPath("/j/docs/a.txt"), "/j/docs/Conflict_a.txt");
    EXPECT_TRUE(Nuvaro::Sync::fileExists({"exe", "bat"}, "bat"));
    EXPECT_FALSE(Nuvaro::Sync::fileExists({"exe", "bat"}, "BAT"));
}

TEST(FOPathHelpers, UploadOrderPutsFoldersBeforeTheirContent) {
    auto entry = [](const std::string& path) {
        return boost::shared_ptr<FOOfflineEntry>(new FOOfflineEntry(path, 1, "", "", 0, 0, "", "", ""));
    };
    std::vector<boost::shared_ptr<FOOfflineEntry>> list = {entry("/j/a/x"), entry("/j/a b"), entry("/j/a"),
                                                           entry("/j/\xC3\xA9"), entry("/j/b")};
    std::sort(list.begin(), list.end(), Nuvaro::Sync::sortNFDirsByShallowFirst);
    std::vector<std::string> order;
    for (const auto& e : list)
        order.push_back(e->fullPath);
    EXPECT_EQ(order, (std::vector<std::string>{"/j/a", "/j/a b", "/j/a/x", "/j/b", "/j/\xC3\xA9"}));
}

TEST(FOLocalFiles, KindsAndLinksOnTheWay) {
    CloudSyncTest::TempFolder tmp;
    const std::string job = tmp / "job";
    tmp.write("job/docs/a.txt", "a");
    tmp.write("outside/x.txt", "x");
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (job + "/linked").c_str()), 0);
    ASSERT_EQ(::mkfifo((job + "/pipe").c_str(), 0600), 0);

    EXPECT_EQ(Nuvaro::Sync::FOLocalKindOf(job + "/docs"), FOLocalKind::Folder);
    EXPECT_EQ(Nuvaro::Sync::FOLocalKindOf(job + "/docs/a.txt"), FOLocalKind::File);
    EXPECT_EQ(Nuvaro::Sync::FOLocalKindOf(job + "/linked"), FOLocalKind::Other);
    EXPECT_EQ(Nuvaro::Sync::FOLocalKindOf(job + "/pipe"), FOLocalKind::Other);
    EXPECT_EQ(Nuvaro::Sync::FOLocalKindOf(job + "/none"), FOLocalKind::Missing);

    struct Case {
        std::string path;
        bool clear;
    } cases[] = {
        {job, true},
        {job + "/docs/a.txt", true},
        {job + "/docs/new/deeper/b.txt", true},
        {job + "/linked", false},
        {job + "/linked/x.txt", false},
        {job + "/pipe", false},
        {job + "/docs/a.txt/below", false},
        {tmp / "outside/x.txt", false},
        {tmp / "jobx/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nuvaro::Sync::FONoLinkBelow(job, c.path), c.clear) << c.path;
    // The job folder itself may be a link the user chose.
    ASSERT_EQ(::symlink(job.c_str(), (tmp / "joblink").c_str()), 0);
    EXPECT_TRUE(Nuvaro::Sync::FONoLinkBelow(tmp / "joblink", tmp / "joblink/docs/a.txt"));
}

// A download's temporary file goes to a new file's name only while nothing
// answers to it: on an ordinary disk the name itself, on a disk that ignores
// letter case (exFAT) a twin under other case too, which stays as it was.
TEST(FOLocalFiles, AMoveToAFreeNameReplacesNothingAlsoNotACaseTwin) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::ExfatDisk disk(tmp / "exfat");
    const struct {
        const char* what;
        std::string folder;
        bool caseBlind;
    } disks[] = {{"an ordinary disk", tmp / "plain", false}, {"an exFAT disk", tmp / "exfat/d", true}};
    for (const auto& d : disks) {
        SCOPED_TRACE(d.what);
        if (d.caseBlind && !disk.usable()) {
            std::cout << "Not tried on an exFAT disk: " << disk.reason() << "\n";
            continue;
        }
        const std::string rel = d.folder.substr(tmp.path().size() + 1);
        tmp.write(rel + "/Report.txt", "the user's");
        const struct {
            const char* to;
            bool moved;
        } cases[] = {
            {"new.txt", true},
            {"Report.txt", false},
            {"report.txt", !d.caseBlind},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.to);
            tmp.write(rel + "/x.part", "downloaded");
            errno = 0;
            EXPECT_EQ(Nuvaro::Sync::FOMoveToFreeName(d.folder + "/x.part", d.folder + "/" + c.to), c.moved);
            if (!c.moved)
                EXPECT_EQ(errno, EEXIST);
            EXPECT_EQ(tmp.read(d.folder + "/Report.txt"), "the user's");
        }
    }
}

TEST(FOLocalFiles, FileSystemOfAFolder) {
    CloudSyncTest::TempFolder tmp;
    tmp.write("job/docs/a.txt", "a");
    ASSERT_EQ(::symlink((tmp / "job").c_str(), (tmp / "joblink").c_str()), 0);
    const std::string here = Nuvaro::Sync::FOLocalDeviceOf(tmp / "job");

    EXPECT_FALSE(here.empty());
    EXPECT_EQ(Nuvaro::Sync::FOLocalDeviceOf(tmp / "job/docs"), here);
    EXPECT_EQ(Nuvaro::Sync::FOLocalDeviceOf(tmp / "joblink"), here); // the link is followed
    EXPECT_NE(Nuvaro::Sync::FOLocalDeviceOf("/proc"), here);         // another file system
    EXPECT_EQ(Nuvaro::Sync::FOLocalDeviceOf(tmp / "none"), "");
}

// How folders sit in the mount table, without mounting anything: "/proc"
// is a mount point below "/" on every Linux system (known by its file system
// and the folder of it that it shows, "/"); a folder of the test's disk is
// none, a link is no folder unless it is read through (the job folder may
// be a link the user chose), and a missing path is missing.
TEST(FOMountTable, PlacesOfFoldersWithoutMounting) {
    using Nuvaro::Sync::FOLocalKind;
    CloudSyncTest::TempFolder tmp;
    tmp.write("job/docs/a.txt", "a");
    ASSERT_EQ(::symlink("/proc", (tmp / "job/proc").c_str()), 0);
    const Nuvaro::Sync::FOMountTable table;

    const Nuvaro::Sync::FOMountPlace proc = table.placeOf("/proc", false);
    EXPECT_EQ(proc.kind, FOLocalKind::Folder);
    EXPECT_TRUE(proc.mountPoint);
    EXPECT_EQ(proc.identity, Nuvaro::Sync::FOLocalDeviceOf("/proc") + " /");
    EXPECT_EQ(table.placeOf(tmp / "job/proc", true).identity, proc.identity);
    EXPECT_EQ(table.placeOf(tmp / "job/proc", false).kind, FOLocalKind::Other);

    const Nuvaro::Sync::FOMountPlace docs = table.placeOf(tmp / "job/docs", false);
    EXPECT_EQ(docs.kind, FOLocalKind::Folder);
    EXPECT_FALSE(docs.mountPoint);
    EXPECT_EQ(docs.identity, "");
    EXPECT_EQ(docs.device, "");
    EXPECT_EQ(table.placeOf(tmp / "job/docs", false, true).device, Nuvaro::Sync::FOLocalDeviceOf(tmp / "job"));
    EXPECT_EQ(table.placeOf(tmp / "job/docs/a.txt", false).kind, FOLocalKind::File);
    EXPECT_EQ(table.placeOf(tmp / "job/none", false).kind, FOLocalKind::Missing);
    EXPECT_EQ(table.placeOf(tmp / "job/none", true).kind, FOLocalKind::Missing);
}

// A folder of the test's own disk shown at another folder (a bind mount) is
// a mount point there, known by the folder it shows: what device numbers
// alone cannot tell. The same through the mount table alone (a kernel
// without statx's mount number); by device numbers alone (no mount table
// either) it cannot be seen. Needs the right to mount (skipped where
// refused); the mount goes also when an assertion fails.
TEST(FOMountTable, ABindMountOfTheSameDiskIsAMountPointOfItsOwn) {
    typedef Nuvaro::Sync::FOMountTable::Lookup Lookup;
    CloudSyncTest::TempFolder tmp;
    tmp.write("shown/a.txt", "a");
    tmp.write("other/b.txt", "b");
    Poco::File(tmp / "point").createDirectories();
    if (::mount((tmp / "shown").c_str(), (tmp / "point").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "mounting a file system is not allowed here";
    struct Unmount {
        std::string point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{tmp / "point"};
    // The folder shown, as a path of its file system: it ends as its path.
    const std::string shown = tmp.path().substr(tmp.path().rfind('/')) + "/shown";

    for (Lookup lookup : {Lookup::Kernel, Lookup::Table}) {
        SCOPED_TRACE(lookup == Lookup::Kernel ? "statx" : "mount table");
        const Nuvaro::Sync::FOMountTable table(lookup);
        const Nuvaro::Sync::FOMountPlace point = table.placeOf(tmp / "point", false);
        EXPECT_EQ(point.kind, Nuvaro::Sync::FOLocalKind::Folder);
        EXPECT_TRUE(point.mountPoint);
        EXPECT_EQ(point.device, Nuvaro::Sync::FOLocalDeviceOf(tmp / "other"));
        ASSERT_GT(point.identity.size(), shown.size());
        EXPECT_EQ(point.identity.substr(0, point.identity.find(' ')), point.device);
        EXPECT_EQ(point.identity.substr(point.identity.size() - shown.size()), shown) << point.identity;
        EXPECT_FALSE(table.placeOf(tmp / "other", false).mountPoint);
        EXPECT_FALSE(table.placeOf(tmp / "shown", false).mountPoint);
        EXPECT_EQ(table.placeOf("/proc", false).identity, Nuvaro::Sync::FOLocalDeviceOf("/proc") + " /");
    }
    const Nuvaro::Sync::FOMountTable devices(Lookup::Devices);
    EXPECT_FALSE(devices.placeOf(tmp / "point", false).mountPoint);
    EXPECT_EQ(devices.placeOf("/proc", false).identity, Nuvaro::Sync::FOLocalDeviceOf("/proc"));
}

// A mount is known by its file system and the folder of it that it shows;
// a file system without an id of its own, whose device number is handed out
// anew at each mount (a network share, FUSE), by its type and source; one
// on a block device also by the id its volume carries.
TEST(FOMountLayout, AMountIsKnownByWhatStaysTheSameWhenItIsMountedAgain) {
    struct Case {
        const char* device;
        const char* root;
        const char* source;
        const char* volume;
        const char* identity;
    } cases[] = {
        {"fsid:1:2", "/", "mount:ext4:/dev/sdb1", "", "fsid:1:2 /"},
        {"dev:8:17", "/srv/docs", "mount:ext4:/dev/sdb1", "", "dev:8:17 /srv/docs"},
        {"dev:0:52", "/", "mount:nfs4:srv:/export", "", "mount:nfs4:srv:/export /"},
        {"dev:0:52", "/photos", "", "", "dev:0:52 /photos"},
        {"dev:8:17", "", "", "", "dev:8:17"},
        {"dev:7:0", "/", "mount:fuseblk:/dev/loop0", "4A1C-77E2", "dev:7:0,volume:4A1C-77E2 /"},
        {"dev:8:17", "", "", "4A1C-77E2", "dev:8:17,volume:4A1C-77E2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nuvaro::Sync::FOMountIdentity(c.device, c.root, c.source, c.volume), c.identity) << c.device;
}

// Recorded identities against identities now, without mounting: the id a
// volume carries decides where both tell one (another stick in the same
// slot is another disk, the same stick in another slot the same one);
// where only one tells it, the same file system is not proof of the same
// volume. A file system without an id of its own is the same only by its
// mount's name and the job's mark in it: another name is another file
// system, the same name without the recorded mark too; a record without a
// mark (written before marks) or a device number handed out at mount time
// proves nothing; a mark that can neither be read nor written now
// (`markUnknown`) leaves a file system of the same name unmarked.
TEST(FOMountLayout, TheSameMountIsTheSameVolumeOrFileSystemShowingTheSameFolder) {
    using Nuvaro::Sync::FOMountMatch;
    const std::string m = ",mark:0123456789abcdef0123456789abcdef";
    const std::string n = ",mark:fedcba9876543210fedcba9876543210";
    struct Case {
        std::string recorded;
        std::string now;
        FOMountMatch match;
        bool markUnknown = false;
    } cases[] = {
        {"fsid:1:2 /", "fsid:1:2 /", FOMountMatch::Same},
        {"fsid:1:2 /a", "fsid:1:2 /b", FOMountMatch::Other},
        {"fsid:1:2", "fsid:1:2 /b", FOMountMatch::Same},
        {"fsid:1:2 /", "fsid:1:3 /", FOMountMatch::Other},
        {"fsid:1:2", "fsid:1:3", FOMountMatch::Other},
        {"dev:8:1 /a b", "dev:8:1 /a b", FOMountMatch::Same},
        {"dev:8:1 /a b", "dev:8:1 /a", FOMountMatch::Other},
        {"dev:7:0,volume:4A1C-77E2 /", "dev:7:0,volume:4A1C-77E2 /", FOMountMatch::Same},
        {"dev:7:0,volume:4A1C-77E2 /", "dev:7:0,volume:9F00-0B11 /", FOMountMatch::Other},
        {"dev:7:0,volume:4A1C-77E2 /", "dev:8:33,volume:4A1C-77E2 /", FOMountMatch::Same},
        {"dev:7:0,volume:4A1C-77E2 /a", "dev:7:0,volume:4A1C-77E2 /b", FOMountMatch::Other},
        {"dev:7:0 /", "dev:7:0,volume:4A1C-77E2 /", FOMountMatch::Unproven},
        {"dev:7:0,volume:4A1C-77E2 /", "dev:7:0 /", FOMountMatch::Unproven},
        {"dev:7:0", "dev:7:0,volume:4A1C-77E2", FOMountMatch::Unproven},
        {"dev:7:0 /", "dev:8:1,volume:4A1C-77E2 /", FOMountMatch::Other},
        // Shares: the name and the job's mark.
        {"mount:fuse:/srv/share" + m + " /net", "mount:fuse:/srv/share" + m + " /net", FOMountMatch::Same},
        {"mount:fuse:/srv/share" + m + " /net", "mount:fuse:/srv/share /net", FOMountMatch::Other},
        {"mount:fuse:/srv/share" + m + " /net", "mount:fuse:/srv/share" + n + " /net", FOMountMatch::Other},
        {"mount:fuse:/srv/share" + m + " /net", "mount:fuse:/srv/other" + m + " /net", FOMountMatch::Other},
        {"mount:fuse:/srv/share" + m + " /net", "mount:fuse:/srv/share" + m + " /", FOMountMatch::Other},
        {"mount:fuse:/srv/share /net", "mount:fuse:/srv/share" + m + " /net", FOMountMatch::Unproven},
        {"mount:fuse:/srv/share /net", "mount:fuse:/srv/share /net", FOMountMatch::Unproven},
        {"mount:fuse:/srv/share /net", "mount:fuse:/srv/other" + m + " /net", FOMountMatch::Other},
        {"mount:fuse:/srv/share /net", "fsid:1:2", FOMountMatch::Other},
        {"mount:fuse:/a,volume:X" + m + " /", "mount:fuse:/b,volume:X" + m + " /", FOMountMatch::Other},
        {"dev:0:41", "mount:fuse:/srv/share" + m + " /net", FOMountMatch::Unproven},
        {"dev:0:41", "dev:0:41", FOMountMatch::Unproven},
        {"dev:0:41 /", "dev:0:47 /", FOMountMatch::Unproven},
        {"dev:0:41" + m, "dev:0:41" + m, FOMountMatch::Same},
        {"mount:nfs4:srv:/export" + m + " /", "dev:0:47" + m + " /", FOMountMatch::Unproven},
        {"mount:nfs4:srv:/export" + m + " /", "dev:0:47 /", FOMountMatch::Other},
        {"dev:0:41", "fsid:1:2", FOMountMatch::Other},
        {"dev:0:41", "dev:8:1", FOMountMatch::Other},
        // The mark can neither be read nor written now.
        {"mount:fuse:/srv/share" + m + " /", "mount:fuse:/srv/share /", FOMountMatch::Unmarked, true},
        {"mount:fuse:/srv/share /", "mount:fuse:/srv/share /", FOMountMatch::Unmarked, true},
        {"mount:fuse:/srv/share" + m + " /", "mount:fuse:/srv/other /", FOMountMatch::Other, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nuvaro::Sync::FOCompareMount(c.recorded, c.now, c.markUnknown), c.match)
            << c.recorded << " | " << c.now << " | " << c.markUnknown;
}

// What a record may hold: the forms of identity this program and its older
// versions write (a mount's type and source as the mount table shows them,
// whatever bytes its program put in them; the job's mark in a file system
// without an id of its own); anything else makes the record damaged.
TEST(FOMountLayout, OnlyTheFormsWrittenAreKnownIdentities) {
    const std::string m = ",mark:0123456789abcdef0123456789abcdef";
    for (const std::string& known :
         {std::string("fsid:0000abcd:00005678"), std::string("fsid:0000abcd:00005678 /"), std::string("dev:8:17"),
          std::string("dev:0:52 /a b"), std::string("dev:7:0,volume:4A1C-77E2 /"),
          std::string("dev:8:1,volume:1122-3344_x.y /srv/docs"), std::string("mount:fuse:/srv/share /"),
          std::string("mount:fuse.sshfs:u@h:/home/u /net"), std::string("mount:nfs4:srv:/export /"),
          std::string("dev:0:3 /x\ny"), std::string("mount:fuse:/s\x01rv /"),
          std::string("mount:fuse.a\\040b:\xff /\x1b\t"), "mount:fuse:/srv/share" + m + " /net", "dev:0:41" + m,
          std::string("mount:fuse:/a,mark:zz /")})
        EXPECT_TRUE(Nuvaro::Sync::FOKnownIdentity(known)) << known;
    for (const std::string& damaged :
         {std::string(""), std::string("x"), std::string("garbage"), std::string("fsid:1:2"),
          std::string("fsid:0000abcd:0000567g"), std::string("dev:8"), std::string("dev:8:"), std::string("dev:a:1"),
          std::string("dev:8:17 srv"), std::string("dev:8:17 "), std::string("dev:7:0,volume: /"),
          std::string("dev:7:0,volume:a b /"), std::string("mount:fuse"), std::string("mount::/srv /"),
          std::string("mount:fuse: /"), std::string("mount:f use:/srv /"), std::string("dev:8:17\t/"),
          std::string("#layout 2"), "fsid:0000abcd:00005678" + m, "dev:8:1" + m + " /", std::string("dev:0:4,mark:xyz")})
        EXPECT_FALSE(Nuvaro::Sync::FOKnownIdentity(damaged)) << damaged;
}

// The mark's place in an identity: the last part of the file system's text,
// read back whatever the mount's source holds.
TEST(FOMountLayout, TheJobsMarkIsPartOfTheIdentityOfAShare) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(Nuvaro::Sync::FOMountIdentity("dev:0:52", "/net", "mount:fuse:/srv/share", "", id),
              "mount:fuse:/srv/share,mark:" + id + " /net");
    EXPECT_EQ(Nuvaro::Sync::FOMarkOf("mount:fuse:/srv/share,mark:" + id + " /net"), id);
    EXPECT_EQ(Nuvaro::Sync::FOMarkOf("mount:fuse:/a,mark:" + id + "x /"), "");
    EXPECT_EQ(Nuvaro::Sync::FOWithMark("mount:fuse:/a b /c d", id), "mount:fuse:/a,mark:" + id + " b /c d");
    EXPECT_EQ(Nuvaro::Sync::FOWithMark("mount:fuse:/s,mark:" + id + " /", ""), "mount:fuse:/s /");
    EXPECT_EQ(Nuvaro::Sync::FOWithMark("dev:0:5", id), "dev:0:5,mark:" + id);
    for (const char* share : {"mount:fuse:/s /", "dev:0:52", "dev:0:52 /x"})
        EXPECT_TRUE(Nuvaro::Sync::FONeedsMark(share)) << share;
    for (const char* own : {"fsid:00000001:00000002 /", "dev:8:1,volume:A /", "dev:10:5", ""})
        EXPECT_FALSE(Nuvaro::Sync::FONeedsMark(own)) << own;
}

// The volume of a folder that lies on no block device (the kernel's own
// file systems) is not known; the file system of a folder as a job records
// it begins with its FOLocalDeviceOf text either way (a number handed out at
// mount time aside: see NetworkFolder's test of a FUSE job folder).
TEST(FOMountLayout, OnlyAVolumeOnABlockDeviceHasAnId) {
    CloudSyncTest::TempFolder tmp;
    EXPECT_EQ(Nuvaro::Sync::FOVolumeIdOf("/proc"), "");
    if (Nuvaro::Sync::FOLocalDeviceOf("/proc").compare(0, 6, "dev:0:") != 0) {
        EXPECT_EQ(Nuvaro::Sync::FOFileSystemOf("/proc"), Nuvaro::Sync::FOLocalDeviceOf("/proc"));
    }
    EXPECT_EQ(Nuvaro::Sync::FOVolumeIdOf(tmp / "none"), "");
    EXPECT_EQ(Nuvaro::Sync::FOFileSystemOf(tmp / "none"), "");
    const std::string here = Nuvaro::Sync::FOLocalDeviceOf(tmp.path());
    const std::string volume = Nuvaro::Sync::FOVolumeIdOf(tmp.path());
    EXPECT_EQ(Nuvaro::Sync::FOFileSystemOf(tmp.path()), volume.empty() ? here : here + ",volume:" + volume);
}

// The comparison of a recorded layout with the places now, both ways, for
// a complete record and for one of the older form (the mount points alone,
// by file system), a row per case.
TEST(FOMountLayout, ChangesSinceTheLastRunAreFoundBothWays) {
    using Nuvaro::Sync::FOLayoutChange;
    using Nuvaro::Sync::FOLocalKind;
    using Nuvaro::Sync::FOMarkState;
    using Nuvaro::Sync::FOMountLayout;
    using Nuvaro::Sync::FOMountPlace;
    typedef FOLayoutChange::Kind Kind;
    typedef std::map<std::string, FOMountPlace> Places;
    const std::string disk = "fsid:00000001:00000001"; // the job's own disk
    auto recorded = [](std::map<std::string, std::string> mounts, bool complete) {
        FOMountLayout made;
        made.complete = complete;
        made.mounts = std::move(mounts);
        return made;
    };
    auto place = [](FOLocalKind kind, const std::string& identity, const std::string& device) {
        FOMountPlace made;
        made.kind = kind;
        made.mountPoint = !identity.empty();
        made.identity = identity;
        made.device = device;
        return made;
    };
    const FOMountPlace plain = place(FOLocalKind::Folder, "", disk);
    auto mounted = [&](const std::string& identity) {
        return place(FOLocalKind::Folder, identity, identity.substr(0, identity.find(' ')));
    };
    const FOMountPlace missing = place(FOLocalKind::Missing, "", "");
    const FOMountPlace link = place(FOLocalKind::Other, "", "");
    const FOMountPlace unknown = place(FOLocalKind::Unknown, "", "");
    const std::string usb = "fsid:0000abcd:00005678 /";
    const std::string stick = "dev:7:0,volume:4A1C-77E2 /";
    const std::string nfs = "mount:nfs4:srv:/export";
    const std::string mark = ",mark:0123456789abcdef0123456789abcdef";
    auto share = [&](const std::string& identity, FOMarkState state) {
        FOMountPlace made = place(FOLocalKind::Folder, identity, "dev:0:61");
        made.mark = mark.substr(6);
        made.markState = state;
        return made;
    };
    struct Case {
        const char* what;
        FOMountLayout then;
        Places now;
        Kind kind;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"as recorded", recorded({{"photos", usb}}, true), {{"", plain}, {"docs", plain}, {"photos", mounted(usb)}},
         Kind::None, ""},
        {"a disk mounted on a plain folder", recorded({}, true), {{"", plain}, {"docs", mounted(usb)}}, Kind::Mounted,
         "docs"},
        {"a folder of the same disk bound on a plain folder", recorded({}, true),
         {{"", plain}, {"docs", mounted(disk + " /srv/docs")}}, Kind::Mounted, "docs"},
        {"the disk not mounted", recorded({{"photos", usb}}, true), {{"", plain}, {"photos", plain}},
         Kind::NotMounted, "photos"},
        {"a same-disk bind mount not mounted", recorded({{"docs", disk + " /srv/docs"}}, true),
         {{"", plain}, {"docs", plain}}, Kind::NotMounted, "docs"},
        {"the mount point gone", recorded({{"photos", usb}}, true), {{"", plain}, {"photos", missing}}, Kind::Missing,
         "photos"},
        {"a link where the mount point was", recorded({{"photos", usb}}, true), {{"", plain}, {"photos", link}},
         Kind::Missing, "photos"},
        {"another disk", recorded({{"photos", usb}}, true), {{"", plain}, {"photos", mounted("fsid:9:9 /")}},
         Kind::OtherMount, "photos"},
        {"another folder of the same disk bound", recorded({{"docs", disk + " /srv/docs"}}, true),
         {{"", plain}, {"docs", mounted(disk + " /srv/other")}}, Kind::OtherMount, "docs"},
        {"the job folder was a mount point", recorded({{"", disk + " /srv/net"}}, true), {{"", plain}},
         Kind::NotMounted, ""},
        {"the job folder is a mount point now", recorded({}, true), {{"", mounted(disk + " /srv/net")}},
         Kind::Mounted, ""},
        {"the first change in path order", recorded({{"b", usb}}, true),
         {{"", plain}, {"a", mounted("fsid:9:9 /")}, {"b", plain}}, Kind::Mounted, "a"},
        {"a recorded folder that cannot be examined", recorded({{"photos", usb}}, true),
         {{"", plain}, {"photos", unknown}}, Kind::None, ""},
        {"a folder that cannot be examined", recorded({}, true), {{"", plain}, {"docs", unknown}}, Kind::None, ""},
        {"a recorded folder not examined", recorded({{"photos", usb}}, true), {{"", plain}}, Kind::None, ""},
        {"not known: nothing recorded", FOMountLayout(), {{"", plain}, {"docs", mounted(usb)}}, Kind::None, ""},
        {"older record, as recorded", recorded({{"photos", "fsid:0000abcd:00005678"}}, false),
         {{"", plain}, {"photos", mounted(usb)}}, Kind::None, ""},
        {"older record, the same file system shown from another folder",
         recorded({{"photos", "fsid:0000abcd:00005678"}}, false),
         {{"", plain}, {"photos", mounted("fsid:0000abcd:00005678 /pictures")}}, Kind::None, ""},
        {"a share mounted again, the job's mark in it", recorded({{"share", nfs + mark + " /"}}, true),
         {{"", plain}, {"share", share(nfs + mark + " /", FOMarkState::Present)}}, Kind::None, ""},
        {"a share of the same name without the job's mark", recorded({{"share", nfs + mark + " /"}}, true),
         {{"", plain}, {"share", share(nfs + " /", FOMarkState::Absent)}}, Kind::OtherMount, "share"},
        {"a share whose mark can neither be read nor written", recorded({{"share", nfs + mark + " /"}}, true),
         {{"", plain}, {"share", share(nfs + " /", FOMarkState::Unknown)}}, Kind::None, ""},
        {"a share recorded before marks", recorded({{"share", nfs + " /"}}, true),
         {{"", plain}, {"share", share(nfs + mark + " /", FOMarkState::Present)}}, Kind::Unproven, "share"},
        {"older record of a share by its number", recorded({{"share", "dev:0:52"}}, false),
         {{"", plain}, {"share", place(FOLocalKind::Folder, nfs + " /", "dev:0:52")}}, Kind::Unproven, "share"},
        {"older record, the disk not mounted", recorded({{"photos", "fsid:0000abcd:00005678"}}, false),
         {{"", plain}, {"photos", plain}}, Kind::OtherMount, "photos"},
        {"older record, the mount point gone", recorded({{"photos", "fsid:0000abcd:00005678"}}, false),
         {{"", plain}, {"photos", missing}}, Kind::Missing, "photos"},
        {"older record, a disk mounted on a folder it does not name",
         recorded({{"photos", "fsid:0000abcd:00005678"}}, false),
         {{"", plain}, {"docs", mounted("fsid:9:9 /")}, {"photos", mounted(usb)}}, Kind::None, ""},
        {"the same stick", recorded({{"usb", stick}}, true), {{"", plain}, {"usb", mounted(stick)}}, Kind::None, ""},
        {"another stick in the same slot", recorded({{"usb", stick}}, true),
         {{"", plain}, {"usb", mounted("dev:7:0,volume:9F00-0B11 /")}}, Kind::OtherMount, "usb"},
        {"the same stick in another slot", recorded({{"usb", stick}}, true),
         {{"", plain}, {"usb", mounted("dev:8:33,volume:4A1C-77E2 /")}}, Kind::None, ""},
        {"a stick recorded by its slot alone", recorded({{"usb", "dev:7:0 /"}}, true),
         {{"", plain}, {"usb", mounted(stick)}}, Kind::Unproven, "usb"},
        {"a stick whose volume cannot be read now", recorded({{"usb", stick}}, true),
         {{"", plain}, {"usb", mounted("dev:7:0 /")}}, Kind::Unproven, "usb"},
        {"a change found before a stick not proven", recorded({{"docs", "dev:7:0 /"}, {"usb", stick}}, true),
         {{"", plain}, {"docs", mounted(stick)}, {"usb", plain}}, Kind::NotMounted, "usb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FOLayoutChange change = Nuvaro::Sync::FOCompareLayout(c.then, c.now);
        EXPECT_EQ(change.kind, c.kind);
        if (c.kind == Kind::None)
            continue;
        EXPECT_EQ(change.folder, c.folder);
        const std::string told = change.describe("/home/u/Net/" + c.folder);
        EXPECT_NE(told.find("/home/u/Net/" + c.folder), std::string::npos) << told;
    }
    // The folder of a change is quoted escaped, as its identities are.
    FOLayoutChange change;
    change.kind = Kind::OtherMount;
    change.then = "mount:fuse:/\x1b[31m /";
    change.now = "mount:fuse:/\x07 /";
    const std::string told = change.describe("/home/u/Net/x\x1b[31mRED\x07");
    EXPECT_EQ(told.find_first_of("\x1b\x07"), std::string::npos) << told;
    EXPECT_NE(told.find("/home/u/Net/x\\x1b[31mRED\\x07"), std::string::npos) << told;
}

// During a run each folder above an item is compared with its look at the
// start of the run, by the mount it is on; the item a deletion is for may
// be missing (the user deleted it) unless it was a mount point.
TEST(FOMountLayout, AFolderOnAnotherMountThanAtTheStartOfTheRunIsAChange) {
    using Nuvaro::Sync::FOLayoutChange;
    using Nuvaro::Sync::FOLocalKind;
    using Nuvaro::Sync::FOMarkState;
    using Nuvaro::Sync::FOMountPlace;
    typedef FOLayoutChange::Kind Kind;
    auto place = [](FOLocalKind kind, const std::string& identity, unsigned long long mountId,
                    const std::string& device) {
        FOMountPlace made;
        made.kind = kind;
        made.mountPoint = !identity.empty();
        made.identity = identity;
        made.mountId = mountId;
        made.device = device;
        return made;
    };
    const std::string disk = "fsid:00000001:00000001";
    const FOMountPlace plain = place(FOLocalKind::Folder, "", 40, disk);
    const FOMountPlace stick = place(FOLocalKind::Folder, "dev:7:0,volume:4A1C-77E2 /", 77, "dev:7:0");
    const FOMountPlace missing = place(FOLocalKind::Missing, "", 0, "");
    // The job folder on a share, not its mount point, with the job's mark.
    auto withMark = [&](FOMarkState state) {
        FOMountPlace made = place(FOLocalKind::Folder, "", 80, "dev:0:44");
        made.mark = "0123456789abcdef0123456789abcdef";
        made.markState = state;
        return made;
    };
    const FOMountPlace marked = withMark(FOMarkState::Present);
    FOMountPlace share =
        place(FOLocalKind::Folder, "mount:fuse:/s,mark:0123456789abcdef0123456789abcdef /", 81, "dev:0:44");
    share.mark = marked.mark;
    share.markState = FOMarkState::Present;
    struct Case {
        const char* what;
        const FOMountPlace* then;
        FOMountPlace now;
        bool gone;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"as at the start", &plain, plain, false, Kind::None},
        {"a disk mounted on it", &plain, stick, false, Kind::Mounted},
        {"its disk unmounted", &stick, plain, false, Kind::NotMounted},
        {"another stick in the slot", &stick, place(FOLocalKind::Folder, "dev:7:0,volume:9F00-0B11 /", 78, "dev:7:0"),
         false, Kind::OtherMount},
        {"on another mount (one mounted above it)", &plain, place(FOLocalKind::Folder, "", 90, disk), false,
         Kind::OtherMount},
        {"on another file system", &plain, place(FOLocalKind::Folder, "", 0, "fsid:9:9"), false, Kind::OtherMount},
        {"the mount number not known now", &plain, place(FOLocalKind::Folder, "", 0, disk), false, Kind::None},
        {"a folder above the item gone", &plain, missing, false, Kind::Missing},
        {"not looked at then, a plain folder", nullptr, plain, false, Kind::None},
        {"not looked at then, a mount point", nullptr, stick, false, Kind::Mounted},
        {"the item the user deleted", &plain, missing, true, Kind::None},
        {"the item, not looked at then", nullptr, missing, true, Kind::None},
        {"the item was a mount point", &stick, missing, true, Kind::Missing},
        {"the job's mark still in its file system", &marked, marked, false, Kind::None},
        {"the job's mark gone, the same numbers", &marked, withMark(FOMarkState::Absent), false, Kind::OtherMount},
        {"the job's mark cannot be read now", &marked, withMark(FOMarkState::Unknown), false, Kind::OtherMount},
        {"a share mounted on it, its mark gone", &share, place(FOLocalKind::Folder, "mount:fuse:/s /", 81, "dev:0:44"),
         false, Kind::OtherMount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FOLayoutChange change = Nuvaro::Sync::FOChangeSinceStart(c.then, c.now, c.gone);
        EXPECT_EQ(change.kind, c.kind);
        if (c.kind != Kind::None) {
            EXPECT_NE(change.describe("/home/u/Net/z", "at the start of this run").find("/home/u/Net/z"),
                      std::string::npos);
        }
    }
}

// The job's mark in real folders: written whole with private modes and
// read back, told apart from another job's mark, from anything else under
// its name and from a copy that is not whole; never written, read or
// removed through a link.
TEST(FOJobMark, IsWrittenWholeAndFoundOnlyAsWritten) {
    using Nuvaro::Sync::FOMarkState;
    CloudSyncTest::TempFolder tmp;
    const std::string base = tmp / "job";
    Poco::File(base + "/fz").createDirectories();
    const std::string id = Nuvaro::Sync::FONewJobMarkId();
    const std::string other = Nuvaro::Sync::FONewJobMarkId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_NE(id, other);
    for (const std::string& name : {".cloudsync-mark-" + id, ".cloudsync-mark-" + id + ".new"})
        EXPECT_TRUE(Nuvaro::Sync::FOIsJobMarkName(name)) << name;
    for (const std::string& name :
         {std::string(".cloudsync-mark-"), ".cloudsync-mark-" + id + "x", ".cloudsync-mark-" + id.substr(1),
          ".cloudsync-mark-" + id + ".tmp", "cloudsync-mark-" + id, std::string(".hidden")})
        EXPECT_FALSE(Nuvaro::Sync::FOIsJobMarkName(name)) << name;

    std::string why;
    ASSERT_TRUE(Nuvaro::Sync::FOWriteJobMark(base, "fz", id, why)) << why;
    const std::string path = base + "/fz/.cloudsync-mark-" + id;
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(Poco::File(path + ".new").exists());
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "fz", id), FOMarkState::Present);
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "fz", other), FOMarkState::Absent);
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "", id), FOMarkState::Absent);
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "gone", id), FOMarkState::Absent);
    // Written once: a second write of the id leaves the first as it is.
    EXPECT_FALSE(Nuvaro::Sync::FOWriteJobMark(base, "fz", id, why));
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "fz", id), FOMarkState::Present);

    // Anything else under the name of `other`: no mark of it.
    const std::string otherPath = base + "/.cloudsync-mark-" + other;
    for (const std::string& content : {std::string(""), "cloudsync job mark " + other, "cloudsync job mark " + id + "\n",
                                       "cloudsync job mark " + other + "\n" + std::string(200, 'x')}) {
        std::ofstream(otherPath) << content;
        EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "", other), FOMarkState::Absent) << content;
        Nuvaro::Sync::FORemoveJobMark(base, "", other);
        EXPECT_TRUE(Poco::File(otherPath).exists()) << "not the job's own file, kept";
        Poco::File(otherPath).remove();
    }
    ASSERT_EQ(::symlink(path.c_str(), otherPath.c_str()), 0);
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "", other), FOMarkState::Absent);
    EXPECT_FALSE(Nuvaro::Sync::FOWriteJobMark(base, "", other, why));
    EXPECT_EQ(::unlink(otherPath.c_str()), 0);
    ASSERT_EQ(::mkfifo(otherPath.c_str(), 0600), 0);
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "", other), FOMarkState::Absent);
    EXPECT_EQ(::unlink(otherPath.c_str()), 0);

    // A link on the way below the job folder is never followed; the job
    // folder itself may be one.
    Poco::File(tmp / "elsewhere").createDirectories();
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (base + "/linked").c_str()), 0);
    EXPECT_FALSE(Nuvaro::Sync::FOWriteJobMark(base, "linked", other, why));
    EXPECT_FALSE(Poco::File(tmp / "elsewhere" + "/.cloudsync-mark-" + other).exists());
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "linked", other), FOMarkState::Unknown);
    ASSERT_EQ(::symlink(base.c_str(), (tmp / "job-link").c_str()), 0);
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(tmp / "job-link", "fz", id), FOMarkState::Present);

    // Removed: only the mark of that id, with a temporary file left by a
    // write that was cut short.
    std::ofstream(path + ".new") << "cut short";
    Nuvaro::Sync::FORemoveJobMark(base, "fz", other);
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "fz", id), FOMarkState::Present);
    Nuvaro::Sync::FORemoveJobMark(base, "fz", id);
    EXPECT_EQ(Nuvaro::Sync::FOReadJobMark(base, "fz", id), FOMarkState::Absent);
    EXPECT_FALSE(Poco::File(path + ".new").exists());
}

TEST(FOLocalFiles, WholeSecondsCutTowardThePast) {
    const Poco::Int64 second = 10000000;
    const Poco::Int64 epoch = 122192928000000000LL;
    EXPECT_EQ(Nuvaro::Sync::FOWholeSecond(epoch + 5 * second + 9999999), epoch + 5 * second);
    EXPECT_EQ(Nuvaro::Sync::FOWholeSecond(epoch + 5 * second), epoch + 5 * second);
    EXPECT_EQ(Nuvaro::Sync::FOWholeSecond(-1), -second);
}

// A refused name is passed over only for the version the disk refused,
// under the same local name, on a disk proven the same one (by its volume,
// or a share by the job's mark).
TEST(FORefusedNames, AreRefusedBeforeOnlyForTheSameVersionOnTheSameDisk) {
    using Version = Nuvaro::Sync::FORefusedNames::Version;
    const std::string mark(32, 'a');
    auto version = [](Poco::Int64 size, Poco::Int64 second, const std::string& disk,
                      const std::string& local = "/j/a:b.txt") { return Version{size, second, disk, local}; };
    struct Case {
        const char* what;
        Version then, now;
        bool passedOver;
    };
    const std::vector<Case> cases = {
        {"the same stick in another slot", version(12, 100, "dev:7:0,volume:A"), version(12, 100, "dev:8:1,volume:A"),
         true},
        {"another size", version(12, 100, "dev:7:0,volume:A"), version(13, 100, "dev:7:0,volume:A"), false},
        {"another second", version(12, 100, "dev:7:0,volume:A"), version(12, 101, "dev:7:0,volume:A"), false},
        {"another stick in the same slot", version(12, 100, "dev:7:0,volume:A"), version(12, 100, "dev:7:0,volume:B"),
         false},
        {"a disk that is not known", version(12, 100, ""), version(12, 100, ""), false},
        {"a share without the job's mark", version(12, 100, "mount:fuse:/s /"), version(12, 100, "mount:fuse:/s /"),
         false},
        {"a share with the job's mark", version(12, 100, "mount:fuse:/s,mark:" + mark + " /"),
         version(12, 100, "mount:fuse:/s,mark:" + mark + " /"), true},
        {"its conflict copy's longer name refused, then the file's own to come down",
         version(12, 100, "dev:7:0,volume:A", "/j/Conflict_a.txt"), version(12, 100, "dev:7:0,volume:A", "/j/a.txt"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Nuvaro::Sync::FORefusedNames names;
        EXPECT_TRUE(names.remember("/job", "/user1/net/a:b.txt", c.then));
        EXPECT_EQ(names.refusedBefore("/job", "/user1/net/a:b.txt", c.now), c.passedOver);
        EXPECT_FALSE(names.refusedBefore("/other job", "/user1/net/a:b.txt", c.then));
    }
}

// The names stay within their bound: beyond it a refusal is not remembered
// (it counts as new, and is tried again), and nothing remembered is lost. A
// job's listing frees the places of the names it no longer shows; the other
// jobs' names stay.
TEST(FORefusedNames, StayWithinTheirBoundAndKeepOnlyWhatTheServerStillLists) {
    using Nuvaro::Sync::FORefusedNames;
    const FORefusedNames::Version version{12, 100, "dev:7:0,volume:A", "/j/a:b.txt"};
    FORefusedNames names;
    for (std::size_t n = 0; n < FORefusedNames::MAX_NAMES; ++n)
        ASSERT_TRUE(names.remember(n % 2 == 0 ? "/a" : "/b", "/s/" + std::to_string(n), version));
    EXPECT_FALSE(names.remember("/a", "/s/0", version)); // known: not new

    EXPECT_TRUE(names.remember("/a", "/s/one more", version));

    EXPECT_FALSE(names.refusedBefore("/a", "/s/one more", version));
    EXPECT_TRUE(names.refusedBefore("/a", "/s/0", version));
    EXPECT_EQ(names.pathsOf("/b").size(), FORefusedNames::MAX_NAMES / 2);
    names.keepOnly("/a", {"/s/0", "/s/gone"});
    EXPECT_EQ(names.pathsOf("/a"), std::set<std::string>{"/s/0"});
    EXPECT_EQ(names.pathsOf("/b").size(), FORefusedNames::MAX_NAMES / 2);
    EXPECT_TRUE(names.remember("/a", "/s/one more", version));
    EXPECT_TRUE(names.refusedBefore("/a", "/s/one more", version));
}

} // namespace
