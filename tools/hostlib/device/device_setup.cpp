/*
 * Turns a fresh plug-in device into one that is ready for polling; when a step refuses, a
 * SetupError leaves here and the partly built device is destroyed with it.
 */
#include "device_setup.h"

#include "plugin_loader.h"
#include "setup_error.h"
#include "smd_v_device.h"
#include "sp_modbus.h"

namespace hostlib {

ConfiguredDevice CreateConfiguredDevice(Plugin& plugin, HostSink& sink, unsigned int dataId,
                                        const Json::Value& settings)
{
    ConfiguredDevice d;
    d.device = plugin.CreateDevice();
    d.modbus = dynamic_cast<SPModbus*>(d.device.get());
    if (d.modbus == nullptr) {
        throw SetupError("the plug-in's device is not a Modbus device");
    }
    // The sink goes in before InitSetting, so a host call made while the settings are taken
    // already has a receiver.
    d.device->SetHostSink(&sink);
    d.device->SetDataId(dataId);
    int rc = 0;
    try {
        rc = d.device->InitSetting(settings);
    } catch (const std::exception& e) {
        throw SetupError(std::string("settings rejected by the plug-in: ") + e.what());
    }
    if (rc != 0) {
        throw SetupError("settings rejected by the plug-in (InitSetting gave " + std::to_string(rc) + ")");
    }
    return d;
}

} // namespace hostlib
