/*
 * Tracks the round and port flags of a serial device and forwards refresh, reset and open to the
 * attached sink. RefreshStatus raises the round flag and Reset lowers it; sending and closing
 * never reach the sink.
 */
#include "smd_sp_device.h"

#include "host_sink.h"

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset()
{
    // Cleared before the sink is called, so a sink that asks IsProcessing there already sees the
    // round ended.
    processing_ = false;
    Sink().Reset(*this);
}

int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                      const Json::Value& setting)
{
    return SMDVDevice::Init(std::move(controller), dataId, setting);
}

int SMDSPDevice::RefreshStatus()
{
    processing_ = true;
    return Sink().RefreshStatus(*this);
}

int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool SMDSPDevice::IsProcessing() { return processing_; }
bool SMDSPDevice::IsStalled() { return false; }
// Transmits nothing here, yet reports the whole length as sent.
int SMDSPDevice::SendData(const unsigned char*, unsigned int length) { return static_cast<int>(length); }
int SMDSPDevice::SendParityData(const unsigned char*, unsigned int length, EnumParity)
{
    return static_cast<int>(length);
}

int SMDSPDevice::OpenPort()
{
    portOpen_ = true;
    return Sink().OpenPort(*this);
}

int SMDSPDevice::ClosePort()
{
    portOpen_ = false;
    return 0;
}
