// Applying a server delta: placing downloads, conflicts and conflict copies,
// saving the records and the status set, and the failures that must leave
// the stored status where it was. Real files, a real sync database, the
// worker logged in to the test server; steps run on the test's thread.

#include "ApplyFixture.h"

#include "CaseName.h"
#include "FileModes.h"
#include "NameRules.h"

#include "wxSQLite3Database.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Timespan.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace EngineTest {
namespace {

using Nuvaro::Sync::FSWorker;
using Nuvaro::Sync::sortDirsByDeepestFirst;
using Nuvaro::Sync::sortDirsByShallowFirst;
namespace NameRules = Nuvaro::Sync::NameRules;

// No temporary file of a placement stays behind.
bool noTemporaryFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (Nuvaro::Util::isReplacementTemporaryName(name))
            return false;
    return true;
}

// ---- Placing the server's file ----

enum class Outcome {
    Placed,        // the server's file is at the path
    KeptIdentical, // the local file stays, it already is the server's
    KeptAsSent,    // the local file stays: this client just uploaded it
    KeptWithCopy,  // the local item stays, the server's file goes beside it
};

struct PlacementCase {
    const char* what;
    // The local side before the pass (the server sends "server v2", 9
    // bytes, of "docs/a.txt" at kT1).
    std::function<void(ApplyTest&)> local;
    Outcome outcome;
    // The database keeps what it held for the file (the local file has the
    // server version's size and second, but not its bytes: that record
    // would pass the edit for the server's version); else the record takes
    // the server's version.
    bool recordKept = false;
};

class Placement : public ApplyTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, DecidesWhatHappensToTheLocalFile) {
    const PlacementCase& c = GetParam();
    serverFile("docs/a.txt", "server v2");
    c.local(*this);
    const std::string before = exists("docs/a.txt") ? content("docs/a.txt") : "";
    const FSSyncRecordPtr storedBefore = m_db->getFSSyncRecord(serverPath("docs/a.txt"));
    EventRecorder events({11, 10, 13, 16});

    ASSERT_TRUE(worker().doEndSync(kFolder));

    const std::vector<std::string> copies = copiesOf(names("docs"), "a.txt");
    switch (c.outcome) {
    case Outcome::Placed:
        EXPECT_EQ(content("docs/a.txt"), "server v2");
        EXPECT_EQ(modifiedSeconds("docs/a.txt"), kT1);
        EXPECT_TRUE(copies.empty());
        EXPECT_EQ(eventTexts(events, 4), std::vector<std::string>{"1 changed "});
        EXPECT_EQ(activities(FSActivity::TypeDownload).size(), 1u);
        break;
    case Outcome::KeptIdentical:
    case Outcome::KeptAsSent:
        EXPECT_EQ(content("docs/a.txt"), before);
        EXPECT_TRUE(copies.empty());
        EXPECT_EQ(eventTexts(events, 4), c.outcome == Outcome::KeptAsSent
                                             ? std::vector<std::string>{"1 uploaded "}
                                             : std::vector<std::string>{});
        EXPECT_FALSE(worker().uploadedThisPass.contains(serverPath("docs/a.txt")));
        break;
    case Outcome::KeptWithCopy:
        if (!before.empty()) {
            EXPECT_EQ(content("docs/a.txt"), before);
        }
        ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(names("docs"));
        EXPECT_EQ(content("docs/" + copies[0]), "server v2");
        EXPECT_EQ(eventTexts(events, 4), std::vector<std::string>{"1 conflicts "});
        EXPECT_EQ(activities(FSActivity::TypeConflict).size(), 1u);
        break;
    }
    EXPECT_FALSE(Poco::File(staged("docs/a.txt")).exists());
    EXPECT_TRUE(noTemporaryFiles(names("docs")));
    // Saved: the record and, after it, the status set.
    EXPECT_EQ(storedStatus(), "server:9");
    FSSyncRecordPtr saved = m_db->getFSSyncRecord(serverPath("docs/a.txt"));
    if (c.recordKept) {
        ASSERT_EQ(static_cast<bool>(saved), static_cast<bool>(storedBefore));
        if (saved) {
            EXPECT_EQ(saved->getModified(), storedBefore->getModified());
            EXPECT_EQ(saved->getUpdatedVersion(), storedBefore->getUpdatedVersion());
        }
        return;
    }
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->getSize(), 9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(
        PlacementCase{"no local file", [](ApplyTest&) {}, Outcome::Placed},
        PlacementCase{"unchanged local file is replaced",
                      [](ApplyTest& t) { t.synced("docs/a.txt", "old one"); }, Outcome::Placed},
        PlacementCase{"local file already the server's",
                      [](ApplyTest& t) { t.localFile("docs/a.txt", "server v2", ApplyTest::kT1); },
                      Outcome::KeptIdentical},
        // The stored record, the local file and the server's file all have 9
        // bytes: only the time tells the local edit.
        PlacementCase{"same size local edit",
                      [](ApplyTest& t) {
                          t.synced("docs/a.txt", "server v1");
                          t.localFile("docs/a.txt", "local v1!", ApplyTest::kT0 + 1);
                      },
                      Outcome::KeptWithCopy},
        // A size and a second prove nothing of an edit waiting here: its
        // bytes decide.
        PlacementCase{"edit of the server's size and second and bytes",
                      [](ApplyTest& t) {
                          t.synced("docs/a.txt", "server v1");
                          t.localFile("docs/a.txt", "server v2", ApplyTest::kT1);
                      },
                      Outcome::KeptIdentical},
        PlacementCase{"edit of the server's size and second, other bytes",
                      [](ApplyTest& t) {
                          t.synced("docs/a.txt", "server v1");
                          t.localFile("docs/a.txt", "my own v2", ApplyTest::kT1);
                      },
                      Outcome::KeptWithCopy, true},
        PlacementCase{"file created here of the server's size and second, other bytes",
                      [](ApplyTest& t) { t.localFile("docs/a.txt", "my own v2", ApplyTest::kT1); },
                      Outcome::KeptWithCopy, true},
        PlacementCase{"unchanged file in the send list of the server's size and second, other bytes",
                      [](ApplyTest& t) {
                          t.synced("docs/a.txt", "my own v2", ApplyTest::kT1);
                          t.inSendList("docs/a.txt");
                      },
                      Outcome::KeptWithCopy, true},
        PlacementCase{"local edit of another size",
                      [](ApplyTest& t) {
                          t.synced("docs/a.txt", "server v1");
                          t.localFile("docs/a.txt", "my longer edit", ApplyTest::kT0);
                      },
                      Outcome::KeptWithCopy},
        PlacementCase{"local file never synced here",
                      [](ApplyTest& t) { t.localFile("docs/a.txt", "mine"); }, Outcome::KeptWithCopy},
        PlacementCase{"unchanged file waiting in the send list",
                      [](ApplyTest& t) {
                          t.synced("docs/a.txt", "old one");
                          t.inSendList("docs/a.txt");
                      },
                      Outcome::KeptWithCopy},
        PlacementCase{"local folder of the file's name",
                      [](ApplyTest& t) { t.localFile("docs/a.txt/inner.txt", "in the folder"); },
                      Outcome::KeptWithCopy},
        PlacementCase{"dangling link of the file's name",
                      [](ApplyTest& t) {
                          Poco::File(t.at("docs")).createDirectories();
                          ASSERT_EQ(::symlink("nowhere", t.at("docs/a.txt").c_str()), 0);
                      },
                      Outcome::KeptWithCopy},
        // Uploaded in this pass, and another computer's version landed
        // after it: of the same bytes, it is no conflict.
        PlacementCase{"file uploaded in this pass, the server's other version has its bytes",
                      [](ApplyTest& t) {
                          t.synced("docs/a.txt", "server v2", ApplyTest::kT0);
                          t.worker().uploadedThisPass.insert(ApplyTest::serverPath("docs/a.txt"),
                                                             Nuvaro::LocalFileVersion::of(t.at("docs/a.txt")));
                      },
                      Outcome::KeptAsSent},
        // The delta's record is the version this client sent.
        PlacementCase{"file uploaded in this pass",
                      [](ApplyTest& t) {
                          t.localFile("docs/a.txt", "just sent", ApplyTest::kT1);
                          t.worker().uploadedThisPass.insert(ApplyTest::serverPath("docs/a.txt"),
                                                             Nuvaro::LocalFileVersion::of(t.at("docs/a.txt")));
                      },
                      Outcome::KeptAsSent}),
    NameByWhat());

