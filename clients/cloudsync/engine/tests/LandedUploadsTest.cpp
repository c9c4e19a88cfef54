// What the worker keeps of this computer's landed uploads stays within its
// bound: when it is full the entry noted longest ago goes (one noted again
// counts as new), none outlives its age, and forgetting an upload leaves a
// later one of the same path.

#include "LandedUploads.h"

#include <Poco/Clock.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <string>

namespace EngineTest {
namespace {

using Nuvaro::LocalFileVersion;
using Nuvaro::Sync::LandedUploads;

LocalFileVersion versionOf(Poco::Int64 size) {
    LocalFileVersion version;
    version.known = true;
    version.size = size;
    return version;
}

class LandedUploadsTest : public ::testing::Test {
protected:
    static constexpr Poco::Clock::ClockDiff kHour = Poco::Clock::ClockDiff(3600) * 1000000;

    // Three entries at most, none older than two hours on the test's clock.
    LandedUploads uploads{[this] { return m_start + m_passed; }, 3, 2 * kHour};
    Poco::Clock m_start;
    Poco::Clock::ClockDiff m_passed = 0;
};

TEST_F(LandedUploadsTest, TheOldestGoesWhenFull) {
    for (const char* path : {"/user1/a", "/user1/b", "/user1/c"})
        uploads.note(path, versionOf(1), Poco::Timestamp());
    // a noted again: b is now the oldest.
    uploads.note("/user1/a", versionOf(2), Poco::Timestamp());
    uploads.note("/user1/d", versionOf(1), Poco::Timestamp());

    EXPECT_EQ(uploads.size(), 3u);
    EXPECT_FALSE(uploads.of("/user1/b"));
    ASSERT_TRUE(uploads.of("/user1/a"));
    EXPECT_EQ(uploads.of("/user1/a")->sent.size, 2);
    EXPECT_TRUE(uploads.of("/user1/c"));
    EXPECT_TRUE(uploads.of("/user1/d"));
}

TEST_F(LandedUploadsTest, NoneOutlivesItsAge) {
    uploads.note("/user1/a", versionOf(1), Poco::Timestamp());
    m_passed = kHour;
    uploads.note("/user1/b", versionOf(1), Poco::Timestamp());
    m_passed = 2 * kHour;
    EXPECT_TRUE(uploads.of("/user1/a"));
    m_passed = 2 * kHour + 1;
    EXPECT_FALSE(uploads.of("/user1/a"));
    EXPECT_TRUE(uploads.of("/user1/b"));
    EXPECT_EQ(uploads.size(), 1u);
}

TEST_F(LandedUploadsTest, ForgettingAnUploadLeavesALaterOneOfThePath) {
    const Poco::Timestamp first;
    uploads.note("/user1/a", versionOf(1), first);
    const Poco::UInt64 decided = uploads.of("/user1/a")->serial;
    const Poco::Timestamp second = first + Poco::Timespan(5, 0);
    uploads.note("/user1/a", versionOf(2), second);

    uploads.forget("/user1/a", decided);
    ASSERT_TRUE(uploads.of("/user1/a"));
    EXPECT_EQ(uploads.of("/user1/a")->landed, second);

    uploads.forget("/user1/a", uploads.of("/user1/a")->serial);
    EXPECT_FALSE(uploads.of("/user1/a"));
    EXPECT_EQ(uploads.size(), 0u);
}

} // namespace
} // namespace EngineTest
