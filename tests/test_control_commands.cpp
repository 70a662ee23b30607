// Control commands: what each code sends to the host, the state it leaves
// (tab_, writeResult_, writeValue_), and what it writes to the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "register_codec.h"
#include "support/capture_stdout.h"
#include "support/parse_json.h"
#include "support/round_driver.h"
#include "support/test_device.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Adds no terminating zero, so the device has to rely on the length it is given.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// 16-bit numbers in native byte order.
Bytes Words(std::initializer_list<uint16_t> words)
{
    // Two bytes per number, so Words({500, 1, 2, 3}) is 8 bytes: the address, then three values.
    Bytes b(2 * words.size());
    std::size_t i = 0;
    for (uint16_t w : words) {
        std::memcpy(b.data() + 2 * i++, &w, sizeof w);
    }
    return b;
}

// Writes one line of JSON. jsoncpp keeps object members sorted by name, so two values with the
// same content give the same text whatever order or spacing they were parsed from.
std::string Compact(const Json::Value& v)
{
    Json::FastWriter w;
    return w.write(v);
}

// The 801 text of a device.
std::string SnapshotOf(TestDevice& d)
{
    char buf[4096];
    int len = 0;
    EXPECT_EQ(d.DeviceIoControl(801, nullptr, 0, buf, sizeof buf, len), 0);
    // A length of zero or less gives an empty string; cast directly, a negative one would become a
    // huge size.
    return std::string(buf, static_cast<std::size_t>(len > 0 ? len : 0));
}

// The arguments the recording sink keeps for a passed-on command.
std::string PassedOn(int code, const std::string& inHex, int inLen, int outLen)
{
    // inLen is the length the caller stated and may differ from the bytes shown in inHex: a null
    // input with length 4 is recorded as empty hex with inLen 4.
    return "{\"code\":" + std::to_string(code) + ",\"in\":\"" + inHex +
           "\",\"inLen\":" + std::to_string(inLen) + ",\"outLen\":" + std::to_string(outLen) +
           "}";
}

// A multiple-register write of n values 1..n at register 500, and the
// arguments the host receives for it.
Bytes CountedWrite(int n)
{
    // The result has 2 + 2n bytes: 248 for 123 values, 250 for 124 and 4002 for 2000. The lengths
    // in the case table rest on this.
    Bytes b = Words({500});
    for (int v = 1; v <= n; ++v) {
        const Bytes w = Words({static_cast<uint16_t>(v)});
        b.insert(b.end(), w.begin(), w.end());
    }
    return b;
}

std::string CountedWriteArgs(int n)
{
    // Values are joined by commas, with none before the first, so n = 3 gives [1,2,3].
    std::string values;
    for (int v = 1; v <= n; ++v) {
        values += (v > 1 ? "," : "") + std::to_string(v);
    }
    return "{\"address\":500,\"count\":" + std::to_string(n) + ",\"values\":[" + values + "]}";
}

struct Call {
    const char* op;
    std::string args; // JSON text of the recorded arguments
};

// Differs from 0 and -1, the results the device gives by itself, so a 7 shows that the host's
// answer was handed through.
constexpr int kHostResult = 7;
constexpr int kStartTab = 25; // a poll round in progress
// The start values differ from what the commands in the table leave behind, so a field that was
// wrongly written, or wrongly left alone, shows up.
constexpr int kStartWriteResult = 1;
constexpr int kStartWriteValue = 9;
// Tells "length not written" apart from a written 0, which some codes do return.
constexpr int kStartOutLenRet = -99;
constexpr unsigned char kUntouched = 0xAA;
constexpr int kOutSize = 16;

// One call with its expected effects. inLen stands apart from the size of input so that a case can
// state a shorter or negative length, and nullIn passes a null pointer whatever input holds.
struct CommandCase {
    const char* name;
    int code;
    Bytes input;
    bool nullIn;
    int inLen;
    bool nullOut;
    int outLen;
    int mode;
    int result;
    std::vector<Call> calls;
    int tab;
    int writeResult;
    int writeValue;
    int outLenRet;
    Bytes outPrefix; // the first output bytes; the rest stays untouched
};

