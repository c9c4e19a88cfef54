// Staged downloads (doDownloadFiles) against the test server with real
// files: which records are fetched (one table of the skip rules), where and
// how downloads land, the access check under /EXTERNAL/, failures, and the
// size of the pool. serverChanges is filled by the tests as the delta step
// would fill it.

#include "TransferFixture.h"

#include "EventRecorder.h"
#include "FSActivity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace EngineTest {

using CloudSyncTest::EventRecorder;

namespace {

using Nuvaro::Sync::FSActivity;

// Fixture helpers fill the worker's serverChanges as the delta step would and arrange local,
// staged and database state before a doDownloadFiles call. Tests then read the results back from
// the server's recorded requests and from the staging cache.
class Downloads : public TransferTest {
protected:
    // Logs the worker in with the extra settings.
    void start(const std::map<std::string, std::string>& extra = {}) {
        // Extra settings are merged into m_settings before logIn runs, so the login uses them. A
        // key that is already present is overwritten.
        for (const auto& setting : extra)
            m_settings[setting.first] = setting.second;
        ASSERT_TRUE(logIn());
        // Login traffic is cleared so that later counts, such as loginguest or downloadfile
        // requests, cover only the step under test.
        server.clearRequests();
    }

    // The record is built from the server's current state, so the file must already be on the
    // server. The same pointer is both appended and returned, so a test can change its flags or
    // attributes after adding it and the worker sees the change.
    FSSyncRecordPtr addToDelta(const std::string& serverPath) {
        FSSyncRecordPtr record = serverRecord(serverPath);
        m_worker->pass.serverChanges.push_back(record);
        return record;
    }

    // The server paths the worker asked to download.
    std::set<std::string> downloaded() {
        std::set<std::string> paths;
        // The result is a set, so two requests for the same path count once. Counting requests
        // therefore relies on the expected per-request numbers elsewhere.
        for (const RecordedRequest& sent : server.requests("/core/downloadfile"))
            paths.insert(sent.queryField("filepath"));
        return paths;
    }

