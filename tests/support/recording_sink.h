// A host sink that records every host operation a device calls, with its
// arguments, in call order, and returns results chosen by the caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "host_sink.h"

struct HostCall {
    std::string op;    // the host operation, e.g. "SendSP"
    Json::Value args;  // its arguments by name; byte buffers as lower-case hex
};

class HOST_API RecordingSink : public HostSink {
public:
    // Results the device receives from the host.
    bool batchResult = false;      // DoBatchCheckThreshold
    int ioControlResult = 0;       // base DeviceIoControl
    int initSettingResult = 0;     // SPModbus::InitSetting
    // Called after each recorded call (for example to forward it elsewhere).
    std::function<void(const HostCall&)> onCall;

    std::vector<HostCall> calls;

    void Clear() { calls.clear(); }
    // The names of the recorded operations in order.
    std::vector<std::string> Ops() const;
    // The recorded calls of one operation.
    std::vector<HostCall> Of(const std::string& op) const;

    bool SendSP(SMDVDevice& dev, int dataId, const unsigned char* data, unsigned int length,
                bool flag) override;
    bool SaveDeviceHistory(SMDVDevice& dev, const unsigned char* data, unsigned int length) override;
    bool CheckThreshold(SMDVDevice& dev, const std::string& signalId, const std::string& name,
                        float value, int flag) override;
    bool CheckThresholdBool(SMDVDevice& dev, int level, const std::string& signalName,
                            const std::string& alarmId, const std::string& valueText,
                            const std::string& alarmText, bool active, unsigned short flag) override;
    bool CheckAOReport(SMDVDevice& dev, const std::string& signalId, float value) override;
    bool DoBatchCheckThreshold(SMDVDevice& dev, const std::vector<rule_value>& values) override;
    int DeviceIoControl(SMDVDevice& dev, int code, const void* in, int inLen, void* out, int outLen,
                        int& outLenRet) override;
    int RefreshStatus(SMDSPDevice& dev) override;
    void Reset(SMDSPDevice& dev) override;
    int OpenPort(SMDSPDevice& dev) override;
    int InitSetting(SPModbus& dev, const Json::Value& setting) override;
    int ReadRegisters(SPModbus& dev, int address, int count) override;
    int WriteRegister(SPModbus& dev, int address, int value) override;
    int WriteRegisters(SPModbus& dev, int address, int count, const unsigned short* values) override;

private:
    void Record(const char* op, Json::Value args);
};

// Lower-case hex of a byte buffer.
HOST_API std::string ToHex(const unsigned char* data, unsigned int length);
