/*
 * Answers one Modbus request PDU from a MeterModel. BuildReplyPdu picks the branch by function
 * code and checks lengths and counts before it touches the model; a read or write the model
 * refuses becomes an exception reply. Register words travel high byte first in both directions.
 */
#include "reply_builder.h"

namespace sim {

namespace {

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutWord(std::vector<uint8_t>& out, uint16_t w)
{
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w & 0xFF));
}

std::vector<uint8_t> Exception(uint8_t function, uint8_t code)
{
    // The high bit marks an exception: a refused 0x03 is answered with 0x83 and the code.
    return {static_cast<uint8_t>(function | 0x80), code};
}

} // namespace

std::vector<uint8_t> BuildReplyPdu(MeterModel& model, const uint8_t* pdu, std::size_t length,
                                   MeterModel::Clock::time_point now)
{
    if (pdu == nullptr || length < 1) {
        return Exception(0, kIllegalFunction);
    }
    const uint8_t function = pdu[0];
    switch (function) {
    case 0x03:
    case 0x04: {
        if (length != 5) {
            return Exception(function, kIllegalDataValue);
        }
        const uint16_t address = Word(pdu + 1);
        const uint16_t count = Word(pdu + 3);
        if (count < 1 || count > 125) {
            return Exception(function, kIllegalDataValue);
        }
        // The round starts before the read, so this reply already carries the new values. It also
        // starts when the model then refuses the range, but not when the count was bad.
        if (address == 0) {
            model.StartRound(now);
        }
        const auto values = model.Read(address, count);
        if (!values) {
            return Exception(function, kIllegalDataAddress);
        }
        std::vector<uint8_t> out{function, static_cast<uint8_t>(2 * count)};
        for (uint16_t v : *values) {
            PutWord(out, v);
        }
        return out;
    }
    case 0x06: {
        if (length != 5) {
            return Exception(function, kIllegalDataValue);
        }
        if (!model.Write(Word(pdu + 1), {Word(pdu + 3)})) {
            return Exception(function, kIllegalDataAddress);
        }
        return std::vector<uint8_t>(pdu, pdu + 5);
    }
    case 0x10: {
        // Six bytes reach up to the byte count, which is read from pdu[5] below.
        if (length < 6) {
            return Exception(function, kIllegalDataValue);
        }
        const uint16_t address = Word(pdu + 1);
        const uint16_t count = Word(pdu + 3);
        const uint8_t bytes = pdu[5];
        // The count, the byte count and the real length must agree: 2 registers need a byte count
        // of 4 and a PDU of 10 bytes. This also keeps the loop below within the request.
        if (count < 1 || count > 123 || bytes != 2 * count || length != 6u + bytes) {
            return Exception(function, kIllegalDataValue);
        }
        std::vector<uint16_t> values;
        for (uint16_t i = 0; i < count; ++i) {
            values.push_back(Word(pdu + 6 + 2 * i));
        }
        if (!model.Write(address, values)) {
            return Exception(function, kIllegalDataAddress);
        }
        // The echo is the function, the start address and the register count, without the byte
        // count and the values.
        return std::vector<uint8_t>(pdu, pdu + 5);
    }
    default:
        return Exception(function, kIllegalFunction);
    }
}

} // namespace sim