    static void setTime(const std::string& path, const Poco::Timestamp& time) {
        Poco::File(path).setLastModified(time);
    }
    // The local file of the record, uploaded in this pass with `content` of
    // `time`.
    void uploaded(const FSSyncRecordPtr& record, const std::string& content, const Poco::Timestamp& time) {
        const std::string path = localPath(record->getFullPath());
        writeFile(path, content);
        setTime(path, time);
        // The file's local version is registered under the record's server path. The skip table
        // expects a skip only while the server still holds exactly those bytes (mine.txt), and a
        // fetch when it does not (theirs.txt).
        m_worker->uploadedThisPass.insert(record->getFullPath(), Nuvaro::LocalFileVersion::of(path));
    }
    // The record's local file holds `content` of `time`, and the records
    // say it was last synced so (its own record, of that size and second):
    // unchanged since its last sync.
    void synced(const FSSyncRecordPtr& record, const std::string& content, const Poco::Timestamp& time) {
        const std::string path = localPath(record->getFullPath());
        writeFile(path, content);
        setTime(path, time);
        // A copy is stored so the delta's record keeps the server's size and time while the
        // database row gets the local content's size and second.
        Nuvaro::Sync::FSSyncRecord stored(*record);
        stored.setSize(static_cast<Poco::Int64>(content.size()));
        stored.setModified(time.utcTime());
        // A failed ASSERT here returns only from this helper; the calling test goes on.
        ASSERT_TRUE(m_db->FSSyncRecordAdd(&stored));
    }
};

// Each row names a case for SCOPED_TRACE, gives a server path, arranges state once its record is
// in the delta, and says whether a downloadfile request is expected.
TEST_F(Downloads, TheSkipRulesDecideWhichRecordsAreDownloaded) {
    start();
    struct Row {
        const char* what;
        std::string path;
        std::function<void(FSSyncRecordPtr&)> arrange;
        bool fetched;
    };
    // Every row path sits under /user1/rules, beside the two folders the test creates there.
    auto file = [](const std::string& name) { return "/user1/rules/" + name; };
    std::vector<Row> rows = {
        {"a new file", file("new.txt"), [](FSSyncRecordPtr&) {}, true},
        {"a deleted record", file("deleted.txt"), [](FSSyncRecordPtr& r) { r->setIsDeleted(true); },
         false},
        {"flags exactly SKIP", file("skip.txt"), [](FSSyncRecordPtr& r) { r->setFlags("SKIP"); }, false},
        {"SKIP among other flags", file("skipx.txt"), [](FSSyncRecordPtr& r) { r->setFlags("SKIP,x"); },
         true},
        // The echo of this pass's upload: the record is the version sent.
        {"uploaded in this pass", file("mine.txt"),
         [this](FSSyncRecordPtr& r) { uploaded(r, *server.fileContent(kUser, r->getFullPath()), wholeSecond(0)); },
         false},
        // Another computer's version landed after the upload.
        {"uploaded in this pass, the server holds another version", file("theirs.txt"),
         [this](FSSyncRecordPtr& r) { uploaded(r, "my own edit", wholeSecond(-3600)); }, true},
        {"local file unchanged (same size, same second)", file("same.txt"),
         [this](FSSyncRecordPtr& r) {
             // 0.6 s into the same second
             synced(r, *server.fileContent(kUser, r->getFullPath()), wholeSecond(0) + 600000);
         },
         false},
        // A size and a second prove nothing of an edit waiting here: its
        // bytes decide in the apply step.
        {"a file created here, of the server's size and second", file("created.txt"),
         [this](FSSyncRecordPtr& r) {
             // No stored record exists here. "MY CONTENT!" is 11 bytes, the same as "NEW CONTENT",
             // and it carries the same second, yet the row expects a fetch.
             writeFile(localPath(r->getFullPath()), "MY CONTENT!");
             setTime(localPath(r->getFullPath()), wholeSecond(0));
         },
         true},
        {"an edit made here, of the server's size and second", file("edited.txt"),
         [this](FSSyncRecordPtr& r) {
             // The database says the last sync was 9 bytes ("as synced") an hour earlier. The file
             // now matches the server's 11 bytes and second, yet it differs from its last sync, so
             // it is fetched.
             synced(r, "as synced", wholeSecond(-3600));
             writeFile(localPath(r->getFullPath()), "MY CONTENT!");
             setTime(localPath(r->getFullPath()), wholeSecond(0));
         },
         true},
        {"a file in the send list, of the server's size and second", file("sending.txt"),
         [this](FSSyncRecordPtr& r) {
             // The local file matches both the server and its stored record, but a copy of the
             // record in localChanges still makes the download go ahead.
             synced(r, "MY CONTENT!", wholeSecond(0));
             m_worker->localChanges.push_back(FSSyncRecordPtr(new Nuvaro::Sync::FSSyncRecord(*r)));
         },
         true},
        {"server file changed to the same size", file("samesize.txt"),
         [this](FSSyncRecordPtr& r) {
             // The size is 11 bytes on both sides, but the local time is an hour before the
             // server's second 0, so it is fetched.
             writeFile(localPath(r->getFullPath()), "OLD CONTENT");
             setTime(localPath(r->getFullPath()), wholeSecond(-3600));
         },
         true},
        {"local file of another size", file("other.txt"),
         [this](FSSyncRecordPtr& r) {
             // One byte against the server's 11, at the same second.
             writeFile(localPath(r->getFullPath()), "x");
             setTime(localPath(r->getFullPath()), wholeSecond(0));
         },
         true},
        {"a dangling link in place of the local file", file("link.txt"),
         [this](FSSyncRecordPtr& r) {
             // The parent folder has to exist before symlink can create the link. The target
             // "nowhere" is relative and never created, so the link dangles.
             Poco::File(localPath("/user1/rules")).createDirectories();
             ASSERT_EQ(::symlink("nowhere", localPath(r->getFullPath()).c_str()), 0);
         },
         true},
        // The user's link stays a link: the server's file goes beside it.
        {"a link to a file of the server's size and second, unchanged since its last sync", file("linked.txt"),
         [this](FSSyncRecordPtr& r) {
             // The synced file is moved away and a link to it takes its place. Following the link
             // still shows the server's size and second, but the row expects a fetch.
             synced(r, *server.fileContent(kUser, r->getFullPath()), wholeSecond(0));
             const std::string elsewhere = m_tmp / "linked-elsewhere.txt";
             Poco::File(localPath(r->getFullPath())).renameTo(elsewhere);
             ASSERT_EQ(::symlink(elsewhere.c_str(), localPath(r->getFullPath()).c_str()), 0);
         },
         true},
        {"stale staged file of the same size", file("stale.txt"),
         [this](FSSyncRecordPtr& r) {
             // A leftover staged copy of the right size but an hour old is not trusted and is
             // downloaded again.
             writeFile(stagedPath(r->getFullPath()), "OLD CONTENT");
             setTime(stagedPath(r->getFullPath()), wholeSecond(-3600));
         },
         true},
        {"complete staged file", file("staged.txt"),
         [this](FSSyncRecordPtr& r) {
             // A staged copy with the server's bytes and second counts as complete, so no request
             // is made.
             writeFile(stagedPath(r->getFullPath()), *server.fileContent(kUser, r->getFullPath()));
             setTime(stagedPath(r->getFullPath()), wholeSecond(0));
         },
         false},
    };
    // Every row's server file is put in place before any record is built, each holding 11 bytes at
    // second 0.
    for (Row& row : rows)
        server.putFile(kUser, row.path, "NEW CONTENT", wholeSecond(0));
    // Of the two server folders, only "here" also exists locally.
    server.makeFolder(kUser, "/user1/rules/here");
    server.makeFolder(kUser, "/user1/rules/there");
    Poco::File(localPath("/user1/rules/here")).createDirectories();
    // arrange runs after the record enters the delta, so changes to flags reach the worker through
    // the shared pointer.
    for (Row& row : rows) {
        FSSyncRecordPtr record = addToDelta(row.path);
        row.arrange(record);
    }
    addToDelta("/user1/rules/here");
    addToDelta("/user1/rules/there");

    EXPECT_TRUE(m_worker->doDownloadFiles("/user1", false));

    std::set<std::string> fetched = downloaded();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(fetched.count(row.path), row.fetched ? 1u : 0u);
        if (row.fetched) {
            EXPECT_EQ(readFile(stagedPath(row.path)), "NEW CONTENT");
        }
    }
    // There are 16 rows, and 5 of them are not fetched (deleted, skip, mine, same, staged), which
    // leaves 11. The two folders add no downloadfile request.
    EXPECT_EQ(fetched.size(), 11u);
    // The apply step takes only the echo for this client's own upload.
    EXPECT_TRUE(m_worker->uploadedThisPass.contains(file("mine.txt")));
    EXPECT_FALSE(m_worker->uploadedThisPass.contains(file("theirs.txt")));
    // A folder is staged as a folder, only when it is missing locally.
    EXPECT_FALSE(Poco::File(stagedPath("/user1/rules/here")).exists());
    EXPECT_TRUE(Poco::File(stagedPath("/user1/rules/there")).isDirectory());
    // Skipped records leave nothing in the cache.
    EXPECT_FALSE(Poco::File(stagedPath(file("skip.txt"))).exists());
    EXPECT_FALSE(Poco::File(stagedPath(file("same.txt"))).exists());
    // A successful step leaves the worker logged in.
    EXPECT_TRUE(m_worker->flags.loggedIn);
}

