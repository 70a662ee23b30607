/*
 * Checks how the records of one data id and one minute are packed into a row of bytes and read
 * back. Records go in through Insert in any order, Pack turns them into bytes, and Read unpacks
 * these with an id and a minute given by the caller, because the bytes hold only each record's
 * second. The last test skips Insert and Pack and feeds handmade rows to the same Read, so each
 * damage meets the ordinary unpacking path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history_minute_row.h"

namespace {

using hostlib::MinuteRow;
using hostlib::MinuteRowError;

// Four different bytes show up a wrong byte order; in decimal this is 16909060, the id expected in
// the error texts.
constexpr uint32_t kId = 0x01020304;
constexpr int64_t kMinute = 1797000000 - 1797000000 % 60;

// The id goes into the first four bytes, lowest byte first, so kId gives 04 03 02 01; the
// remaining bytes hold the mark.
std::vector<unsigned char> Whole(uint32_t id, unsigned char mark)
{
    std::vector<unsigned char> r(hostlib::kWholeRecordBytes, mark);
    for (int i = 0; i < 4; ++i) {
        r[static_cast<std::size_t>(i)] = static_cast<unsigned char>(id >> (8 * i));
    }
    return r;
}

std::vector<hostlib::MinuteRecord> Read(const std::string& packed, int64_t minute = kMinute)
{
    return MinuteRow::Unpack(kId, minute, reinterpret_cast<const unsigned char*>(packed.data()), packed.size())
        .Records();
}

TEST(MinuteRow, RecordsComeBackInTimeOrderThoseOfOneSecondAsStored)
{
    MinuteRow row(kId, kMinute);
    const auto a = Whole(kId, 1), b = Whole(kId, 2), c = Whole(kId, 3);
    const auto foreign = Whole(kId + 1, 4); // another data id: kept as it came
    const std::vector<unsigned char> small = {9, 8, 7};
    row.Insert(kMinute + 30, a.data(), a.size());
    row.Insert(kMinute + 5, b.data(), b.size());
    row.Insert(kMinute + 30, c.data(), c.size());
    row.Insert(kMinute + 59, foreign.data(), foreign.size());
    row.Insert(kMinute, small.data(), small.size());
    row.Insert(kMinute + 1, nullptr, 0);
    const std::string packed = row.Pack();
    // A whole record that starts with the row's own id takes a second byte and 61 bytes, its id
    // left out. Others are stored in full behind a second byte and a length byte. In all 186 + 67
    // + 5 + 2 = 260 bytes.
    EXPECT_EQ(packed.size(), 3 * (1 + 61) + (1 + 1 + 65) + (1 + 1 + 3) + (1 + 1));
    const auto back = Read(packed);
    const std::vector<std::pair<int64_t, std::vector<unsigned char>>> want = {
        {kMinute, small}, {kMinute + 1, {}}, {kMinute + 5, b}, {kMinute + 30, a}, {kMinute + 30, c}, {kMinute + 59, foreign}};
    ASSERT_EQ(back.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(back[i].time, want[i].first) << i;
        EXPECT_EQ(back[i].record, want[i].second) << i;
    }
    // Negative times have their minute too.
    EXPECT_EQ(hostlib::MinuteStart(-1), -60);
    EXPECT_EQ(hostlib::MinuteStart(kMinute + 59), kMinute);
    MinuteRow early(kId, -60);
    early.Insert(-1, a.data(), a.size());
    EXPECT_EQ(Read(early.Pack(), -60).at(0).time, -1);
}

TEST(MinuteRow, DropBeforeKeepsTheRecordsFromThatTime)
{
    MinuteRow row(kId, kMinute);
    const auto a = Whole(kId, 1);
    for (int s : {3, 10, 10, 40}) {
        row.Insert(kMinute + s, a.data(), a.size());
    }
    row.DropBefore(kMinute + 10);
    const auto back = Read(row.Pack());
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].time, kMinute + 10);
    // The minute's last possible record is at second 59, so this cutoff removes them all.
    row.DropBefore(kMinute + 60);
    EXPECT_TRUE(row.Empty());
}

TEST(MinuteRow, ARecordOutsideItsMinuteIsRefused)
{
    MinuteRow row(kId, kMinute);
    const auto a = Whole(kId, 1);
    EXPECT_THROW(row.Insert(kMinute - 1, a.data(), a.size()), std::invalid_argument);
    EXPECT_THROW(row.Insert(kMinute + 60, a.data(), a.size()), std::invalid_argument);
    EXPECT_TRUE(row.Empty());
}

// Damaged rows: each is an error naming what is wrong, never a read past
// the row (the sanitizer builds run this too).
TEST(MinuteRow, ADamagedRowIsAClearError)
{
    // A valid row of one record at second 5, put ahead where the fault must lie in the second
    // record.
    const std::string compact = std::string(1, '\x05') + std::string(61, 'x');
    // The second byte's top bit marks a stored length: 0x85 is second 5 with one, while 0x3C is
    // second 60. In a length byte the top bit means more follow, so 0x83 0x00 is a needlessly long
    // 3. Explicit string sizes keep embedded zeros, and "abc" stands apart because its letters
    // would extend the hex escape.
    const struct {
        const char* what;
        std::string row;
        const char* says;
    } cases[] = {
        {"empty", "", "holds no record"},
        {"second 60", std::string(1, '\x3C') + std::string(61, 'x'), "no second of a minute"},
        {"reserved bit", std::string(1, '\x45') + std::string(61, 'x'), "no second of a minute"},
        {"seconds going back", compact + std::string(1, '\x04') + std::string(61, 'x'), "before the record ahead"},
        {"compact cut short", std::string(1, '\x05') + std::string(60, 'x'), "ends past the row"},
        {"second record cut short", compact + std::string(1, '\x06'), "ends past the row"},
        {"verbatim without length", std::string(1, '\x85'), "length is cut off"},
        {"length cut off", std::string("\x85\x80", 2), "length is cut off"},
        {"length too large", std::string("\x85\xFF\xFF\xFF\x7F", 5), "length out of range"},
        {"length of endless bytes", std::string("\x85\x80\x80\x80\x80\x80\x80", 7), "length out of range"},
        {"length with a trailing zero byte", std::string("\x85\x83\x00", 3) + "abc", "length out of range"},
        {"verbatim past the row", std::string("\x85\x10", 2) + "abc", "ends past the row"},
    };
    for (const auto& c : cases) {
        try {
            Read(c.row);
            ADD_FAILURE() << c.what << ": read";
        } catch (const MinuteRowError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
            EXPECT_NE(text.find("data id 16909060"), std::string::npos) << text;
        }
    }
}

} // namespace