const std::string kOpen = "{}";
const Bytes kObject = Text("{\"signal_id\":\"0412001\"}");
// Ends after the colon, so it can't be parsed as JSON.
const Bytes kBroken = Text("{\"signal_id\":");

std::vector<CommandCase> Cases()
{
    // Names for "unchanged". Most refused calls expect none together with the start values, which
    // shows that they are turned down before the port is opened or any state is touched.
    const int none = kStartOutLenRet;
    const int tab = kStartTab, wr = kStartWriteResult, wv = kStartWriteValue;
    // After 206 writeValue_ holds the value, after 210 the number of registers: (length - 2) / 2
    // rounded down, so 9 bytes give 3, 249 give 123 and 250 give 124, which is refused with
    // outcome 3. For 310, and for 320 in modes 3 and 5, the port is opened before the text is
    // examined, so text that isn't accepted still leaves the new tab_ and outcome -1. Other codes
    // return the outcome as 4 bytes; {1, 0, 0, 0} is the number 1 in little-endian order.
    return {
        // Register writes.
        {"206 writes one register", 206, Words({0x01FB, 0x0002}), false, 4, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen}, {"WriteRegister", "{\"address\":507,\"value\":2}"}},
         206, -1, 2, none, {}},
        {"206 value read unsigned", 206, Words({0xA000, 0xFFFF}), false, 4, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen}, {"WriteRegister", "{\"address\":40960,\"value\":65535}"}},
         206, -1, 65535, none, {}},
        {"206 reads two numbers only", 206, Words({1, 2, 3}), false, 6, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen}, {"WriteRegister", "{\"address\":1,\"value\":2}"}},
         206, -1, 2, none, {}},
        {"206 null input refused", 206, {}, true, 4, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"206 short input refused", 206, Words({1, 2}), false, 3, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"206 negative length refused", 206, Words({1, 2}), false, -4, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"210 two values", 210, Words({0xA000, 0x5AA5, 2}), false, 6, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen},
          {"WriteRegisters", "{\"address\":40960,\"count\":2,\"values\":[23205,2]}"}},
         210, -1, 2, none, {}},
        {"210 three values", 210, Words({500, 1, 2, 3}), false, 8, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen}, {"WriteRegisters", "{\"address\":500,\"count\":3,\"values\":[1,2,3]}"}},
         210, -1, 3, none, {}},
        {"210 odd byte ignored", 210, Words({500, 1, 2, 3, 0xEEEE}), false, 9, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen}, {"WriteRegisters", "{\"address\":500,\"count\":3,\"values\":[1,2,3]}"}},
         210, -1, 3, none, {}},
        {"210 one value", 210, Words({507, 4}), false, 4, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen}, {"WriteRegisters", "{\"address\":507,\"count\":1,\"values\":[4]}"}},
         210, -1, 1, none, {}},
        // One write carries at most 123 registers.
        {"210 123 values", 210, CountedWrite(123), false, 248, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen}, {"WriteRegisters", CountedWriteArgs(123)}}, 210, -1, 123, none, {}},
        {"210 123 values and an odd byte", 210, CountedWrite(124), false, 249, false, kOutSize, 1, 0,
         {{"OpenPort", kOpen}, {"WriteRegisters", CountedWriteArgs(123)}}, 210, -1, 123, none, {}},
        // Refused unsent; the outcome read back says the write failed.
        {"210 124 values refused", 210, CountedWrite(124), false, 250, false, kOutSize, 1, -1, {},
         tab, 3, wv, none, {}},
        {"210 far too many values refused", 210, CountedWrite(2000), false, 4002, false, kOutSize, 1,
         -1, {}, tab, 3, wv, none, {}},
        {"210 no value refused", 210, Words({507, 4}), false, 3, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"210 address only refused", 210, Words({507}), false, 2, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"210 null input refused", 210, {}, true, 8, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"210 negative length refused", 210, Words({507, 4}), false, -2, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},

        // JSON commands passed on.
        {"310 object passed on", 310, kObject, false, static_cast<int>(kObject.size()), false, kOutSize, 1,
         kHostResult,
         {{"OpenPort", kOpen},
          {"DeviceIoControl", PassedOn(310, ToHex(kObject.data(), kObject.size()),
                                       static_cast<int>(kObject.size()), kOutSize)}},
         310, -1, wv, none, {}},
        {"310 without signal id passed on", 310, Text("[1,2]"), false, 5, false, kOutSize, 1, kHostResult,
         {{"OpenPort", kOpen}, {"DeviceIoControl", PassedOn(310, "5b312c325d", 5, kOutSize)}},
         310, -1, wv, none, {}},
        {"310 comments allowed", 310, Text("// c\n1"), false, 6, false, kOutSize, 1, kHostResult,
         {{"OpenPort", kOpen}, {"DeviceIoControl", PassedOn(310, "2f2f20630a31", 6, kOutSize)}},
         310, -1, wv, none, {}},
        {"310 length bounds the text", 310, Text("{}garbage"), false, 2, false, kOutSize, 1, kHostResult,
         {{"OpenPort", kOpen}, {"DeviceIoControl", PassedOn(310, "7b7d", 2, kOutSize)}},
         310, -1, wv, none, {}},
        {"310 not JSON", 310, kBroken, false, static_cast<int>(kBroken.size()), false, kOutSize, 1, -1,
         {{"OpenPort", kOpen}}, 310, -1, wv, none, {}},
        {"310 empty text", 310, {}, true, 0, false, kOutSize, 1, -1, {{"OpenPort", kOpen}}, 310, -1, wv, none, {}},
        {"310 negative length refused", 310, kObject, false, -1, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"310 null input refused", 310, {}, true, 5, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"320 mode 1 not examined", 320, kBroken, false, static_cast<int>(kBroken.size()), false, kOutSize, 1,
         kHostResult,
         {{"OpenPort", kOpen},
          {"DeviceIoControl", PassedOn(320, ToHex(kBroken.data(), kBroken.size()),
                                       static_cast<int>(kBroken.size()), kOutSize)}},
         320, -1, wv, none, {}},
        {"320 mode 1 null input passed on", 320, {}, true, 4, false, kOutSize, 1, kHostResult,
         {{"OpenPort", kOpen}, {"DeviceIoControl", PassedOn(320, "", 4, kOutSize)}},
         320, -1, wv, none, {}},
        {"320 mode 1 negative length refused", 320, kObject, false, -3, false, kOutSize, 1, -1, {}, tab, wr, wv, none, {}},
        {"320 mode 3 not JSON", 320, kBroken, false, static_cast<int>(kBroken.size()), false, kOutSize, 3, -1,
         {{"OpenPort", kOpen}}, 320, -1, wv, none, {}},
        {"320 mode 5 not JSON", 320, kBroken, false, static_cast<int>(kBroken.size()), false, kOutSize, 5, -1,
         {{"OpenPort", kOpen}}, 320, -1, wv, none, {}},
        {"320 mode 3 input passed on unchanged", 320, kObject, false, static_cast<int>(kObject.size()), false,
         kOutSize, 3, kHostResult,
         {{"OpenPort", kOpen},
          {"DeviceIoControl", PassedOn(320, ToHex(kObject.data(), kObject.size()),
                                       static_cast<int>(kObject.size()), kOutSize)}},
         320, -1, wv, none, {}},
        {"320 mode 5 without signal id", 320, Text("{}"), false, 2, false, kOutSize, 5, kHostResult,
         {{"OpenPort", kOpen}, {"DeviceIoControl", PassedOn(320, "7b7d", 2, kOutSize)}},
         320, -1, wv, none, {}},
        {"320 mode 3 numeric signal id", 320, Text("{\"signal_id\":12}"), false, 16, false, kOutSize, 3,
         kHostResult,
         {{"OpenPort", kOpen},
          {"DeviceIoControl", PassedOn(320, "7b227369676e616c5f6964223a31327d", 16, kOutSize)}},
         320, -1, wv, none, {}},
        {"320 mode 3 array refused", 320, Text("[1]"), false, 3, false, kOutSize, 3, -1,
         {{"OpenPort", kOpen}}, 320, -1, wv, none, {}},
        {"320 mode 5 scalar refused", 320, Text("\"x\""), false, 3, false, kOutSize, 5, -1,
         {{"OpenPort", kOpen}}, 320, -1, wv, none, {}},
        {"320 mode 3 null input refused", 320, {}, true, 4, false, kOutSize, 3, -1, {}, tab, wr, wv, none, {}},
        {"320 mode 5 negative length refused", 320, kObject, false, -1, false, kOutSize, 5, -1, {}, tab, wr, wv, none, {}},

        // The snapshot's address: the pointer size of the target.
        {"803 one byte short", 803, {}, true, 0, false, static_cast<int>(sizeof(void*)) - 1, 1, -1, {},
         tab, wr, wv, static_cast<int>(sizeof(void*)), {}},
        {"803 negative room", 803, {}, true, 0, false, -1, 1, -1, {}, tab, wr, wv,
         static_cast<int>(sizeof(void*)), {}},
        {"803 null output", 803, {}, true, 0, true, kOutSize, 1, -1, {}, tab, wr, wv,
         static_cast<int>(sizeof(void*)), {}},

        // Every other code: the last write's outcome, then the host's handler.
        {"other code reads the outcome", 100, Text("ab"), false, 2, false, 4, 1, kHostResult,
         {{"DeviceIoControl", PassedOn(100, "6162", 2, 4)}}, tab, wr, wv, 4, {1, 0, 0, 0}},
        {"other code with room to spare", 0, {}, true, 0, false, kOutSize, 1, kHostResult,
         {{"DeviceIoControl", PassedOn(0, "", 0, kOutSize)}}, tab, wr, wv, 4, {1, 0, 0, 0}},
        {"other code too little room", 805, {}, true, 0, false, 3, 1, kHostResult,
         {{"DeviceIoControl", PassedOn(805, "", 0, 3)}}, tab, wr, wv, 0, {}},
        {"other code negative room", -5, {}, true, 0, false, -4, 1, kHostResult,
         {{"DeviceIoControl", PassedOn(-5, "", 0, -4)}}, tab, wr, wv, 0, {}},
        {"other code null output", 207, {}, true, 0, true, 8, 1, kHostResult,
         {{"DeviceIoControl", PassedOn(207, "", 0, 8)}}, tab, wr, wv, 0, {}},
    };
}

