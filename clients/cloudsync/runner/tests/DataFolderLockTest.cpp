// The lock of the data folder within one process (the program tests run two
// processes): one holder at a time, named by its process id; the lock file
// private whatever the umask; a link, a pipe, a file with another name (a
// hard link) or another user's file in its place refused, never followed,
// waited on or changed.

#include "DataFolderLock.h"

#include "FileModes.h"
#include "TempFolder.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Nuvaro::Sync::DataFolderLock;

TEST(DataFolderLock, OneHolderAtATimeNamedByItsProcessId) {
    CloudSyncTest::TempFolder tmp;
    CloudSyncTest::UmaskScope open(0);
    std::unique_ptr<DataFolderLock> first(new DataFolderLock(tmp.path()));
    ASSERT_EQ(first->acquire(), DataFolderLock::Result::Acquired) << first->error();
    EXPECT_EQ(CloudSyncTest::modeOf(tmp / "syncclient.lock"), 0600);

    DataFolderLock second(tmp.path());
    EXPECT_EQ(second.acquire(), DataFolderLock::Result::Held);
    EXPECT_EQ(second.holder(), ::getpid());

    first.reset();
    DataFolderLock third(tmp.path());
    EXPECT_EQ(third.acquire(), DataFolderLock::Result::Acquired) << third.error();
}

// Regression (hard link, another owner): a client run as root truncated and
// chmodded the file a hard link named as its lock file, outside the data
// folder. Each refused lock file, and what it leads to, is left as it was.
TEST(DataFolderLock, ALinkAPipeAHardLinkOrAnotherUsersFileInPlaceOfTheLockFileIsRefused) {
    CloudSyncTest::TempFolder tmp;
    const std::string target = tmp.write("elsewhere/file", "keep");
    ::chmod(target.c_str(), 0644);
    struct Case {
        const char* folder;
        std::string reason; // the error's end
        std::string file;   // left as it was: "keep", mode 0644, its owner
    };
    std::vector<Case> cases = {
        {"linked", "Too many levels of symbolic links", target},
        {"piped", "not a regular file", ""},
        {"hardlinked", "it has 2 hard links (one may name a file outside the data folder); remove it and start again",
         target},
    };
    Poco::File(tmp / "linked").createDirectories();
    ASSERT_EQ(::symlink(target.c_str(), (tmp / "linked/syncclient.lock").c_str()), 0);
    Poco::File(tmp / "piped").createDirectories();
    ASSERT_EQ(::mkfifo((tmp / "piped/syncclient.lock").c_str(), 0600), 0);
    Poco::File(tmp / "hardlinked").createDirectories();
    ASSERT_EQ(::link(target.c_str(), (tmp / "hardlinked/syncclient.lock").c_str()), 0);
    if (::geteuid() == 0) {
        const std::string foreign = tmp.write("foreign/syncclient.lock", "keep");
        ASSERT_EQ(::chmod(foreign.c_str(), 0644), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"foreign", "it belongs to another user (uid 65534); remove it and start again", foreign});
    }
    std::map<std::string, uid_t> owners;
    for (const Case& c : cases) {
        struct stat info {};
        if (!c.file.empty() && ::stat(c.file.c_str(), &info) == 0)
            owners[c.file] = info.st_uid;
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        DataFolderLock lock(tmp / c.folder);
        EXPECT_EQ(lock.acquire(), DataFolderLock::Result::Failed);
        EXPECT_EQ(lock.error(), tmp / c.folder + "/syncclient.lock: " + c.reason);
        if (c.file.empty())
            continue;
        EXPECT_EQ(CloudSyncTest::TempFolder::read(c.file), "keep");
        EXPECT_EQ(CloudSyncTest::modeOf(c.file), 0644);
        struct stat info {};
        ASSERT_EQ(::stat(c.file.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, owners[c.file]);
    }
}

} // namespace
