// Modbus application data units on the wire: RTU frames (slave address, PDU,
// CRC-16 low byte first) and Modbus TCP frames (MBAP header and PDU). Building
// them, and telling where a received RTU reply or MBAP frame ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tools {

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial 0xFFFF).
uint16_t Crc16(const uint8_t* data, std::size_t length);

std::vector<uint8_t> FrameRtu(uint8_t slave, const std::vector<uint8_t>& pdu);
std::vector<uint8_t> FrameTcp(uint16_t transactionId, uint8_t unit, const std::vector<uint8_t>& pdu);

// Spoils a framed reply so that the master must refuse it: on RTU the CRC is
// wrong, on TCP (which has no checksum) the transaction id does not match.
void Corrupt(std::vector<uint8_t>& frame, bool tcp);

// The whole length of the RTU reply frame that starts with `head`, of which
// `available` bytes are there: 0 while more bytes are needed to tell, nothing
// for a function code without a length rule. Functions 01-04 and 23 carry a
// byte count, 05, 06, 15 and 16 are 8 bytes, an exception reply 5.
std::optional<std::size_t> RtuReplyLength(const uint8_t* head, std::size_t available);
// The frame's last two bytes are the CRC-16 of the bytes before them.
bool RtuCrcHolds(const uint8_t* frame, std::size_t length);

// Shortest and longest RTU frame: address, function, CRC; 256 bytes.
constexpr std::size_t kRtuMinFrame = 4;
constexpr std::size_t kRtuMaxFrame = 256;

struct MbapHeader {
    uint16_t transaction = 0;
    uint16_t length = 0; // unit id and PDU
    uint8_t unit = 0;
};
constexpr std::size_t kMbapHeaderLength = 7;
// The header at `head` (7 bytes); nothing if no frame can start with it
// (protocol id not 0, or a length outside 2 to 254).
std::optional<MbapHeader> ParseMbapHeader(const uint8_t* head);

} // namespace tools

// The simulator's names for the framing it shares with the host.
namespace sim {
using tools::Corrupt;
using tools::Crc16;
using tools::FrameRtu;
using tools::FrameTcp;
} // namespace sim
