/*
 * Stands in for the host in tests: an operation packs its arguments into JSON, hands them to
 * Record and returns a fixed or preset result. Record appends to calls before it runs onCall, so
 * the callback finds its own call already listed. The device reference is not recorded, so calls
 * from several devices mix in one list. Nothing here locks, so concurrent callers must be
 * serialized outside.
 */
#include "recording_sink.h"

#include "check_call_args.h"

// Each byte gives two digits, high nibble first: 0x1A, 0x05 becomes 1a05. A null buffer gives an
// empty string whatever the length.
std::string ToHex(const unsigned char* data, unsigned int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    if (data == nullptr) {
        return out;
    }
    out.reserve(2 * static_cast<std::size_t>(length));
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::vector<std::string> RecordingSink::Ops() const
{
    std::vector<std::string> ops;
    ops.reserve(calls.size());
    for (const auto& c : calls) {
        ops.push_back(c.op);
    }
    return ops;
}

// Returns copies, so the result outlives Clear; an op that was not recorded gives an empty list.
std::vector<HostCall> RecordingSink::Of(const std::string& op) const
{
    std::vector<HostCall> out;
    for (const auto& c : calls) {
        if (c.op == op) {
            out.push_back(c);
        }
    }
    return out;
}

void RecordingSink::Record(const char* op, Json::Value args)
{
    calls.push_back(HostCall{op, std::move(args)});
    if (onCall) {
        // The callback gets a reference into calls; clearing the list or recording another call
        // from inside it can invalidate that reference.
        onCall(calls.back());
    }
}

bool RecordingSink::SendSP(SMDVDevice&, int dataId, const unsigned char* data, unsigned int length,
                           bool flag)
{
    Json::Value a;
    a["dataId"] = dataId;
    a["data"] = ToHex(data, length);
    a["length"] = length;
    a["flag"] = flag;
    Record("SendSP", a);
    return true;
}

bool RecordingSink::SaveDeviceHistory(SMDVDevice&, const unsigned char* data, unsigned int length)
{
    Json::Value a;
    a["data"] = ToHex(data, length);
    a["length"] = length;
    Record("SaveDeviceHistory", a);
    return true;
}

bool RecordingSink::CheckThreshold(SMDVDevice&, const std::string& signalId,
                                   const std::string& name, float value, int flag)
{
    Record("CheckThreshold", CheckThresholdArgs(signalId, name, value, flag));
    return false;
}

bool RecordingSink::CheckThresholdBool(SMDVDevice&, int level, const std::string& signalName,
                                       const std::string& alarmId, const std::string& valueText,
                                       const std::string& alarmText, bool active,
                                       unsigned short flag)
{
    Record("CheckThresholdBool", CheckThresholdBoolArgs(level, signalName, alarmId, valueText,
                                                        alarmText, active, flag));
    return false;
}

bool RecordingSink::CheckAOReport(SMDVDevice&, const std::string& signalId, float value)
{
    Record("CheckAOReport", CheckAOReportArgs(signalId, value));
    return false;
}

// Keeps only how many values came, not the values themselves.
bool RecordingSink::DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>& values)
{
    Json::Value a;
    a["count"] = static_cast<Json::UInt64>(values.size());
    Record("DoBatchCheckThreshold", a);
    return batchResult;
}

// Leaves out and outLenRet untouched, so the caller still sees what it put there.
int RecordingSink::DeviceIoControl(SMDVDevice&, int code, const void* in, int inLen, void*,
                                   int outLen, int&)
{
    Json::Value a;
    a["code"] = code;
    // A negative inLen would become a huge unsigned length in ToHex, so it is stopped here; inLen
    // itself is recorded as given.
    a["in"] = (in != nullptr && inLen > 0)
                  ? ToHex(static_cast<const unsigned char*>(in), static_cast<unsigned int>(inLen))
                  : std::string();
    a["inLen"] = inLen;
    a["outLen"] = outLen;
    Record("DeviceIoControl", a);
    return ioControlResult;
}

int RecordingSink::RefreshStatus(SMDSPDevice&)
{
    // An explicit empty object, since a default Json::Value would be null.
    Record("RefreshStatus", Json::Value(Json::objectValue));
    return 0;
}

void RecordingSink::Reset(SMDSPDevice&) { Record("Reset", Json::Value(Json::objectValue)); }

int RecordingSink::OpenPort(SMDSPDevice&)
{
    Record("OpenPort", Json::Value(Json::objectValue));
    return 0;
}

int RecordingSink::InitSetting(SPModbus&, const Json::Value& setting)
{
    Json::Value a;
    a["setting"] = setting;
    Record("InitSetting", a);
    return initSettingResult;
}

// No reply comes from here: a poll round moves on only when something else delivers one.
int RecordingSink::ReadRegisters(SPModbus&, int address, int count)
{
    Json::Value a;
    a["address"] = address;
    a["count"] = count;
    Record("ReadRegisters", a);
    return 0;
}

int RecordingSink::WriteRegister(SPModbus&, int address, int value)
{
    Json::Value a;
    a["address"] = address;
    a["value"] = value;
    Record("WriteRegister", a);
    return 0;
}

int RecordingSink::WriteRegisters(SPModbus&, int address, int count, const unsigned short* values)
{
    Json::Value a;
    a["address"] = address;
    a["count"] = count;
    Json::Value v(Json::arrayValue);
    // A null pointer with count 3 records count 3 and an empty array.
    for (int i = 0; values != nullptr && i < count; ++i) {
        v.append(values[i]);
    }
    a["values"] = v;
    Record("WriteRegisters", a);
    return 0;
}
