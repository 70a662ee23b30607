// The host's serial-port device: port handling and the round state.
#pragma once

#include <cstdint>

#include "enum_parity.h"
#include "host_export.h"
#include "smd_v_device.h"

// Adds port and round state to the virtual device. Its methods are plain defaults that a protocol
// class such as SPModbus overrides where it needs more.
class HOST_API SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    void Reset() override;
    int Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
             const Json::Value& setting) override;
    int RefreshStatus() override;

    // The base version ignores the frame and returns 0; SPModbus overrides it to decode replies.
    virtual int process(unsigned char* frame, unsigned int length);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int length);
    virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
    virtual int OpenPort();
    virtual int ClosePort();

    uint8_t SlaveAddr() const { return slaveAddr_; }
    uint32_t BaudRate() const { return baudRate_; }

protected:
    // Stays 0 unless a derived class assigns it, as does the baud rate.
    uint8_t slaveAddr_ = 0;
    uint32_t baudRate_ = 0;
    // True from RefreshStatus until Reset; the base code has no timeout that clears it.
    bool processing_ = false;
    bool portOpen_ = false;
};