TEST(ControlCommands, CodesSendChangeAndWriteWhatTheyShould)
{
    for (const CommandCase& c : Cases()) {
        // A new device per case, so no case depends on what an earlier one left.
        TestDevice d;
        d.sink.ioControlResult = kHostResult;
        d.SetMode(c.mode);
        d.tab_ = kStartTab;
        d.writeResult_ = kStartWriteResult;
        d.writeValue_ = kStartWriteValue;
        Bytes out(kOutSize, kUntouched);
        int outLenRet = kStartOutLenRet;
        // Starts at 0, unlike the -2 of later tests; the log comparison shows that the call ran.
        int result = 0;

        const std::string log = CaptureStdout([&] {
            result = d.DeviceIoControl(c.code, c.nullIn ? nullptr : c.input.data(), c.inLen,
                                       c.nullOut ? nullptr : out.data(), c.outLen, outLenRet);
        });

        // Compares the whole captured text, so an extra line printed by a command fails too.
        EXPECT_EQ(log, "dds3366d::DeviceIoControl " + std::to_string(c.code) + "\n") << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        // Stops the test on a wrong count, because the loop below indexes the recorded calls by
        // the expected number.
        ASSERT_EQ(d.sink.calls.size(), c.calls.size()) << c.name;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(d.sink.calls[i].op, c.calls[i].op) << c.name;
            // Both sides go through the same writer, so the spacing and member order of the text
            // in the table don't matter.
            EXPECT_EQ(Compact(d.sink.calls[i].args), Compact(ParseJson(c.calls[i].args))) << c.name;
        }
        EXPECT_EQ(d.tab_, c.tab) << c.name;
        EXPECT_EQ(d.writeResult_, c.writeResult) << c.name;
        EXPECT_EQ(d.writeValue_, c.writeValue) << c.name;
        EXPECT_EQ(outLenRet, c.outLenRet) << c.name;
        // Checks the whole buffer: the expected first bytes, then the fill value up to the end.
        // This also catches a write beyond the stated room as long as it stays within 16 bytes.
        Bytes expectedOut(kOutSize, kUntouched);
        std::copy(c.outPrefix.begin(), c.outPrefix.end(), expectedOut.begin());
        EXPECT_EQ(out, expectedOut) << c.name;
    }
}

