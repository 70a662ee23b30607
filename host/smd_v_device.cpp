/*
 * Gives the virtual device its default behaviour. Commands, publishing, history and checks go to
 * the sink together with the device itself, so one sink can tell its devices apart; the other
 * operations return neutral values. Both init paths store the data id and then hand the settings
 * to the virtual InitSetting.
 */
#include "smd_v_device.h"

#include "host_sink.h"

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

// Resolved again on each call, so attaching or detaching a sink takes effect with the next
// operation.
HostSink& SMDVDevice::Sink() const { return sink_ ? *sink_ : DefaultHostSink(); }

int SMDVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& outLenRet)
{
    // An override that wants the host's own handling must call this version by its qualified name;
    // a plain call would dispatch back to the override.
    return Sink().DeviceIoControl(*this, code, in, inLen, out, outLen, outLenRet);
}

void SMDVDevice::Reset() {}

// The parent is not used, and controller_ is left as it was, which is empty on a new device.
int SMDVDevice::InitV(SMDVDevice*, unsigned int dataId, const Json::Value& setting)
{
    dataId_ = dataId;
    return InitSetting(setting);
}

int SMDVDevice::Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                     const Json::Value& setting)
{
    controller_ = std::move(controller);
    // Set before InitSetting, so an override can already rely on the id while it reads its
    // settings.
    dataId_ = dataId;
    // A virtual call: for an SPModbus device it ends in the sink's InitSetting, so the sink has to
    // be attached before Init.
    return InitSetting(setting);
}

int SMDVDevice::InitSetting(const Json::Value&) { return 0; }

// An exact, case-sensitive comparison.
bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == deviceType_; }

// Returns a null handle whatever the index, so callers must test it before use.
SMDVDevice::ChildHandle SMDVDevice::GetChildVDevice(unsigned int) { return ChildHandle(); }

SMDVDevice::ChildList SMDVDevice::GetAllChildVDevices() { return ChildList(); }

bool SMDVDevice::SendSP(int dataId, const unsigned char* data, unsigned int length, bool flag)
{
    return Sink().SendSP(*this, dataId, data, length, flag);
}

int SMDVDevice::SendDelayData(int) { return 0; }
int SMDVDevice::SendDoData(int, char) { return 0; }
int SMDVDevice::ReadDi(int) { return 0; }
float SMDVDevice::ReadAi(int) { return 0.0f; }
double SMDVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0.0; }
int SMDVDevice::RefreshStatus() { return 0; }

bool SMDVDevice::CheckThreshold(const std::string& signalId, const std::string& name,
                                const float& value, int flag)
{
    // The referenced value is copied here, so the sink does not see later changes to the device's
    // variable.
    return Sink().CheckThreshold(*this, signalId, name, value, flag);
}

bool SMDVDevice::CheckThresholdBool(int level, const std::string& signalName,
                                    const std::string& alarmId, const std::string& valueText,
                                    const std::string& alarmText, bool active, unsigned short flag)
{
    return Sink().CheckThresholdBool(*this, level, signalName, alarmId, valueText, alarmText, active,
                                     flag);
}

bool SMDVDevice::CheckAOReport(const std::string& signalId, float value)
{
    return Sink().CheckAOReport(*this, signalId, value);
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& values)
{
    return Sink().DoBatchCheckThreshold(*this, values);
}

bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length)
{
    return Sink().SaveDeviceHistory(*this, data, length);
}
