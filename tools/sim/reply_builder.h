// The meter's answer to one Modbus request, at the level of the PDU
// (function code and data, without address, header or checksum).
//
// Function 03 and 04 read served registers, 06 and 16 write them with the
// standard echo. A register outside the map gets exception 2 (illegal data
// address), a malformed request exception 3, any other function exception 1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "meter_model.h"

namespace sim {

constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;

// A read that starts at register 0 begins a poll round: the model's moving
// values advance to `now` before it is answered.
std::vector<uint8_t> BuildReplyPdu(MeterModel& model, const uint8_t* pdu, std::size_t length,
                                   MeterModel::Clock::time_point now);

} // namespace sim