TEST(ControlCommands, SnapshotAddressHandsOutTheLiveObject)
{
    TestDevice d;
    // Stands in for a completed round. Without a time the snapshot of a new device is null, and
    // the isObject check below would fail.
    d.updateTime_ = boost::posix_time::ptime(boost::gregorian::date(2024, 5, 7));
    Bytes out(kOutSize, kUntouched);
    int outLenRet = kStartOutLenRet;
    // Neither 0 nor -1, so a call that didn't run can't pass for a success or a refusal.
    int result = -2;
    CaptureStdout([&] {
        // The room is exactly one pointer, the smallest that is accepted; one byte less is refused
        // in the case table.
        result = d.DeviceIoControl(803, nullptr, 0, out.data(), static_cast<int>(sizeof(void*)),
                                   outLenRet);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(outLenRet, static_cast<int>(sizeof(void*)));
    const Json::Value* handed = nullptr;
    // memcpy reads the pointer out of a byte buffer without casting its address to another pointer
    // type.
    std::memcpy(&handed, out.data(), sizeof handed);
    EXPECT_EQ(handed, &d.jsonData_);
    // The first byte behind the pointer keeps its fill value, so nothing more than the address was
    // written.
    EXPECT_EQ(out[sizeof(void*)], kUntouched);
    // Built for the last completed round before it is handed out.
    EXPECT_TRUE(d.jsonData_.isObject());
    EXPECT_TRUE(d.sink.calls.empty());
}

class SnapshotTextCode : public testing::Test {
protected:
    // Builds the expected text with the device's own GenJsonData and then clears the result. The
    // time has to be set before that call, or the snapshot would be null. The word 2201 at offset
    // 16 is the voltage, which reads back as 220.1.
    void SetUp() override
    {
        d.updateTime_ = boost::posix_time::ptime(boost::gregorian::date(2024, 12, 31));
        dds::StoreWord(d.RecordBytes(), 16, 2201);
        dds::StoreWord(d.RecordBytes(), 54, 0x0140);
        d.GenJsonData();
        expected = Json::FastWriter().write(d.jsonData_);
        // Rebuilt by the command itself from here on.
        d.jsonData_ = Json::Value();
        // With the object and its build time both cleared, the expected text can come only from a
        // rebuild inside the command, not from what was left here.
        d.lastJsonTime_ = boost::posix_time::ptime();
    }

    // Sends 801 and drops the printed log line; the tests look at the result, the buffer and the
    // length.
    int Run(void* out, int outLen, int& outLenRet)
    {
        int result = -2;
        CaptureStdout([&] { result = d.DeviceIoControl(801, nullptr, 0, out, outLen, outLenRet); });
        return result;
    }

    TestDevice d;
    std::string expected;
};

TEST_F(SnapshotTextCode, ExactLengthIsCopiedWithoutTerminator)
{
    ASSERT_EQ(expected.find('\n'), expected.size() - 1) << "one line ended by a newline";
    // Four spare bytes behind the exact room, so that a terminator written past the end lands in
    // memory the test owns and can be seen.
    std::vector<char> out(expected.size() + 4, 'Z');
    int outLenRet = kStartOutLenRet;
    EXPECT_EQ(Run(out.data(), static_cast<int>(expected.size()), outLenRet), 0);
    EXPECT_EQ(outLenRet, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(out.data(), expected.size()), expected);
    EXPECT_EQ(out[expected.size()], 'Z');
    // The long decimal is 220.1 in single precision widened to double. Comparing with the double
    // 220.1 would fail.
    EXPECT_EQ(ParseJson(expected)["电压"], Json::Value(220.100006103515625));
    EXPECT_TRUE(d.sink.calls.empty());
}

TEST_F(SnapshotTextCode, TooLittleRoomCopiesNothingAndTellsTheSize)
{
    const int needed = static_cast<int>(expected.size());
    std::vector<char> out(expected.size() + 4, 'Z');
    // One byte short, no room, and two negative rooms. A negative room turned into an unsigned
    // size would look huge and let the copy go ahead.
    const int rooms[] = {needed - 1, 0, -1, -needed};
    for (int room : rooms) {
        int outLenRet = kStartOutLenRet;
        EXPECT_EQ(Run(out.data(), room, outLenRet), -1) << room;
        EXPECT_EQ(outLenRet, needed) << room;
        // The whole buffer is compared, so a partial copy that was then reported as a failure is
        // caught as well.
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), 'Z')) << room;
    }
    int outLenRet = kStartOutLenRet;
    // A null buffer with enough room gives the same answer, so a caller can ask for the size first
    // and allocate afterwards.
    EXPECT_EQ(Run(nullptr, needed, outLenRet), -1);
    EXPECT_EQ(outLenRet, needed);
}

