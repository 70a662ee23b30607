// The MQTT outbox kept on disk: what a stop or a kill leaves is read back in
// order, a torn tail is cut off, a foreign or busy file is refused, and the
// file stays small while messages come and go.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mqtt_outbox.h"
#include "setup_error.h"
#include "temp_work_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test works on one path in its own temporary folder. Every Open makes a new file object on
// that path, so a restart is played by destroying one box and opening the next; while the first
// still exists, the second Open throws.
class OutboxFileTest : public ::testing::Test {
protected:
    std::unique_ptr<hostlib::MqttOutbox> Open(std::size_t limit = 100) const
    {
        return std::make_unique<hostlib::MqttOutbox>(limit, std::make_unique<hostlib::MqttOutboxFile>(path_));
    }
    // The payload tells messages apart, as topics repeat every three: Msg(4) gives
    // dds3366d/m1/state, the topic of Msg(1) too, with the payload {"n":4}.
    static hostlib::MqttMessage Msg(int n, bool retain = false)
    {
        return {"dds3366d/m" + std::to_string(n % 3) + "/state", "{\"n\":" + std::to_string(n) + "}", retain};
    }
    // Hands the next message over as `mid`.
    static void Send(hostlib::MqttOutbox& box, int mid)
    {
        const auto next = box.Peek();
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(next);
        ASSERT_TRUE(box.Sent(next->seq, mid));
    }
    // Each message has to be marked as sent before Peek moves on to the next. Nothing is
    // acknowledged here, so the messages stay in the file and a box opened afterwards still
    // restores them.
    static std::vector<std::string> Waiting(hostlib::MqttOutbox& box)
    {
        std::vector<std::string> out;
        int mid = 1000;
        while (auto next = box.Peek()) {
            out.push_back(next->message.payload);
            box.Sent(next->seq, ++mid);
        }
        box.ConnectionLost();
        return out;
    }
    std::string Bytes() const
    {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Members are initialized in the order they are declared: path_ is built from dir_, and dir_
    // from temp_.
    TempDir temp_{"outbox"};
    const std::string dir_ = temp_.Path();
    const std::string path_ = dir_ + "/site.db.mqtt-outbox";
};

TEST_F(OutboxFileTest, WhatAStopLeavesComesBackFirstInOrderWithItsTopicsAndRetainFlags)
{
    {
        auto box = Open();
        for (int n = 1; n <= 6; ++n) {
            box->Push(Msg(n, n % 2 == 0));
        }
        Send(*box, 1);
        Send(*box, 2);
        Send(*box, 3);
        EXPECT_TRUE(box->Acknowledged(2)); // out of order
        EXPECT_TRUE(box->Acknowledged(1));
        // 3 is in flight, unacknowledged, at the stop: it is sent again.
    }
    auto box = Open();
    // Of the six messages, 1 and 2 were acknowledged; 3 was sent but not confirmed and 4 to 6 were
    // never sent, which leaves four.
    EXPECT_EQ(box->Restored(), 4u);
    box->Push(Msg(7));
    std::vector<hostlib::MqttMessage> got;
    int mid = 0;
    while (auto next = box->Peek()) {
        got.push_back(next->message);
        box->Sent(next->seq, ++mid);
    }
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Index 0 is message 3 and index 4 is message 7, the one pushed after the reopening; 4 and
        // 6 carry the retain flag.
        const auto want = Msg(static_cast<int>(i) + 3, (i + 3) % 2 == 0 && i + 3 != 7);
        EXPECT_EQ(got[i].topic, want.topic);
        EXPECT_EQ(got[i].payload, want.payload);
        EXPECT_EQ(got[i].retain, want.retain) << i;
    }
    // Everything acknowledged: the file is emptied, and a reopening finds nothing.
    for (int m = 1; m <= mid; ++m) {
        EXPECT_TRUE(box->Acknowledged(m));
    }
    EXPECT_EQ(fs::file_size(path_), 0u);
    // The old box must let go of the file first, or the next Open is refused as busy.
    box.reset();
    EXPECT_EQ(Open()->Restored(), 0u);
}

