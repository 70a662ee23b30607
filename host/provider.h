// The factory a plug-in hands to the host through get_providers.
#pragma once

#include <memory>
#include <vector>

#include "host_export.h"

class SMDVDevice;

class HOST_API Provider {
public:
    virtual ~Provider();
    // Makes a new device owned by the caller.
    virtual SMDVDevice* create() const = 0;
};

class HOST_API SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// The signature of a plug-in's entry point.
using GetProvidersFn = ProviderList (*)();
