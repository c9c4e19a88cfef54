// Quick edit end to end: a file opened for editing through the endpoint is
// downloaded into a quick-edit folder with its record; the web-edit worker's
// sweeps upload edits, age out unchanged copies after 25 minutes (records
// dated back, the real limit), keep every copy whose edit is not on the
// server yet, and run when the monitor wakes the worker or at idle
// intervals. Real folders, real inotify, the test server.

#include "LocalFixture.h"

#include "FSUtil.h"
#include "FSWebEditWorker.h"
#include "NuvaroUtil.h"
#include "PowerCutMount.h"
#include "QuickEdit.h"
#include "VariantRow.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/UUIDGenerator.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace LocalTest {
namespace {

using Nuvaro::Sync::CopyState;
using Nuvaro::Sync::DelInfo;
using Nuvaro::Sync::FSWebEditWorker;
using Nuvaro::Sync::greedyRecursiveWipe;
using Nuvaro::Sync::TestServer::TestFault;

// 60 s of 10,000,000 units each: 600,000,000 per minute. So addCopy with 26 minutes takes
// 15,600,000,000 off the copy's modified time.
const Poco::Int64 kMinute = 60LL * 10000000;  // in UTC time units (100 ns)

// Whole-file CRC of a copy, to compare with the record's "checksum" field. A failed read is
// reported at this line, and the test goes on with whatever crc holds.
std::string checksumOf(const std::string& path) {
    std::string crc;
    EXPECT_TRUE(Nuvaro::Util::getFileCRC(path, crc, -1, -1)) << path;
    return crc;
}

// Truncates, so a shorter write leaves no tail of the earlier content. A stream that cannot open
// fails silently.
void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool exists(const std::string& path) {
    return Poco::File(path).exists();
}

// A missing folder gives an empty list instead of an exception from list(). Sorting makes
// comparisons with expected vectors like {"<b&c> d.txt", "editinfo.xml"} independent of directory
// order.
std::vector<std::string> childrenOf(const std::string& folder) {
    std::vector<std::string> names;
    if (exists(folder))
        Poco::File(folder).list(names);
    std::sort(names.begin(), names.end());
    return names;
}

// Adds to the endpoint fixture a web-edit worker owned by the test, which the sweep tests drive by
// hand.
class QuickEditTest : public LocalServiceTest {
protected:
    // The worker is dropped before the base tear-down, because it holds a pointer to the runner
    // the base tear-down takes away.
    void TearDown() override {
        m_worker.reset();
        LocalServiceTest::TearDown();
    }

    // A quick-edit folder as a download leaves it: the server file, its copy
    // and the record, whose time is dated back by `minutesAgo`. Returns the
    // folder.
    std::string addCopy(const std::string& serverPath, const std::string& content, long minutesAgo = 0) {
        // The server gets the same bytes first, so an untouched copy matches the server and an
        // edited one has a file to replace.
        server.putFile(kUser, serverPath, content);
        std::string name, serverFolder;
        // Splits "/user1/docs/a.txt" into the name "a.txt" and the server folder "/user1/docs",
        // which are the two fields a download's record holds.
        EXPECT_TRUE(Nuvaro::Sync::splitQuickEditPath(serverPath, name, serverFolder));
        // A random UUID as the folder's name, the form the endpoint's own folders take.
        std::string folder = editRoot() + "/" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        Poco::File(folder).createDirectories();
        writeFile(folder + "/" + name, content);
        CopyState state;
        // The state is read from the copy just written, so the record's checksum and size match it
        // and the copy counts as unchanged.
        EXPECT_TRUE(Nuvaro::Sync::readCopyState(folder + "/" + name, state));
        // Only the modified time is moved back. With minutesAgo 25 the copy is exactly at the
        // limit, and the sweep keeps it.
        state.modified -= static_cast<Poco::UInt64>(minutesAgo * kMinute);
        Nuvaro::Data::VariantRow record;
        record["path"] = serverFolder;
        record["name"] = name;
        // Stores the copy's state fields (checksum, size, modified) in the record beside path and
        // name.
        Nuvaro::Sync::putCopyState(record, state);
        EXPECT_TRUE(record.write(folder + "/editinfo.xml"));
        return folder;
    }

    // Static, so the case lambdas of FoldersWithIncompleteRecordsOrMissingCopies can call it
    // without capturing the fixture.
    static Nuvaro::Data::VariantRow recordOf(const std::string& folder) {
        Nuvaro::Data::VariantRow record;
        EXPECT_TRUE(record.read(folder + "/editinfo.xml")) << folder;
        return record;
    }

