// A fixed published record for the exports' tests: raw register words at
// their map offsets, as a round against fixed registers publishes them; and
// a round's check events as the device sink hands them on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include <json/json.h>

#include "dds3366d_data.h"
#include "register_codec.h"
#include "register_map.h"

namespace export_test {

inline std::vector<unsigned char> RecordOf(const std::map<uint16_t, uint16_t>& regs)
{
    std::vector<unsigned char> record(sizeof(dds3366d_Data_t), 0);
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const auto& e = dds::kRegisterMap[i];
        for (uint16_t w = 0; w < e.words; ++w) {
            const auto it = regs.find(static_cast<uint16_t>(e.address + w));
            if (it != regs.end()) {
                dds::StoreWord(record.data(), e.offset + 2u * w, it->second);
            }
        }
    }
    return record;
}

// 1234.57 / 1200.05 / 34.52 kWh, 220.7 V, 10.504 A, 2.2615 kW, -0.973,
// 50.00 Hz, -0.0002 kvar, 0.0007 kVA, clock 2026-12-18 23:07:59, address 3,
// 9600 no parity, programming allowed.
inline std::vector<unsigned char> FixedRecord()
{
    return RecordOf({
        {0, 0x0001}, {1, 0xE241}, {2, 0x0001}, {3, 0xD4C5}, {4, 0}, {5, 3452},
        {6, 2207}, {7, 0}, {8, 10504}, {9, 0}, {10, 22615}, {11, 0xFC33}, {12, 5000},
        {13, 0xFFFF}, {14, 0xFFFE}, {15, 0}, {16, 7},
        {500, 0x59}, {501, 0x07}, {502, 0x23}, {503, 0x05}, {504, 0x18}, {505, 0x12}, {506, 0x26},
        {507, 3}, {550, 0x0140}, {40960, 0x5AA5},
    });
}

// The events of a round: a JSON array of these.
inline Json::Value Events(std::initializer_list<Json::Value> list)
{
    Json::Value a(Json::arrayValue);
    for (const auto& e : list) {
        a.append(e);
    }
    return a;
}

} // namespace export_test
