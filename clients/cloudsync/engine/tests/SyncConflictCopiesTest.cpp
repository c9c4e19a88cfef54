// Conflict copies end to end, one device against the test server and a
// colleague saving in the web interface: a copy the user worked in is never
// removed by the next conflict of its file.

#include "SyncDevice.h"

#include "CaseName.h"
#include "LogCapture.h"
#include "NameRules.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace EngineTest {
namespace {

using Nuvaro::Sync::NameRules::isConflictCopyName;

class ConflictCopiesTest : public OneDeviceTest {
public:
    static constexpr const char* kUser = SyncDevice::kUser;
    static constexpr const char* kFile = "docs/f.txt";

    void SetUp() override {
        OneDeviceTest::SetUp();
        server.setApiPeer("web", "Colleague");
    }

    // SyncDevice::write's seconds as a server time.
    static Poco::Timestamp at(std::time_t second) { return Poco::Timestamp::fromEpochTime(1709287200 + second); }
    // The web interface saves f.txt.
    void webSaves(const std::string& content, std::time_t second) {
        ASSERT_TRUE(server.putFile(kUser, std::string("/user1/") + kFile, content, at(second)));
    }
    // The conflict copies in the device's folder: relative path -> content.
    std::map<std::string, std::string> copies() const {
        std::map<std::string, std::string> found;
        for (const auto& item : device->tree())
            if (isConflictCopyName(item.first.substr(item.first.rfind('/') + 1)))
                found.insert(item);
        return found;
    }
    SyncDevice& dev() { return *device; }
    std::string notePath() const { return device->dataRoot() + "/.conflictcopies"; }
    // Logged in again (a new worker, as after a restart), and every conflict
    // copy of it named after one second, so that the copies of a test share
    // their second.
    void restart() {
        ASSERT_TRUE(device->logIn());
        device->worker().conflictCopyClock = [] { return at(5000); };
    }
};

// ---- A conflict copy the user worked in ----

// This computer and the web save f.txt: its copy appears beside it. Then
// something happens to that copy or to the note of copies, and the web
// stores a third version, whose copy is made in the same second as the
// first. The older copy goes only when it is exactly as placed; the local
// file, a changed older copy and the new copy are each kept byte for byte.
struct OlderCopyCase {
    const char* what;
    std::function<void(ConflictCopiesTest&, const std::string& copy)> meanwhile;
    bool olderRemoved;
};

class OlderConflictCopy : public ConflictCopiesTest, public ::testing::WithParamInterface<OlderCopyCase> {};

TEST_P(OlderConflictCopy, IsRemovedOnlyWhenExactlyAsPlaced) {
    const OlderCopyCase& c = GetParam();
    webSaves("as synced", 100);
    ready();
    restart();
    ASSERT_EQ(device->read(kFile), "as synced");

    device->write(kFile, "this computer's edit", 200);
    webSaves("the web's second version", 300);
    device->syncOnce();
    const std::map<std::string, std::string> first = copies();
    ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(device->tree());
    const std::string older = first.begin()->first;
    ASSERT_EQ(first.begin()->second, "the web's second version");

    c.meanwhile(*this, older);
    const std::string olderContent = device->read(older);
    webSaves("the web's third version", 400);
    CloudSyncTest::LogCapture log({"Sync"});
    device->syncOnce();

    EXPECT_EQ(device->read(kFile), "this computer's edit");
    EXPECT_EQ(server.fileContent(kUser, std::string("/user1/") + kFile), "the web's third version");
    std::map<std::string, std::string> now = copies();
    EXPECT_EQ(now.size(), c.olderRemoved ? 1u : 2u) << ::testing::PrintToString(now);
    EXPECT_EQ(now.count(older), c.olderRemoved ? 0u : 1u) << ::testing::PrintToString(now);
    if (!c.olderRemoved && now.count(older)) {
        EXPECT_EQ(now.at(older), olderContent);
    }
    now.erase(older);
    ASSERT_EQ(now.size(), 1u) << ::testing::PrintToString(copies());
    EXPECT_EQ(now.begin()->second, "the web's third version");
    EXPECT_EQ(log.contains("FS Removed Existing Conflict File: " + device->path(older)), c.olderRemoved)
        << log.dump();
    EXPECT_EQ(log.contains("FS Kept Existing Conflict File"), !c.olderRemoved) << log.dump();
    // The note names the new copy alone: a copy removed, changed or never
    // noted is forgotten.
    const std::string note = CloudSyncTest::TempFolder::read(notePath());
    EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << note;
    EXPECT_NE(note.find("Conflict_Colleague_"), std::string::npos) << note;
    // Copies are never sent.
    for (const auto& item : serverTree(server, kUser, "/user1"))
        EXPECT_FALSE(isConflictCopyName(item.first.substr(item.first.rfind('/') + 1))) << item.first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OlderConflictCopy,
    ::testing::Values(
        OlderCopyCase{"the user merged both versions into the copy",
                      [](ConflictCopiesTest& t, const std::string& copy) {
                          std::ofstream(t.dev().path(copy), std::ios::binary | std::ios::app)
                              << "\nand this computer's edit, merged";
                      },
                      false},
        // Same size, its modification time put back (a cp -p, a touch -r).
        OlderCopyCase{"the user rewrote the copy in the same size and put its time back",
                      [](ConflictCopiesTest& t, const std::string& copy) {
                          Poco::File file(t.dev().path(copy));
                          const Poco::Timestamp time = file.getLastModified();
                          std::ofstream(t.dev().path(copy), std::ios::binary | std::ios::trunc)
                              << "ann's own second version";
                          ASSERT_EQ(file.getSize(), std::string("the web's second version").size());
                          file.setLastModified(time);
                      },
                      false},
        OlderCopyCase{"the copy is untouched", [](ConflictCopiesTest&, const std::string&) {}, true},
        OlderCopyCase{"the copy is untouched, the client restarted",
                      [](ConflictCopiesTest& t, const std::string&) { t.restart(); }, true},
        OlderCopyCase{"the note is missing",
                      [](ConflictCopiesTest& t, const std::string&) {
                          ASSERT_TRUE(Poco::File(t.notePath()).exists());
                          Poco::File(t.notePath()).remove();
                      },
                      false},
        OlderCopyCase{"the note was cut short",
                      [](ConflictCopiesTest& t, const std::string&) {
                          const std::string note = CloudSyncTest::TempFolder::read(t.notePath());
                          ASSERT_GT(note.size(), 3u);
                          std::ofstream(t.notePath(), std::ios::binary | std::ios::trunc)
                              << note.substr(0, note.size() - 3);
                      },
                      false}),
    NameByWhat());

} // namespace
} // namespace EngineTest
