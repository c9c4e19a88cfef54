// Writing download bodies into local files and the large-file helpers,
// on real files in a temporary folder.

#include "nuvarocbfs_Network.h"
#include "FileModes.h"
#include "LocalFolder.h"
#include "PowerCutMount.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>

using namespace Nuvaro;

namespace {

class LocalFileWrite : public ::testing::Test {
protected:
    // Builds the full path of a name inside the test's own temporary folder; nothing else in it is
    // checked.
    std::string path(const std::string& name) const { return m_dir.path(name); }
    void write(const std::string& file, const std::string& content) const {
        // Only the file name of the given path is kept, so the content always lands directly in
        // m_dir, even if the path names a subfolder.
        m_dir.write(Poco::Path(file).getFileName(), content);
    }
    static std::string read(const std::string& file) { return TransferTest::LocalFolder::read(file); }
    std::vector<std::string> entries() const { return m_dir.entries(); }

    TransferTest::LocalFolder m_dir;
    // The connector gets an empty settings list and no login: these tests call its file-writing
    // helpers directly, with no server involved.
    NuvaroConnector m_connector{RecordList{}, false, "Cloud Sync"};
};

TEST_F(LocalFileWrite, ReplaceAndOffsetWrites) {
    // An offset of -1 asks for the whole file to be replaced by the body; an offset of 0 or more
    // writes the body at that byte and keeps the bytes around it.
    struct Case {
        const char* what;
        const char* before; // nullptr: no file yet
        Poco::Int64 offset;
        const char* body;
        const char* after;
    };
    // Worked: with the body "ab" at offset 3, bytes 3 and 4 of "0123456789" are overwritten,
    // giving "012ab56789" with the length still 10. With "xyz" at offset 4 on a 4-byte file, the
    // body lands at the end and the file grows to 7 bytes.
    const Case cases[] = {
        {"replace creates", nullptr, -1, "hello", "hello"},
        {"replace shortens", "0123456789", -1, "ab", "ab"},
        {"offset keeps prefix and tail", "0123456789", 3, "ab", "012ab56789"},
        {"offset extends", "0123", 4, "xyz", "0123xyz"},
        {"offset creates a missing file", nullptr, 0, "new", "new"},
    };
    for (const auto& c : cases) {
        const std::string file = path("f.bin");
        // The file left by the previous case is removed, so a null `before` really means that no
        // file exists.
        if (Poco::File(file).exists()) Poco::File(file).remove();
        if (c.before) write(file, c.before);
        std::istringstream body(c.body);
        std::string error;
        EXPECT_TRUE(m_connector.saveResponseToFile(body, file, c.offset, error)) << c.what << ": " << error;
        EXPECT_EQ(read(file), c.after) << c.what;
        // The folder must hold only f.bin afterwards: any temporary file the write used is gone
        // once it returns true.
        EXPECT_EQ(entries(), std::vector<std::string>{"f.bin"}) << c.what;
    }
}

TEST_F(LocalFileWrite, ReplacingAFileWithTheLongestNameWorks) {
    // 255 bytes is the longest file-name component Linux file systems commonly allow, so a
    // temporary name made by appending to this name could not be created next to it.
    const std::string name(255, 'n');
    const std::string file = path(name);
    write(file, "old");
    std::istringstream body("new");
    std::string error;
    // The last argument is the expected body length, and it equals the 3 bytes of "new".
    // ShortBodyLeavesTheOldFileUntouched shows what happens when they differ.
    ASSERT_TRUE(m_connector.saveResponseToFile(body, file, -1, error, 3)) << error;
    EXPECT_EQ(read(file), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{name});
}

// Regression: a body was renamed into place without a flush, and a power
// cut right after the rename left the name with an empty file (a disk that
// commits renames but not the data written before them). Written for a
// caller that records it (OnDisk), whatever the body went into is on the
// disk once the write returned true.
TEST(LocalFileWriteOnACutDisk, ABodyWrittenOnDiskIsWholeAfterAPowerCut) {
    TransferTest::LocalFolder tmp;
    // When the cut-able disk cannot be mounted here, the test is skipped with the mount's reason
    // instead of failing.
    CloudSyncTest::PowerCutMount disk(tmp.path("backing"), tmp.path("disk"), CloudSyncTest::PowerCutMount::Loses::Data);
    if (!disk.mounted())
        GTEST_SKIP() << disk.reason();
    std::ofstream(tmp.path("disk/old.bin"), std::ios::binary) << "0123456789";
    std::ofstream(tmp.path("disk/tail.bin"), std::ios::binary) << "0123456789";
    // The two starting files are made durable first, so any loss after the cut can only come from
    // the writes under test.
    ASSERT_TRUE(disk.syncAll());
    struct Case {
        const char* name;
        Poco::Int64 offset;
        const char* body;
        const char* after;
    };
    // tail.bin covers the offset case: "xyz" written at 4 into "0123456789" must read "0123xyz789"
    // after the cut. So the overwritten bytes in place must be durable too, not just the new
    // files.
    const Case cases[] = {
        {"new.bin", -1, "a new file", "a new file"},
        {"old.bin", -1, "replaced", "replaced"},
        {"tail.bin", 4, "xyz", "0123xyz789"},
    };
    NuvaroConnector connector{RecordList{}, false, "Cloud Sync"};
    for (const Case& c : cases) {
        std::istringstream body(c.body);
        std::string error;
        ASSERT_TRUE(connector.saveResponseToFile(body, tmp.path("disk/" + std::string(c.name)), c.offset, error,
                                                 -1, -1, nullptr, NuvaroConnector::Durability::OnDisk))
            << c.name << ": " << error;
    }
    // From here on, reads see only what reached the backing store before the simulated power loss.
    ASSERT_TRUE(disk.cut());
    for (const Case& c : cases)
        EXPECT_EQ(TransferTest::LocalFolder::read(tmp.path("disk/" + std::string(c.name))), c.after) << c.name;
}

TEST(TemporaryName, OnlyTheConnectorsOwnFormTellsItsProcess) {
    // Worked: "/d/" plus 253 'n' is a 253-byte name. The generated name, minus the 3-byte "/d/",
    // must still fit in 255 bytes, so the added suffix forces the name part to be shortened.
    const std::string made = NuvaroConnector::temporaryNameFor("/d/" + std::string(253, 'n'));
    const std::string name = made.substr(3);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(NuvaroConnector::temporaryNameProcess(name), static_cast<long>(Poco::Process::id()));
    // Two calls for the same path give different names, so writes of one file within one process
    // do not share a temporary file.
    EXPECT_NE(NuvaroConnector::temporaryNameFor("/d/a.txt"), NuvaroConnector::temporaryNameFor("/d/a.txt"));
    // The recognised form is a non-empty name, a dot, a positive decimal process id, a dash, a
    // number and ".tmp.part" at the very end. When the suffix appears twice, the last one counts,
    // so the result is 4712.
    EXPECT_EQ(NuvaroConnector::temporaryNameProcess("a.txt.4711-3.tmp.part"), 4711);
    EXPECT_EQ(NuvaroConnector::temporaryNameProcess("a.txt.4711-3.tmp.part.4712-9.tmp.part"), 4712);
    // Each string breaks one part of that form and yields -1. The cases are: a missing id, a
    // missing number or suffix, an empty counter or id, no name before the dot, no dot before the
    // id, text after ".part", id 0, a letter in the id, and an 11-digit id.
    for (const char* other : {"a.txt.part", "x.tmp.part", "a.txt.47-.tmp.part", "a.txt.-3.tmp.part",
                              ".4711-3.tmp.part", "a.txt4711-3.tmp.part", "a.txt.4711-3.tmp.part.x",
                              "a.txt.0-3.tmp.part", "a.txt.47a1-3.tmp.part", "a.txt.12345678901-3.tmp.part"}) {
        EXPECT_EQ(NuvaroConnector::temporaryNameProcess(other), -1) << other;
    }
}

TEST_F(LocalFileWrite, ShortBodyLeavesTheOldFileUntouched) {
    const std::string file = path("keep.txt");
    write(file, "old content");
    std::istringstream body("only part");
    std::string error;
    // "only part" is 9 bytes against an expected 100. The write fails and reports both counts, and
    // the old content and the folder listing stay as they were.
    EXPECT_FALSE(m_connector.saveResponseToFile(body, file, -1, error, 100));
    EXPECT_EQ(error, "Failed: Incomplete download, received 9 of 100 bytes");
    EXPECT_EQ(read(file), "old content");
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"});
}

TEST_F(LocalFileWrite, ReplacingKeepsThePermissionBits) {
    const std::string file = path("mode.sh");
    write(file, "#!/bin/sh\n");
    Poco::File(file).setExecutable(true);
    std::istringstream body("echo hi\n");
    std::string error;
    ASSERT_TRUE(m_connector.saveResponseToFile(body, file, -1, error, 8)) << error;
    // The execute bit set on the old file is still set after the replace, so the new content takes
    // over the old file's mode.
    EXPECT_TRUE(Poco::File(file).canExecute());
    EXPECT_EQ(read(file), "echo hi\n");
}

// A body that calls `firstRead` when it is first read, while the file it
// goes to is open: the test looks at the folder then.
class WatchedBody : public std::streambuf {
public:
    WatchedBody(std::string content, std::function<void()> firstRead)
        : m_content(std::move(content)), m_firstRead(std::move(firstRead)) {}

protected:
    // Hands out the whole content as one get area on the first call and end-of-file afterwards.
    // The callback runs before any byte is delivered, so it sees the folder as the write has set
    // it up before the body arrives.
    int_type underflow() override {
        // With empty content the callback never fires; the test at 211 would then find nothing
        // recorded.
        if (m_served || m_content.empty())
            return traits_type::eof();
        m_served = true;
        m_firstRead();
        // The get area points into m_content itself, so this streambuf must outlive every read
        // made through it.
        setg(&m_content[0], &m_content[0], &m_content[0] + m_content.size());
        return traits_type::to_int_type(m_content[0]);
    }

private:
    std::string m_content;
    std::function<void()> m_firstRead;
    // Makes the callback fire once, although the stream calls underflow again after the get area
    // is used up.
    bool m_served = false;
};

// Whatever the umask, another user can neither read a body while it is
// written nor change it before it is used: every file made for it is 0600
// from its creation on. A replacement gets the mode of the file it replaces.
TEST_F(LocalFileWrite, FilesMadeForABodyAreOwnerOnlyWhateverTheUmask) {
    struct Case {
        const char* what;
        int before; // mode of the file there before, -1: none
        Poco::Int64 offset;
        int after;
    };
    // Worked: a 0644 file replaced or written at offset 2 keeps 0644, while any new file seen
    // during the write is 0600. A missing file, whether created whole or from offset 0, ends as
    // 0600.
    const Case cases[] = {
        {"a new file", -1, -1, 0600},
        {"a replaced file", 0644, -1, 0644},
        {"a missing file written from an offset", -1, 0, 0600},
        {"an existing file written from an offset", 0644, 2, 0644},
    };
    // Under umask 0 nothing is masked off, so a 0600 seen here comes from the code under test, not
    // from the process's default mask.
    CloudSyncTest::UmaskScope open(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("f.bin");
        ::unlink(file.c_str());
        if (c.before >= 0) {
            write(file, "0123456789");
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.before)), 0);
        }
        std::map<std::string, int> whileWritten;
        WatchedBody watched("body", [&] {
            for (const std::string& name : entries())
                whileWritten[name] = CloudSyncTest::modeOf(path(name));
        });
        std::istream body(&watched);
        std::string error;

        // The default arguments are used here, so no expected length is given and the body's 4
        // bytes are taken as they come.
        ASSERT_TRUE(m_connector.saveResponseToFile(body, file, c.offset, error)) << error;

        ASSERT_FALSE(whileWritten.empty());
        for (const auto& entry : whileWritten) {
            // Only the pre-existing f.bin may differ from 0600 while the body is written. It keeps
            // its own mode; every other entry, such as a temporary file, must be 0600.
            const bool theFileBefore = entry.first == "f.bin" && c.before >= 0;
            EXPECT_EQ(entry.second, theFileBefore ? c.before : 0600) << entry.first;
        }
        EXPECT_EQ(CloudSyncTest::modeOf(file), c.after);
        EXPECT_EQ(entries(), std::vector<std::string>{"f.bin"});
    }
}

