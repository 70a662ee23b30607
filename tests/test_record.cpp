// The measurement record's layout and the decoding of the meter's registers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "dds3366d_data.h"
#include "register_codec.h"
#include "register_map.h"

namespace {

struct FieldCase {
    const char* name;
    std::size_t offset;
    std::size_t expected;
};

// #f turns the member's name into the text shown on failure, and offsetof takes the offset from
// the same token, so the two cannot drift apart.
#define FIELD_CASE(f, off) FieldCase{#f, offsetof(dds3366d_Data_t, f), off}

TEST(Record, LayoutIsFixedToTheByte)
{
    // The last field sits at byte 64, so 65 leaves no tail padding. The four-byte current at 18 is
    // not on a four-byte boundary, so natural alignment would shift it and the fields after it.
    EXPECT_EQ(sizeof(dds3366d_Data_t), 65u);
    const FieldCase cases[] = {
        FIELD_CASE(data_id, 0),           FIELD_CASE(combined_active_energy, 4),
        FIELD_CASE(forward_active_energy, 8), FIELD_CASE(reverse_active_energy, 12),
        FIELD_CASE(voltage, 16),          FIELD_CASE(current, 18),
        FIELD_CASE(active_power, 22),     FIELD_CASE(power_factor, 26),
        FIELD_CASE(frequency, 28),        FIELD_CASE(reactive_power, 30),
        FIELD_CASE(apparent_power, 34),   FIELD_CASE(clock_second, 38),
        FIELD_CASE(clock_minute, 40),     FIELD_CASE(clock_hour, 42),
        FIELD_CASE(clock_weekday, 44),    FIELD_CASE(clock_day, 46),
        FIELD_CASE(clock_month, 48),      FIELD_CASE(clock_year, 50),
        FIELD_CASE(comm_address, 52),     FIELD_CASE(comm_baud_parity, 54),
        FIELD_CASE(program_enable, 56),   FIELD_CASE(update_year, 58),
        FIELD_CASE(update_month, 60),     FIELD_CASE(update_day, 61),
        FIELD_CASE(update_hour, 62),      FIELD_CASE(update_minute, 63),
        FIELD_CASE(update_second, 64),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.offset, c.expected) << c.name;
    }
}

TEST(Record, LastByteIsTheUpdateSecond)
{
    dds3366d_Data_t r;
    std::memset(&r, 0, sizeof r);
    // The update time takes two bytes for the year at 58 and then five single bytes, which puts
    // the second at 64.
    r.update_second = 42;
    unsigned char bytes[65];
    std::memcpy(bytes, &r, sizeof r);
    EXPECT_EQ(bytes[64], 42);
}

TEST(Record, RegisterPairIsStoredAsReceivedAndDecodedSigned)
{
    // 100000 arrives as 0x0001, 0x86A0 and is stored as 01 00 A0 86.
    unsigned char rec[65] = {};
    dds::StoreWord(rec, 4, 0x0001);
    dds::StoreWord(rec, 6, 0x86A0);
    const unsigned char expected[] = {0x01, 0x00, 0xA0, 0x86};
    EXPECT_EQ(std::memcmp(rec + 4, expected, 4), 0);

    dds3366d_Data_t r;
    std::memcpy(&r, rec, sizeof r);
    // The field is copied to a local first because EXPECT_EQ binds references, which a packed
    // member does not allow. Read on a little-endian machine the field is 0x86A00001, so the
    // decoder has to swap the halves to get 0x000186A0, which is 100000.
    const uint32_t stored = r.combined_active_energy;
    EXPECT_EQ(dds::RegisterPairValue(stored), 100000);
    EXPECT_EQ(dds::RegisterPairValue(0x0001, 0x86A0), 100000);
    // The pair joins to 0xFFFFFB2E; 0x10000 - 0xFB2E is 0x04D2, so the signed value is -1234.
    EXPECT_EQ(dds::RegisterPairValue(0xFFFF, 0xFB2E), -1234);

    dds::StoreWord(rec, 4, 0xFFFF);
    dds::StoreWord(rec, 6, 0xFB2E);
    const unsigned char negative[] = {0xFF, 0xFF, 0x2E, 0xFB};
    EXPECT_EQ(std::memcmp(rec + 4, negative, 4), 0);
}

TEST(Record, SingleRegistersKeepTheirSignedness)
{
    dds3366d_Data_t r;
    std::memset(&r, 0, sizeof r);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&r);
    // The same bits go into a signed and an unsigned field: 0xFC18 is 64536, and 64536 - 65536 is
    // -1000. Changing either field's type would alter its reading.
    dds::StoreWord(bytes, offsetof(dds3366d_Data_t, power_factor), 0xFC18);
    dds::StoreWord(bytes, offsetof(dds3366d_Data_t, voltage), 0xFC18);
    const int16_t pf = r.power_factor;
    const uint16_t volts = r.voltage;
    EXPECT_EQ(pf, -1000);
    EXPECT_EQ(volts, 64536);
}

TEST(RegisterCodec, CodedRegistersAndBcd)
{
    struct TextCase {
        const char* (*decode)(uint16_t);
        uint16_t raw;
        // Holding the expected text as std::string makes EXPECT_EQ compare characters; two const
        // char pointers would be compared by address.
        std::string text;
    };
    // The invalid cases lie close to valid ones: 0x0040 keeps the low byte of 0x0140, and 0xA55A
    // is 0x5AA5 with its bytes swapped.
    const TextCase texts[] = {
        {dds::BaudParityText, 0x0140, "9600bps,无校验"},
        {dds::BaudParityText, 0x0240, "9600bps,奇校验"},
        {dds::BaudParityText, 0x0040, "无效值"},
        {dds::ProgramEnableText, 0x5AA5, "允许"},
        {dds::ProgramEnableText, 0x0000, "禁止"},
        {dds::ProgramEnableText, 0xA55A, "无效值"},
    };
    for (const auto& c : texts) {
        EXPECT_EQ(c.decode(c.raw), c.text) << std::hex << c.raw;
    }

    // The expected numbers follow (raw >> 4) * 10 + (raw & 0xF), which reads two BCD digits.
    // 0x0059 gives 5 * 10 + 9 = 59, but 0x0123 gives 18 * 10 + 3 = 183 and 0x2024 gives 514 * 10 +
    // 4 = 5144, so wider words do not decode to their printed digits.
    const std::pair<uint16_t, int> bcd[] = {{0x0059, 59}, {0x0123, 183}, {0x0024, 24}, {0x2024, 5144}};
    for (const auto& c : bcd) {
        EXPECT_EQ(dds::BcdDecode(c.first), c.second) << std::hex << c.first;
    }
}

TEST(RegisterMap, CoversTheRecordInPollOrder)
{
    // Registers in poll order, each at its field, fields 4..57 covered once.
    const uint16_t addresses[] = {0, 2, 4, 6, 7, 9, 11, 12, 13, 15,
                                  500, 501, 502, 503, 504, 505, 506, 507, 550, 40960};
    std::set<std::size_t> covered;
    // Starts behind the four-byte data id. Requiring that an entry begins where the one before it
    // ended rules out gaps and overlaps; 7 pairs and 13 single words add 54 bytes and end at 58,
    // where the update time begins.
    std::size_t next = 4;
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const auto& e = dds::kRegisterMap[i];
        EXPECT_EQ(e.address, addresses[i]) << i;
        EXPECT_EQ(e.offset, next) << e.signal;
        next += 2u * e.words;
        covered.insert(e.offset);
    }
    EXPECT_EQ(next, 58u);
    EXPECT_EQ(covered.size(), dds::kRegisterCount);
}

} // namespace
