// A device whose sync folder already holds the server's files syncs for the
// first time (a new data folder, a reinstall, a second computer seeded with a
// copy): nothing of the sync folder was ever saved here, so no local file can
// be an edit made since a sync, and a file of a server version's size and
// second is that version, as is one the server's checksum proves equal. The
// first sync downloads nothing for such files; another size is downloaded
// and kept beside the local file as a conflict copy. On a folder with
// history a new local file meeting a server version of its size and second
// may be an edit made here, and its bytes are compared as before.

#include "SyncDevice.h"

#include "CaseName.h"
#include "NameRules.h"
#include "nuvarocbfs_LocalFileVersion.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <string>

namespace EngineTest {
namespace {

using Nuvaro::Sync::NameRules::isConflictCopyName;
using Nuvaro::Sync::TestServer::SyncOptions;

struct FirstSyncCase {
    const char* what;
    const char* checkcrc;
    const char* checkmodtime;
    // Most records in one delta reply (0: no limit): the first sync comes in
    // rounds, each saved as it is applied.
    int pageSize;
    // The folder was synced before (another file), then the files came to
    // both sides: it has history.
    bool history;
    // One file, odd.txt, that the server holds too: "" (none), "bytes"
    // (same size and second, other bytes) or "size" (another size).
    const char* odd;
    // Downloads and checksum requests of the first pass that meets the files.
    std::size_t downloads;
    std::size_t checksums;
};

class FirstSync : public OneDeviceTest, public ::testing::WithParamInterface<FirstSyncCase> {
protected:
    static constexpr const char* kUser = SyncDevice::kUser;

    // The second of every file, on both sides.
    static Poco::Timestamp second() { return Poco::Timestamp::fromEpochTime(1709287200); }
    static std::map<std::string, std::string> files() {
        std::map<std::string, std::string> files;
        for (int i = 0; i < 6; ++i)
            files["docs/f" + std::to_string(i) + ".txt"] = "content of file " + std::to_string(i);
        return files;
    }
    // The device's copy: the same bytes, 0.6 s into the server's second.
    void writeHere(const std::string& rel, const std::string& content) {
        device->write(rel, content);
        const struct timespec times[2] = {{second().epochTime(), 600000000}, {second().epochTime(), 600000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, device->path(rel).c_str(), times, 0), 0);
    }
    std::map<std::string, std::string> conflictCopies() {
        std::map<std::string, std::string> found;
        for (const auto& item : device->tree())
            if (isConflictCopyName(item.first.substr(item.first.rfind('/') + 1)))
                found.insert(item);
        return found;
    }
};

TEST_P(FirstSync, AFirstSyncOntoTheServersFilesDownloadsNothing) {
    const FirstSyncCase& c = GetParam();
    device->settings["checkcrc"] = c.checkcrc;
    device->settings["checkmodtime"] = c.checkmodtime;
    SyncOptions options;
    options.pageSize = c.pageSize;
    server.setSyncOptions(options);
    ASSERT_TRUE(device->logIn());
    if (c.history) {
        server.putFile(kUser, "/user1/other.txt", "synced before");
        device->syncOnce();
        ASSERT_EQ(device->read("other.txt"), "synced before");
    }
    for (const auto& file : files()) {
        server.putFile(kUser, "/user1/" + file.first, file.second, second());
        writeHere(file.first, file.second);
    }
    const std::string odd = std::string(c.odd);
    const std::string oddThere = "the server's odd file";
    const std::string oddHere = odd == "bytes" ? "my own odd file here!" : "mine, of another size here";
    ASSERT_EQ(oddHere.size() == oddThere.size(), odd == "bytes");
    if (!odd.empty()) {
        server.putFile(kUser, "/user1/docs/odd.txt", oddThere, second());
        writeHere("docs/odd.txt", oddHere);
    }
    server.clearRequests();

    device->syncOnce();

    EXPECT_EQ(server.requests("/core/downloadfile").size(), c.downloads);
    EXPECT_EQ(server.requests("/app/sync/getchecksum").size(), c.checksums);
    EXPECT_TRUE(server.requests("/upload").empty());
    // Every file as it was, recorded as the server's version.
    for (const auto& file : files()) {
        SCOPED_TRACE(file.first);
        EXPECT_EQ(device->read(file.first), file.second);
        EXPECT_EQ(Nuvaro::LocalFileVersion::of(device->path(file.first)).modified(), second() + 600000);
        const Nuvaro::Sync::FSSyncRecordPtr record = device->db()->getFSSyncRecord("/user1/" + file.first);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->getSize(), static_cast<Poco::Int64>(file.second.size()));
    }
    if (odd.empty()) {
        EXPECT_TRUE(conflictCopies().empty());
        // Nothing left to do: the records make the next scan find every
        // file unchanged, and nothing is sent or fetched.
        server.clearRequests();
        EXPECT_FALSE(device->syncOnce());
        EXPECT_TRUE(server.requests("/core/downloadfile").empty());
        EXPECT_TRUE(server.requests("/upload").empty());
    } else {
        // The local file stays; the server's goes beside it.
        EXPECT_EQ(device->read("docs/odd.txt"), oddHere);
        const std::map<std::string, std::string> copies = conflictCopies();
        ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(device->tree());
        EXPECT_EQ(copies.begin()->second, oddThere);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstSync,
    ::testing::Values(
        FirstSyncCase{"the server's files", "0", "0", 0, false, "", 0, 0},
        FirstSyncCase{"the server's files in rounds", "0", "0", 2, false, "", 0, 0},
        FirstSyncCase{"the server's files with modification texts", "0", "1", 0, false, "", 0, 0},
        // The checksum decides before anything else; the second no longer
        // matters.
        FirstSyncCase{"the server's files with checksums", "1", "0", 0, false, "", 0, 6},
        FirstSyncCase{"the server's files with checksums in rounds", "1", "0", 2, false, "", 0, 6},
        FirstSyncCase{"one file of another size", "0", "0", 0, false, "size", 1, 0},
        FirstSyncCase{"one file of other bytes with checksums", "1", "0", 0, false, "bytes", 1, 7},
        // A folder with history: each new local file may be an edit made
        // here, and its bytes are compared.
        FirstSyncCase{"a folder with history, one file of other bytes", "0", "0", 0, true, "bytes", 7, 0}),
    NameByWhat());

} // namespace
} // namespace EngineTest
