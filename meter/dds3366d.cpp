/*
 * Construction sets the type name, 9600 baud and slave address 1; settings reach the base class
 * only after the round-check refusal and StoreDataId.
 */
#include "dds3366d.h"

#include <cstring>

dds3366d::dds3366d()
{
    deviceType_ = "dds3366d";
    baudRate_ = 9600;
    slaveAddr_ = 1;
}

dds3366d::~dds3366d() = default;

int dds3366d::InitSetting(const Json::Value& setting)
{
    // Refused inside the round's checks before anything changes.
    if (RefusedInsideRoundChecks("InitSetting")) {
        return -1;
    }
    StoreDataId();
    return Base::InitSetting(setting);
}

void dds3366d::RunCheckThreshold() {}
