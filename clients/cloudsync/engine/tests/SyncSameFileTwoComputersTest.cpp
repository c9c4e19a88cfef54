// Two computers of one account save the same file, and neither edit is ever
// lost: one of the two versions ends under the file's name everywhere, the
// other beside it as a conflict copy on the computer that saved it, whose
// user is told once at the console which copy holds the file back.
//
// Two timings: both save in the same second and their passes run in step
// (both uploads reach the server before either lands, both second server
// halves start after both landed), so each computer's next delta holds the
// other's version; and one computer busy in a long server half (a download
// whose reply the server holds) with its own edit already known, while the
// other saves the file and sends it at once.

#include "TwoDevicesFixture.h"

#include "CaseName.h"
#include "ConsoleLines.h"
#include "NameRules.h"
#include "NuvaroUtil.h"

#include <Poco/Event.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace EngineTest {
namespace {

using Nuvaro::Sync::NameRules::isConflictCopyName;

// Requests that meet in pairs: the first two arrivals wait for each other,
// then the next two, and so on, each wait at most 20 s (the test then fails
// on what it finds).
class Pairs {
public:
    void arrive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        const int pair = m_arrived++ / 2;
        m_met.notify_all();
        m_met.wait_for(lock, std::chrono::seconds(20), [&] { return m_arrived >= 2 * (pair + 1); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_met;
    int m_arrived = 0;
};

class SameFileTwoComputers : public TwoDevicesTest {
public:
    // The items of a tree that are neither the file `rel` nor a conflict
    // copy (of anything).
    static std::map<std::string, std::string> apartFrom(const std::map<std::string, std::string>& tree,
                                                        const std::string& rel) {
        std::map<std::string, std::string> rest;
        for (const auto& item : tree)
            if (item.first != rel && !isConflictCopyName(item.first.substr(item.first.rfind('/') + 1)))
                rest.insert(item);
        return rest;
    }
    // The conflict copies in a device's tree: relative path -> content.
    static std::map<std::string, std::string> copies(const std::map<std::string, std::string>& tree) {
        std::map<std::string, std::string> found;
        for (const auto& item : tree)
            if (isConflictCopyName(item.first.substr(item.first.rfind('/') + 1)))
                found.insert(item);
        return found;
    }

    // Both versions of `rel` survive: the server's is under the name on the
    // server and on the computer that saved it; the computer that saved the
    // other keeps it under the name, with the server's beside it as its only
    // conflict copy, and was told once at the console. Nothing else drifts.
    void expectBothVersionsKept(const std::string& rel, const std::string& laptopSaved, const std::string& phoneSaved,
                                CloudSyncTest::ConsoleLines& console) {
        const std::map<std::string, std::string> onServer = serverTree();
        ASSERT_EQ(onServer.count(rel), 1u);
        const std::string kept = onServer.at(rel);
        ASSERT_TRUE(kept == laptopSaved || kept == phoneSaved) << kept;
        SyncDevice& winner = kept == laptopSaved ? laptop() : phone();
        SyncDevice& other = kept == laptopSaved ? phone() : laptop();
        const std::string otherSaved = kept == laptopSaved ? phoneSaved : laptopSaved;

        EXPECT_EQ(winner.tree(), onServer);
        const std::map<std::string, std::string> otherTree = other.tree();
        EXPECT_EQ(other.read(rel), otherSaved);
        const std::map<std::string, std::string> otherCopies = copies(otherTree);
        ASSERT_EQ(otherCopies.size(), 1u) << ::testing::PrintToString(otherTree);
        EXPECT_EQ(otherCopies.begin()->second, kept);
        EXPECT_EQ(apartFrom(otherTree, rel), apartFrom(onServer, rel));

        // Told once, with the copy's name.
        const std::string copyName = otherCopies.begin()->first.substr(otherCopies.begin()->first.rfind('/') + 1);
        int told = 0;
        for (const std::string& line : console.lines())
            if (line.find(other.path(rel)) != std::string::npos && line.find(copyName) != std::string::npos)
                ++told;
        EXPECT_EQ(told, 1) << ::testing::PrintToString(console.lines());
    }
    // `rel` ("as synced") beside docs/other.txt on the server, synced to
    // both computers.
    void syncedOnBoth(const std::string& rel) {
        server.putFile(kUser, "/user1/docs/other.txt", "left alone");
        server.putFile(kUser, "/user1/" + rel, "as synced");
        syncAll();
        expectConverged();
    }
    // Runs the phone's pass while the server holds its first request to
    // `endpoint`; meanwhile the laptop's user saves `rel` as `content` (at
    // `modified`, as SyncDevice::write takes it) and the laptop runs a whole
    // pass. False when the request never came.
    bool laptopSavesWhilePhoneWaitsAt(const std::string& endpoint, const std::string& rel,
                                      const std::string& content, std::time_t modified = 200) {
        return otherWritesWhilePhoneWaitsAt(endpoint, [&] {
            laptop().write(rel, content, modified);
            laptop().syncOnce();
        });
    }
    // The same with any other writer's `write`.
    bool otherWritesWhilePhoneWaitsAt(const std::string& endpoint, const std::function<void()>& write) {
        return whilePhoneWaitsAt(endpoint, [&](Poco::Event&) { write(); });
    }
    // The same, `write` given the event that lets the phone's request go on
    // before it returns (it goes on when `write` returns in any case).
    bool whilePhoneWaitsAt(const std::string& endpoint, const std::function<void(Poco::Event& release)>& write) {
        Poco::Event arrived;
        Poco::Event otherDone;
        TestFault hold = TestFault::withAction(endpoint, [&] {
            arrived.set();
            otherDone.tryWait(20000);
        });
        hold.times = 1;
        server.addFault(hold);
        std::thread phonePass([&] { phone().syncOnce(); });
        const bool held = arrived.tryWait(20000);
        if (held)
            write(otherDone);
        otherDone.set();
        phonePass.join();
        return held;
    }
};

// ---- Both save in the same second, passes in step ----

struct InStepCase {
    const char* what;
    // The file was synced before (an edit on both); else both create it.
    bool synced;
};

class InStep : public SameFileTwoComputers, public ::testing::WithParamInterface<InStepCase> {};

TEST_P(InStep, BothSavesOfTheSameSecondAreKept) {
    const std::string rel = "docs/f.txt";
    server.putFile(kUser, "/user1/docs/other.txt", "left alone");
    if (GetParam().synced)
        server.putFile(kUser, "/user1/" + rel, "as synced");
    syncAll();
    expectConverged();
    CloudSyncTest::ConsoleLines console;

    // The same second, another size (a size and a second are what a record
    // tells of a version).
    const std::string laptopSaved = "the laptop's version";
    const std::string phoneSaved = "the phone's longer version";
    laptop().write(rel, laptopSaved, 600);
    phone().write(rel, phoneSaved, 600);

    server.clearRequests();
    Pairs uploads;
    Pairs folderLists;
    server.addFault(TestFault::withAction("/upload", [&] { uploads.arrive(); }));
    server.addFault(TestFault::withAction("/app/sync/getsyncfolderlist", [&] { folderLists.arrive(); }));
    std::thread phonePass([&] { phone().syncOnce(); });
    laptop().syncOnce();
    phonePass.join();
    server.clearFaults();
    // Both versions went up; the server keeps the one that landed last.
    EXPECT_EQ(server.requests("/upload").size(), 2u);

    syncAll();
    expectBothVersionsKept(rel, laptopSaved, phoneSaved, console);
}

INSTANTIATE_TEST_SUITE_P(Cases, InStep,
                         ::testing::Values(InStepCase{"both save one file", true},
                                           InStepCase{"both create one new name", false}),
                         NameByWhat());

// ---- The same size in the same second, one computer's pass held ----

// The phone's user saves f.txt; the phone's pass (its scan found the edit)
// is held at its first request while another writer saves f.txt with the
// same size and modification second and sends it. The server's change set
// then brings a version that a size and a second cannot tell from the
// phone's edit: only the bytes can. Both versions are kept (the phone's
// edit waits beside the other's as a conflict copy, told at the console),
// a later edit on either side keeps them, and the phone's edit goes up once
// its user removes the copy.
struct SameSecondCase {
    const char* what;
    // The file was synced before (an edit); else both create it.
    bool synced;
    // The other writer is the web (a write on the server); else the laptop.
    bool web;
    const char* checkcrc;
};

class SameSizeSameSecond : public SameFileTwoComputers, public ::testing::WithParamInterface<SameSecondCase> {};

TEST_P(SameSizeSameSecond, AnEditWaitingHereIsNeverTakenForTheServersVersion) {
    const SameSecondCase& c = GetParam();
    const std::string rel = "docs/f.txt";
    // The laptop's uploads land after the saves it sends (600, 900) and
    // before the phone's later edit (1200) comes down to it.
    laptop().uploadsLandAt(1000);
    laptop().settings["checkcrc"] = c.checkcrc;
    phone().settings["checkcrc"] = c.checkcrc;
    ASSERT_TRUE(laptop().logIn());
    ASSERT_TRUE(phone().logIn());
    server.putFile(kUser, "/user1/docs/other.txt", "left alone");
    if (c.synced)
        server.putFile(kUser, "/user1/" + rel, "as synced");
    syncAll();
    expectConverged();
    CloudSyncTest::ConsoleLines console;

    // One size, one second (600 s after SyncDevice::write's base), other
    // bytes.
    const std::time_t second = 600;
    const std::string phoneSaved = "the phone's edit";
    const std::string otherSaved = "another's  edit!";
    ASSERT_EQ(phoneSaved.size(), otherSaved.size());
    phone().write(rel, phoneSaved, second);
    if (c.web)
        ASSERT_TRUE(otherWritesWhilePhoneWaitsAt("/app/sync/getsyncfolderlist", [&] {
            server.putFile(kUser, "/user1/" + rel, otherSaved, Poco::Timestamp::fromEpochTime(1709287200 + second));
        }));
    else
        ASSERT_TRUE(laptopSavesWhilePhoneWaitsAt("/app/sync/getsyncfolderlist", rel, otherSaved, second));
    ASSERT_EQ(server.fileContent(kUser, "/user1/" + rel), otherSaved);

    syncAll();
    expectBothVersionsKept(rel, otherSaved, phoneSaved, console);
    EXPECT_EQ(serverTree().at(rel), otherSaved);

    // A later edit on the other side: the phone's edit still stays, the
    // newer version goes beside it.
    const std::string otherLater = "another's later edit";
    if (c.web)
        server.putFile(kUser, "/user1/" + rel, otherLater);
    else
        laptop().write(rel, otherLater, 900);
    syncAll();
    expectBothVersionsKept(rel, otherLater, phoneSaved, console);

    // A later edit on the phone: it waits beside the copy, nothing drifts.
    const std::string phoneLater = "the phone's later edit";
    phone().write(rel, phoneLater, 1200);
    syncAll();
    expectBothVersionsKept(rel, otherLater, phoneLater, console);

    // The phone's user keeps the phone's version: it goes up.
    for (const auto& copy : copies(phone().tree()))
        phone().remove(copy.first);
    syncAll();
    expectConverged();
    EXPECT_EQ(serverTree().at(rel), phoneLater);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameSizeSameSecond,
    ::testing::Values(SameSecondCase{"an edit", true, false, "0"}, SameSecondCase{"a new file", false, false, "0"},
                      SameSecondCase{"the web edits", true, true, "0"},
                      SameSecondCase{"an edit with checksums", true, false, "1"},
                      SameSecondCase{"a new file with checksums", false, false, "1"},
                      SameSecondCase{"the web edits with checksums", true, true, "1"}),
    NameByWhat());

// ---- The server's bytes, another second ----

// The phone holds the very bytes of the server's new version, at another
// second (or, without checksums, at its size and second while unchanged
// since its last sync): no download is made for it. With checksums on, the
// server's checksum of the whole file is the proof that the bytes are the
// same, also for an edit waiting here. The phone's file is the server's
// version: it stays as it is, no conflict copy, the record takes the
// server's version (its checksum the one proven, so later scans find the
// file unchanged whatever its time), nothing is sent or held back, and a
// later edit on the phone goes up.
struct SameBytesCase {
    const char* what;
    // The file was synced before; else both create it.
    bool synced;
    // The phone's user saves the bytes another writer then sends; else the
    // web writes the synced bytes again.
    bool editHere;
    // The other writer is the web; else the laptop.
    bool web;
    // The second of the server's new version (SyncDevice::write's seconds).
    std::time_t serverSecond;
    const char* checkcrc;
    const char* checkmodtime;
};

class SameBytesElsewhere : public SameFileTwoComputers, public ::testing::WithParamInterface<SameBytesCase> {};

TEST_P(SameBytesElsewhere, TheServersVersionIsTakenWithoutDownloadOrConflictCopy) {
    const SameBytesCase& c = GetParam();
    const std::string rel = "docs/f.txt";
    // The laptop's upload lands after the save it sends (900) and before
    // the phone's later edit (1200) comes down to it.
    laptop().uploadsLandAt(1000);
    for (SyncDevice* device : {&laptop(), &phone()}) {
        device->settings["checkcrc"] = c.checkcrc;
        device->settings["checkmodtime"] = c.checkmodtime;
        ASSERT_TRUE(device->logIn());
    }
    auto at = [](std::time_t second) { return Poco::Timestamp::fromEpochTime(1709287200 + second); };
    server.putFile(kUser, "/user1/docs/other.txt", "left alone");
    const std::string synced = "as synced";
    if (c.synced)
        server.putFile(kUser, "/user1/" + rel, synced, at(300));
    syncAll();
    expectConverged();
    CloudSyncTest::ConsoleLines console;

    const std::string bytes = c.editHere ? "the same new bytes" : synced;
    const std::time_t phoneSecond = c.editHere ? 600 : 300;
    // The other writer saves, and the laptop takes what the server has; the
    // phone's passes are what the requests show from then on.
    auto otherWrites = [&] {
        if (c.web)
            server.putFile(kUser, "/user1/" + rel, bytes, at(c.serverSecond));
        else
            laptop().write(rel, bytes, c.serverSecond);
        laptop().syncOnce();
        server.clearRequests();
    };
    if (c.editHere) {
        // The phone's scan finds the edit before its pass meets the other's.
        phone().write(rel, bytes, phoneSecond);
        ASSERT_TRUE(otherWritesWhilePhoneWaitsAt("/app/sync/getsyncfolderlist", otherWrites));
    } else {
        otherWrites();
        phone().syncOnce();
    }
    ASSERT_EQ(server.fileContent(kUser, "/user1/" + rel), bytes);

    // The phone's pass took its file for the server's version: the record
    // holds that version, and with checksums the proven checksum and the
    // file's own time (no scan of the phone has read the file since).
    EXPECT_TRUE(copies(phone().tree()).empty());
    EXPECT_EQ(phone().read(rel), bytes);
    EXPECT_EQ(Poco::File(phone().path(rel)).getLastModified().epochTime(), at(phoneSecond).epochTime());
    EXPECT_TRUE(phone().worker().heldBack.of("/user1").empty());
    EXPECT_FALSE(Poco::File(phone().dataRoot() + "/.heldback").exists());
    const Nuvaro::Sync::FSSyncRecordPtr phoneRecord = phone().db()->getFSSyncRecord("/user1/" + rel);
    const Nuvaro::Sync::FSSyncRecordPtr laptopRecord = laptop().db()->getFSSyncRecord("/user1/" + rel);
    ASSERT_TRUE(phoneRecord && laptopRecord);
    EXPECT_EQ(phoneRecord->getUpdatedVersion(), laptopRecord->getUpdatedVersion());
    EXPECT_EQ(phoneRecord->getUpdatedPeer(), laptopRecord->getUpdatedPeer());
    EXPECT_EQ(phoneRecord->getSize(), static_cast<Poco::Int64>(bytes.size()));
    if (std::string(c.checkcrc) == "1") {
        std::string crc;
        ASSERT_TRUE(Nuvaro::Util::getFileCRC(phone().path(rel), crc, 0, static_cast<long>(bytes.size())));
        EXPECT_EQ(phoneRecord->getFileCRC(), crc);
        EXPECT_EQ(Poco::Timestamp::fromUtcTime(phoneRecord->getModified()).epochTime(), at(phoneSecond).epochTime());
    }

    // Its scans find nothing to send, and nothing is downloaded.
    syncAll();
    expectConverged();
    EXPECT_TRUE(copies(phone().tree()).empty());
    EXPECT_EQ(Poco::File(phone().path(rel)).getLastModified().epochTime(), at(phoneSecond).epochTime());
    EXPECT_TRUE(server.requests("/core/downloadfile").empty());
    EXPECT_TRUE(server.requests("/upload").empty());
    EXPECT_TRUE(console.lines().empty()) << ::testing::PrintToString(console.lines());

    // A later edit on the phone goes up.
    const std::string later = "the phone's later edit";
    phone().write(rel, later, 1200);
    syncAll();
    expectConverged();
    EXPECT_EQ(serverTree().at(rel), later);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameBytesElsewhere,
    ::testing::Values(
        SameBytesCase{"an edit here the laptop sends at another second", true, true, false, 900, "1", "0"},
        SameBytesCase{"a new file here the laptop sends at another second", false, true, false, 900, "1", "0"},
        SameBytesCase{"an edit here the web saves at another second", true, true, true, 900, "1", "0"},
        SameBytesCase{"the web saves the synced bytes at another second", true, false, true, 900, "1", "0"},
        SameBytesCase{"the web saves the synced bytes in the same second", true, false, true, 300, "1", "0"},
        SameBytesCase{"the web saves the synced bytes in the same second with modification texts", true, false,
                      true, 300, "0", "1"}),
    NameByWhat());

// The record of a file taken for the server's version at another second
// has the file's time at once: the next server version replaces the file
// as one unchanged since its last sync, also when no scan of the phone
// read it in between (no conflict copy of an edit never made).
TEST_F(SameFileTwoComputers, AFileTakenForTheServersVersionIsReplacedByTheNextOneBeforeAnyScan) {
    const std::string rel = "docs/f.txt";
    for (SyncDevice* device : {&laptop(), &phone()}) {
        device->settings["checkcrc"] = "1";
        ASSERT_TRUE(device->logIn());
    }
    auto at = [](std::time_t second) { return Poco::Timestamp::fromEpochTime(1709287200 + second); };
    server.putFile(kUser, "/user1/" + rel, "as synced", at(300));
    syncAll();
    expectConverged();

    // The web saves the same bytes again at another second; the phone's
    // pass takes its file for that version.
    server.putFile(kUser, "/user1/" + rel, "as synced", at(900));
    phone().syncOnce();
    ASSERT_EQ(phone().read(rel), "as synced");

    // A colleague's newer version, and a pass of the phone without a scan.
    server.putFile(kUser, "/user1/" + rel, "the colleague's newer version", at(1200));
    phone().worker().runSyncPass();
    EXPECT_EQ(phone().read(rel), "the colleague's newer version");
    EXPECT_TRUE(copies(phone().tree()).empty()) << ::testing::PrintToString(phone().tree());
    syncAll();
    expectConverged();
}

// ---- One computer busy in a long server half ----

TEST_F(SameFileTwoComputers, AnEditSavedElsewhereDuringALongServerHalfIsNeverUploadedOver) {
    const std::string rel = "docs/g.txt";
    server.putFile(kUser, "/user1/" + rel, "as synced");
    server.putFile(kUser, "/user1/docs/other.txt", "left alone");
    syncAll();
    expectConverged();
    CloudSyncTest::ConsoleLines console;

    // The phone's edit is known when its pass asks for the server's changes,
    // which bring a large file.
    const std::string phoneSaved = "the phone's edit";
    const std::string laptopSaved = "the laptop's edit, saved meanwhile";
    phone().write(rel, phoneSaved, 100);
    server.putFile(kUser, "/user1/video.bin", std::string(1 << 20, 'v'));

    // While the server holds the phone's download, the laptop's user saves
    // the file and the laptop sends it at once.
    ASSERT_TRUE(laptopSavesWhilePhoneWaitsAt("/core/downloadfile", rel, laptopSaved));

    // The phone never sent its edit over the version it had not seen.
    EXPECT_EQ(server.fileContent(kUser, "/user1/" + rel), laptopSaved);

    syncAll();
    EXPECT_EQ(serverTree().at("video.bin"), std::string(1 << 20, 'v'));
    expectBothVersionsKept(rel, laptopSaved, phoneSaved, console);
    EXPECT_EQ(serverTree().at(rel), laptopSaved);
}

// ---- One computer's upload half outlasting another computer's pass ----

// The check just before the upload half is not enough when the half takes
// long: here the server holds the phone's first upload while the laptop's
// user saves g.txt and the laptop runs a whole pass (upload and echo). The
// phone's next upload, of its own edit of g.txt, would replace the laptop's
// version unseen, and the laptop would then take the phone's version as a
// plain update: the laptop's edit gone everywhere. Asked again before that
// upload, the server shows the laptop's version, and the phone's edit waits
// for its second server half, which keeps both.
TEST_F(SameFileTwoComputers, AnEditSavedElsewhereDuringALongUploadHalfIsNeverUploadedOver) {
    const std::string rel = "docs/g.txt";
    server.putFile(kUser, "/user1/docs/a.txt", "a as synced");
    server.putFile(kUser, "/user1/" + rel, "as synced");
    syncAll();
    expectConverged();
    // One upload at a time, and the server asked again before each.
    phone().settings["maxthreads"] = "1";
    Nuvaro::Sync::FSWorker::Intervals intervals = SyncDevice::fastIntervals();
    intervals.uploadRecheckMs = 0;
    ASSERT_TRUE(phone().logIn(intervals));
    phone().syncOnce();
    CloudSyncTest::ConsoleLines console;

    const std::string phoneSaved = "the phone's edit";
    const std::string laptopSaved = "the laptop's edit, saved meanwhile";
    phone().write("docs/a.txt", "a edited on the phone", 100);
    phone().write(rel, phoneSaved, 100);

    // The server holds the phone's first upload (docs/a.txt).
    ASSERT_TRUE(laptopSavesWhilePhoneWaitsAt("/upload", rel, laptopSaved));

    // The phone never sent its edit over the version it had not seen.
    EXPECT_EQ(server.fileContent(kUser, "/user1/" + rel), laptopSaved);
    EXPECT_EQ(server.fileContent(kUser, "/user1/docs/a.txt"), "a edited on the phone");

    syncAll();
    expectBothVersionsKept(rel, laptopSaved, phoneSaved, console);
    EXPECT_EQ(serverTree().at(rel), laptopSaved);
}

// ---- Two uploads that cross on the server ----

// Both save f20.txt in the same second. The phone's pass looks at the
// server just before its upload and finds nothing new; its upload is then
// held by the server while the laptop runs a whole pass: the laptop's
// upload lands, and the laptop's change set right after it takes its own
// version back as the echo of its upload (or, in one case, already shows
// the phone's version). Then the phone's upload lands over the laptop's.
// The phone's version was saved before the laptop's upload landed, so it
// was not made from the laptop's version: both are kept whichever
// computer's change sets come first, the laptop's as its file with the
// phone's beside it as a conflict copy.
struct CrossingCase {
    const char* what;
    // Once both uploads landed, the laptop passes before the phone.
    bool laptopFirst;
    // The laptop's change set right after its upload comes after the
    // phone's upload landed.
    bool echoAfterPhoneLanded;
    // The second of both saves (SyncDevice::write's; 0: now, the second the
    // laptop's upload then lands in or one before it).
    std::time_t saved = 600;
};

class CrossingUploads : public SameFileTwoComputers, public ::testing::WithParamInterface<CrossingCase> {};

TEST_P(CrossingUploads, BothVersionsAreKeptWhenAnOlderSaveLandsOverTheUpload) {
    const CrossingCase& c = GetParam();
    const std::string rel = "docs/f20.txt";
    syncedOnBoth(rel);
    CloudSyncTest::ConsoleLines console;

    const std::string laptopSaved = "the laptop's save";
    const std::string phoneSaved = "the phone's longer save";
    laptop().write(rel, laptopSaved, c.saved);
    phone().write(rel, phoneSaved, c.saved);

    server.clearRequests();
    const bool held = whilePhoneWaitsAt("/upload", [&](Poco::Event& phoneGoes) {
        if (c.echoAfterPhoneLanded) {
            // The laptop's second server half starts with its second folder
            // list: the phone's upload lands first.
            TestFault meanwhile = TestFault::withAction("/app/sync/getsyncfolderlist", [&] {
                phoneGoes.set();
                server.waitForRequests("/upload", 2, 20000);
            });
            meanwhile.skip = 1;
            meanwhile.times = 1;
            server.addFault(meanwhile);
        }
        laptop().syncOnce();
    });
    server.clearFaults();
    ASSERT_TRUE(held);
    // Both went up, the laptop's first; the laptop still holds its own, and
    // its pass met the phone's version only when its echo came after it.
    ASSERT_EQ(server.requests("/upload").size(), 2u);
    EXPECT_EQ(server.fileContent(kUser, "/user1/" + rel), phoneSaved);
    EXPECT_EQ(laptop().read(rel), laptopSaved);
    EXPECT_EQ(copies(laptop().tree()).size(), c.echoAfterPhoneLanded ? 1u : 0u);

    if (!c.laptopFirst)
        phone().syncOnce();
    syncAll();
    expectBothVersionsKept(rel, laptopSaved, phoneSaved, console);
    EXPECT_EQ(serverTree().at(rel), phoneSaved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrossingUploads,
    ::testing::Values(CrossingCase{"the laptop's echo first, then the laptop passes first", true, false},
                      CrossingCase{"the laptop's echo first, then the phone passes first", false, false},
                      CrossingCase{"the phone's upload lands before the laptop's next change set", true, true},
                      CrossingCase{"both save now, the laptop's echo first", true, false, 0}),
    NameByWhat());

// The laptop's upload lands at second 700 of the saves' times, and its
// version comes down to the phone. A version saved after that replaces the
// laptop's file as any server change does, with no conflict copy: the
// phone's user edits the file, or the web stores a new version (at the time
// it stores it). A save in the very second the upload landed cannot be told
// from one that crossed it: both are kept.
struct LaterVersionCase {
    const char* what;
    // The second of the phone's edit; 0: the web stores the new version.
    std::time_t phoneSecond;
    bool bothKept;
};

class LaterVersion : public SameFileTwoComputers, public ::testing::WithParamInterface<LaterVersionCase> {};

TEST_P(LaterVersion, ReplacesTheUploadItFollows) {
    const LaterVersionCase& c = GetParam();
    const std::string rel = "docs/f20.txt";
    laptop().uploadsLandAt(700);
    syncedOnBoth(rel);
    CloudSyncTest::ConsoleLines console;

    const std::string laptopSaved = "the laptop's version";
    laptop().write(rel, laptopSaved, 600);
    laptop().syncOnce();
    phone().syncOnce();
    ASSERT_EQ(phone().read(rel), laptopSaved);

    const std::string later = "a later version of the file";
    if (c.phoneSecond != 0) {
        phone().write(rel, later, c.phoneSecond);
        phone().syncOnce();
    } else {
        server.putFile(kUser, "/user1/" + rel, later);
    }
    ASSERT_EQ(server.fileContent(kUser, "/user1/" + rel), later);

    syncAll();
    if (c.bothKept) {
        expectBothVersionsKept(rel, laptopSaved, later, console);
        return;
    }
    expectConverged();
    EXPECT_EQ(laptop().read(rel), later);
    EXPECT_TRUE(copies(laptop().tree()).empty()) << ::testing::PrintToString(laptop().tree());
    EXPECT_TRUE(console.lines().empty()) << ::testing::PrintToString(console.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaterVersion,
    ::testing::Values(LaterVersionCase{"the phone's user edits it after it came down", 900, false},
                      LaterVersionCase{"the web stores a new version", 0, false},
                      LaterVersionCase{"the phone's user edits it in the second the upload landed", 700, true}),
    NameByWhat());

} // namespace
} // namespace EngineTest
