#include "adu_framing.h"

#include <algorithm>

namespace sim {

uint16_t Crc16(const uint8_t* data, std::size_t length)
{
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
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::vector<uint8_t> FrameTcp(uint16_t transactionId, uint8_t unit, const std::vector<uint8_t>& pdu)
{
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
        frame[frame.size() - 2] ^= 0xFF;
    }
}

} // namespace sim
