// Records with a value no meter measures: each single-word value that a
// reply of the wrong request would fill, at and past its bounds.
#include <gtest/gtest.h>

#include "export_test_record.h"
#include "record_plausibility.h"

namespace {

TEST(RecordPlausibility, ValuesOfAnotherRegisterAreNamed)
{
    const struct {
        uint16_t address, word;
        const char* reason; // empty: plausible
    } cases[] = {
        {6, 2207, ""},
        {6, 4600, ""},
        {6, 5001, "voltage 500.1 V is above 460.0 V"},   // the frequency's reply
        {11, 0xFC18, ""},                                // -1.000
        {11, 1000, ""},
        {11, 2201, "power_factor 2.201 is above 1.000"}, // the voltage's reply
        {11, 0xFC17, "power_factor -1.001 is below -1.000"},
        {12, 0, ""},                                     // no frequency measured
        {12, 4999, ""},
        {12, 985, "frequency 9.85 Hz is below 40.00 Hz"}, // the power factor's reply
        {12, 7001, "frequency 70.01 Hz is above 70.00 Hz"},
    };
    for (const auto& c : cases) {
        auto record = export_test::FixedRecord();
        for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
            if (dds::kRegisterMap[i].address == c.address) {
                dds::StoreWord(record.data(), dds::kRegisterMap[i].offset, c.word);
            }
        }
        EXPECT_EQ(hostlib::ImplausibleValue(record), c.reason) << c.address << "=" << c.word;
    }
    EXPECT_EQ(hostlib::ImplausibleValue(export_test::FixedRecord()), "");
    EXPECT_EQ(hostlib::ImplausibleValue(std::vector<unsigned char>(64, 0xFF)), ""); // not a record
}

} // namespace
