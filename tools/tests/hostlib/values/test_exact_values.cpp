// Exact values from the published record: the meter's integers with their
// decimal point placed, signed pairs and words, the clock and coded texts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "coded_texts.h"
#include "dds3366d_data.h"
#include "exact_values.h"
#include "export_test_record.h"
#include "export_units.h"
#include "register_codec.h"
#include "register_map.h"

namespace {

using export_test::RecordOf;

// Keys the decoded values by metric name so that a test can look one up. A metric decoded twice
// would keep only its later value, and a record the decoder rejects gives an empty map, on which
// at() throws.
std::map<std::string, hostlib::ExactValue> ByMetric(const std::vector<unsigned char>& record)
{
    std::map<std::string, hostlib::ExactValue> out;
    for (auto& v : hostlib::DecodeExactValues(record.data(), record.size())) {
        out[v.entry->metric] = v;
    }
    return out;
}

TEST(ExactValues, PlacesTheDecimalPointOfEveryKind)
{
    // A pair has its high word at the lower address: 0x0001 and 0xE241 make 65536 + 57921 =
    // 123457. Signed values are two's complement over their whole width, so the word 0xFC33 is
    // 64563 - 65536 = -973 and the pair 0xFFFF, 0xFFFE is -2.
    const auto record = RecordOf({
        {0, 0x0001}, {1, 0xE241},  // 123457 -> 1234.57 kWh
        {6, 2207},                 // 220.7 V
        {7, 0}, {8, 10504},        // 10.504 A
        {9, 0}, {10, 22615},       // 2.2615 kW
        {11, 0xFC33},              // -973 -> -0.973
        {12, 5000},                // 50.00 Hz
        {13, 0xFFFF}, {14, 0xFFFE}, // -2 -> -0.0002 kvar
        {15, 0}, {16, 7},          // 0.0007 kVA
        {507, 3}, {550, 0x0140}, {40960, 0x5AA5},
    });
    const auto v = ByMetric(record);
    // Compared as text because a double would lose the trailing zeros of "50.00".
    const std::pair<const char*, const char*> cases[] = {
        {"combined_active_energy", "1234.57"}, {"voltage", "220.7"},  {"current", "10.504"},
        {"active_power", "2.2615"},            {"power_factor", "-0.973"}, {"frequency", "50.00"},
        {"reactive_power", "-0.0002"},         {"apparent_power", "0.0007"}, {"comm_address", "3"},
        {"baud_parity", "9600bps,无校验"},     {"program_enable", "允许"},
    };
    for (const auto& [metric, text] : cases) {
        // Stops with the metric's name; at() on a missing key would throw instead.
        ASSERT_TRUE(v.count(metric)) << metric;
        EXPECT_EQ(v.at(metric).text, text) << metric;
    }
    EXPECT_DOUBLE_EQ(v.at("current").value, 10.504);
    EXPECT_DOUBLE_EQ(v.at("power_factor").value, -0.973);
    EXPECT_EQ(v.at("current").raw, 10504);
    EXPECT_EQ(v.at("current").decimals, 3);
    EXPECT_STREQ(v.at("current").entry->unit, "A");
}

TEST(ExactValues, MeterClockFromBcdAndInvalidDigits)
{
    // Each byte holds two decimal digits, so 0x59 is 59 seconds, not 89. Register 503's 05 does
    // not appear in the expected text.
    auto record = RecordOf({{500, 0x59}, {501, 0x07}, {502, 0x23}, {503, 0x05}, {504, 0x18}, {505, 0x12}, {506, 0x26}});
    EXPECT_EQ(hostlib::MeterClockText(hostlib::DecodeExactValues(record.data(), record.size())),
              "2026-12-18 23:07:59");

    // The low digit of 0x5A is no decimal digit. That empties the whole clock text, yet
    // clock_second is still in the decoded list, marked invalid.
    record = RecordOf({{500, 0x5A}});
    const auto values = hostlib::DecodeExactValues(record.data(), record.size());
    EXPECT_EQ(hostlib::MeterClockText(values), "");
    EXPECT_FALSE(ByMetric(record).at("clock_second").valid);
}

TEST(ExactValues, OnlyAWholeRecordIsDecoded)
{
    // One byte short of the 65 that the null case below passes as its length.
    const std::vector<unsigned char> shortRecord(64, 0);
    EXPECT_TRUE(hostlib::DecodeExactValues(shortRecord.data(), shortRecord.size()).empty());
    EXPECT_TRUE(hostlib::DecodeExactValues(nullptr, 65).empty());
}

} // namespace

// Every text the plug-in gives a coded register has its English, whatever
// the code: the known ones and any other ("无效值").
TEST(ExactValues, EveryCodedTextHasItsEnglish)
{
    struct Case {
        uint16_t baud, program;
        const char* baudEnglish;
        const char* programEnglish;
    };
    // The last two rows hold codes outside the known ones, which must still get an English text
    // rather than an empty one.
    const Case cases[] = {
        {0x0140, 0x5AA5, "9600 bps, no parity", "enabled"},
        {0x0240, 0x0000, "9600 bps, odd parity", "disabled"},
        {0x0040, 0xA55A, "invalid code", "invalid code"},
        {0xFFFF, 0x0001, "invalid code", "invalid code"},
    };
    for (const auto& c : cases) {
        const auto record = RecordOf({{550, c.baud}, {40960, c.program}});
        const auto v = ByMetric(record);
        EXPECT_EQ(v.at("baud_parity").english, c.baudEnglish) << c.baud;
        EXPECT_EQ(v.at("program_enable").english, c.programEnglish) << c.program;
        // The meter's own text stays beside it.
        EXPECT_EQ(hostlib::EnglishCodedText("baud_parity", v.at("baud_parity").text), std::string(c.baudEnglish));
        // A register without a code still decodes, but its English stays empty.
        EXPECT_TRUE(v.at("voltage").english.empty());
    }
    // Walks the table itself, so a coded text added later fails here unless its metric has an
    // export row of kind Code.
    for (std::size_t i = 0; i < hostlib::kCodedTextCount; ++i) {
        const auto* unit = hostlib::FindExportUnit(hostlib::kCodedTexts[i].metric);
        ASSERT_NE(unit, nullptr) << hostlib::kCodedTexts[i].metric;
        EXPECT_EQ(unit->kind, hostlib::ExportKind::Code) << hostlib::kCodedTexts[i].metric;
    }
}
