// How often a step reads a whole folder for its name checks (the
// Unicode-normalised existence test, the older conflict copies): once per
// folder, however many of its items the step asks about. Real files, a real
// sync database, the worker logged in to the test server; steps run on the
// test's thread.

#include "ApplyFixture.h"

#include "NameRules.h"

#include <string>
#include <vector>

namespace EngineTest {
namespace {

namespace NameRules = Nuvaro::Sync::NameRules;

const int kItems = 12;

std::string numbered(const std::string& prefix, int i) { return prefix + std::to_string(i) + ".txt"; }

// The download step asks about every server file of the delta: the folder
// that holds them is read once.
TEST_F(ApplyTest, TheDownloadStepReadsAFolderOnce) {
    localFile("d/mine.txt", "a local file");
    for (int i = 0; i < kItems; ++i)
        serverFile(numbered("d/new", i), "new " + std::to_string(i));
    const std::size_t before = worker().folderReadingsForTesting();

    ASSERT_TRUE(worker().doDownloadFiles(kFolder, false));

    EXPECT_EQ(worker().folderReadingsForTesting() - before, 1u);
}

// The apply step's deletes and its placements read the folder once between
// them, and still remove and place what they did.
TEST_F(ApplyTest, TheApplyStepReadsAFolderOnceForItsDeletesAndPlacements) {
    for (int i = 0; i < kItems; ++i) {
        synced(numbered("d/gone", i), "old");
        serverDeletion(numbered("d/gone", i), 1, 3);
        serverFile(numbered("d/new", i), "new");
    }
    const std::size_t before = worker().folderReadingsForTesting();

    ASSERT_TRUE(worker().doEndSync(kFolder));

    EXPECT_EQ(worker().folderReadingsForTesting() - before, 1u);
    for (int i = 0; i < kItems; ++i) {
        EXPECT_FALSE(exists(numbered("d/gone", i)));
        EXPECT_EQ(content(numbered("d/new", i)), "new");
    }
}

// A step that makes a conflict copy of many files of a folder finds each
// file's older copies (those this client made earlier and nobody changed
// since go, another device's stay) without reading the folder for each.
TEST_F(ApplyTest, ConflictCopiesOfAStepFindOlderCopiesWithoutReadingTheFolderAgain) {
    for (int i = 0; i < kItems; ++i) {
        synced(numbered("d/both", i), "old");
        localFile(numbered("d/both", i), "mine", kT1);
        serverFile(numbered("d/both", i), "theirs");
        localFile("d/" + NameRules::conflictCopyName(numbered("both", i), "Other", "2020-01-01-00-00-00"),
                  "another device's");
    }
    worker().conflictCopyClock = [] { return when(kT0); };
    ASSERT_TRUE(worker().doEndSync(kFolder));
    ASSERT_EQ(copiesOf(names("d"), numbered("both", 0)).size(), 1u);
    // The server's next version meets the local edit again.
    for (int i = 0; i < kItems; ++i)
        serverFile(numbered("d/both", i), "theirs again");
    worker().conflictCopyClock = [] { return when(kT1); };
    worker().pass.localStatus = "server:9";
    worker().pass.remoteStatus = "server:10";
    const std::size_t before = worker().folderReadingsForTesting();

    ASSERT_TRUE(worker().doEndSync(kFolder));

    EXPECT_EQ(worker().folderReadingsForTesting() - before, 1u);
    for (int i = 0; i < kItems; ++i) {
        const std::vector<std::string> copies = copiesOf(names("d"), numbered("both", i));
        ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(names("d"));
        EXPECT_EQ(content("d/" + copies[0]), "theirs again");
        EXPECT_EQ(content("d/" + NameRules::conflictCopyName(numbered("both", i), "Other", "2020-01-01-00-00-00")),
                  "another device's");
        EXPECT_EQ(content(numbered("d/both", i)), "mine");
    }
}

} // namespace
} // namespace EngineTest
