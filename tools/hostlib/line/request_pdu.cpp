/*
 * Turns requests into PDU bytes and reply PDUs into words or a reason for refusal, without unit
 * address, checksum or MBAP header, which the transports add and strip. Encoding and decoding both
 * take the function code from FunctionCode, so a reply is checked against the same code that was
 * sent. The functions keep no state; decoding relies on the request being the one that was
 * encoded.
 */
#include "request_pdu.h"

#include <modbus/modbus.h>

#include <string>

namespace hostlib {

namespace {

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// High byte first, the Modbus order that Word reads back: 0x1234 goes out as 0x12, 0x34.
void PutWord(std::vector<uint8_t>& out, int w)
{
    out.push_back(static_cast<uint8_t>((w >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(w & 0xFF));
}

Reply Bad(std::string detail) { return Reply{Outcome::BadFrame, {}, std::move(detail)}; }

// The exception codes of the Modbus application protocol.
struct ExceptionName {
    int code;
    const char* name;
};
constexpr ExceptionName kExceptionNames[] = {
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "server device failure"},
    {5, "acknowledge"},
    {6, "server device busy"},
    {8, "memory parity error"},
    {10, "gateway path unavailable"},
    {11, "gateway target device failed to respond"},
};

} // namespace

uint8_t FunctionCode(RequestKind kind)
{
    switch (kind) {
    case RequestKind::WriteSingle:
        return 0x06;
    case RequestKind::WriteMultiple:
        return 0x10;
    case RequestKind::Read:
        break;
    }
    // Read leaves the switch to end here, so a value outside the enum also yields 0x03.
    return 0x03;
}


std::string ExceptionText(int code)
{
    for (const auto& e : kExceptionNames) {
        if (e.code == code) {
            return "exception " + std::to_string(code) + ": " + e.name;
        }
    }
    return "exception " + std::to_string(code) + ": not a standard exception code";
}

Reply ExceptionReply(int code)
{
    Reply r{Outcome::Exception, {}, ExceptionText(code)};
    r.exceptionCode = code;
    return r;
}

std::string Describe(const Request& r)
{
    switch (r.kind) {
    case RequestKind::Read:
        return "read " + std::to_string(r.count) + " at " + std::to_string(r.address);
    case RequestKind::WriteSingle:
    case RequestKind::WriteMultiple: {
        std::string s = "write " + std::to_string(r.address) + "=";
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            s += (i ? "," : "") + std::to_string(r.values[i]);
        }
        return s;
    }
    }
    return "request";
}

std::optional<std::vector<uint8_t>> EncodeRequestPdu(const Request& r)
{
    if (r.address < 0 || r.address > 0xFFFF) {
        return std::nullopt;
    }
    std::vector<uint8_t> pdu{FunctionCode(r.kind)};
    PutWord(pdu, r.address);
    switch (r.kind) {
    case RequestKind::Read:
        // The last register must still have a 16-bit address: one register at 65535 gives 65536
        // and passes, two give 65537 and are refused.
        if (r.count < 1 || r.count > MODBUS_MAX_READ_REGISTERS || r.address + r.count > 0x10000) {
            return std::nullopt;
        }
        PutWord(pdu, r.count);
        break;
    case RequestKind::WriteSingle:
        if (r.values.size() != 1) {
            return std::nullopt;
        }
        PutWord(pdu, r.values[0]);
        break;
    case RequestKind::WriteMultiple:
        // The count must agree with the values because both are sent. A negative count becomes a
        // huge size_t in the comparison and is refused there.
        if (r.values.empty() || r.values.size() > MODBUS_MAX_WRITE_REGISTERS ||
            static_cast<std::size_t>(r.count) != r.values.size() || r.address + r.count > 0x10000) {
            return std::nullopt;
        }
        PutWord(pdu, r.count);
        // Fits one byte because the size limit above is 123 registers, or 246 bytes.
        pdu.push_back(static_cast<uint8_t>(2 * r.values.size()));
        for (uint16_t v : r.values) {
            PutWord(pdu, v);
        }
        break;
    }
    return pdu;
}

Reply DecodeReplyPdu(const Request& r, const uint8_t* pdu, std::size_t length)
{
    // Both the exception test and the byte count of a read need two bytes, so shorter replies end
    // here.
    if (pdu == nullptr || length < 2) {
        return Bad("reply too short");
    }
    const uint8_t function = FunctionCode(r.kind);
    // An exception repeats the function code with its top bit set, 0x83 for a read, followed by
    // the exception code.
    if (pdu[0] == (function | 0x80)) {
        return ExceptionReply(pdu[1]);
    }
    if (pdu[0] != function) {
        return Bad("reply of function " + std::to_string(pdu[0]) + " to function " + std::to_string(function));
    }
    Reply reply{Outcome::Ok, {}, {}};
    switch (r.kind) {
    case RequestKind::Read: {
        const std::size_t bytes = pdu[1];
        // The byte count must match both the request and the bytes present, which keeps the loop
        // below inside the PDU. A read of 2 needs a byte count of 4 and a length of 6.
        if (bytes != 2u * static_cast<unsigned>(r.count) || length != 2 + bytes) {
            return Bad("reply with " + std::to_string(bytes / 2) + " registers to a read of " +
                       std::to_string(r.count));
        }
        for (std::size_t i = 0; i < bytes / 2; ++i) {
            reply.words.push_back(Word(pdu + 2 + 2 * i));
        }
        return reply;
    }
    case RequestKind::WriteSingle:
        // Function, address and value make 5 bytes. The length is tested first, so Word reads only
        // bytes that are there.
        if (length != 5 || Word(pdu + 1) != r.address) {
            return Bad("write echo for another register");
        }
        reply.words = {Word(pdu + 3)};
        return reply;
    case RequestKind::WriteMultiple:
        if (length != 5 || Word(pdu + 1) != r.address) {
            return Bad("write acknowledgement for another register");
        }
        // The second word is the register count as the device acknowledged it.
        reply.words = {16, Word(pdu + 3)};
        return reply;
    }
    return Bad("unknown request");
}

} // namespace hostlib