// ---- The echo of this pass's upload ----

// The server sends "server v2" (9 bytes, kT1) for a path this client
// uploaded in the pass: the echo of its own upload only when the record is
// the version sent (size, second, and the checksum when the record carries
// one). Any other version came from another computer after ours: the local
// file stays, the server's goes beside it.
struct EchoCase {
    const char* what;
    // The version sent: its content and second.
    std::string sent;
    std::time_t sentAt;
    // The checksum the server's record carries: none, that of the version
    // sent, that of the server's own file.
    enum class Checksum { None, OfSent, OfServer } checksum;
    // The local file is also what the last sync stored (unchanged since).
    bool syncedBefore;
    // The upload's version is known.
    bool known;
    bool echo;
};

class EchoOfUpload : public ApplyTest, public ::testing::WithParamInterface<EchoCase> {
public:
    static std::string checksumOf(const std::string& path) {
        std::string crc;
        EXPECT_TRUE(Nuvaro::Util::getFileCRC(path, crc, 0, static_cast<long>(Poco::File(path).getSize())));
        return crc;
    }
};

TEST_P(EchoOfUpload, OnlyTheVersionSentIsTakenForTheEcho) {
    const EchoCase& c = GetParam();
    if (c.checksum != EchoCase::Checksum::None)
        m_settings["checkcrc"] = "1";
    if (c.syncedBefore)
        synced("docs/a.txt", c.sent, c.sentAt);
    else
        localFile("docs/a.txt", c.sent, c.sentAt);
    if (c.known)
        worker().uploadedThisPass.insert(serverPath("docs/a.txt"), Nuvaro::LocalFileVersion::of(at("docs/a.txt")));
    else
        worker().uploadedThisPass.insert(serverPath("docs/a.txt"));
    FSSyncRecordPtr echo = serverFile("docs/a.txt", "server v2");
    if (c.checksum != EchoCase::Checksum::None)
        echo->setFileCRC(checksumOf(c.checksum == EchoCase::Checksum::OfSent ? at("docs/a.txt") : staged("docs/a.txt")));

    ASSERT_TRUE(worker().doEndSync(kFolder));

    // The user's file is never replaced by the server's version.
    EXPECT_EQ(content("docs/a.txt"), c.sent);
    const std::vector<std::string> copies = copiesOf(names("docs"), "a.txt");
    if (c.echo) {
        EXPECT_TRUE(copies.empty()) << ::testing::PrintToString(names("docs"));
    } else {
        ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(names("docs"));
        EXPECT_EQ(content("docs/" + copies[0]), "server v2");
    }
    EXPECT_FALSE(worker().uploadedThisPass.contains(serverPath("docs/a.txt")));
    EXPECT_FALSE(Poco::File(staged("docs/a.txt")).exists());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoOfUpload,
    ::testing::Values(
        EchoCase{"the version sent", "sent v2!!", ApplyTest::kT1, EchoCase::Checksum::None, false, true, true},
        EchoCase{"another size", "my edit", ApplyTest::kT1, EchoCase::Checksum::None, false, true, false},
        EchoCase{"another second", "sent v2!!", ApplyTest::kT1 + 1, EchoCase::Checksum::None, false, true, false},
        EchoCase{"the checksum of the version sent", "sent v2!!", ApplyTest::kT1, EchoCase::Checksum::OfSent, false,
                 true, true},
        EchoCase{"another checksum", "sent v2!!", ApplyTest::kT1, EchoCase::Checksum::OfServer, false, true,
                 false},
        EchoCase{"version sent not known", "sent v2!", ApplyTest::kT1, EchoCase::Checksum::None, false, false,
                 false},
        // Unchanged since its stored record, yet never replaced: it was
        // just uploaded over the version the server now says it has.
        EchoCase{"another version over a file unchanged since the last sync", "old one", ApplyTest::kT0,
                 EchoCase::Checksum::None, true, true, false}),
    NameByWhat());

// ---- A server version over an upload of an earlier pass ----

// This computer uploaded "docs/a.txt" ("sent v1", kT0) in an earlier pass and
// took the echo: the record and the file are that version. The server now
// sends "server v2" (9 bytes, saved at kT1). Saved in a second not later than
// the one the upload landed in, it was not made from ours: the file stays and
// the server's goes beside it. A later version replaces the file. Either way
// the upload is decided, and forgotten with the step's save.
struct OverUploadCase {
    const char* what;
    // Notes what this computer uploaded and when it landed.
    std::function<void(ApplyTest&)> uploaded;
    bool keptWithCopy;
};

class OverUpload : public ApplyTest, public ::testing::WithParamInterface<OverUploadCase> {
public:
    void noteUpload(const std::string& rel, const Poco::Timestamp& landed) {
        worker().landedUploads.note(serverPath(rel), Nuvaro::LocalFileVersion::of(at(rel)), landed);
    }
    // The file is still "sent v1", with the server's version beside it as
    // its only conflict copy.
    void expectKeptWithCopy() {
        EXPECT_EQ(content("docs/a.txt"), "sent v1");
        const std::vector<std::string> copies = copiesOf(names("docs"), "a.txt");
        ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(names("docs"));
        EXPECT_EQ(content("docs/" + copies[0]), "server v2");
    }
};

