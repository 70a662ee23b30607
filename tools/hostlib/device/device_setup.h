// Setting up a device the way every front-end does: a device from the
// plug-in with the host seam attached, its data id set and InitSetting called
// with its settings (json_settings_file.h reads them).
#pragma once

#include <memory>

#include <json/json.h>

class HostSink;
class SMDVDevice;
class SPModbus;

namespace hostlib {

class Plugin;

struct ConfiguredDevice {
    std::unique_ptr<SMDVDevice> device;
    SPModbus* modbus = nullptr; // the same device as the host's Modbus master sees it
};

// A new device from the plug-in, attached to `sink`, with `dataId` and
// `settings`. Throws SetupError when the plug-in makes no Modbus device or
// InitSetting refuses the settings. The device must not outlive the sink.
ConfiguredDevice CreateConfiguredDevice(Plugin& plugin, HostSink& sink, unsigned int dataId,
                                        const Json::Value& settings);

} // namespace hostlib
