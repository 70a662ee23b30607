// Drives a device through poll rounds the way the host does: RefreshStatus,
// then one reply per outstanding request, found in the receive area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "register_map.h"
#include "sp_modbus.h"

// Reply words of one round: every register answers `fill`, the voltage
// register answers `voltageRaw` (tenths of a volt).
struct RoundReply {
    uint16_t voltageRaw = 2200;
    uint16_t fill = 1;
};

// Runs one whole round (20 requests and replies); the last reply completes
// it. Returns the result of the last process_payload (0 when completed).
inline int CompleteRound(SPModbus& dev, const RoundReply& reply = RoundReply{})
{
    dev.RefreshStatus();
    int rc = 1;
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& reg = dds::kRegisterMap[i];
        unsigned short* rx = dev.RxRegisters();
        const bool isVoltage = reg.offset == 16;
        rx[0] = isVoltage ? reply.voltageRaw : reply.fill;
        rx[1] = reply.fill;
        rc = dev.process_payload(dev.Tab(), reg.words);
    }
    return rc;
}
