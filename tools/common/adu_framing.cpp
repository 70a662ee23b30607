/*
 * Builds and checks Modbus frames without doing any input or output. FrameRtu and RtuCrcHolds both
 * rely on Crc16, so the sending and checking sides agree on the CRC and its byte order. A receiver
 * can ask RtuReplyLength how long a reply will be as its bytes come in, then test the whole frame
 * with RtuCrcHolds. On TCP the length comes from the parsed header instead. No state is kept
 * between calls.
 */
#include "adu_framing.h"

#include <algorithm>

namespace tools {

uint16_t Crc16(const uint8_t* data, std::size_t length)
{
    // With no bytes the result stays at this start value, 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

std::vector<uint8_t> FrameRtu(uint8_t slave, const std::vector<uint8_t>& pdu)
{
    std::vector<uint8_t> frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(slave);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const uint16_t crc = Crc16(frame.data(), frame.size());
    // The CRC goes out low byte first, unlike the big-endian fields of the MBAP header;
    // RtuCrcHolds expects the same order.
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::vector<uint8_t> FrameTcp(uint16_t transactionId, uint8_t unit, const std::vector<uint8_t>& pdu)
{
    // The length field counts the unit id as well as the PDU: a 5-byte PDU gives 6.
    const auto length = static_cast<uint16_t>(pdu.size() + 1);
    const uint8_t header[] = {static_cast<uint8_t>(transactionId >> 8),
                              static_cast<uint8_t>(transactionId & 0xFF),
                              0,
                              0,
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length & 0xFF),
                              unit};
    std::vector<uint8_t> frame(sizeof header + pdu.size());
    std::copy(header, header + sizeof header, frame.begin());
    std::copy(pdu.begin(), pdu.end(), frame.begin() + sizeof header);
    return frame;
}

void Corrupt(std::vector<uint8_t>& frame, bool tcp)
{
    if (frame.size() < 2) {
        return;
    }
    if (tcp) {
        frame[0] ^= 0x5A;
    } else {
        // XOR with a nonzero value is sure to change the low CRC byte, so a frame that was valid
        // no longer matches.
        frame[frame.size() - 2] ^= 0xFF;
    }
}

namespace {

enum class Shape { ByteCount, Fixed8 };
struct ReplyRule {
    uint8_t function;
    Shape shape;
};
// Replies by function code: a byte count after the function, or a fixed
// 8-byte echo (address, function, 4 data bytes, CRC).
constexpr ReplyRule kReplyRules[] = {
    {0x01, Shape::ByteCount}, {0x02, Shape::ByteCount}, {0x03, Shape::ByteCount}, {0x04, Shape::ByteCount},
    {0x05, Shape::Fixed8},    {0x06, Shape::Fixed8},    {0x0F, Shape::Fixed8},    {0x10, Shape::Fixed8},
    {0x17, Shape::ByteCount},
};

} // namespace

std::optional<std::size_t> RtuReplyLength(const uint8_t* head, std::size_t available)
{
    if (available < 2) {
        return 0;
    }
    // Exceptions come before the table, since its function codes all have the top bit clear.
    const uint8_t function = head[1];
    if (function & 0x80) {
        return 5; // address, function | 0x80, exception code, CRC
    }
    for (const auto& rule : kReplyRules) {
        if (rule.function != function) {
            continue;
        }
        if (rule.shape == Shape::Fixed8) {
            return 8;
        }
        if (available < 3) {
            return 0;
        }
        // Address, function, count byte and two CRC bytes make the 5: a count of 4 gives a 9-byte
        // frame.
        return 5 + static_cast<std::size_t>(head[2]);
    }
    return std::nullopt;
}

bool RtuCrcHolds(const uint8_t* frame, std::size_t length)
{
    // This check also keeps length - 2 below from wrapping around.
    if (length < kRtuMinFrame) {
        return false;
    }
    const uint16_t crc = Crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

std::optional<MbapHeader> ParseMbapHeader(const uint8_t* head)
{
    MbapHeader h;
    h.transaction = static_cast<uint16_t>(head[0] << 8 | head[1]);
    const auto protocol = static_cast<uint16_t>(head[2] << 8 | head[3]);
    h.length = static_cast<uint16_t>(head[4] << 8 | head[5]);
    h.unit = head[6];
    // The upper limit is the unit id plus the largest PDU, 253 bytes.
    if (protocol != 0 || h.length < 2 || h.length > 254) {
        return std::nullopt;
    }
    return h;
}

} // namespace tools