TEST_F(LocalFileWrite, MissingFolderRaisesTheFileLibrarysError) {
    std::istringstream body("x");
    std::string error;
    // Both the replace path (-1) and the offset path (5) let the Poco::FileException escape
    // instead of returning false with a message.
    EXPECT_THROW(m_connector.saveResponseToFile(body, path("no/such/dir/f"), -1, error), Poco::FileException);
    EXPECT_THROW(m_connector.saveResponseToFile(body, path("no/such/dir/f"), 5, error), Poco::FileException);
}

TEST_F(LocalFileWrite, SeekPastTwoGibibytesOnASparseFile) {
    // 2^31 + 2^31 - 1 + 7: three relative steps of at most 2147483647 bytes.
    const Poco::Int64 offset = 2LL * 2147483647LL + 9;
    const std::string file = path("sparse.bin");
    {
        Poco::FileOutputStream out(file, std::ios::out | std::ios::binary);
        ASSERT_TRUE(nuvarocbfs_largeFileSeekgOut(&out, offset));
        out << "END";
    }
    // The hole counts toward the size, so the file is offset + 3 bytes long although only 3 bytes
    // were written.
    EXPECT_EQ(static_cast<Poco::Int64>(Poco::File(file).getSize()), offset + 3);
    {
        Poco::FileInputStream in(file, std::ios::in | std::ios::binary);
        ASSERT_TRUE(nuvarocbfs_largeFileSeekg(&in, offset));
        std::string tail(3, '\0');
        in.read(&tail[0], 3);
        EXPECT_EQ(tail, "END");
        ASSERT_TRUE(nuvarocbfs_largeFileSeekg(&in, 0));
        // Byte 0 lies in the hole and reads as zero; seeking back to 0 also checks that the helper
        // handles a backward move.
        EXPECT_EQ(in.get(), 0);
    }
    // The offset write through saveResponseToFile reaches the same place.
    std::istringstream body("XY");
    std::string error;
    ASSERT_TRUE(m_connector.saveResponseToFile(body, file, offset + 1, error)) << error;
    Poco::FileInputStream in(file, std::ios::in | std::ios::binary);
    ASSERT_TRUE(nuvarocbfs_largeFileSeekg(&in, offset));
    std::string tail(3, '\0');
    in.read(&tail[0], 3);
    // "XY" at offset + 1 overwrites "ND" of "END", so the last three bytes become "EXY" and the
    // size stays offset + 3.
    EXPECT_EQ(tail, "EXY");
}

