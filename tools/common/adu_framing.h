// Framing of a reply PDU for the line: Modbus RTU (slave address, PDU,
// CRC-16 low byte first) and Modbus TCP (MBAP header echoing the request's
// transaction id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF).
uint16_t Crc16(const uint8_t* data, std::size_t length);

std::vector<uint8_t> FrameRtu(uint8_t slave, const std::vector<uint8_t>& pdu);
std::vector<uint8_t> FrameTcp(uint16_t transactionId, uint8_t unit, const std::vector<uint8_t>& pdu);

// Spoils a framed reply so that the master must refuse it: on RTU the CRC is
// wrong, on TCP (which has no checksum) the transaction id does not match.
void Corrupt(std::vector<uint8_t>& frame, bool tcp);

} // namespace sim
