// The poll round and the write acknowledgements. The round walks the register
// map: step 11 + i waits for the reply to entry i, stores it at the entry's
// record offset and requests entry i + 1; the reply to the last entry ends
// the round.
#include "dds3366d.h"

#include "control_codes.h"
#include "register_codec.h"
#include "register_map.h"
#include "write_outcome.h"

namespace {

constexpr int kFirstPollStep = 11;
constexpr int kLastPollStep = kFirstPollStep + static_cast<int>(dds::kRegisterCount) - 1;

// The host places a multiple-register write's function code before the
// echoed register count.
constexpr int kWriteRegistersEcho = 16;

} // namespace

int dds3366d::RefreshStatus()
{
    SMDSPDevice::RefreshStatus();
    RequestPollEntry(0);
    return 1;
}

void dds3366d::RequestPollEntry(std::size_t index)
{
    const dds::RegisterEntry& entry = dds::kRegisterMap[index];
    // The step is set before the request goes out: its reply must find it.
    tab_ = kFirstPollStep + static_cast<int>(index);
    modbus_read_registers(entry.address, entry.words);
}

int dds3366d::TakePollReply(std::size_t index)
{
    const dds::RegisterEntry& entry = dds::kRegisterMap[index];
    unsigned char* record = reinterpret_cast<unsigned char*>(&data_);
    for (std::size_t w = 0; w < entry.words; ++w) {
        dds::StoreWord(record, entry.offset + 2 * w, rxRegisters_[w]);
    }
    if (index + 1 < dds::kRegisterCount) {
        RequestPollEntry(index + 1);
        return 1;
    }
    RoundDone();
    return 0;
}

int dds3366d::process_payload(SPModbus::tab_type, unsigned int)
{
    if (tab_ >= kFirstPollStep && tab_ <= kLastPollStep) {
        return TakePollReply(static_cast<std::size_t>(tab_ - kFirstPollStep));
    }
    switch (tab_) {
    case dds::kWriteRegisterCode:
        writeResult_ = (static_cast<int>(rxRegisters_[0]) == writeValue_)
                           ? dds::kWriteAcknowledged
                           : dds::kWriteFailed;
        Reset();
        return 0;
    case dds::kWriteRegistersCode:
        writeResult_ = (static_cast<int>(rxRegisters_[0]) == kWriteRegistersEcho &&
                        static_cast<int>(rxRegisters_[1]) == writeValue_)
                           ? dds::kWriteAcknowledged
                           : dds::kWriteFailed;
        Reset();
        return 0;
    default:
        return 1;
    }
}
