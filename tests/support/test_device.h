// A dds3366d with its protected state opened for tests, and a recording sink
// attached. It adds no virtual operation, so its table is the device's.
#pragma once

#include <memory>
#include <string>

#include "dds3366d.h"
#include "recording_sink.h"

class TestDevice : public dds3366d {
public:
    TestDevice() { SetHostSink(&sink); }

    RecordingSink sink;

    using dds3366d::aiSignalMap_;
    using dds3366d::alarmSignalIdMap_;
    using dds3366d::b_mode_;
    using dds3366d::data_;
    using dds3366d::jsonData_;
    using dds3366d::jsonMutex_;
    using dds3366d::lastJsonTime_;
    using dds3366d::low2ThresholdMap_;
    using dds3366d::lowThresholdMap_;
    using dds3366d::nmAlarmIdMap_;
    using dds3366d::signalNameMap_;
    using dds3366d::up2ThresholdMap_;
    using dds3366d::upThresholdMap_;
    using dds3366d::writeResult_;
    using dds3366d::writeValue_;

    using dds3366d::aoSettingMap_;
    using dds3366d::alarmLevelMap_;
    using dds3366d::alarmValueMap_;
    using dds3366d::baudRate_;
    using dds3366d::dataId_;
    using dds3366d::dataReady_;
    using dds3366d::roundCompleted_;
    using dds3366d::ruleValues_;
    using dds3366d::rxRegisters_;
    using dds3366d::slaveAddr_;
    using dds3366d::tab_;
    using dds3366d::thresholdFlag_;
    using dds3366d::updateTime_;

    // Settings, tables and checks of the data-device base.
    using dds3366d::CheckAOReport;
    using dds3366d::CheckSignalThresholdMap;
    using dds3366d::DumpAiSignalMap;
    using dds3366d::FindSettingsFile;
    using dds3366d::LoadAlarmIdSetting;
    using dds3366d::LoadSettingsFile;
    using dds3366d::LoadThresholdGroup;
    using dds3366d::LoadThresholdSetting;
    using dds3366d::SharedMode;

    // Puts the device in a mode as a reload does, without loading tables:
    // b_mode_ and the copy that command 320 reads.
    void SetMode(int mode)
    {
        b_mode_ = mode;
        sharedMode_ = mode;
    }

    // The record as raw bytes.
    const unsigned char* RecordBytes() const
    {
        return reinterpret_cast<const unsigned char*>(&data_);
    }
    unsigned char* RecordBytes() { return reinterpret_cast<unsigned char*>(&data_); }
};
