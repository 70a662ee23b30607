/*
 * Ties each polled register to its place in the record and its decoding, and turns coded words
 * into display text. The poll round walks the table by index, requesting a row's address and word
 * count and storing the reply at its offset. The snapshot walks the same rows and files each value
 * under the row's signal.
 */
#include "register_map.h"

#include <cstddef>

#include "dds3366d_data.h"
#include "register_codec.h"

namespace dds {

// The cast loses nothing: the record is 65 bytes, so every offset fits.
#define FIELD(f) static_cast<uint8_t>(offsetof(dds3366d_Data_t, f))

// Keep words at 2 for PairDiv and 1 otherwise: decoding loads the second word by kind, not by this
// count. A voltage word of 2305 over 10 gives 230.5; an energy pair of 12345 over 100 gives 123,
// the fraction dropped.
const RegisterEntry kRegisterMap[kRegisterCount] = {
    {0, 2, FIELD(combined_active_energy), Decode::PairDiv, 100, "当前组合有功总电能", "combined_active_energy", "kWh"},
    {2, 2, FIELD(forward_active_energy), Decode::PairDiv, 100, "当前正向有功总电能", "forward_active_energy", "kWh"},
    {4, 2, FIELD(reverse_active_energy), Decode::PairDiv, 100, "当前反向有功总电能", "reverse_active_energy", "kWh"},
    {6, 1, FIELD(voltage), Decode::U16FloatDiv, 10, "电压", "voltage", "V"},
    {7, 2, FIELD(current), Decode::PairDiv, 1000, "电流", "current", "A"},
    {9, 2, FIELD(active_power), Decode::PairDiv, 10000, "有功功率", "active_power", "kW"},
    {11, 1, FIELD(power_factor), Decode::S16FloatDiv, 1000, "功率因数", "power_factor", ""},
    {12, 1, FIELD(frequency), Decode::U16FloatDiv, 100, "频率", "frequency", "Hz"},
    {13, 2, FIELD(reactive_power), Decode::PairDiv, 10000, "无功功率", "reactive_power", "kvar"},
    {15, 2, FIELD(apparent_power), Decode::PairDiv, 10000, "视在功率", "apparent_power", "kVA"},
    {500, 1, FIELD(clock_second), Decode::Bcd, 1, "秒（BCD解码）", "clock_second", ""},
    {501, 1, FIELD(clock_minute), Decode::Bcd, 1, "分（BCD解码）", "clock_minute", ""},
    {502, 1, FIELD(clock_hour), Decode::Bcd, 1, "时（BCD解码）", "clock_hour", ""},
    {503, 1, FIELD(clock_weekday), Decode::Bcd, 1, "周（BCD解码）", "clock_weekday", ""},
    {504, 1, FIELD(clock_day), Decode::Bcd, 1, "日（BCD解码）", "clock_day", ""},
    {505, 1, FIELD(clock_month), Decode::Bcd, 1, "月（BCD解码）", "clock_month", ""},
    {506, 1, FIELD(clock_year), Decode::Bcd, 1, "年（BCD解码）", "clock_year", ""},
    {507, 1, FIELD(comm_address), Decode::U16Double, 1, "通信地址", "comm_address", ""},
    {550, 1, FIELD(comm_baud_parity), Decode::BaudParity, 1, "通信速率及校验位", "baud_parity", ""},
    {40960, 1, FIELD(program_enable), Decode::ProgramEnable, 1, "写编程允许", "program_enable", ""},
};

#undef FIELD

const char* const kUpdateTimeSignal = "更新时间";

// Unlisted codes get the invalid-value text, not nullptr, because CodedText's callers take nullptr
// to mean the register holds a number.
const char* BaudParityText(uint16_t code)
{
    switch (code) {
    case 0x0140:
        return "9600bps,无校验";
    case 0x0240:
        return "9600bps,奇校验";
    default:
        return "无效值";
    }
}

const char* ProgramEnableText(uint16_t code)
{
    switch (code) {
    case 0:
        return "禁止";
    case 0x5AA5:
        return "允许";
    default:
        return "无效值";
    }
}

} // namespace dds
