// The host's serial Modbus master device. A concrete device provides
// process_payload, which consumes one reply found in rxRegisters_.
#pragma once

#include <cstddef>

#include "host_export.h"
#include "smd_sp_device.h"

class HOST_API SPModbus : public SMDSPDevice {
public:
    // The step a device is waiting on; the reply to the request it issued
    // last is handled according to it.
    using tab_type = int;

    // A Modbus read answers at most 125 registers.
    static constexpr std::size_t kMaxRegisters = 125;

    SPModbus();
    ~SPModbus() override;

    int InitSetting(const Json::Value& setting) override;
    // Accepts one Modbus RTU reply frame (address, function, payload; the
    // transport has already checked the CRC), places its words in
    // rxRegisters_ and hands it to process_payload. Exceptions go to on_error.
    int process(unsigned char* frame, unsigned int length) override;

    virtual int process_payload(tab_type tab, unsigned int length) = 0;
    virtual int on_error();

    // Host-side access for transports and tests.
    tab_type Tab() const { return tab_; }
    void SetTab(tab_type tab) { tab_ = tab; }
    unsigned short* RxRegisters() { return rxRegisters_; }

protected:
    int modbus_read_registers(int address, int count);
    int modbus_write_register(int address, int value);
    int modbus_write_registers(int address, int count, const unsigned short* values);

    tab_type tab_ = 0;
    unsigned short rxRegisters_[kMaxRegisters] = {};
};
