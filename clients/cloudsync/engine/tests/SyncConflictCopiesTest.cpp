// Conflict copies end to end, one device against the test server and a
// colleague saving in the web interface: a copy the user worked in is never
// removed by the next conflict of its file, and a conflict whose two sides
// hold the same bytes is none (no copy, nothing held, nothing sent).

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
#include <sys/inotify.h>
#include <unistd.h>

namespace EngineTest {
namespace {

using Nuvaro::Sync::NameRules::isConflictCopyName;
using Nuvaro::Sync::TestServer::SyncOptions;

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

// ---- The note, once per step ----

// How many times a file named `name` took its place in `folder` (a write of
// the note renames its temporary file onto it), seen through inotify. The
// temporary files' creations are watched too: inotify merges a rename onto
// the same name with the one just before it when nothing came between.
class RenamesOnto {
public:
    RenamesOnto(const std::string& folder, std::string name)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_name(std::move(name)) {
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    }
    ~RenamesOnto() { ::close(m_fd); }
    RenamesOnto(const RenamesOnto&) = delete;
    RenamesOnto& operator=(const RenamesOnto&) = delete;

    int count() {
        alignas(struct inotify_event) char buffer[65536];
        for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW)
                    ADD_FAILURE() << "inotify queue overflow";
                if ((event->mask & IN_MOVED_TO) && event->len > 0 && m_name == event->name)
                    ++m_count;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        return m_count;
    }

private:
    const int m_fd;
    const std::string m_name;
    int m_count = 0;
};

// Regression: the apply step wrote the whole note for every copy it made,
// and each write looked at every copy noted: a first sync onto a restored
// folder whose files all hold other bytes than the server's cost the
// square of its files. The step's copies are now noted in one write, when
// the step ends, and the note names each of them.
TEST_F(ConflictCopiesTest, OneNoteWritePerStepHoweverManyCopiesItMakes) {
    const int files = 30;
    auto file = [](int i) { return "docs/f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(server.putFile(kUser, "/user1/" + file(i), "as synced", at(100)));
    ready();
    restart();
    for (int i = 0; i < files; ++i) {
        device->write(file(i), "this computer's edit", 200);
        ASSERT_TRUE(server.putFile(kUser, "/user1/" + file(i), "the web's version", at(300)));
    }

    RenamesOnto noteWrites(device->dataRoot(), ".conflictcopies");
    device->syncOnce();

    EXPECT_EQ(copies().size(), static_cast<std::size_t>(files)) << ::testing::PrintToString(device->tree());
    EXPECT_EQ(noteWrites.count(), 1);
    const std::string note = CloudSyncTest::TempFolder::read(notePath());
    EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), files) << note;
}

// ---- Both sides saved the same content ----

// This computer saves f.txt at one second, the web saves f.txt at another:
// when the bytes are the same there is no conflict: no copy, the file
// stays as it is (content and time), nothing is sent, then or later. Other
// bytes of the same size still give a conflict copy.
struct SameContentCase {
    const char* what;
    // The file was synced before (an edit here); else both create it.
    bool synced;
    const char* checkcrc;
    const char* checkmodtime;
    // The server's checksum is another algorithm's than the client's.
    bool md5;
    const char* webSaved;
    bool conflictCopy;
};

class SameContent : public ConflictCopiesTest, public ::testing::WithParamInterface<SameContentCase> {};

TEST_P(SameContent, IsNoConflict) {
    const SameContentCase& c = GetParam();
    const std::string mine = "the same new bytes";
    ASSERT_EQ(std::string(c.webSaved).size(), mine.size());
    device->settings["checkcrc"] = c.checkcrc;
    device->settings["checkmodtime"] = c.checkmodtime;
    SyncOptions options = server.syncOptions();
    options.md5Checksums = c.md5;
    server.setSyncOptions(options);
    if (c.synced)
        webSaves("as synced", 100);
    ready();

    device->write(kFile, mine, 600);
    webSaves(c.webSaved, 900);
    server.clearRequests();
    for (int pass = 0; pass < 3; ++pass)
        device->syncOnce();

    EXPECT_EQ(device->read(kFile), mine);
    EXPECT_EQ(Poco::File(device->path(kFile)).getLastModified().epochTime(), at(600).epochTime());
    EXPECT_EQ(server.fileContent(kUser, std::string("/user1/") + kFile), c.webSaved);
    EXPECT_TRUE(server.requests("/upload").empty()) << server.requests("/upload").size();
    const std::map<std::string, std::string> made = copies();
    if (c.conflictCopy) {
        ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(device->tree());
        EXPECT_EQ(made.begin()->second, c.webSaved);
        return;
    }
    EXPECT_TRUE(made.empty()) << ::testing::PrintToString(made);
    // The record holds the server's version.
    const Nuvaro::Sync::FSSyncRecordPtr record = device->db()->getFSSyncRecord(std::string("/user1/") + kFile);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->getUpdatedVersion(), server.item(kUser, std::string("/user1/") + kFile)->updateVersion);

    // A later edit here goes up.
    device->write(kFile, "a later edit here", 1200);
    device->syncOnce();
    EXPECT_EQ(server.fileContent(kUser, std::string("/user1/") + kFile), "a later edit here");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameContent,
    ::testing::Values(
        SameContentCase{"both save the same bytes", true, "0", "0", false, "the same new bytes", false},
        SameContentCase{"both create the same file", false, "0", "0", false, "the same new bytes", false},
        SameContentCase{"both save the same bytes with modification texts", true, "0", "1", false,
                        "the same new bytes", false},
        SameContentCase{"both save the same bytes, the server's checksum is another algorithm's", true, "1", "0",
                        true, "the same new bytes", false},
        SameContentCase{"both save other bytes of one size", true, "0", "0", false, "the web's own text", true},
        SameContentCase{"both save other bytes, the server's checksum is another algorithm's", true, "1", "0", true,
                        "the web's own text", true}),
    NameByWhat());

} // namespace
} // namespace EngineTest
