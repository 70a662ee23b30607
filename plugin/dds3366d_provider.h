// The factory the plug-in hands to the host: one new dds3366d per create().
#pragma once

#include "provider.h"

class dds3366dProvider : public SMDSPDeviceProvider {
public:
    ~dds3366dProvider() override;
    SMDVDevice* create() const override;
};
