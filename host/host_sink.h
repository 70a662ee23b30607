// The seam between the framework's device bases and whatever host runs them.
//
// Every host operation that a device calls on itself (publishing, history,
// Modbus requests, alarm checks, the base handlers) ends up in the HostSink
// attached to that device. The default sink does nothing and returns neutral
// results; a test attaches a recording sink, a real host attaches one that
// talks to its transport, its alarm store and its history.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

#include "host_export.h"
#include "rule_value.h"

class SMDVDevice;
class SMDSPDevice;
class SPModbus;

class HOST_API HostSink {
public:
    virtual ~HostSink();

    // Publication and history (SMDVDevice).
    virtual bool SendSP(SMDVDevice& dev, int dataId, const unsigned char* data, unsigned int length,
                        bool flag);
    virtual bool SaveDeviceHistory(SMDVDevice& dev, const unsigned char* data, unsigned int length);

    // Alarm and report checks (SMDVDevice).
    virtual bool CheckThreshold(SMDVDevice& dev, const std::string& signalId, const std::string& name,
                                float value, int flag);
    virtual bool CheckThresholdBool(SMDVDevice& dev, int level, const std::string& signalName,
                                    const std::string& alarmId, const std::string& valueText,
                                    const std::string& alarmText, bool active, unsigned short flag);
    virtual bool CheckAOReport(SMDVDevice& dev, const std::string& signalId, float value);
    virtual bool DoBatchCheckThreshold(SMDVDevice& dev, const std::vector<rule_value>& values);

    // The base command handler (SMDVDevice::DeviceIoControl).
    virtual int DeviceIoControl(SMDVDevice& dev, int code, const void* in, int inLen, void* out,
                                int outLen, int& outLenRet);

    // Serial device state (SMDSPDevice).
    virtual int RefreshStatus(SMDSPDevice& dev);
    virtual void Reset(SMDSPDevice& dev);
    virtual int OpenPort(SMDSPDevice& dev);

    // Modbus master (SPModbus). A request is only queued here: the host sends
    // it and later delivers the reply through process_payload, never from
    // inside this call.
    virtual int InitSetting(SPModbus& dev, const Json::Value& setting);
    virtual int ReadRegisters(SPModbus& dev, int address, int count);
    virtual int WriteRegister(SPModbus& dev, int address, int value);
    virtual int WriteRegisters(SPModbus& dev, int address, int count, const unsigned short* values);
};

// The sink used by a device that has none attached.
HOST_API HostSink& DefaultHostSink();
