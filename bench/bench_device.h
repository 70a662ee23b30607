// The device under measurement: a dds3366d with the state a benchmark sets
// up or checks opened, attached to a host sink that only counts. It adds no
// virtual operation and no member, so it is laid out as the plug-in's device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "dds3366d.h"
#include "host_sink.h"

namespace bench {

// A host whose operations cost nothing: each call bumps a counter, so a
// benchmark can tell that the plug-in did what a round does.
class CountingSink : public HostSink {
public:
    uint64_t sends = 0;
    uint64_t histories = 0;
    uint64_t thresholdChecks = 0;  // CheckThreshold (mode 1)
    uint64_t thresholdBools = 0;   // CheckThresholdBool (mode 5)
    uint64_t aoReports = 0;        // host CheckAOReport
    uint64_t batches = 0;
    uint64_t reads = 0;
    int lastAddress = -1;
    int lastCount = -1;

    bool SendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool) override
    {
        ++sends;
        return true;
    }
    bool SaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int) override
    {
        ++histories;
        return true;
    }
    bool CheckThreshold(SMDVDevice&, const std::string&, const std::string&, float, int) override
    {
        ++thresholdChecks;
        return false;
    }
    bool CheckThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                            const std::string&, const std::string&, bool, unsigned short) override
    {
        ++thresholdBools;
        return false;
    }
    bool CheckAOReport(SMDVDevice&, const std::string&, float) override
    {
        ++aoReports;
        return false;
    }
    bool DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>&) override
    {
        ++batches;
        return false;
    }
    int ReadRegisters(SPModbus&, int address, int count) override
    {
        ++reads;
        lastAddress = address;
        lastCount = count;
        return 0;
    }
};

class BenchDevice : public dds3366d {
public:
    using dds3366d::aiSignalMap_;
    using dds3366d::aoSettingMap_;
    using dds3366d::b_mode_;
    using dds3366d::jsonData_;
    using dds3366d::lastJsonTime_;
    using dds3366d::low2ThresholdMap_;
    using dds3366d::lowThresholdMap_;
    using dds3366d::rxRegisters_;
    using dds3366d::tab_;
    using dds3366d::up2ThresholdMap_;
    using dds3366d::upThresholdMap_;
    using dds3366d::updateTime_;

    // Entries that a round checks: the AI table in mode 1, the four
    // threshold tables in mode 5.
    std::size_t CheckedEntries() const
    {
        if (b_mode_ == 1) {
            return aiSignalMap_.size();
        }
        if (b_mode_ == 5) {
            return upThresholdMap_.size() + up2ThresholdMap_.size() + lowThresholdMap_.size() +
                   low2ThresholdMap_.size();
        }
        return 0;
    }

    // Makes the next GenJsonData rebuild the snapshot, as it does after a
    // round that completed in a new second.
    void ForgetSnapshot() { lastJsonTime_ = boost::posix_time::ptime(); }
};

} // namespace bench
