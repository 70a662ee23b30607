/*
 * Checks that a history store keeps its records across a close and reopen, and that a path it
 * cannot use is a setup error. Each test works in a new directory under /tmp, which TearDown
 * removes after the test's own stores have closed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "history_store.h"
#include "setup_error.h"

namespace {

class HistoryFile : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/dds3366d-history.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/history.db";
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};

TEST_F(HistoryFile, LatestRecordSurvivesReopening)
{
    const unsigned char a[65] = {1, 2, 3};
    unsigned char b[65] = {};
    b[0] = 9;
    // A last byte other than zero, after a run of zeros, shows that the 65 bytes come back whole
    // and are not cut at a zero byte.
    b[64] = 0x3B;
    {
        hostlib::HistoryStore store(path_);
        EXPECT_FALSE(store.Latest());
        EXPECT_EQ(store.Count(), 0);
        EXPECT_TRUE(store.Append(1700000000, 1, a, sizeof a));
        EXPECT_TRUE(store.Append(1700000001, 9, b, sizeof b));
    }
    hostlib::HistoryStore again(path_);
    EXPECT_EQ(again.Count(), 2);
    const auto latest = again.Latest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, std::string(reinterpret_cast<const char*>(b), sizeof b));
}

TEST_F(HistoryFile, UnusablePathIsASetupError)
{
    EXPECT_THROW(hostlib::HistoryStore(dir_ + "/missing/dir/history.db"), hostlib::SetupError);
}

} // namespace