// A record with the attributes "x," should be staged with the owner's execute bit. A record with
// none should be staged without it.
TEST_F(Downloads, DownloadsLandInTheCacheWithTheRecordsTimeAndAttributes) {
    start();
    server.putFile(kUser, "/user1/bin/run.sh", "#!/bin/sh\n", wholeSecond(7));
    server.putFile(kUser, "/user1/bin/notes.txt", "notes", wholeSecond(9));
    addToDelta("/user1/bin/run.sh")->setAttribs("x,");
    addToDelta("/user1/bin/notes.txt");
    // The recorder is built with three event ids, but the only event expected afterwards has id
    // 10.
    EventRecorder events({11, 14, 15});

    ASSERT_TRUE(m_worker->doDownloadFiles("/user1", false));

    // The mapping is seen in this path: /user1/bin/run.sh is staged under .cache/My
    // Files/bin/run.sh.
    EXPECT_EQ(readFile(dataRoot() + "/.cache/My Files/bin/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(Poco::File(stagedPath("/user1/bin/run.sh")).getLastModified().epochTime(), wholeSecond(7).epochTime());
    EXPECT_EQ(Poco::File(stagedPath("/user1/bin/notes.txt")).getLastModified().epochTime(),
              wholeSecond(9).epochTime());
    struct stat info {};
    ASSERT_EQ(::stat(stagedPath("/user1/bin/run.sh").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    ASSERT_EQ(::stat(stagedPath("/user1/bin/notes.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IXUSR, 0u);
    // Nothing reaches the sync folder before the apply step.
    EXPECT_FALSE(Poco::File(localPath("/user1/bin/run.sh")).exists());
    // The single expected event carries the record count of the delta: 2 here, and 0 in the
    // empty-delta test.
    EXPECT_EQ(events.events(), (std::vector<EventRecorder::Event>{EventRecorder::Event{10, "Downloading Changes", 2}}));
    // The status shows the last record in delta order as position/total and the file name without
    // its folder.
    EXPECT_EQ(m_worker->getSyncStatus(), "Downloading: (2/2) notes.txt");
}

// With checkcrc set to 1, same.txt matches by content despite an hour's time gap and is not
// fetched. differs.txt matches its stored record in size and second but is fetched. The complete
// staged copy and the link are downloaded anyway.
TEST_F(Downloads, WithChecksumsOnTheChecksumDecidesAndStagedFilesAreFetchedAgain) {
    start({{"checkcrc", "1"}});
    server.putFile(kUser, "/user1/crc/same.txt", "NEW CONTENT", wholeSecond(0));
    server.putFile(kUser, "/user1/crc/differs.txt", "NEW CONTENT", wholeSecond(0));
    server.putFile(kUser, "/user1/crc/staged.txt", "NEW CONTENT", wholeSecond(0));
    server.putFile(kUser, "/user1/crc/linked.txt", "NEW CONTENT", wholeSecond(0));
    writeFile(localPath("/user1/crc/same.txt"), "NEW CONTENT");
    setTime(localPath("/user1/crc/same.txt"), wholeSecond(-3600)); // the time alone does not decide
    writeFile(stagedPath("/user1/crc/staged.txt"), "NEW CONTENT");
    setTime(stagedPath("/user1/crc/staged.txt"), wholeSecond(0));
    // A link to the server's bytes stays the user's link: the server's file
    // goes beside it.
    writeFile(m_tmp / "linked-elsewhere.txt", "NEW CONTENT");
    ASSERT_EQ(::symlink((m_tmp / "linked-elsewhere.txt").c_str(), localPath("/user1/crc/linked.txt").c_str()), 0);
    for (const char* path :
         {"/user1/crc/same.txt", "/user1/crc/differs.txt", "/user1/crc/staged.txt", "/user1/crc/linked.txt"})
        addToDelta(path);
    // Unchanged since its last sync: neither does the time decide here.
    synced(boost::dynamic_pointer_cast<FSSyncRecord>(m_worker->pass.serverChanges[1]), "OLD CONTENT",
           wholeSecond(0));

    // The step has to succeed before the downloaded set and the checksum request count are
    // checked.
    ASSERT_TRUE(m_worker->doDownloadFiles("/user1", false));

    EXPECT_EQ(downloaded(), (std::set<std::string>{"/user1/crc/differs.txt", "/user1/crc/staged.txt",
                                                   "/user1/crc/linked.txt"}));
    // Four records lead to exactly two checksum requests.
    EXPECT_EQ(server.requests("/app/sync/getchecksum").size(), 2u);
}

TEST_F(Downloads, NoAccessUnderExternalIsRememberedForTheFolder) {
    start();
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        server.putFile(kUser, std::string("/EXTERNAL/share1/") + name, name);
    for (const char* name : {"d.txt", "e.txt"})
        server.putFile(kUser, std::string("/EXTERNAL/share2/") + name, name);
    // This makes share1 the folder without access, while share2 and the /user1 path stay
    // reachable.
    server.setAccess(kUser, "/EXTERNAL/share1", true, false);
    std::vector<FSSyncRecordPtr> denied;
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        denied.push_back(addToDelta(std::string("/EXTERNAL/share1/") + name));
    addToDelta("/EXTERNAL/share2/d.txt");
    addToDelta("/EXTERNAL/share2/e.txt");
    // Only a path that begins with the external area is checked.
    server.putFile(kUser, "/user1/EXTERNAL/f.txt", "f.txt");
    addToDelta("/user1/EXTERNAL/f.txt");
    CloudSyncTest::LogCapture log({"Sync"});

    // The step is started for /EXTERNAL/share1, but the delta also holds share2 and /user1
    // records, and they are processed too.
    EXPECT_TRUE(m_worker->doDownloadFiles("/EXTERNAL/share1", false));

    // One request for the denied folder, one per file of the granted one.
    EXPECT_EQ(server.requests("/core/getaccessdetailsforpath").size(), 3u);
    // Only the folder is remembered as denied, not its files.
    EXPECT_EQ(m_worker->pass.noAccessPaths, (std::set<std::string>{"/EXTERNAL/share1"}));
    for (const FSSyncRecordPtr& record : denied) {
        // Denied records are marked with exactly "SKIP". By the skip table, that is the one flag
        // value that blocks a download.
        EXPECT_EQ(record->getFlags(), "SKIP");
        EXPECT_TRUE(log.contains("Download SKIPPED: No Access to Path " + record->getFullPath())) << log.dump();
    }
    for (const RecordedRequest& asked : server.requests("/core/getaccessdetailsforpath"))
        EXPECT_EQ(asked.formField("fullpath").rfind("/EXTERNAL/", 0), 0u) << asked.formField("fullpath");
    EXPECT_EQ(downloaded(), (std::set<std::string>{"/EXTERNAL/share2/d.txt", "/EXTERNAL/share2/e.txt",
                                                   "/user1/EXTERNAL/f.txt"}));
    // External paths are staged under .cache/Network Folders, with the /EXTERNAL prefix removed.
    EXPECT_EQ(readFile(dataRoot() + "/.cache/Network Folders/share2/d.txt"), "d.txt");
}

TEST_F(Downloads, AFailedAccessRequestIsReportedAndFailsTheStep) {
    start();
    server.putFile(kUser, "/EXTERNAL/share1/a.txt", "a");
    addToDelta("/EXTERNAL/share1/a.txt");
    // With the access check answering 500, there is no access decision for a.txt.
    server.addFault(TestFault::withStatus("/core/getaccessdetailsforpath", 500));

    EXPECT_FALSE(m_worker->doDownloadFiles("/EXTERNAL/share1", false));

    std::vector<boost::shared_ptr<FSActivity>> errors;
    ASSERT_TRUE(m_db->activityCollectionGet(errors, FSActivity::TypeError));
    ASSERT_EQ(errors.size(), 1u);
    // The message names only the file, while fullPath keeps the whole server path.
    EXPECT_EQ(errors[0]->message, "Access Details Check FAILED from server: a.txt");
    EXPECT_EQ(errors[0]->fullPath, "/EXTERNAL/share1/a.txt");
    EXPECT_TRUE(downloaded().empty());
}

// gone.txt is put on the server, added to the delta, and then removed, so its record exists but
// its download fails.
TEST_F(Downloads, AFailedDownloadIsRecheckedReportedAndFailsTheStepAfterTheOthers) {
    start();
    for (const char* name : {"a.txt", "b.txt", "gone.txt", "c.txt"})
        server.putFile(kUser, std::string("/user1/f/") + name, name);
    for (const char* name : {"a.txt", "b.txt", "gone.txt", "c.txt"})
        addToDelta(std::string("/user1/f/") + name);
    server.removeItem(kUser, "/user1/f/gone.txt");

    EXPECT_FALSE(m_worker->doDownloadFiles("/user1", false));

    // A failed download also leaves the worker logged out.
    EXPECT_FALSE(m_worker->flags.loggedIn);
    // Only the failed record is rechecked with the server, once, by its path.
    auto rechecks = server.requests("/app/sync/recheckrecord");
    ASSERT_EQ(rechecks.size(), 1u);
    EXPECT_EQ(rechecks[0].formField("path"), "/user1/f/gone.txt");
    std::vector<boost::shared_ptr<FSActivity>> errors;
    ASSERT_TRUE(m_db->activityCollectionGet(errors, FSActivity::TypeError));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->fullPath, "/user1/f/gone.txt");
    EXPECT_EQ(errors[0]->message.rfind("Failed Download: ", 0), 0u) << errors[0]->message;
    // The jobs started before the failure was seen finished normally.
    EXPECT_EQ(readFile(stagedPath("/user1/f/a.txt")), "a.txt");
    EXPECT_FALSE(Poco::File(stagedPath("/user1/f/gone.txt")).exists());
}

// Each case gives maxthreads, a number of records, and the expected slot logins. For example, 5
// with 2 records gives 2, 2 with 4 records gives 2, 0 or "garbage" gives 1, and 5 with no records
// still gives 1.
TEST_F(Downloads, ThePoolHasOneToMaxthreadsSlotsAndNeverMoreThanRecords) {
    struct Case {
        const char* maxthreads;
        int records;
        std::size_t logins;
    } cases[] = {{"5", 2, 2}, {"2", 4, 2}, {"0", 2, 1}, {"garbage", 2, 1}, {"5", 0, 1}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.maxthreads) + " with " + std::to_string(c.records));
        // Each round uses its own folder, so the files of earlier rounds do not mix into the
        // count.
        const std::string folder = "/user1/n" + std::to_string(++round) + "/";
        m_settings["maxthreads"] = c.maxthreads;
        ASSERT_TRUE(logIn());
        // Requests are cleared after the round's own login, so loginguest counts only the logins
        // of the pool's slots.
        server.clearRequests();
        for (int i = 0; i < c.records; ++i) {
            server.putFile(kUser, folder + std::to_string(i), "x");
            addToDelta(folder + std::to_string(i));
        }
        EXPECT_TRUE(m_worker->doDownloadFiles("/user1", false));
        EXPECT_EQ(server.requests("/core/loginguest").size(), c.logins);
        EXPECT_EQ(downloaded().size(), static_cast<std::size_t>(c.records));
        // The worker is shut down before the next round sets maxthreads and logs in again.
        m_worker->shutdown();
    }
}

// With nothing to download, the step still creates the cache folder, sends one event with a count
// of 0, and succeeds.
TEST_F(Downloads, AnEmptyDeltaCreatesTheCacheAndSucceeds) {
    start();
    EventRecorder events;
    EXPECT_TRUE(m_worker->doDownloadFiles("/user1", false));
    EXPECT_TRUE(Poco::File(dataRoot() + "/.cache").isDirectory());
    EXPECT_EQ(events.events(), (std::vector<EventRecorder::Event>{EventRecorder::Event{10, "Downloading Changes", 0}}));
}

TEST_F(Downloads, WithoutAnyLoggedInSlotTheStepBacksOff) {
    start();
    server.putFile(kUser, "/user1/a.txt", "a");
    addToDelta("/user1/a.txt");
    // Every slot login answers 500, so the pool has no logged-in slot.
    server.addFault(TestFault::withStatus("/core/loginguest", 500));

    EXPECT_FALSE(m_worker->doDownloadFiles("/user1", false));

    EXPECT_FALSE(m_worker->flags.loggedIn);
    // The back-off sets the interval to 20 sync periods. For example, a frequency of 30 gives 600.
    EXPECT_EQ(m_worker->curInterval.load(), 20 * m_worker->syncFrequency.load());
    EXPECT_TRUE(downloaded().empty());
}

TEST_F(Downloads, AStoppedWorkerDownloadsNothing) {
    start();
    server.putFile(kUser, "/user1/a.txt", "a");
    addToDelta("/user1/a.txt");
    // stop is set before the call, so the step fails without making a single download request.
    m_worker->stop = true;
    EXPECT_FALSE(m_worker->doDownloadFiles("/user1", false));
    EXPECT_TRUE(downloaded().empty());
}

TEST_F(Downloads, ARecordWhoseLocalPathLeavesTheSyncFolderIsRefused) {
    start();
    server.putFile(kUser, "/user1/evil.txt", "evil");
    // The four local paths are one that climbs out, an absolute path elsewhere, one that enters My
    // Files and then climbs out, and an empty one. Each of them is refused.
    for (const char* local : {"../../escaped.txt", "/tmp/escaped.txt", "My Files/../../escaped.txt", ""}) {
        FSSyncRecordPtr record = serverRecord("/user1/evil.txt");
        record->setLocalFullPath(local);
        m_worker->pass.serverChanges.push_back(record);
    }
    CloudSyncTest::LogCapture log({"Sync"});

    // Refusing these records is a skip, not a failure, so the step still returns true.
    EXPECT_TRUE(m_worker->doDownloadFiles("/user1", false));

    EXPECT_TRUE(downloaded().empty());
    // Nothing may be written where the climbing paths would lead, which is the temporary folder's
    // escaped.txt.
    EXPECT_FALSE(Poco::File(m_tmp / "escaped.txt").exists());
    EXPECT_TRUE(log.contains("Download SKIPPED: Path outside the sync folder /user1/evil.txt")) << log.dump();
}

} // namespace
} // namespace EngineTest
