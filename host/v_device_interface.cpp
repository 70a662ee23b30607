/*
 * Provides the interface's fallbacks: value queries throw, cache loads fail and the accessors
 * return the stored members.
 */
#include "v_device_interface.h"

#include <stdexcept>

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

double VDeviceInterface::Get_Value(unsigned int, const std::string&) const
{
    throw std::out_of_range("数据未就绪");
}

bool VDeviceInterface::LoadFromCache(const std::string& cache)
{
    // Dispatches virtually, so a device that overrides only the byte form also handles strings.
    // The pointer is valid only during the call.
    return LoadFromCache(reinterpret_cast<const unsigned char*>(cache.data()),
                         static_cast<int>(cache.size()));
}

// False tells the caller that nothing was loaded.
bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }

unsigned int VDeviceInterface::DataId() const { return dataId_; }

const std::string& VDeviceInterface::DeviceType() const { return deviceType_; }

void VDeviceInterface::RoundDone() {}

bool VDeviceInterface::UseControllerDb() { return useControllerDb_; }