    // The runner with the account (or another password) and a worker that
    // does not run: the test sweeps itself.
    FSWebEditWorker& makeWorker(const std::string& password = kPassword) {
        // Replaces any earlier runner. The worker is built after the account is stored and is
        // never started, so no thread runs and each doProcessChange call is one whole sweep.
        TestRunner& runner = makeLocalRunner();
        storeAccountOnly(runner, password);
        m_worker.reset(new FSWebEditWorker("", editRoot(), &runner));
        return *m_worker;
    }

    std::string serverContent(const std::string& path) {
        // A missing server file reads as "<missing>", which equals no expected content.
        return server.fileContent(kUser, path).value_or("<missing>");
    }

    std::unique_ptr<FSWebEditWorker> m_worker;
};

// ---- Opening a file for editing ----

TEST_F(QuickEditTest, FileOpenedForEditingIsDownloadedWithItsRecordAndOpened) {
    startService();
    server.putFile(kUser, "/user1/docs/<b&c> d.txt", "hello");
    OpenedTargets opened;
    EventRecorder events;
    // With html=1 the reply is a page that closes its own window.
    Reply reply = send("/webedit?path=" + encoded("/user1/docs/<b&c> d.txt") + "&html=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/html");
    EXPECT_NE(reply.body.find("<body onload=\"javascript:window.close();\">"), std::string::npos);
    EXPECT_NE(reply.body.find("Load OK"), std::string::npos);

    // Exactly one new folder, named by a UUID.
    std::vector<std::string> folders = childrenOf(editRoot());
    ASSERT_EQ(folders.size(), 1u);
    Poco::UUID uuid;
    EXPECT_TRUE(uuid.tryParse(folders[0])) << folders[0];
    std::string folder = editRoot() + "/" + folders[0];
    std::string copy = folder + "/<b&c> d.txt";
    // Nothing but the copy and its record is left in the folder.
    EXPECT_EQ(childrenOf(folder), (std::vector<std::string>{"<b&c> d.txt", "editinfo.xml"}));
    EXPECT_EQ(CloudSyncTest::TempFolder::read(copy), "hello");
    Nuvaro::Data::VariantRow record = recordOf(folder);
    CopyState state;
    ASSERT_TRUE(Nuvaro::Sync::readCopyState(copy, state));
    EXPECT_EQ(record.getField("path").getString(), "/user1/docs");
    EXPECT_EQ(record.getField("name").getString(), "<b&c> d.txt");
    EXPECT_EQ(record.getField("size").getUInt64(), 5u);
    // The record's time is the copy's own, so a sweep right after sees no edit.
    EXPECT_EQ(record.getField("modified").getUInt64(), state.modified);
    EXPECT_EQ(record.getField("checksum").getString(), checksumOf(copy));
    // The copy itself, not the server path, is what gets opened on the desktop.
    EXPECT_EQ(opened.targets(), std::vector<std::string>{copy});
    EXPECT_EQ(events.events(),
              (std::vector<EventRecorder::Event>{EventRecorder::Event{4, "<b&c> d.txt downloaded from cloud for editing", 0}}));
    // The login made for the download announces itself with a User-Agent starting "Quick Edit".
    EXPECT_EQ(server.requests("/core/loginguest")[0].header("User-Agent").find("Quick Edit"), 0u);
}

// The quick-edit folders on a disk that a power cut can hit, losing the
// data not flushed (a journal that commits renames before the data written
// ahead of them). Where FUSE is missing the tests skip.
class QuickEditOnACutDisk : public QuickEditTest {
protected:
    void SetUp() override {
        // Base setup runs first; if it failed fatally, no disk is mounted.
        QuickEditTest::SetUp();
        if (HasFatalFailure())
            return;
        // The quick-edit root becomes a mount whose cut loses data that was not flushed, stored
        // under a folder of the data root.
        disk.reset(new CloudSyncTest::PowerCutMount(dataRoot() + "/webedit-disk", editRoot(),
                                                    CloudSyncTest::PowerCutMount::Loses::Data));
        if (!disk->mounted())
            GTEST_SKIP() << disk->reason();
    }
    // The base tear-down stops the worker and the endpoint first, so nothing is still writing
    // under the mount when it goes.
    void TearDown() override {
        QuickEditTest::TearDown();
        disk.reset();
    }

