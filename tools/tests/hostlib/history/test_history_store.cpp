#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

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
    b[64] = 0x3B;
    {
        hostlib::HistoryStore store(path_);
        EXPECT_FALSE(store.Latest(1));
        EXPECT_EQ(store.Count(), 0);
        EXPECT_TRUE(store.Append(1700000000, 1, a, sizeof a));
        EXPECT_TRUE(store.Append(1700000001, 9, b, sizeof b));
    }
    hostlib::HistoryStore again(path_);
    EXPECT_EQ(again.Count(), 2);
    const auto latest = again.Latest(9);
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, std::string(reinterpret_cast<const char*>(b), sizeof b));
}

TEST_F(HistoryFile, LatestIsPerDataId)
{
    hostlib::HistoryStore store(path_);
    const unsigned char one[] = {1}, two[] = {2}, three[] = {3};
    ASSERT_TRUE(store.Append(1, 1, one, sizeof one));
    ASSERT_TRUE(store.Append(2, 2, two, sizeof two));
    ASSERT_TRUE(store.Append(3, 1, three, sizeof three));
    EXPECT_EQ(store.Latest(1), std::string("\x03"));
    EXPECT_EQ(store.Latest(2), std::string("\x02"));
    EXPECT_FALSE(store.Latest(3));
}

TEST_F(HistoryFile, SharedByThreads)
{
    hostlib::HistoryStore store(path_);
    std::vector<std::thread> threads;
    for (uint32_t id = 1; id <= 4; ++id) {
        threads.emplace_back([&store, id] {
            const unsigned char record[65] = {static_cast<unsigned char>(id)};
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(store.Append(i, id, record, sizeof record));
                EXPECT_TRUE(store.Latest(id));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(store.Count(), 200);
}

TEST_F(HistoryFile, ReadOnlyFileIsASetupError)
{
    {
        hostlib::HistoryStore create(path_);
    }
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    if (access(path_.c_str(), W_OK) == 0) {
        GTEST_SKIP() << "running as root: a read-only file stays writable";
    }
    try {
        hostlib::HistoryStore store(path_);
        ADD_FAILURE() << "a read-only history was opened";
    } catch (const hostlib::SetupError& e) {
        EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
    }
}

TEST_F(HistoryFile, UnusablePathIsASetupError)
{
    EXPECT_THROW(hostlib::HistoryStore(dir_ + "/missing/dir/history.db"), hostlib::SetupError);
}

} // namespace