TEST(CopyStream64, CopiesExactlyCountOrWhatTheInputHas) {
    struct Case {
        std::size_t inputSize;
        Poco::Int64 count;
        Poco::Int64 copied;
    };
    const Case cases[] = {
        {20000, 20000, 20000}, {20000, 8192, 8192}, {20000, 8193, 8193}, {20000, 0, 0}, {100, 250, 100}, {0, 10, 0},
    };
    for (const auto& c : cases) {
        std::string input(c.inputSize, '\0');
        // i × 7, truncated to a char, makes neighbouring bytes differ, so a misplaced or repeated
        // block would show in the output comparison.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
        std::istringstream in(input);
        std::ostringstream out;
        EXPECT_EQ(copyStream64(in, out, c.count), c.copied) << c.inputSize << "/" << c.count;
        EXPECT_EQ(out.str(), input.substr(0, static_cast<std::size_t>(c.copied)));
        // What was not asked for stays in the input.
        if (c.count < static_cast<Poco::Int64>(c.inputSize)) {
            // The next input byte must be input[count]: copyStream64 consumed no more than it
            // returned. get() returns the byte as unsigned, hence the cast.
            EXPECT_EQ(in.get(), static_cast<unsigned char>(input[c.count]));
        }
    }
}

} // namespace