    std::unique_ptr<CloudSyncTest::PowerCutMount> disk;
};

// Regression: the copy of a file opened for editing was renamed into place
// without a flush and recorded; after a power cut right after it the copy
// was empty beside its record, and the next sweep sent the empty copy over
// the server's file.
TEST_F(QuickEditOnACutDisk, APowerCutRightAfterTheDownloadSendsNothingEmptyUp) {
    startService();
    server.putFile(kUser, "/user1/docs/a.txt", "hello");
    OpenedTargets opened;
    ASSERT_EQ(send("/webedit?path=" + encoded("/user1/docs/a.txt") + "&html=1").status, 200);
    ASSERT_EQ(childrenOf(editRoot()).size(), 1u);
    // The cut comes right after the reply, so whatever the download left unflushed is lost.
    ASSERT_TRUE(disk->cut());

    const std::string folder = editRoot() + "/" + childrenOf(editRoot())[0];
    // The download's bytes must have reached the disk before the copy was renamed and recorded.
    EXPECT_EQ(CloudSyncTest::TempFolder::read(folder + "/a.txt"), "hello");
    // A fresh worker's sweep after the cut: the copy matches its record, so nothing is uploaded.
    makeWorker().doProcessChange();
    EXPECT_EQ(serverContent("/user1/docs/a.txt"), "hello");
    EXPECT_TRUE(server.requests("/upload").empty());
}

// Regression: the folder of a quick edit was made in the quick-edit root,
// which was never synced: a power cut (on a disk that keeps a new folder
// only once the folder holding it is synced) took the whole folder away,
// copy, edit info and the edit the user had saved in it.
TEST_F(QuickEditTest, APowerCutKeepsTheQuickEditFolderAndTheUsersSavedEdit) {
    // A disk built with the two-argument form, losing what the comment above describes.
    CloudSyncTest::PowerCutMount cutDisk(dataRoot() + "/webedit-disk-all", editRoot());
    if (!cutDisk.mounted())
        GTEST_SKIP() << cutDisk.reason();
    startService();
    server.putFile(kUser, "/user1/docs/a.txt", "hello");
    OpenedTargets opened;
    ASSERT_EQ(send("/webedit?path=" + encoded("/user1/docs/a.txt") + "&html=1").status, 200);
    ASSERT_EQ(childrenOf(editRoot()).size(), 1u);
    const std::string folder = editRoot() + "/" + childrenOf(editRoot())[0];
    // The user's editor saves in place and flushes the file.
    {
        // No O_CREAT: like an editor saving in place, the copy must already exist. fsync makes the
        // edit itself durable, so only the folder's survival is under test.
        const int fd = ::open((folder + "/a.txt").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        const std::string edit = "hello, edited";
        ASSERT_EQ(::write(fd, edit.data(), edit.size()), static_cast<ssize_t>(edit.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    ASSERT_TRUE(cutDisk.cut());

    // The folder, its record and the edit outlive the cut, and a sweep then uploads the edit.
    ASSERT_EQ(childrenOf(editRoot()).size(), 1u);
    EXPECT_EQ(CloudSyncTest::TempFolder::read(folder + "/a.txt"), "hello, edited");
    makeWorker().doProcessChange();
    EXPECT_EQ(serverContent("/user1/docs/a.txt"), "hello, edited");
}

// lstat, so a link reports its own mode. Masking with 07777 drops the file-type bits, so a
// folder's 040700 gives 0700.
mode_t modeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sets the process's umask for a while.
class Umask {
public:
    // umask returns the previous mask, which the destructor restores. The mask is process-wide, so
    // the endpoint's threads creating files meanwhile see it too.
    explicit Umask(mode_t mask) : m_was(::umask(mask)) {}
    ~Umask() { ::umask(m_was); }

private:
    mode_t m_was;
};

TEST_F(QuickEditTest, QuickEditFoldersAndCopiesAreForThisUserOnlyWhateverTheUmask) {
    startService();
    server.putFile(kUser, "/user1/a.txt", "alpha");
    OpenedTargets opened;
    struct Case {
        const char* name;
        mode_t umask;
        mode_t existingRoot;  // 0: no root yet
    };
    // With umask 0000, modes that followed the umask would give 0777 and 0666. With 0277 they
    // would give 0500 and 0400. Only modes set explicitly give 0700 and 0600 in every row. The
    // last row needs a root left open at 0777 to be narrowed.
    const Case cases[] = {
        {"open umask, new root", 0000, 0},
        {"usual umask, new root", 0022, 0},
        {"strict umask, new root", 0277, 0},
        {"open root left by before", 0022, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no root, or with only the root it prepares.
        greedyRecursiveWipe(editRoot());
        if (c.existingRoot) {
            Poco::File(editRoot()).createDirectories();
            ::chmod(editRoot().c_str(), c.existingRoot);
        }
        Reply reply;
        {
            // The mask covers just the request, during which the endpoint makes the root, the
            // folder and both files.
            Umask mask(c.umask);
            reply = send("/webedit?path=%2Fuser1%2Fa.txt");
        }
        ASSERT_NE(reply.body.find("Load OK"), std::string::npos) << reply.body << m_log.dump();
        std::vector<std::string> folders = childrenOf(editRoot());
        ASSERT_EQ(folders.size(), 1u);
        const std::string folder = editRoot() + "/" + folders[0];
        EXPECT_EQ(modeOf(editRoot()), 0700u);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(folder + "/a.txt"), 0600u);
        EXPECT_EQ(modeOf(folder + "/editinfo.xml"), 0600u);
        EXPECT_EQ(CloudSyncTest::TempFolder::read(folder + "/a.txt"), "alpha");
    }
}

TEST_F(QuickEditTest, RootThatIsALinkIsNotUsed) {
    startService();
    server.putFile(kUser, "/user1/a.txt", "alpha");
    // A link at the root's place pointing to a real folder elsewhere: the download must refuse it,
    // write nothing through it and open nothing.
    const std::string elsewhere = m_tmp / "elsewhere";
    Poco::File(elsewhere).createDirectories();
    Poco::File(Poco::Path(editRoot()).parent()).createDirectories();
    ASSERT_EQ(::symlink(elsewhere.c_str(), editRoot().c_str()), 0);
    OpenedTargets opened;
    Reply reply = send("/webedit?path=%2Fuser1%2Fa.txt");
    EXPECT_NE(reply.body.find("Load FAILED"), std::string::npos) << reply.body;
    EXPECT_TRUE(childrenOf(elsewhere).empty());
    EXPECT_TRUE(opened.targets().empty());
}

TEST_F(QuickEditTest, WorkerMakesTheRootForThisUserOnly) {
    // Even with umask 0000, the worker's startup makes the root 0700.
    Umask mask(0000);
    FSWebEditWorker& worker = makeWorker();
    worker.startup();
    EXPECT_EQ(modeOf(editRoot()), 0700u);
    worker.shutdown();
}

TEST_F(QuickEditTest, MissingParentsOfTheRootAreForThisUserOnlyWhateverTheUmask) {
    // The root lies two missing folders below one that exists, whose mode
    // stays as it is.
    const std::string existing = m_tmp / "existing";
    Poco::File(existing).createDirectories();
    // 0751 is set explicitly so that any change made by the preparation would show.
    ASSERT_EQ(::chmod(existing.c_str(), 0751), 0);
    const std::string root = existing + "/new/er/webedit";
    for (mode_t umask : {0000, 0022, 0277}) {
        char trace[16];
        // "umask 0277" is 10 characters plus NUL, within the 16 bytes.
        std::snprintf(trace, sizeof trace, "umask %04o", static_cast<unsigned>(umask));
        SCOPED_TRACE(trace);
        // Removing "new" makes both missing parents be created again under each umask.
        greedyRecursiveWipe(existing + "/new");
        {
            Umask mask(umask);
            ASSERT_TRUE(Nuvaro::Sync::prepareQuickEditRoot(root)) << m_log.dump();
        }
        EXPECT_EQ(modeOf(existing + "/new"), 0700u);
        EXPECT_EQ(modeOf(existing + "/new/er"), 0700u);
        EXPECT_EQ(modeOf(root), 0700u);
        EXPECT_EQ(modeOf(existing), 0751u);
    }
}

TEST_F(QuickEditTest, QuickEditThatCannotLoadLeavesNothingBehind) {
    startService();
    // A real server file named editinfo.xml, so the 403 for that path comes from the name, not
    // from a missing file.
    server.putFile(kUser, "/user1/editinfo.xml", "x");
    struct Case {
        const char* path;
        int status;
        bool contacted;
    };
    // The empty path and the missing file pass the checks and get the 200 failure page. Only the
    // missing file reaches the server. The other paths are refused with 403 before any login.
    const Case cases[] = {
        {"", 200, false},                     // Load FAILED
        {"/user1/docs/gone.txt", 200, true},  // Load FAILED
        {"/user1/../user2/a.txt", 403, false},
        {"user1/a.txt", 403, false},
        {"/user1/docs/", 403, false},
        {"/", 403, false},
        {"/user1/editinfo.xml", 403, false},
    };
    for (const Case& c : cases) {
        // Requests are cleared per case, so "contacted" reflects only this case's login.
        server.clearRequests();
        OpenedTargets opened;
        Reply reply = send("/webedit?path=" + encoded(c.path));
        EXPECT_EQ(reply.status, c.status) << c.path;
        // 200 replies must be the Quick Editing page. Refused ones carry exactly the 403 text.
        if (c.status == 200)
            EXPECT_NE(reply.body.find("<body>\t\t   <h2 class=\"btn\">Quick Editing</h2>"), std::string::npos);
        else
            EXPECT_EQ(reply.body, "404 Sorry, Forbidden");
        EXPECT_EQ(!server.requests("/core/loginguest").empty(), c.contacted) << c.path;
        EXPECT_TRUE(childrenOf(editRoot()).empty()) << c.path;
        EXPECT_TRUE(opened.targets().empty());
    }
}

TEST_F(QuickEditTest, RefusedLoginShowsTheFailurePage) {
    TestRunner& runner = makeLocalRunner();
    storeAccountOnly(runner, "wrong password");
    startEndpoint(runner);
    server.putFile(kUser, "/user1/a.txt", "a");
    EventRecorder events;
    // The wrong password fails the login, giving the failure page, one event of code 7 with no
    // text, and no folder.
    Reply reply = send("/webedit?path=" + encoded("/user1/a.txt"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("Load FAILED"), std::string::npos);
    EXPECT_TRUE(m_log.contains("Authentication Failed or bad 2FA code or Bad Dev Auth Code")) << m_log.dump();
    EXPECT_EQ(events.events(), (std::vector<EventRecorder::Event>{EventRecorder::Event{7, "", 0}}));
    EXPECT_TRUE(childrenOf(editRoot()).empty());
}

// ---- Sweeps ----

TEST_F(QuickEditTest, EditIsUploadedAtTheNextSweepAndTheRecordFollows) {
    FSWebEditWorker& worker = makeWorker();
    std::string folder = addCopy("/user1/docs/a.txt", "old");
    // 3 bytes replaced by 11 ("new content"), so both checksum and size change.
    writeFile(folder + "/a.txt", "new content");
    EventRecorder events;
    worker.doProcessChange();
    EXPECT_EQ(serverContent("/user1/docs/a.txt"), "new content");
    Nuvaro::Data::VariantRow record = recordOf(folder);
    EXPECT_EQ(record.getField("checksum").getString(), checksumOf(folder + "/a.txt"));
    EXPECT_EQ(record.getField("size").getUInt64(), 11u);
    EXPECT_EQ(events.events(), (std::vector<EventRecorder::Event>{EventRecorder::Event{4, "a.txt saved to cloud", 0}}));
    // The log names the server folder and the copy's local path.
    EXPECT_TRUE(m_log.contains("Uploaded File OK: /user1/docs from " + folder + "/a.txt")) << m_log.dump();
    // Unchanged since: nothing more is sent.
    worker.doProcessChange();
    EXPECT_EQ(server.requests("/upload").size(), 1u);
    EXPECT_TRUE(exists(folder + "/a.txt"));
}

TEST_F(QuickEditTest, UnchangedCopyIsRemovedWhenItsRecordIsMoreThan25MinutesOld) {
    FSWebEditWorker& worker = makeWorker();
    struct Case {
        long minutesAgo;
        bool removed;
    };
    // The limit is strict: 25 minutes is kept, 26 is removed.
    const Case cases[] = {{0, false}, {24, false}, {25, false}, {26, true}, {600, true}};
    for (const Case& c : cases) {
        std::string folder = addCopy("/user1/a.txt", "same", c.minutesAgo);
        worker.doProcessChange();
        EXPECT_EQ(!exists(folder), c.removed) << c.minutesAgo;
        // A kept folder is wiped so the next case's sweep sees only its own folder.
        if (exists(folder))
            greedyRecursiveWipe(folder);
    }
    EXPECT_TRUE(m_log.contains("Adding to Delete List for : ")) << m_log.dump();
    EXPECT_TRUE(m_log.contains("[*****] Removed Quick Edit File : "));
    EXPECT_TRUE(m_log.contains("[*****] Removed Quick Edit Folder : "));
    EXPECT_TRUE(m_log.contains("No Checksum Change Detected, Skipping : "));
    // Unchanged copies are never uploaded, old or new.
    EXPECT_TRUE(server.requests("/upload").empty());
}

// An edit recorded long ago is uploaded, not aged out; its record then
// counts from the upload.
TEST_F(QuickEditTest, EditedCopyWithAnOldRecordIsUploadedNotRemoved) {
    FSWebEditWorker& worker = makeWorker();
    std::string folder = addCopy("/user1/a.txt", "old", 600);
    writeFile(folder + "/a.txt", "edited");
    // The first sweep uploads the edit and renews the record. The second therefore finds a recent
    // unchanged copy and keeps it.
    worker.doProcessChange();
    worker.doProcessChange();
    EXPECT_TRUE(exists(folder + "/a.txt"));
    EXPECT_EQ(serverContent("/user1/a.txt"), "edited");
}

struct FolderCase {
    const char* name;
    std::function<void(const std::string& folder)> damage;
    bool removed;
    const char* logLine;  // "{child}" stands for the folder's name, "{copy}" for the copy's path
};

TEST_F(QuickEditTest, FoldersWithIncompleteRecordsOrMissingCopies) {
    FSWebEditWorker& worker = makeWorker();
    // The field names are string literals, so the pointer each returned lambda captures stays
    // valid when the case runs.
    auto dropField = [](const char* field) {
        return [field](const std::string& folder) {
            Nuvaro::Data::VariantRow record = recordOf(folder);
            record.removeField(field);
            EXPECT_TRUE(record.write(folder + "/editinfo.xml"));
        };
    };
    auto setName = [](const char* name) {
        return [name](const std::string& folder) {
            Nuvaro::Data::VariantRow record = recordOf(folder);
            record["name"] = name;
            EXPECT_TRUE(record.write(folder + "/editinfo.xml"));
        };
    };
    // Records lacking checksum, path, size or modified, and folders whose copy is gone, are
    // removed. A missing, outward-leading or self-naming name, an unreadable record, or a copy
    // that cannot be read keeps the folder.
    const FolderCase cases[] = {
        {"no checksum", dropField("checksum"), true, nullptr},
        {"no path", dropField("path"), true, nullptr},
        {"no size", dropField("size"), true, nullptr},
        {"no modified", dropField("modified"), true, nullptr},
        {"no name", dropField("name"), false, "Missing name in editinfo : {child}"},
        {"a name leading out", setName("../a.txt"), false, "Missing name in editinfo : {child}"},
        {"the record's own name", setName("editinfo.xml"), false, "Missing name in editinfo : {child}"},
        {"a record that is no XML", [](const std::string& f) { writeFile(f + "/editinfo.xml", "<config"); }, false,
         "Error reading edit info in path : {child}"},
        {"no record", [](const std::string& f) { Poco::File(f + "/editinfo.xml").remove(); }, false,
         "Error reading edit info in path : {child}"},
        {"the copy deleted", [](const std::string& f) { Poco::File(f + "/a.txt").remove(); }, true,
         "File Doesn't Exist Exception  : {copy}"},
        {"the copy unreadable", [](const std::string& f) {
             // A folder in the copy's place makes it exist but unreadable as a file.
             Poco::File(f + "/a.txt").remove();
             Poco::File(f + "/a.txt").createDirectory();
         }, false, "Cannot read the quick edit file, trying again at the next check : {copy}"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.channel().clear();
        // Every case's record is 600 minutes old, so any folder the sweep took as old and
        // unchanged would be removed; the "removed" column shows which damage still lets that
        // happen.
        std::string folder = addCopy("/user1/a.txt", "a", 600);
        c.damage(folder);
        worker.doProcessChange();
        EXPECT_EQ(!exists(folder), c.removed);
        if (c.logLine) {
            std::string line = c.logLine;
            std::string child = Poco::Path(folder).getFileName();
            // "{child}" is 7 characters long and "{copy}" 6, the lengths replaced below.
            std::string::size_type at;
            if ((at = line.find("{child}")) != std::string::npos)
                line.replace(at, 7, child);
            if ((at = line.find("{copy}")) != std::string::npos)
                line.replace(at, 6, folder + "/a.txt");
            EXPECT_TRUE(m_log.contains(line)) << m_log.dump();
        }
        if (exists(folder))
            greedyRecursiveWipe(folder);
    }
}

struct UploadFailure {
    const char* name;
    TestFault fault;
    bool storedAnyway;  // the server kept the bytes, its answer was lost
};

TEST_F(QuickEditTest, FailedUploadKeepsTheCopyAndIsRetriedAtTheNextSweep) {
    FSWebEditWorker& worker = makeWorker();
    // A 200 reply whose body reports failure, a connection dropped after the server stored the
    // bytes, and a 500 reply.
    const UploadFailure failures[] = {
        {"refused by the server", TestFault::withBody("/upload", "Failed: quota exceeded"), false},
        {"answer lost", TestFault::dropAfter("/upload", 0), true},
        {"server error", TestFault::withStatus("/upload", 500, "boom"), false},
    };
    for (const UploadFailure& failure : failures) {
        SCOPED_TRACE(failure.name);
        std::string folder = addCopy("/user1/a.txt", "old", 600);
        std::string recorded = recordOf(folder).getField("checksum").getString();
        writeFile(folder + "/a.txt", std::string("edit ") + failure.name);
        // times = 1 hits only this sweep's upload, so the retry gets through.
        TestFault once = failure.fault;
        once.times = 1;
        server.addFault(once);
        EventRecorder events;
        worker.doProcessChange();
        EXPECT_TRUE(exists(folder + "/a.txt"));
        // After a failure the record keeps its old checksum, so the next sweep still sees the edit
        // as new.
        EXPECT_EQ(recordOf(folder).getField("checksum").getString(), recorded);
        // When only the answer was lost, the server already holds the edit; otherwise it still
        // holds "old".
        EXPECT_EQ(serverContent("/user1/a.txt"), failure.storedAnyway ? std::string("edit ") + failure.name : "old");
        EXPECT_EQ(events.events(),
                  (std::vector<EventRecorder::Event>{EventRecorder::Event{4, "a.txt error saving to cloud", 0}}));
        // Cleared so that the count below is the retry's uploads alone.
        server.clearRequests();
        worker.doProcessChange();
        EXPECT_EQ(server.requests("/upload").size(), 1u);
        EXPECT_EQ(serverContent("/user1/a.txt"), std::string("edit ") + failure.name);
        EXPECT_EQ(recordOf(folder).getField("checksum").getString(), checksumOf(folder + "/a.txt"));
        EXPECT_TRUE(exists(folder + "/a.txt"));
        // Each failure case ends with its folder gone, so the next case's sweep has one folder.
        greedyRecursiveWipe(folder);
    }
}

// An exception while an edited copy is being sent (here: no runner to take
// the account from) must not remove the copy: it may hold the user's only
// edit. The copy stays and is sent by a later sweep.
TEST_F(QuickEditTest, ExceptionWhileUploadingKeepsTheEditedCopy) {
    // Makes the runner and m_worker, which does the final successful sweep.
    makeWorker();
    std::string folder = addCopy("/user1/a.txt", "old", 600);
    writeFile(folder + "/a.txt", "edited");
    {
        // No runner is given, so the upload throws. Two sweeps show a repeated failure keeps the
        // copy too. The scope ends this worker before m_worker sweeps.
        FSWebEditWorker orphan("", editRoot(), nullptr);
        orphan.doProcessChange();
        orphan.doProcessChange();
    }
    EXPECT_TRUE(exists(folder + "/a.txt"));
    EXPECT_TRUE(m_log.contains("Unexpected Exception  : " + folder + "/a.txt")) << m_log.dump();
    m_worker->doProcessChange();
    EXPECT_EQ(serverContent("/user1/a.txt"), "edited");
}

TEST_F(QuickEditTest, RefusedLoginNeverRemovesAnEditedCopy) {
    FSWebEditWorker& worker = makeWorker("wrong password");
    std::string folder = addCopy("/user1/a.txt", "old", 600);
    writeFile(folder + "/a.txt", "edited");
    EventRecorder events;
    worker.doProcessChange();
    worker.doProcessChange();
    EXPECT_TRUE(exists(folder + "/a.txt"));
    // Each sweep's failed login raises one event of code 7 with no text, and the edited,
    // 600-minute-old copy survives both sweeps.
    EXPECT_EQ(events.events(), (std::vector<EventRecorder::Event>{EventRecorder::Event{7, "", 0},
                                                                  EventRecorder::Event{7, "", 0}}));
    EXPECT_TRUE(m_log.contains("Authentication Failed or bad 2FA code or Dev Code Invalid")) << m_log.dump();
}

TEST_F(QuickEditTest, UnreachableServerKeepsTheEditedCopy) {
    FSWebEditWorker& worker = makeWorker();
    std::string folder = addCopy("/user1/a.txt", "old", 600);
    writeFile(folder + "/a.txt", "edited");
    // With the test server stopped, the login cannot connect at all.
    server.stop();
    EventRecorder events;
    worker.doProcessChange();
    EXPECT_TRUE(exists(folder + "/a.txt"));
    EXPECT_EQ(events.events(),
              (std::vector<EventRecorder::Event>{EventRecorder::Event{4, "Failed Login to save edited file", 0}}));
    EXPECT_TRUE(m_log.contains("Failed Login to save file back : /user1 from " + folder + "/a.txt")) << m_log.dump();
}

// Saved by the user after the sweep found it old and unchanged, before the
// removal: the copy now holds an edit and stays, for the next sweep to send.
TEST_F(QuickEditTest, CopySavedDuringTheSweepIsNotRemoved) {
    FSWebEditWorker& worker = makeWorker();
    std::string folder = addCopy("/user1/a.txt", "old", 600);
    std::vector<DelInfo> removals;
    // collectChanges and removeFolders are a sweep's two halves, split here to put a save between
    // them. The one folder listed is old and unchanged at that moment.
    worker.collectChanges(removals);
    ASSERT_EQ(removals.size(), 1u);
    writeFile(folder + "/a.txt", "saved just now");
    // The removal looks at the copy again and finds the new content, so it removes nothing.
    worker.removeFolders(removals);
    EXPECT_TRUE(exists(folder + "/a.txt"));
    worker.doProcessChange();
    EXPECT_EQ(serverContent("/user1/a.txt"), "saved just now");
}

TEST_F(QuickEditTest, OnlyRealFoldersBelowTheRootAreExamined) {
    FSWebEditWorker& worker = makeWorker();
    std::string outside = addCopy("/user1/a.txt", "a", 600);
    std::string elsewhere = m_tmp / "elsewhere";
    // The folder is moved outside the root and reached only through the link "link". A plain file
    // sits beside it in the root.
    Poco::File(outside).renameTo(elsewhere);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (editRoot() + "/link").c_str()), 0);
    writeFile(editRoot() + "/note.txt", "n");
    worker.doProcessChange();
    // The linked folder is old and unchanged, yet nothing in it is removed, and the root still
    // holds exactly the link and the file.
    EXPECT_TRUE(exists(elsewhere + "/a.txt"));
    EXPECT_TRUE(exists(elsewhere + "/editinfo.xml"));
    EXPECT_EQ(childrenOf(editRoot()), (std::vector<std::string>{"link", "note.txt"}));
}

TEST_F(QuickEditTest, SweepAfterShutdownRemovesNothing) {
    FSWebEditWorker& worker = makeWorker();
    std::string folder = addCopy("/user1/a.txt", "a", 600);
    // After shutdown a sweep leaves even a 600-minute-old unchanged copy in place.
    worker.shutdown();
    worker.doProcessChange();
    EXPECT_TRUE(exists(folder + "/a.txt"));
}

TEST_F(QuickEditTest, MissingRootIsLoggedAndSweepsNothing) {
    FSWebEditWorker& worker = makeWorker();
    // No copy was added, so the root was never made. Only startup makes it.
    worker.doProcessChange();
    EXPECT_TRUE(m_log.contains("Error listing children for Path : " + editRoot())) << m_log.dump();
}

// ---- The running worker ----

FSWebEditWorker::Intervals fast() {
    FSWebEditWorker::Intervals intervals;
    intervals.queueWaitMs = 50;
    // No idle sweep comes during a test, so an upload in the monitor test can only be the
    // monitor's doing.
    intervals.idleWaits = 1000000;
    intervals.changePauseMs = 20;
    intervals.monitor.settleMs = 50;
    return intervals;
}

TEST_F(QuickEditTest, MonitorWakesTheWorkerWhichUploadsTheEdit) {
    TestRunner& runner = makeLocalRunner();
    storeAccountOnly(runner);
    // The root does not exist yet: startup makes it, so that it is watched.
    m_worker.reset(new FSWebEditWorker("", editRoot(), &runner, fast()));
    m_worker->startup();
    EXPECT_TRUE(exists(editRoot()));
    // Idle before the copy is added, so the download happens while the worker watches.
    EXPECT_TRUE(waitUntil([&] { return m_worker->isIdle(); }));
    // A download made while the worker runs, then an edit of it.
    std::string folder = addCopy("/user1/docs/a.txt", "old");
    // 200 ms, four times the 50 ms settle time, lie between the folder's creation and the edit.
    Poco::Thread::sleep(200);
    writeFile(folder + "/a.txt", "edited while running");
    EXPECT_TRUE(waitUntil([&] { return serverContent("/user1/docs/a.txt") == "edited while running"; }))
        << m_log.dump();
    // This line is logged by a sweep started by a change, which the idle-sweep test below checks
    // is absent.
    EXPECT_TRUE(m_log.contains("********* Checking WebEDIT Folders *********"));
    EXPECT_TRUE(m_worker->shutdown());
}

TEST_F(QuickEditTest, IdleSweepRemovesStaleCopiesWithoutAChange) {
    TestRunner& runner = makeLocalRunner();
    storeAccountOnly(runner);
    // The copy is old and unchanged before the worker starts, so no change is ever seen for it.
    std::string folder = addCopy("/user1/a.txt", "a", 600);
    FSWebEditWorker::Intervals intervals = fast();
    intervals.queueWaitMs = 10;
    // Three 10 ms waits with nothing queued bring an idle sweep, which removes the folder.
    intervals.idleWaits = 3;
    m_worker.reset(new FSWebEditWorker("", editRoot(), &runner, intervals));
    m_worker->startup();
    EXPECT_TRUE(waitUntil([&] { return !exists(folder); })) << m_log.dump();
    EXPECT_FALSE(m_log.contains("********* Checking WebEDIT Folders *********"));
}

TEST_F(QuickEditTest, ShutdownIsPromptWithTheRealWaits) {
    TestRunner& runner = makeLocalRunner();
    storeAccountOnly(runner);
    // Default intervals: the real waits, not fast().
    m_worker.reset(new FSWebEditWorker("", editRoot(), &runner));
    m_worker->startup();
    EXPECT_TRUE(waitUntil([&] { return m_worker->isIdle(); }));
    Poco::Timestamp began;
    EXPECT_TRUE(m_worker->shutdown());
    // Resolution is 1,000,000 µs, so the bound is 2 s.
    EXPECT_LT(began.elapsed(), 2 * Poco::Timestamp::resolution());
    EXPECT_FALSE(m_worker->isIdle());
    EXPECT_TRUE(m_log.contains("FSWebEditWorker Thread exited"));
    EXPECT_TRUE(m_log.contains("FSMonitorWebEdit Thread exited"));
    // A second shutdown still reports success.
    EXPECT_TRUE(m_worker->shutdown());
}

} // namespace
} // namespace LocalTest
