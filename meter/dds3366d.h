// dds3366d: the driver of the DDS3366D single-phase energy meter. It polls
// the meter's registers into its record, builds the snapshot of current
// values, answers value queries and executes control commands.
#pragma once

#include <cstddef>
#include <string>

#include "dds3366d_data.h"
#include "sp_modbus.h"
#include "uni_data_device.h"
#include "write_outcome.h"

constexpr int kDds3366dDataId = 5156;

class dds3366d : public UniDataDevice<dds3366d_Data_t, SPModbus, kDds3366dDataId> {
public:
    using Base = UniDataDevice<dds3366d_Data_t, SPModbus, kDds3366dDataId>;

    dds3366d();
    ~dds3366d() override;

    double Get_Value(unsigned int index, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outLenRet) override;
    int InitSetting(const Json::Value& setting) override;
    int RefreshStatus() override;
    int process_payload(SPModbus::tab_type tab, unsigned int length) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

protected:
    int writeResult_ = dds::kWritePending;
    int writeValue_ = -1;

private:
    // Poll round: request the register map's entry i (step 11 + i) and take
    // the reply to it.
    void RequestPollEntry(std::size_t index);
    int TakePollReply(std::size_t index);

    // Control commands by code; room is the usable size of the output.
    int WriteOneRegister(const void* in, int inLen);
    int WriteSeveralRegisters(const void* in, int inLen);
    int PassJsonCommand(const void* in, int inLen, void* out, int outLen, int& outLenRet);
    int PassSignalCommand(const void* in, int inLen, void* out, int outLen, int& outLenRet);
    int SnapshotText(void* out, std::size_t room, int& outLenRet);
    int SnapshotAddress(void* out, std::size_t room, int& outLenRet);
    int PassOtherCode(int code, const void* in, int inLen, void* out, int outLen,
                      std::size_t room, int& outLenRet);
};
