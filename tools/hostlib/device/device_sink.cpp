/*
 * Records what a device does during a round and answers its calls at once, without touching the
 * line. BeginRound empties the record; the device's calls then fill the request queue, the
 * publications, the events and the held history records. The queue is emptied by whoever sends the
 * requests, and at the end CommitStores writes the held records or DropStores discards them. There
 * is no locking here, so calls must come from one thread at a time.
 */
#include "device_sink.h"

#include "check_call_args.h"
#include "smd_v_device.h"

namespace hostlib {

namespace {

// The Modbus limit for one write-multiple-registers request.
constexpr int kMaxWriteRegisters = 123;

// A check call as a round event: its arguments and the operation's name.
Json::Value Event(const char* op, Json::Value args)
{
    args["op"] = op;
    return args;
}

} // namespace

DeviceSink::DeviceSink(HistoryWriter history) : history_(std::move(history)) {}

void DeviceSink::BeginRound()
{
    requests_.clear();
    published_.clear();
    events_ = Json::Value(Json::arrayValue);
    stored_ = 0;
    storeFailures_ = 0;
    held_.clear();
}

void DeviceSink::CommitStores()
{
    // Records go out in the order the device stored them. A refused one is counted and the rest
    // are still tried.
    for (const Held& h : held_) {
        if (!history_(h.dataId, h.record.data(), static_cast<unsigned int>(h.record.size()))) {
            ++storeFailures_;
        }
    }
    held_.clear();
}

bool DeviceSink::SendSP(SMDVDevice&, int, const unsigned char* data, unsigned int length, bool)
{
    // A null pointer gives an empty record whatever the length, and that still counts as a
    // publication.
    published_.emplace_back(data, data + (data != nullptr ? length : 0));
    return true;
}

bool DeviceSink::SaveDeviceHistory(SMDVDevice& dev, const unsigned char* data, unsigned int length)
{
    ++stored_;
    // Without a history writer the call is counted but nothing is held, so CommitStores never
    // calls an empty function. The bytes are copied below because the writing happens after this
    // call has returned.
    if (!history_ || data == nullptr) {
        return true;
    }
    held_.push_back(Held{static_cast<unsigned int>(dev.DataId()), std::vector<unsigned char>(data, data + length)});
    return true;
}

bool DeviceSink::CheckThreshold(SMDVDevice&, const std::string& signalId, const std::string& name,
                               float value, int flag)
{
    // The three checks append to one array, which keeps their order relative to each other.
    events_.append(Event("CheckThreshold", CheckThresholdArgs(signalId, name, value, flag)));
    return false;
}

bool DeviceSink::CheckThresholdBool(SMDVDevice&, int level, const std::string& signalName,
                                   const std::string& alarmId, const std::string& valueText,
                                   const std::string& alarmText, bool active, unsigned short flag)
{
    events_.append(Event("CheckThresholdBool", CheckThresholdBoolArgs(level, signalName, alarmId, valueText,
                                                                      alarmText, active, flag)));
    return false;
}

bool DeviceSink::CheckAOReport(SMDVDevice&, const std::string& signalId, float value)
{
    events_.append(Event("CheckAOReport", CheckAOReportArgs(signalId, value)));
    return false;
}

int DeviceSink::ReadRegisters(SPModbus&, int address, int count)
{
    Request r;
    r.address = address;
    r.count = count;
    requests_.push_back(std::move(r));
    return 0;
}

int DeviceSink::WriteRegister(SPModbus&, int address, int value)
{
    // A register holds 16 bits: the value goes out as the meter would take it.
    Request r;
    r.kind = RequestKind::WriteSingle;
    r.address = address;
    r.count = 1;
    // -1 goes out as 65535 and 70000 as 4464.
    r.values = {static_cast<uint16_t>(value & 0xFFFF)};
    requests_.push_back(std::move(r));
    return 0;
}

int DeviceSink::WriteRegisters(SPModbus&, int address, int count, const unsigned short* values)
{
    Request r;
    r.kind = RequestKind::WriteMultiple;
    r.address = address;
    // The count is kept as given even when no values are copied below.
    r.count = count;
    // Only a count that fits one request is read from the device's buffer;
    // any other is refused when the request is encoded.
    if (values != nullptr && count > 0 && count <= kMaxWriteRegisters) {
        r.values.assign(values, values + count);
    }
    requests_.push_back(std::move(r));
    return 0;
}

} // namespace hostlib