TEST_F(OutboxFileTest, AKilledProcessLosesNothingItQueued)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        hostlib::MqttOutbox box(100, std::make_unique<hostlib::MqttOutboxFile>(path_));
        for (int n = 1; n <= 40; ++n) {
            box.Push(Msg(n));
            if (n % 4 == 0) { // every fourth acknowledged as it goes
                const auto next = box.Peek();
                box.Sent(next->seq, n);
                box.Acknowledged(n);
            }
        }
        // SIGKILL runs no destructors, so the parent finds only what Push and Acknowledged had
        // already put in the file.
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that ended through _exit or by another signal fails here instead of passing for a
    // killed one.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto box = Open();
    // Acknowledged were the oldest waiting at each fourth: 1, 2, ..., 10.
    std::vector<std::string> want;
    for (int n = 11; n <= 40; ++n) {
        want.push_back("{\"n\":" + std::to_string(n) + "}");
    }
    EXPECT_EQ(Waiting(*box), want);
}

TEST_F(OutboxFileTest, ATornTailIsCutOffAndTheWholeRecordsBeforeItKept)
{
    {
        auto box = Open();
        for (int n = 1; n <= 3; ++n) {
            box->Push(Msg(n));
        }
    }
    const std::string whole = Bytes();
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"the last record cut short", whole.substr(0, whole.size() - 3)},
        {"a byte of the last record changed", whole.substr(0, whole.size() - 1) + "X"},
        {"zeros after the records", whole + std::string(300, '\0')},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before Open reads them.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.bytes;
        auto box = Open();
        // Only the case with zeros is longer than the whole file, and it leaves all three records
        // intact; the other two spoil the third record, so two remain.
        const std::size_t kept = c.bytes.size() > whole.size() ? 3 : 2;
        EXPECT_EQ(box->Restored(), kept) << c.what;
        box->Push(Msg(9));
        box.reset();
        // The cut tail is gone from the file: a new record after it reads back.
        EXPECT_EQ(Open()->Restored(), kept + 1) << c.what;
    }
}

TEST_F(OutboxFileTest, AForeignOrBusyFileIsRefusedAndLeftAsItWas)
{
    std::ofstream(path_, std::ios::binary) << "SQLite format 3";
    try {
        Open();
        ADD_FAILURE() << "opened";
    } catch (const hostlib::SetupError& e) {
        EXPECT_EQ(std::string(e.what()), "mqtt: the outbox file " + path_ +
                                             " is not an outbox file of this collector; move it away or name another one");
    }
    EXPECT_EQ(Bytes(), "SQLite format 3");

    fs::remove(path_);
    auto first = Open();
    first->Push(Msg(1));
    try {
        // The refusal also holds for a second opener within the same process, although its message
        // speaks of another one.
        Open();
        ADD_FAILURE() << "opened twice";
    } catch (const hostlib::SetupError& e) {
        EXPECT_EQ(std::string(e.what()), "mqtt: the outbox file " + path_ + " is in use by another process");
    }
    // With parentheses instead of braces this statement would declare a variable named dir_ rather
    // than open the folder.
    EXPECT_THROW(hostlib::MqttOutboxFile{dir_}, hostlib::SetupError); // a folder
}

TEST_F(OutboxFileTest, ABrokerThatComesAndGoesKeepsTheFileNearItsWaitingMessages)
{
    auto box = Open(1000);
    // As this oldest message is never acknowledged, there is no moment when nothing waits and the
    // file could simply be emptied; the space of the acknowledged records behind it must be won
    // back in another way.
    box->Push({"t", std::string(1000, 'a'), false}); // stays in flight throughout
    Send(*box, 1);
    for (int n = 2; n <= 3000; ++n) {
        box->Push({"t", std::string(1000, 'b'), false});
        Send(*box, n);
        ASSERT_TRUE(box->Acknowledged(n));
    }
    // The loop pushed 2,999 payloads of 1,000 bytes each, against a bound of 614,400 bytes.
    EXPECT_LT(fs::file_size(path_), 600u * 1024) << "3 MB went through";
    box.reset();
    EXPECT_EQ(Open()->Restored(), 1u);
}

TEST_F(OutboxFileTest, MoreKeptThanTheLimitDropsTheOldestAndCountsThem)
{
    {
        auto box = Open(100);
        for (int n = 1; n <= 10; ++n) {
            box->Push(Msg(n));
        }
    }
    auto box = Open(4);
    // Restored counts what was read from the file before the limit is applied: 10 read, 6 dropped,
    // 7 to 10 left.
    EXPECT_EQ(box->Restored(), 10u);
    EXPECT_EQ(box->Dropped(), 6u);
    EXPECT_EQ(Waiting(*box), (std::vector<std::string>{"{\"n\":7}", "{\"n\":8}", "{\"n\":9}", "{\"n\":10}"}));
    box.reset();
    // The default limit of 100 would hold all ten, so a count of four shows that the drop reached
    // the file as well.
    EXPECT_EQ(Open()->Restored(), 4u);
}

} // namespace