TEST_P(OverUpload, AVersionSavedBeforeTheUploadLandedGoesBesideIt) {
    synced("docs/a.txt", "sent v1");
    GetParam().uploaded(*this);
    serverFile("docs/a.txt", "server v2");

    ASSERT_TRUE(worker().doEndSync(kFolder));

    if (GetParam().keptWithCopy) {
        expectKeptWithCopy();
    } else {
        EXPECT_EQ(content("docs/a.txt"), "server v2");
        EXPECT_TRUE(copiesOf(names("docs"), "a.txt").empty()) << ::testing::PrintToString(names("docs"));
    }
    // The record takes the server's version either way.
    EXPECT_EQ(m_db->getFSSyncRecord(serverPath("docs/a.txt"))->getSize(), 9);
    EXPECT_FALSE(worker().landedUploads.of(serverPath("docs/a.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverUpload,
    ::testing::Values(
        OverUploadCase{"saved a second before the upload landed",
                       [](ApplyTest& t) {
                           static_cast<OverUpload&>(t).noteUpload("docs/a.txt", ApplyTest::when(ApplyTest::kT1 + 1));
                       },
                       true},
        OverUploadCase{"saved in the second the upload landed",
                       [](ApplyTest& t) {
                           static_cast<OverUpload&>(t).noteUpload(
                               "docs/a.txt", ApplyTest::when(ApplyTest::kT1) + Poco::Timespan(0, 900000));
                       },
                       true},
        OverUploadCase{"saved a second after the upload landed",
                       [](ApplyTest& t) {
                           static_cast<OverUpload&>(t).noteUpload("docs/a.txt", ApplyTest::when(ApplyTest::kT1 - 1));
                       },
                       false},
        // Uploaded again since: the last upload's landing counts.
        OverUploadCase{"uploaded again, the last upload landed after the save",
                       [](ApplyTest& t) {
                           static_cast<OverUpload&>(t).noteUpload("docs/a.txt", ApplyTest::when(ApplyTest::kT0));
                           static_cast<OverUpload&>(t).noteUpload("docs/a.txt", ApplyTest::when(ApplyTest::kT1 + 1));
                       },
                       true},
        OverUploadCase{"no upload of the path noted (a restart)",
                       [](ApplyTest& t) {
                           static_cast<OverUpload&>(t).noteUpload("docs/other.txt",
                                                                  ApplyTest::when(ApplyTest::kT1 + 1));
                       },
                       false}),
    NameByWhat());

// A step that ends before its save decides nothing: the next one, asked for
// the same change set, still keeps the file.
TEST_F(OverUpload, AnUploadStaysNotedUntilTheStepThatDecidedItIsSaved) {
    synced("docs/a.txt", "sent v1");
    noteUpload("docs/a.txt", when(kT1 + 1));
    serverFile("docs/a.txt", "server v2");

    EXPECT_FALSE(endSyncWithTheDatabaseLocked());
    EXPECT_TRUE(worker().landedUploads.of(serverPath("docs/a.txt")));

    // Asked for again, the server's version is staged again.
    write(staged("docs/a.txt"), "server v2", kT1);
    ASSERT_TRUE(worker().doEndSync(kFolder));
    expectKeptWithCopy();
    EXPECT_FALSE(worker().landedUploads.of(serverPath("docs/a.txt")));
}

// A version held back (a link stood on the way) decides nothing either,
// while the rest of the step is saved: tried again, it still goes beside the
// file.
TEST_F(OverUpload, AnUploadStaysNotedWhileTheVersionOverItIsHeldBack) {
    synced("docs/a.txt", "sent v1");
    noteUpload("docs/a.txt", when(kT1 + 1));
    serverFile("docs/a.txt", "server v2");
    serverFile("b.txt", "placed");
    Poco::File(at("docs")).renameTo(at("real"));
    ASSERT_EQ(::symlink("real", at("docs").c_str()), 0);

    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_EQ(content("b.txt"), "placed");
    EXPECT_EQ(worker().heldBack.of(kFolder).size(), 1u);
    EXPECT_TRUE(worker().landedUploads.of(serverPath("docs/a.txt")));

    // The next pass, with the folder back.
    Poco::File(at("docs")).remove();
    Poco::File(at("real")).renameTo(at("docs"));
    worker().pass.retriedFolders.clear();
    worker().retryHeldBack(kFolder);
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_TRUE(worker().heldBack.of(kFolder).empty());
    expectKeptWithCopy();
    EXPECT_FALSE(worker().landedUploads.of(serverPath("docs/a.txt")));
}

TEST_F(ApplyTest, FolderOfTheServerFileNameIsKeptWithItsContent) {
    serverFile("docs/a.txt", "server v2");
    localFile("docs/a.txt/inner.txt", "in the folder");
    CloudSyncTest::LogCapture log({"Sync"});
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_TRUE(Poco::File(at("docs/a.txt")).isDirectory());
    EXPECT_EQ(content("docs/a.txt/inner.txt"), "in the folder");
    EXPECT_TRUE(log.contains("FS File Conflict bcos a local item that is no file holds the name My Files/docs/a.txt"))
        << log.dump();
}

// A name that exists only in another Unicode form is a twin: the server's
// file goes beside it as a conflict copy. A name in another letter case is
// another file on this system: both stay.
TEST_F(ApplyTest, UnicodeTwinGetsAConflictCopyCaseTwinStaysApart) {
    const std::string nfc = "docs/caf\xC3\xA9.txt";   // é composed
    const std::string nfd = "docs/cafe\xCC\x81.txt";  // e + combining acute
    localFile(nfd, "decomposed twin");
    localFile("docs/Report.txt", "upper case");
    serverFile(nfc, "server cafe");
    serverFile("docs/report.txt", "server report");
    CloudSyncTest::LogCapture log({"Sync"});

    ASSERT_TRUE(worker().doEndSync(kFolder));

    EXPECT_EQ(content(nfd), "decomposed twin");
    EXPECT_FALSE(exists(nfc));
    std::vector<std::string> copies;
    for (const std::string& name : names("docs"))
        if (NameRules::isConflictCopyName(name))
            copies.push_back(name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(content("docs/" + copies[0]), "server cafe");
    EXPECT_TRUE(log.contains("Creating Conflict file becos FS File with case conflict found : My Files/" + nfc))
        << log.dump();
    EXPECT_EQ(content("docs/Report.txt"), "upper case");
    EXPECT_EQ(content("docs/report.txt"), "server report");
}

// The step reads a folder's names once: a twin it placed itself earlier in
// the same step must still be seen, and so must a folder it made, while a
// conflict copy it removed is gone from its view.
TEST_F(ApplyTest, TwinPlacedEarlierInTheSameStepIsSeenByTheLaterOne) {
    const std::string nfc = "docs/caf\xC3\xA9.txt";   // placed first (the greater path)
    const std::string nfd = "docs/cafe\xCC\x81.txt";  // then its twin
    localFile("docs/z-first.txt", "read the folder before anything is placed");
    serverFile("docs/zz.txt", "placed before the twins");
    serverFile(nfc, "composed");
    serverFile(nfd, "decomposed");
    serverFile("docs/n\xC3\xA9w/x.txt", "in a new folder");
    serverFile("docs/ne\xCC\x81w", "a file named as the new folder in the other form");
    CloudSyncTest::LogCapture log({"Sync"});

    ASSERT_TRUE(worker().doEndSync(kFolder));

    EXPECT_EQ(content(nfc), "composed");
    EXPECT_FALSE(exists(nfd)) << ::testing::PrintToString(names("docs"));
    EXPECT_EQ(content("docs/n\xC3\xA9w/x.txt"), "in a new folder");
    EXPECT_FALSE(exists("docs/ne\xCC\x81w"));
    std::multiset<std::string> copies;
    for (const std::string& name : names("docs"))
        if (NameRules::isConflictCopyName(name))
            copies.insert(content("docs/" + name));
    EXPECT_EQ(copies, (std::multiset<std::string>{"decomposed", "a file named as the new folder in the other form"}));
    EXPECT_TRUE(log.contains("Creating Conflict file becos FS File with case conflict found : My Files/" + nfd))
        << log.dump();
}

// Sets the largest file this process may write, so that a copy fails part
// way as on a full disk; restores the limit when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    struct rlimit m_saved;
    void (*m_oldHandler)(int);
};

// Placing never deletes the user's file first: when the copy fails (here
// the disk is "full" after 64 KiB), the old file is still there, whole. The
// change holds back only itself: the step saves (the status set moves on)
// while the database keeps the file's old record, the change is remembered,
// reported once and placed when tried again with room.
TEST_F(ApplyTest, FailingCopyLeavesTheOldFileAndHoldsTheChangeBack) {
    const std::string big(256 * 1024, 'x');
    synced("docs/a.txt", "old one");
    serverFile("docs/a.txt", big);
    serverFile("docs/b.txt", "small");
    serverFile("docs/0.txt", "zero");
    // A full disk fails a copy; on one file system the staged file is
    // renamed into place and nothing is written, so the worker is made to
    // copy as it does across file systems. The disk is full while a.txt is
    // placed only (the placements go b, a, 0), not when the step saves.
    worker().placeByCopyForTesting = true;
    std::unique_ptr<FileSizeLimit> full;
    worker().beforePlacementForTesting = [&](const std::string& localPath) {
        full.reset(localPath == at("docs/a.txt") ? new FileSizeLimit(64 * 1024) : nullptr);
    };

    ASSERT_TRUE(worker().doEndSync(kFolder));

    full.reset();
    worker().beforePlacementForTesting = nullptr;
    EXPECT_EQ(content("docs/a.txt"), "old one");
    EXPECT_EQ(content("docs/b.txt"), "small");
    EXPECT_EQ(content("docs/0.txt"), "zero");
    EXPECT_TRUE(noTemporaryFiles(names("docs")));
    EXPECT_EQ(storedStatus(), "server:9");
    EXPECT_EQ(m_db->getFSSyncRecord(serverPath("docs/a.txt"))->getSize(), 7);
    EXPECT_EQ(worker().heldBack.of(kFolder).size(), 1u);
    worker().reportHeldBack();
    auto errors = activities(FSActivity::TypeError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->message.compare(0, 21, "Error copying file : "), 0) << errors[0]->message;

    // The next pass tries it again, from the staged file kept, with room.
    worker().pass.retriedFolders.clear();
    worker().retryHeldBack(kFolder);
    ASSERT_EQ(worker().pass.serverChanges.size(), 1u);
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_TRUE(content("docs/a.txt") == big);
    EXPECT_EQ(m_db->getFSSyncRecord(serverPath("docs/a.txt"))->getSize(), static_cast<Poco::Int64>(big.size()));
    EXPECT_TRUE(worker().heldBack.of(kFolder).empty());
    EXPECT_FALSE(Poco::File(dataRoot() + "/.heldback").exists());
    EXPECT_TRUE(activities(FSActivity::TypeError).empty());
}

// A server folder where a file of the user's stands cannot be made, nor can
// the files inside it be placed: they hold back only themselves. Their
// records are not saved (the file is no deletion of anything to the next
// scan), everything else is placed and saved, and a newer server change of a
// held path takes its place at the next try.
TEST_F(ApplyTest, FolderThatCannotBeMadeHoldsBackItselfAndItsFiles) {
    localFile("docs", "the user's file named docs");
    serverFolder("docs");
    serverFile("docs/a.txt", "in the folder");
    serverFile("docs/b.txt", "also in it");
    serverFile("other.txt", "elsewhere");
    CloudSyncTest::LogCapture log({"Sync"});

    ASSERT_TRUE(worker().doEndSync(kFolder));

    EXPECT_EQ(content("docs"), "the user's file named docs");
    EXPECT_EQ(content("other.txt"), "elsewhere");
    EXPECT_EQ(storedStatus(), "server:9");
    for (const char* held : {"docs", "docs/a.txt", "docs/b.txt"})
        EXPECT_FALSE(m_db->getFSSyncRecord(serverPath(held))) << held;
    EXPECT_TRUE(m_db->getFSSyncRecord(serverPath("other.txt")));
    EXPECT_EQ(worker().heldBack.of(kFolder).size(), 3u);
    EXPECT_TRUE(worker().heldBack.meets("My Files/docs"));
    EXPECT_TRUE(worker().heldBack.meets("My Files"));
    EXPECT_FALSE(worker().heldBack.meets("My Files/docs.txt"));
    // Nothing reported yet: the pass reports once, when it ends.
    EXPECT_TRUE(activities(FSActivity::TypeError).empty());
    for (const auto& entry : log.channel().entries())
        EXPECT_GT(entry.priority, Poco::Message::PRIO_ERROR) << entry.text;
    worker().reportHeldBack();
    EXPECT_EQ(activities(FSActivity::TypeError).size(), 3u);

    // Next pass: the server changed b.txt again; the user moved the file away.
    Poco::File(at("docs")).renameTo(at("docs.txt"));
    worker().pass.retriedFolders.clear();
    serverFile("docs/b.txt", "newer");
    worker().retryHeldBack(kFolder);
    ASSERT_EQ(worker().pass.serverChanges.size(), 3u);
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_EQ(content("docs/a.txt"), "in the folder");
    EXPECT_EQ(content("docs/b.txt"), "newer");
    EXPECT_TRUE(m_db->getFSSyncRecord(serverPath("docs")));
    EXPECT_TRUE(worker().heldBack.of(kFolder).empty());
}

// The held changes survive the worker: a new one (a restart) reads them
// from the data folder, records whole.
TEST_F(ApplyTest, HeldBackChangesAreReadBackAfterARestart) {
    localFile("docs", "in the way");
    FSSyncRecordPtr sent = serverFile("docs/a.txt", "server's");
    ASSERT_TRUE(worker().doEndSync(kFolder));
    m_worker->shutdown();
    m_worker.reset();

    const auto held = worker().heldBack.of(kFolder);
    ASSERT_EQ(held.size(), 1u);
    const FSSyncRecord& back = *held.at(Nuvaro::Sync::HeldBackChanges::keyOf(*sent));
    EXPECT_EQ(back.getId(), sent->getId());
    EXPECT_EQ(back.getUpdatedVersion(), sent->getUpdatedVersion());
    EXPECT_EQ(back.getSize(), sent->getSize());
    EXPECT_EQ(back.getModified(), sent->getModified());
    EXPECT_EQ(back.getFriendlyName(), sent->getFriendlyName());
    EXPECT_EQ(back.getLocalFullPath(), sent->getLocalFullPath());
    EXPECT_EQ(back.getLocalParent(), sent->getLocalParent());
    EXPECT_EQ(back.getSyncFolderPath(), sent->getSyncFolderPath());
    EXPECT_EQ(worker().heldBack.folders(), std::vector<std::string>{kFolder});

    // Written for its owner only, whatever the umask and the mode the file
    // had before.
    const std::string file = dataRoot() + "/.heldback";
    CloudSyncTest::UmaskScope open(0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_TRUE(worker().heldBack.replace("/user1/elsewhere", held));
    EXPECT_EQ(CloudSyncTest::modeOf(file), 0600);
}

// A local change waits while a held change lies at its path, inside it or
// above it, by whole path components; answered alike by the changes as
// written, as read back, and after a sync folder's changes were replaced.
TEST_F(ApplyTest, HeldChangesMeetTheirPathsAndTheFoldersAboveAndBelowThem) {
    struct Case {
        const char* what;
        const char* path;
        bool meets;
        bool afterReplace;  // once "/user1" holds nothing
    };
    const Case cases[] = {
        {"a held file", "My Files/docs/a", true, false},
        {"below a held file", "My Files/docs/a/b", true, false},
        {"a folder above", "My Files/docs", true, true},
        {"the top folder", "My Files", true, true},
        {"a name that begins like a held one", "My Files/docs/ab", false, false},
        {"a prefix of a held name", "My Files/docs/su", false, false},
        {"a trailing slash", "My Files/docs/", false, false},
        {"a folder above a deep change", "My Files/docs/sub", true, true},
        {"below a deep change", "My Files/docs/sub/deep/x.txt/y", true, true},
        {"a held file at the top", "My Files/top.txt", true, false},
        {"a longer name at the top", "My Files/top.txt.bak", false, false},
        {"a shorter name at the top", "My Files/top", false, false},
        {"elsewhere", "Shared with Me/docs/a", false, false},
        {"the empty path", "", false, false},
    };
    const std::string file = dataRoot() + "/.heldback-meets";
    Nuvaro::Sync::HeldBackChanges written(file);
    auto records = [](std::initializer_list<const char*> rels) {
        Nuvaro::Sync::HeldBackChanges::Records made;
        for (const char* rel : rels) {
            FSSyncRecordPtr one = record(rel, 1, 4, kT1);
            made[Nuvaro::Sync::HeldBackChanges::keyOf(*one)] = one;
        }
        return made;
    };
    ASSERT_TRUE(written.replace(kFolder, records({"docs/a", "top.txt"})));
    ASSERT_TRUE(written.replace("/user1/elsewhere", records({"docs/sub/deep/x.txt"})));
    Nuvaro::Sync::HeldBackChanges readBack(file);
    for (const Case& c : cases) {
        EXPECT_EQ(written.meets(c.path), c.meets) << c.what;
        EXPECT_EQ(readBack.meets(c.path), c.meets) << c.what << " (read back)";
    }
    ASSERT_TRUE(written.replace(kFolder, {}));
    for (const Case& c : cases)
        EXPECT_EQ(written.meets(c.path), c.afterReplace) << c.what << " (replaced)";
}

// On one file system the staged file itself is renamed into place: same
// inode, nothing left in the staging folder or beside the file, the mode of
// the file it replaces (a new file: 0666 narrowed by the umask) and the
// server's modification time, whatever the staged file had.
TEST_F(ApplyTest, SameDevicePlacementMovesTheStagedFile) {
    struct Case {
        const char* what;
        bool replaces;
        mode_t localMode; // of the replaced file
        mode_t expected;
    };
    const mode_t mask = 027;
    const Case cases[] = {
        {"replacing an unchanged file keeps its mode", true, 0604, 0604},
        {"a new file gets 0666 narrowed by the umask", false, 0, 0666 & ~mask},
    };
    const mode_t previousMask = ::umask(mask);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rel = "docs/moved" + std::to_string(++round) + ".txt";
        if (c.replaces) {
            synced(rel, "old one");
            ASSERT_EQ(::chmod(at(rel).c_str(), c.localMode), 0);
        }
        serverFile(rel, "server v2");
        // The staged file as a download may leave it: another mode, another time.
        ASSERT_EQ(::chmod(staged(rel).c_str(), 0600), 0);
        Poco::File(staged(rel)).setLastModified(when(kT0 + 17));
        struct stat before;
        ASSERT_EQ(::stat(staged(rel).c_str(), &before), 0);
        worker().pass.remoteStatus = "server:" + std::to_string(9 + round);

        ASSERT_TRUE(worker().doEndSync(kFolder));
        worker().pass.serverChanges.clear();

        struct stat placed;
        ASSERT_EQ(::stat(at(rel).c_str(), &placed), 0);
        EXPECT_EQ(placed.st_ino, before.st_ino);
        EXPECT_EQ(placed.st_dev, before.st_dev);
        EXPECT_EQ(placed.st_mode & 07777, c.expected);
        EXPECT_EQ(content(rel), "server v2");
        EXPECT_EQ(modifiedSeconds(rel), kT1);
        EXPECT_FALSE(Poco::File(staged(rel)).exists());
        EXPECT_TRUE(noTemporaryFiles(names("docs")));
        EXPECT_TRUE(copiesOf(names("docs"), "moved" + std::to_string(round) + ".txt").empty());
    }
    ::umask(previousMask);
}

// A save between the conflict check and the replacement is seen just before
// it, by a rename as by a copy: the user's file stays, the server's version
// becomes the conflict copy, and nothing is left in the staging folder or
// beside the file.
TEST_F(ApplyTest, SaveDuringThePlacementKeepsTheUsersFileByRenameAndByCopy) {
    for (const bool byCopy : {false, true}) {
        SCOPED_TRACE(byCopy ? "by copy" : "by rename");
        const std::string fileName = byCopy ? "copied.txt" : "renamed.txt";
        const std::string rel = "docs/" + fileName;
        synced(rel, "old one");
        serverFile(rel, "server v2");
        worker().placeByCopyForTesting = byCopy;
        worker().beforePlacementForTesting = [&](const std::string& path) {
            if (path == at(rel))
                std::ofstream(path, std::ios::binary | std::ios::trunc) << "the user's save";
        };

        ASSERT_TRUE(worker().doEndSync(kFolder));
        worker().beforePlacementForTesting = nullptr;
        worker().pass.serverChanges.clear();

        EXPECT_EQ(content(rel), "the user's save");
        const std::vector<std::string> copies = copiesOf(names("docs"), fileName);
        ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(names("docs"));
        EXPECT_EQ(content("docs/" + copies[0]), "server v2");
        EXPECT_FALSE(Poco::File(staged(rel)).exists());
        EXPECT_TRUE(noTemporaryFiles(names("docs")));
    }
}

// ---- Conflict copies ----

struct CopyNameCase {
    const char* what;
    const char* fileName;
    const char* friendly;
    // The expected name with "S" for the time stamp.
    const char* expected;
};

class ConflictCopyName : public ApplyTest, public ::testing::WithParamInterface<CopyNameCase> {};

TEST_P(ConflictCopyName, IsTheBaseTheDeviceTheTimeAndTheExtension) {
    const CopyNameCase& c = GetParam();
    const std::string rel = std::string("docs/") + c.fileName;
    localFile(rel, "mine");
    FSSyncRecordPtr theirs = record(rel, 1, 6, kT1, 5, false, c.friendly);
    write(staged(rel), "theirs", kT1);
    const std::string before = Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d-%H-%M-%S");

    ASSERT_TRUE(worker().copyToConflictFile(theirs, at(rel)));

    const std::string after = Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d-%H-%M-%S");
    std::vector<std::string> made;
    for (const std::string& name : names("docs"))
        if (name != c.fileName)
            made.push_back(name);
    ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(names("docs"));
    std::string expected = c.expected;
    const std::string::size_type at = expected.find('S');
    const std::string stamp = made[0].substr(at, 19);
    EXPECT_EQ(made[0], expected.replace(at, 1, stamp));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(NameRules::isConflictCopyName(made[0]));
    EXPECT_EQ(content("docs/" + made[0]), "theirs");
    EXPECT_EQ(modifiedSeconds("docs/" + made[0]), kT1);
    EXPECT_EQ(content(rel), "mine");
    EXPECT_FALSE(Poco::File(staged(rel)).exists());
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConflictCopyName,
    ::testing::Values(CopyNameCase{"with extension", "doc.txt", "Ann's Phone", "doc(Conflict_AnnsPhone_S).txt"},
                      CopyNameCase{"without extension", "README", "Ann's Phone", "README(Conflict_AnnsPhone_S)"},
                      CopyNameCase{"two dots", "archive.tar.gz", "Ann's Phone", "archive.tar(Conflict_AnnsPhone_S).gz"},
                      CopyNameCase{"device of non ascii letters", "doc.txt", "\xE6\x9D\xB1\xE4\xBA\xAC",
                                   "doc(Conflict__S).txt"}),
    NameByWhat());

// Two conflicts of one file from one device leave one copy, when the older
// copy is still as this client made it (both made in one second here: the
// new copy takes a name of its own); copies of another device or
// extension, names that only look alike and a copy this client did not
// make stay. The entry tells the user what happened.
TEST_F(ApplyTest, ConflictCopyReplacesOlderCopiesOfTheSameDeviceOnly) {
    localFile("docs/doc.txt", "mine");
    const std::vector<std::string> others = {"Conflict_Analysis.xlsx", "doc(Conflict_AnnsPhone_old).txt",
                                             "doc(Conflict_AnnsPhone_2020-01-01-00-00-00).md",
                                             "doc(Conflict_Other_2020-01-01-00-00-00).txt",
                                             "doc(Conflict_AnnsPhone_2020-01-01-00-00-00).txt"};
    for (const std::string& name : others)
        localFile("docs/" + name, "keep");
    worker().conflictCopyClock = [] { return when(kT1); };
    FSSyncRecordPtr first = record("docs/doc.txt", 1, 5, kT1);
    write(staged("docs/doc.txt"), "first", kT1);
    ASSERT_TRUE(worker().copyToConflictFile(first, at("docs/doc.txt")));
    std::vector<std::string> made = copiesOf(names("docs"), "doc.txt");
    ASSERT_EQ(made.size(), 2u);
    const std::string older = made[0] == others.back() ? made[1] : made[0];
    FSSyncRecordPtr theirs = record("docs/doc.txt", 1, 6, kT1);
    write(staged("docs/doc.txt"), "theirs", kT1);
    CloudSyncTest::LogCapture log({"Sync"});

    ASSERT_TRUE(worker().copyToConflictFile(theirs, at("docs/doc.txt")));

    made = copiesOf(names("docs"), "doc.txt");
    ASSERT_EQ(made.size(), 2u) << ::testing::PrintToString(names("docs"));
    const std::string newer = made[0] == others.back() ? made[1] : made[0];
    EXPECT_NE(newer, older);
    EXPECT_EQ(content("docs/" + newer), "theirs");
    for (const std::string& name : others)
        EXPECT_EQ(content("docs/" + name), "keep") << name;
    EXPECT_TRUE(log.contains("FS Removed Existing Conflict File: " + at("docs/" + older))) << log.dump();
    auto entries = activities(FSActivity::TypeConflict);
    ASSERT_EQ(entries.size(), 2u);
    const auto last = entries[0]->message.find("(6 bytes)") != std::string::npos ? entries[0] : entries[1];
    EXPECT_EQ(last->message, "File Conflict found My Files/docs/doc.txt (6 bytes) double-click to resolve conflict");
    EXPECT_EQ(last->fullPath, "My Files/docs/doc.txt");
    EXPECT_EQ(last->friendlyName, "Ann's Phone");
}

TEST(ConflictCopyNames, OnlyTheWholeFormCounts) {
    struct Case {
        const char* name;
        bool copy;
    } cases[] = {
        {"a(Conflict_PC_2024-05-01-13-45-10).txt", true},
        {"README(Conflict__2024-05-01-13-45-10)", true},
        {"(Conflict_PC_2024-05-01-13-45-10).bashrc", true},
        {"Conflict_Analysis.xlsx", false},
        {"a(Conflict_PC_2024-05-01).txt", false},
        {"a(Conflict_My PC_2024-05-01-13-45-10).txt", false},
        {"a(Conflict_PC_2024-05-01-13-45-10).tar.gz", false},
        {"a(Conflict_PC_2024-05-01-13-45-10)x", false},
        {"a(Conflict_PC_2024-05-01-13-45-10).", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NameRules::isConflictCopyName(c.name), c.copy) << c.name;
    EXPECT_EQ(NameRules::conflictCopyName(".bashrc", "PC", "2024-05-01-13-45-10"),
              "(Conflict_PC_2024-05-01-13-45-10).bashrc");
    EXPECT_TRUE(NameRules::isConflictCopyOf("a.b(Conflict_PC_2024-05-01-13-45-10).c", "a.b.c", "PC"));
    EXPECT_FALSE(NameRules::isConflictCopyOf("a.b(Conflict_PC_2024-05-01-13-45-10).c", "a.b.c", "P"));
    EXPECT_FALSE(NameRules::isConflictCopyOf("a.b(Conflict_PC_2024-05-01-13-45-10).c", "a.b.d", "PC"));
    // A copy is found among its names without the stamp: every copy of a
    // file by a device has its copy form with an empty stamp among them.
    struct Copy {
        const char* name;
        const char* fileName;
        const char* device;
    } copies[] = {
        {"a.b(Conflict_PC_2024-05-01-13-45-10).c", "a.b.c", "PC"},
        {"README(Conflict__2024-05-01-13-45-10)", "README", ""},
        {"a_2020-01-01-00-00-00)(Conflict_PC_2024-05-01-13-45-10).txt", "a_2020-01-01-00-00-00).txt", "PC"},
    };
    for (const Copy& c : copies) {
        ASSERT_TRUE(NameRules::isConflictCopyOf(c.name, c.fileName, c.device)) << c.name;
        const std::vector<std::string> forms = NameRules::withoutCopyStamps(c.name);
        EXPECT_NE(std::find(forms.begin(), forms.end(), NameRules::conflictCopyName(c.fileName, c.device, "")),
                  forms.end())
            << c.name;
    }
    EXPECT_EQ(NameRules::withoutCopyStamps("a_2020-01-01-00-00-00)(Conflict_PC_2024-05-01-13-45-10).txt").size(), 2u);
    EXPECT_TRUE(NameRules::withoutCopyStamps("report.txt").empty());
}

// ---- doEndSync: saving, failures and the summary ----

TEST_F(ApplyTest, FailedMergeSavesNothingAndKeepsTheError) {
    serverFile("docs/a.txt", "server v2");
    // A record without identity makes the merge refuse the whole delta.
    worker().pass.serverChanges.push_back(FSSyncRecordPtr(new FSSyncRecord()));
    CloudSyncTest::LogCapture log({"Sync"});

    EXPECT_FALSE(worker().doEndSync(kFolder));

    EXPECT_FALSE(exists("docs/a.txt"));
    EXPECT_EQ(storedStatus(), "server:3");
    EXPECT_FALSE(m_db->getFSSyncRecord(serverPath("docs/a.txt")));
    EXPECT_TRUE(log.contains("Failed to apply DeltaRecord Set, Potential Conflict")) << log.dump();
    auto errors = activities(FSActivity::TypeError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->message, "Failed to apply DeltaRecord Set, potential conflict");

    // The next pass asks again (the status stayed) and applies the delta;
    // then the error goes.
    worker().pass.serverChanges.clear();
    serverFile("docs/a.txt", "server v2");
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_EQ(content("docs/a.txt"), "server v2");
    EXPECT_EQ(storedStatus(), "server:9");
    EXPECT_TRUE(activities(FSActivity::TypeError).empty());
}

// A save that fails for real (another connection holds the database's write
// lock past the busy time-out): the files are placed, but neither the
// records nor the status set move on, so the next call applies the same
// delta and then saves it.
TEST_F(ApplyTest, FailedSaveKeepsTheStoredStatusAndTheNextCallAppliesTheSameDelta) {
    synced("docs/old.txt", "old one");
    serverFile("docs/a.txt", "server v2");
    serverFile("docs/old.txt", "the new one");
    serverDeletion("docs/gone.txt", 1, 4);
    synced("docs/gone.txt", "gone");

    EXPECT_FALSE(endSyncWithTheDatabaseLocked());

    EXPECT_EQ(content("docs/a.txt"), "server v2");
    EXPECT_EQ(content("docs/old.txt"), "the new one");
    EXPECT_FALSE(exists("docs/gone.txt"));
    EXPECT_EQ(storedStatus(), "server:3");
    EXPECT_FALSE(m_db->getFSSyncRecord(serverPath("docs/a.txt")));
    EXPECT_EQ(m_db->getFSSyncRecord(serverPath("docs/old.txt"))->getSize(), 7);

    EventRecorder events({11, 10, 13, 16});
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_EQ(storedStatus(), "server:9");
    EXPECT_EQ(m_db->getFSSyncRecord(serverPath("docs/a.txt"))->getSize(), 9);
    EXPECT_EQ(m_db->getFSSyncRecord(serverPath("docs/gone.txt"))->getIsDeleted(), 1);
    // Found in place: nothing copied twice, no conflict.
    EXPECT_EQ(eventTexts(events, 4), std::vector<std::string>{});
    EXPECT_TRUE(copiesOf(names("docs"), "a.txt").empty());
    EXPECT_TRUE(worker().pass.serverChanges.empty());
}

// An edit of the server version's size and second stays beside its conflict
// copy when the step fails before it saved: the next call does not take the
// edit for a file the failed step placed.
TEST_F(ApplyTest, EditOfTheServersSizeAndSecondIsNoPlacementOfAFailedStep) {
    synced("docs/a.txt", "server v1");
    localFile("docs/a.txt", "my own v2", kT1);
    serverFile("docs/a.txt", "server v2");

    EXPECT_FALSE(endSyncWithTheDatabaseLocked());

    // Asked for again, the server's version is staged again.
    write(staged("docs/a.txt"), "server v2", kT1);
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_EQ(content("docs/a.txt"), "my own v2");
    const std::vector<std::string> copies = copiesOf(names("docs"), "a.txt");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(content("docs/" + copies[0]), "server v2");
    // The record is still the version last synced: the edit stays a change.
    EXPECT_EQ(m_db->getFSSyncRecord(serverPath("docs/a.txt"))->getModified(), when(kT0).utcTime());
}

// The records are saved before the status set: when only the records' save
// fails (the database refuses new rows, while the status set could still be
// written), the stored status stays, so the next call asks for and applies
// the same delta and then saves both.
TEST_F(ApplyTest, FailedRecordsSaveAloneLeavesTheStatusForTheNextCall) {
    serverFile("docs/a.txt", "server v2");
    worker();
    wxSQLite3Database raw;
    raw.Open(m_tmp / "data/syncclient.db");
    raw.ExecuteUpdate("CREATE TRIGGER fault BEFORE INSERT ON OBJECT BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    CloudSyncTest::LogCapture log({"Sync"});

    EXPECT_FALSE(worker().doEndSync(kFolder));

    EXPECT_TRUE(log.contains("EndSync: Failed saving the sync records of /user1")) << log.dump();
    EXPECT_FALSE(log.contains("Failed saving the sync status")) << log.dump();
    EXPECT_EQ(storedStatus(), "server:3");
    EXPECT_FALSE(m_db->getFSSyncRecord(serverPath("docs/a.txt")));
    EXPECT_EQ(content("docs/a.txt"), "server v2");

    raw.ExecuteUpdate("DROP TRIGGER fault;");
    raw.Close();
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_EQ(storedStatus(), "server:9");
    EXPECT_EQ(m_db->getFSSyncRecord(serverPath("docs/a.txt"))->getSize(), 9);
}

TEST_F(ApplyTest, RecordsThatDoNotLoadStopTheStepBeforeAnything) {
    serverFile("docs/a.txt", "server v2");
    ASSERT_TRUE(m_db->FSSyncRecordAdd(record("docs/b.txt", 1, 1, kT0, 3).get()));
    // A damaged row of the folder: the load fails as a whole.
    {
        wxSQLite3Database raw;
        raw.Open(m_tmp / "data/syncclient.db");
        raw.ExecuteUpdate("update OBJECT set OBJID='damaged' where NAME='b.txt';");
        raw.Close();
    }
    EXPECT_FALSE(worker().doEndSync(kFolder));
    EXPECT_FALSE(exists("docs/a.txt"));
    EXPECT_EQ(storedStatus(), "server:3");
}

TEST_F(ApplyTest, StopRequestLeavesTheStatus) {
    serverFile("docs/a.txt", "server v2");
    worker().stop = true;
    EXPECT_FALSE(worker().doEndSync(kFolder));
    EXPECT_EQ(storedStatus(), "server:3");
}

// An accepted delta without records still moves the folder to the server's
// status, so that the same empty delta is not asked for at every pass.
TEST_F(ApplyTest, EmptyDeltaStoresTheRemoteStatus) {
    write(staged("leftover.txt"), "stale", kT0);
    worker().reportError("an earlier failure", "", "", FSActivity::TypeError);
    worker().pass.noAccessPaths.insert("/EXTERNAL/x");
    EventRecorder events;

    ASSERT_TRUE(worker().doEndSync(kFolder));

    EXPECT_EQ(storedStatus(), "server:9");
    EXPECT_TRUE(activities(FSActivity::TypeError).empty());
    EXPECT_FALSE(Poco::File(dataRoot() + "/.cache/My Files").exists());
    EXPECT_TRUE(worker().pass.noAccessPaths.empty());
    // No item events, no summary.
    std::vector<EventRecorder::Event> expected = {EventRecorder::Event{10, "Processing Changes", 0},
                                                  EventRecorder::Event{16, "", 0}};
    EXPECT_EQ(events.events(), expected);
}

TEST_F(ApplyTest, SummaryCountsEveryKindOfChange) {
    serverFile("docs/new1.txt", "one");
    serverFile("docs/new2.txt", "two");
    localFile("docs/mine.txt", "local edit");
    serverFile("docs/mine.txt", "server edit");
    synced("docs/gone.txt", "gone");
    serverDeletion("docs/gone.txt");
    worker().uploadedThisPass.insert("/user1/elsewhere.txt");
    EventRecorder events({10, 11, 13, 16});

    ASSERT_TRUE(worker().doEndSync(kFolder));

    EXPECT_EQ(eventTexts(events, 4), std::vector<std::string>{"2 changed 1 conflicts 1 removed 1 uploaded "});
}

// New folders and their files: the folders are made, also where a file's
// parent comes up before the folder's own record (deepest first).
TEST_F(ApplyTest, NewFoldersAreCreatedWithTheirFiles) {
    serverFolder("new");
    serverFolder("new/sub");
    serverFile("new/sub/deep.txt", "deep");
    worker().uploadedThisPass.insert(serverPath("made-here"));
    serverFolder("made-here");
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_TRUE(Poco::File(at("new/sub")).isDirectory());
    EXPECT_EQ(content("new/sub/deep.txt"), "deep");
    // A folder this client created in the pass is not made again.
    EXPECT_FALSE(exists("made-here"));
    EXPECT_EQ(worker().uploadedThisPass.size(), 0u);
}

// A record whose local path would leave the sync folder is refused, whatever
// the delta or the store holds; the rest of the delta is applied.
TEST_F(ApplyTest, RecordsOutsideTheSyncFolderAreRefused) {
    // Staged where such a record's download would lie.
    FSSyncRecordPtr escaping = serverFile("docs/a.txt", "escaped");
    escaping->setLocalFullPath("My Files/../../outside.txt");
    write(dataRoot() + "/outside.txt", "escaped", kT1);
    FSSyncRecordPtr victim = serverDeletion("victim.txt");
    victim->setLocalFullPath("My Files/../../victim.txt");
    write(m_tmp / "victim.txt", "victim", kT0);
    FSSyncRecordPtr absolute = serverDeletion("absolute.txt");
    absolute->setLocalFullPath(m_tmp / "victim.txt");
    serverFile("docs/fine.txt", "fine");
    CloudSyncTest::LogCapture log({"Sync"});

    ASSERT_TRUE(worker().doEndSync(kFolder));

    EXPECT_FALSE(Poco::File(m_tmp / "outside.txt").exists());
    EXPECT_TRUE(Poco::File(m_tmp / "victim.txt").exists());
    EXPECT_EQ(content("docs/fine.txt"), "fine");
    EXPECT_TRUE(log.contains("FS Refusing record outside the sync folder: /user1/docs/a.txt -> My Files/../../outside.txt"))
        << log.dump();
    EXPECT_FALSE(worker().createFilePathIfNeeded(syncRoot() + "/../escape"));
    EXPECT_FALSE(Poco::File(m_tmp / "escape").exists());
}

TEST_F(ApplyTest, UpdateObjectPropsStoresTheChecksAskedFor) {
    m_settings["checkmodtime"] = "1";
    m_settings["checkcrc"] = "1";
    localFile("docs/a.txt", "hello", kT1);
    FSSyncRecordPtr placed = record("docs/a.txt", 1, 5, kT1);
    worker().updateObjectProps(at("docs/a.txt"), placed);
    EXPECT_EQ(placed->getFileModTime(), "2023-11-14 23:13:20");
    std::string crc;
    ASSERT_TRUE(Nuvaro::Util::getFileCRC(at("docs/a.txt"), crc, 0, 5));
    EXPECT_EQ(placed->getFileCRC(), crc);
}

// With a check switched on, a file found identical is replaced by the
// download all the same (which also sets its time); without, it stays.
TEST_F(ApplyTest, IdenticalFileIsCopiedOnlyWithAdvancedChecks) {
    m_settings["checkcrc"] = "1";
    localFile("docs/a.txt", "server v2", kT1);
    serverFile("docs/a.txt", "server v2");
    EventRecorder events({10, 11, 13, 16});
    ASSERT_TRUE(worker().doEndSync(kFolder));
    EXPECT_EQ(eventTexts(events, 4), std::vector<std::string>{"1 changed "});
    EXPECT_FALSE(m_db->getFSSyncRecord(serverPath("docs/a.txt"))->getFileCRC().empty());
}

TEST(SortOrders, FolderBeforeItsContentOrAfterIt) {
    auto make = [](const std::string& local) {
        FSSyncRecordPtr made(new FSSyncRecord());
        made->setLocalFullPath(local);
        return Nuvaro::DataSync::DataSyncRecordPtr(made);
    };
    auto order = [](std::vector<Nuvaro::DataSync::DataSyncRecordPtr> records, bool deepest) {
        std::sort(records.begin(), records.end(), deepest ? sortDirsByDeepestFirst : sortDirsByShallowFirst);
        std::vector<std::string> paths;
        for (const auto& r : records)
            paths.push_back(boost::dynamic_pointer_cast<FSSyncRecord>(r)->getLocalFullPath());
        return paths;
    };
    std::vector<Nuvaro::DataSync::DataSyncRecordPtr> records = {make("My Files/b"), make("My Files/a/f.txt"),
                                                                make("My Files/a")};
    EXPECT_EQ(order(records, false), (std::vector<std::string>{"My Files/a", "My Files/a/f.txt", "My Files/b"}));
    EXPECT_EQ(order(records, true), (std::vector<std::string>{"My Files/b", "My Files/a/f.txt", "My Files/a"}));
}

} // namespace
} // namespace EngineTest
