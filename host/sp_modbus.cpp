/*
 * Turns Modbus replies into register words and passes requests on to the sink. A device sets tab_
 * and issues a request; the reply later enters through process, which checks its size, fills
 * rxRegisters_ and calls process_payload with that step and the word count. Rejected frames go to
 * on_error and leave the registers unchanged.
 */
#include "sp_modbus.h"

#include <iostream>

#include "host_sink.h"

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& setting) { return Sink().InitSetting(*this, setting); }

int SPModbus::on_error()
{
    std::cout << "SPModbus get error" << std::endl;
    return 0;
}

namespace {
// Modbus sends the high byte first: 0x01 0x2C gives 300 on any host byte order.
unsigned short Word(const unsigned char* p) { return static_cast<unsigned short>((p[0] << 8) | p[1]); }
} // namespace

int SPModbus::process(unsigned char* frame, unsigned int length)
{
    // frame: slave address, function code, payload (no CRC).
    if (frame == nullptr || length < 3) {
        return on_error();
    }
    const unsigned char function = frame[1];
    // A slave sets the top bit to report an exception, so a failed 0x03 read comes back as 0x83.
    if (function & 0x80) {
        return on_error();
    }
    switch (function) {
    case 0x03:
    case 0x04: {
        const unsigned int bytes = frame[2];
        // Ten registers need bytes = 20 and a length of at least 23. The register limit matters
        // because a byte count of 254 would mean 127 words, more than the array holds.
        if (bytes % 2 != 0 || bytes / 2 > kMaxRegisters || length < 3 + bytes) {
            return on_error();
        }
        for (unsigned int i = 0; i < bytes / 2; ++i) {
            // Words beyond this reply keep their earlier contents, so process_payload must respect
            // its length argument.
            rxRegisters_[i] = Word(frame + 3 + 2 * i);
        }
        return process_payload(tab_, bytes / 2);
    }
    case 0x06:
        if (length < 6) {
            return on_error();
        }
        // The reply echoes address and value; only the value, at bytes 4 and 5, is kept.
        rxRegisters_[0] = Word(frame + 4);
        return process_payload(tab_, 1);
    case 0x10:
        if (length < 6) {
            return on_error();
        }
        // Slot 0 holds the function code (0x10 is 16) and slot 1 the number of registers written,
        // hence a length of 2.
        rxRegisters_[0] = 16;
        rxRegisters_[1] = Word(frame + 4);
        return process_payload(tab_, 2);
    default:
        return on_error();
    }
}

int SPModbus::modbus_read_registers(int address, int count)
{
    return Sink().ReadRegisters(*this, address, count);
}

int SPModbus::modbus_write_register(int address, int value)
{
    return Sink().WriteRegister(*this, address, value);
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values)
{
    return Sink().WriteRegisters(*this, address, count, values);
}
