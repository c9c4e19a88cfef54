// The send list as the server steps ask it (SendListPaths): the same
// answers inside a scope as a walk of the list gives, for the list as it
// is when the scope takes it; and a server half that asks for each of its
// items walks the list once.

#include "SyncDevice.h"

#include "CaseName.h"
#include "SendListPaths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace EngineTest {
namespace {

using Nuvaro::Sync::FSSyncRecord;
using Nuvaro::Sync::FSSyncRecordPtr;
using Nuvaro::Sync::SendListPaths;

// A change of the send list at `localFullPath`, in `localParent`.
FSSyncRecordPtr change(const std::string& localFullPath, const std::string& localParent) {
    FSSyncRecordPtr record(new FSSyncRecord());
    record->setLocalFullPath(localFullPath);
    record->setLocalParent(localParent);
    return record;
}

struct Question {
    const char* what;
    std::string path;
    bool byParent;
    bool before;  // the answer for the first list
    bool after;   // after the list changed
};

void PrintTo(const Question& q, std::ostream* os) {
    *os << q.what;
}

class SendListAnswers : public ::testing::TestWithParam<Question> {};

TEST_P(SendListAnswers, AreTheListsAsItIsWhenAScopeTakesIt) {
    const Question& q = GetParam();
    SendListPaths::RecordVector list = {change("My Files/docs/a.txt", "My Files/docs"),
                                        change("My Files/docs/sub", "My Files/docs"),
                                        change("My Files/docs/sub/b.txt", "My Files/docs/sub"),
                                        change("My Files/top.txt", "My Files")};
    SendListPaths paths(list);
    auto ask = [&] { return q.byParent ? paths.holdsChildOf(q.path) : paths.holds(q.path); };

    EXPECT_EQ(ask(), q.before) << "outside a scope";
    {
        SendListPaths::Scope step(paths);
        EXPECT_EQ(ask(), q.before) << "first question of a scope";
        {
            SendListPaths::Scope inner(paths);
            EXPECT_EQ(ask(), q.before) << "in a nested scope";
        }
        EXPECT_EQ(ask(), q.before) << "again in the scope";
    }
    // Between the scopes the list is narrowed and filled.
    list.erase(list.begin());
    list.push_back(change("My Files/docs/new.txt", "My Files/docs"));
    list.push_back(change("My Files/other/c.txt", "My Files/other"));
    EXPECT_EQ(ask(), q.after) << "outside a scope, the list changed";
    SendListPaths::Scope next(paths);
    EXPECT_EQ(ask(), q.after) << "the next scope";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendListAnswers,
    ::testing::Values(
        Question{"a change that leaves the list", "My Files/docs/a.txt", false, true, false},
        Question{"a change that joins the list", "My Files/docs/new.txt", false, false, true},
        Question{"a folder", "My Files/docs/sub", false, true, true},
        Question{"a file in a subfolder", "My Files/docs/sub/b.txt", false, true, true},
        // Whole paths only: no prefix, no folder above a change.
        Question{"a prefix of a path", "My Files/docs/a", false, false, false},
        Question{"a folder above a change", "My Files/docs", false, false, false},
        Question{"a path with a trailing slash", "My Files/docs/a.txt/", false, false, false},
        // Children: a change directly in the folder.
        Question{"children of a folder", "My Files/docs", true, true, true},
        Question{"children of a subfolder", "My Files/docs/sub", true, true, true},
        Question{"children of a folder that joins", "My Files/other", true, false, true},
        Question{"children of the top", "My Files", true, true, true},
        Question{"children of a file", "My Files/docs/sub/b.txt", true, false, false},
        Question{"children of a prefix", "My Files/doc", true, false, false},
        Question{"children of the empty path", "", true, false, false},
        Question{"the empty path", "", false, false, false}),
    NameByWhat());

// Regression: each server deletion of a file still here walked the whole
// send list, so a folder whose server copy lost many files while many
// local changes waited cost their product. A server half walks it once.
class SendListOfAPass : public OneDeviceTest {};

TEST_F(SendListOfAPass, ServerHalfReadsItOnceHoweverManyDeletionsAskIt) {
    const int files = 40;
    const int edited = 20;
    auto file = [](int i) { return "docs/f" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(server.putFile(SyncDevice::kUser, "/user1/" + file(i), "as synced"));
    PassWorker& worker = ready();
    for (int i = 0; i < edited; ++i)
        device->write(file(i), "edited here " + std::to_string(i));
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(server.removeItem(SyncDevice::kUser, "/user1/" + file(i)));
    const std::size_t before = worker.sendList.entriesRead();

    device->syncOnce();

    EXPECT_EQ(worker.sendList.entriesRead() - before, static_cast<std::size_t>(edited));
    // The edits stay (and go up again); the unchanged files went.
    for (int i = 0; i < files; ++i)
        EXPECT_EQ(device->exists(file(i)), i < edited) << file(i);
}

} // namespace
} // namespace EngineTest
