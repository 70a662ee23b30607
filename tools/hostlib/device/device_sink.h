// A front-end's side of the host seam (probe, collector). Requests the device
// issues are queued, never answered from inside the call: the round driver
// sends them one at a time and delivers each reply through process_payload. Publications, history
// stores and alarm and report checks are recorded for the round's output.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include <json/json.h>

#include "host_sink.h"
#include "transport.h"

namespace hostlib {

class DeviceSink : public HostSink {
public:
    // Stores one history record; false when it could not be stored.
    using HistoryWriter = std::function<bool(unsigned int dataId, const unsigned char* data, unsigned int length)>;

    explicit DeviceSink(HistoryWriter history = {});

    // Forgets what the last round recorded (the request queue included).
    void BeginRound();

    std::deque<Request>& Requests() { return requests_; }
    // This round's SendSP records, in call order.
    const std::vector<std::vector<unsigned char>>& Published() const { return published_; }
    // This round's CheckThreshold, CheckThresholdBool and CheckAOReport calls:
    // {"op": name, ...arguments}.
    const Json::Value& Events() const { return events_; }
    unsigned long StoredThisRound() const { return stored_; }
    // This round's SaveDeviceHistory calls whose record the history refused.
    unsigned long StoreFailuresThisRound() const { return storeFailures_; }
    // The records the device stored this round are held until the round is
    // found sound: then they go to the history, else they are dropped.
    void CommitStores();
    void DropStores() { held_.clear(); }

    bool SendSP(SMDVDevice& dev, int dataId, const unsigned char* data, unsigned int length,
                bool flag) override;
    bool SaveDeviceHistory(SMDVDevice& dev, const unsigned char* data, unsigned int length) override;
    bool CheckThreshold(SMDVDevice& dev, const std::string& signalId, const std::string& name,
                        float value, int flag) override;
    bool CheckThresholdBool(SMDVDevice& dev, int level, const std::string& signalName,
                            const std::string& alarmId, const std::string& valueText,
                            const std::string& alarmText, bool active, unsigned short flag) override;
    bool CheckAOReport(SMDVDevice& dev, const std::string& signalId, float value) override;
    int ReadRegisters(SPModbus& dev, int address, int count) override;
    int WriteRegister(SPModbus& dev, int address, int value) override;
    int WriteRegisters(SPModbus& dev, int address, int count, const unsigned short* values) override;

private:
    HistoryWriter history_;
    struct Held {
        unsigned int dataId;
        std::vector<unsigned char> record;
    };
    std::vector<Held> held_;
    std::deque<Request> requests_;
    std::vector<std::vector<unsigned char>> published_;
    Json::Value events_{Json::arrayValue};
    unsigned long stored_ = 0;
    unsigned long storeFailures_ = 0;
};

} // namespace hostlib
