// The host's virtual device: publication, history, alarm checks and the
// base command handler. New virtual operations continue the table of
// VDeviceInterface in declaration order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/json.h>

#include "host_export.h"
#include "rule_value.h"
#include "smd_controller.h"
#include "v_device_interface.h"

// A forward declaration is enough, since only pointers and references to the sink appear here.
class HostSink;

// Splits into virtual operations that a concrete device may override and protected, non-virtual
// checks that it calls on itself. To change what a check does, attach another sink instead of
// overriding it.
class HOST_API SMDVDevice : public VDeviceInterface {
public:
    // Analogue-output report setting of one signal, kept by the host.
    struct BAOSetting {
        // Each enable flag goes with the value after it, and all start off. This class only stores
        // the settings and does not evaluate them.
        bool absEnable = false;
        float absValue = 0.0f;
        bool percentEnable = false;
        float percentValue = 0.0f;
        bool periodEnable = false;
        float periodMinutes = 0.0f;
        uint32_t lastReportTime = 0;
        float lastReportValue = 0.0f;
    };

    using ChildHandle = std::shared_ptr<SMDVDevice>;
    using ChildList = std::vector<ChildHandle>;

    SMDVDevice();
    ~SMDVDevice() override;

    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outLenRet) override;

    virtual void Reset();
    // Initialises without a controller, unlike Init; both finish in InitSetting.
    virtual int InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& setting);
    virtual int Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                     const Json::Value& setting);
    virtual int InitSetting(const Json::Value& setting);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual ChildHandle GetChildVDevice(unsigned int index);
    virtual ChildList GetAllChildVDevices();
    virtual bool SendSP(int dataId, const unsigned char* data, unsigned int length, bool flag);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int index, char value);
    virtual int ReadDi(int index);
    virtual float ReadAi(int index);
    // The default answers 0.0 for any query, whereas the interface's Get_Value throws.
    virtual double Get_SP_Value(unsigned int index, const std::string& name);
    virtual int RefreshStatus();

    // Host-side configuration, not part of the device's virtual table.
    void SetHostSink(HostSink* sink) { sink_ = sink; }
    // Never returns null: without an attached sink it yields the shared default one. It is const,
    // yet the sink it returns can be modified.
    HostSink& Sink() const;
    void SetDataId(unsigned int id) { dataId_ = id; }
    // Hands out the live map, not a copy, and takes no lock; the same holds for RuleValues.
    // Callers must not use either while another thread changes it.
    std::map<std::string, BAOSetting>& AoSettings() { return aoSettingMap_; }
    std::vector<rule_value>& RuleValues() { return ruleValues_; }

protected:
    // The checks take their input as arguments and do not consult the maps below.
    bool CheckThreshold(const std::string& signalId, const std::string& name, const float& value,
                        int flag);
    bool CheckThresholdBool(int level, const std::string& signalName, const std::string& alarmId,
                            const std::string& valueText, const std::string& alarmText, bool active,
                            unsigned short flag);
    bool CheckAOReport(const std::string& signalId, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& values);
    bool SaveDeviceHistory(const unsigned char* data, unsigned int length);

    // Default construction gives not-a-date-time, which get_ttime turns into all zeros.
    boost::posix_time::ptime updateTime_;
    // This flag and the two after it are state for derived classes; the base code neither sets nor
    // reads them.
    bool dataReady_ = false;
    uint16_t roundCompleted_ = 0;
    bool thresholdFlag_ = false;
    std::vector<rule_value> ruleValues_;
    std::map<std::string, BAOSetting> aoSettingMap_;
    std::map<std::string, int> alarmLevelMap_;
    std::map<std::string, float> alarmValueMap_;
    // Does not keep the controller alive, so lock it and test the result before each use.
    std::weak_ptr<SMDController> controller_;

private:
    // Not owned: the sink must outlive its use by the device, or be detached with
    // SetHostSink(nullptr), which brings back the default.
    HostSink* sink_ = nullptr;
};