TEST(ControlCommands, SnapshotTextOfANewDeviceIsNull)
{
    TestDevice d;
    char out[8] = "ZZZZZZZ";
    int outLenRet = 0;
    int result = -2;
    // The room of 5 is exactly the text null and its newline; the two letters checked behind it
    // show that no terminator follows.
    CaptureStdout([&] { result = d.DeviceIoControl(801, nullptr, 0, out, 5, outLenRet); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(outLenRet, 5);
    EXPECT_EQ(std::string(out, 7), "null\nZZ");
}

// Counts the virtual rebuilds the snapshot codes ask for.
class CountingDevice : public TestDevice {
public:
    int rebuilds = 0;
    // Counts and then calls the base method, so the device behaves as it would without the
    // counter.
    void GenJsonData() override
    {
        ++rebuilds;
        TestDevice::GenJsonData();
    }
};

TEST(ControlCommands, SnapshotCodesRebuildThroughTheVirtualTable)
{
    CountingDevice d;
    char out[kOutSize] = {};
    int outLenRet = 0;
    CaptureStdout([&] {
        // A room of 2 is too small for 801 and 803, yet both rebuild before they refuse, which
        // gives the count of 2. Code 100 and the refused 206 add nothing.
        d.DeviceIoControl(801, nullptr, 0, out, 2, outLenRet);
        d.DeviceIoControl(803, nullptr, 0, out, 2, outLenRet);
        d.DeviceIoControl(100, nullptr, 0, out, kOutSize, outLenRet);
        d.DeviceIoControl(206, nullptr, 0, out, kOutSize, outLenRet);
    });
    EXPECT_EQ(d.rebuilds, 2); // also when the output is too small
}

// The last write's outcome as the host reads it back (any other code).
int32_t ReadBack(TestDevice& d)
{
    // Uses code 1, which has no handling of its own here. The call also reaches the recording
    // sink, so a test that checks for an empty call list must do so before it reads back.
    int32_t value = 0;
    unsigned char out[4] = {};
    int outLenRet = 0;
    CaptureStdout([&] { d.DeviceIoControl(1, nullptr, 0, out, 4, outLenRet); });
    std::memcpy(&value, out, sizeof value);
    return value;
}

TEST(ControlCommands, WriteOutcomeIsReadBackWithAnyOtherCode)
{
    TestDevice d;
    auto readBack = [&d] { return ReadBack(d); };
    // The same 4 bytes serve both codes: 206 reads register 507 and value 2, 210 reads address 507
    // and one value.
    const Bytes write = Words({0x01FB, 0x0002});
    int outLenRet = 0;
    CaptureStdout([&] { d.DeviceIoControl(206, write.data(), 4, nullptr, 0, outLenRet); });
    EXPECT_EQ(readBack(), -1); // pending

    // The echo equals the value 2 that the 206 command kept in writeValue_, so the outcome turns
    // from pending to 1.
    d.rxRegisters_[0] = 2; // the meter's echo
    EXPECT_EQ(d.process_payload(0, 0), 0);
    EXPECT_EQ(readBack(), 1);

    CaptureStdout([&] { d.DeviceIoControl(210, write.data(), 4, nullptr, 0, outLenRet); });
    // Command 210 kept a count of 1, so a reply that reports 2 registers doesn't match and gives
    // outcome 3.
    d.rxRegisters_[0] = 16;
    d.rxRegisters_[1] = 2; // one register was written, not two
    d.process_payload(0, 0);
    EXPECT_EQ(readBack(), 3);

    // A JSON command resets the outcome as well: the 3 of the last write is replaced by pending.
    const Bytes json = Text("{}");
    CaptureStdout([&] { d.DeviceIoControl(310, json.data(), 2, nullptr, 0, outLenRet); });
    EXPECT_EQ(readBack(), -1);
}

TEST(ControlCommands, WriteRefusedForItsSizeReadsBackAsFailed)
{
    TestDevice d;
    int outLenRet = 0;
    const Bytes write = Words({507, 4});
    // A write that succeeds comes first, so the outcome stands at 1 and the 3 read at the end can
    // come only from the refused write.
    CaptureStdout([&] { d.DeviceIoControl(210, write.data(), 4, nullptr, 0, outLenRet); });
    d.rxRegisters_[0] = 16;
    d.rxRegisters_[1] = 1;
    d.process_payload(0, 0);
    ASSERT_EQ(ReadBack(d), 1);

    // Forgets the calls of the first write and of the read-back, so the list below shows just what
    // the refused command sent.
    d.sink.Clear();
    const Bytes tooMany = CountedWrite(124);
    int result = 0;
    CaptureStdout([&] {
        result = d.DeviceIoControl(210, tooMany.data(), static_cast<int>(tooMany.size()), nullptr,
                                   0, outLenRet);
    });
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(d.sink.calls.empty()); // nothing sent
    EXPECT_EQ(ReadBack(d), 3);
}

// A 320 command in modes 3 and 5 whose "signal_id" is no text: jsoncpp's own
// error leaves the call, nothing reaches the host's handler, and the record
// and the snapshot stay as they were.
TEST(ControlCommands, SignalIdThatIsNoTextThrowsAndPassesNothingOn)
{
    struct Case {
        int mode;
        std::string text;
    };
    // An array, an object and an empty array, none of which jsoncpp converts to a string. A number
    // does convert, which is why the numeric id in the case table is passed on.
    const Case cases[] = {
        {3, "{\"signal_id\":[1]}"},
        {5, "{\"signal_id\":{\"id\":\"0412001\"}}"},
        {3, "{\"signal_id\":[]}"},
    };
    for (const Case& c : cases) {
        TestDevice d;
        d.SetMode(c.mode);
        std::string snapshotBefore;
        CaptureStdout([&] {
            // A finished round gives the record and the snapshot real content, so "unchanged"
            // means more than still empty. This ASSERT leaves only the lambda.
            ASSERT_EQ(CompleteRound(d), 0);
            snapshotBefore = Compact(ParseJson(SnapshotOf(d)));
        });
        const Bytes recordBefore(d.RecordBytes(), d.RecordBytes() + sizeof(dds3366d_Data_t));
        // Drops the calls made by the round and the snapshot, so that OpenPort below belongs to
        // the 320 command.
        d.sink.Clear();
        d.writeValue_ = kStartWriteValue;
        Bytes out(kOutSize, kUntouched);
        int outLenRet = kStartOutLenRet;

        CaptureStdout([&] {
            EXPECT_THROW(d.DeviceIoControl(320, c.text.data(), static_cast<int>(c.text.size()),
                                           out.data(), kOutSize, outLenRet),
                         Json::LogicError)
                << c.text;
        });

        // The port is opened, tab_ set and the outcome made pending before the id is read. The
        // exception undoes none of this, so the host reads back -1 afterwards.
        EXPECT_EQ(d.sink.Ops(), std::vector<std::string>{"OpenPort"}) << c.text;
        EXPECT_EQ(d.tab_, 320) << c.text;
        EXPECT_EQ(d.writeResult_, -1) << c.text;
        EXPECT_EQ(d.writeValue_, kStartWriteValue) << c.text;
        EXPECT_EQ(outLenRet, kStartOutLenRet) << c.text;
        EXPECT_EQ(out, Bytes(kOutSize, kUntouched)) << c.text;
        EXPECT_EQ(Bytes(d.RecordBytes(), d.RecordBytes() + sizeof(dds3366d_Data_t)), recordBefore)
            << c.text;
        // Fetched through 801 again, so a rebuild after the failed command must give the same
        // content as before it.
        CaptureStdout([&] { EXPECT_EQ(Compact(ParseJson(SnapshotOf(d))), snapshotBefore) << c.text; });
    }
}

} // namespace
