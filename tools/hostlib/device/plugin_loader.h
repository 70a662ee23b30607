// Loading a device plug-in the way the host does: dlopen with RTLD_NOW, the
// entry point get_providers, one device from the first provider.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "provider.h"

class SMDVDevice;

namespace hostlib {

class Plugin {
public:
    // Throws SetupError when the file cannot be loaded or has no
    // get_providers, or when get_providers gives no provider.
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // A new device from the first provider. Throws SetupError when the
    // provider makes none. The device must be destroyed before the Plugin.
    std::unique_ptr<SMDVDevice> CreateDevice();

private:
    std::string path_;
    void* handle_ = nullptr;
    ProviderList providers_;
};

// Where a front-end looks for dds3366d.so when it is given no file, in this
// order: beside the running executable (a build tree, a copied-out tool),
// then the installed plug-in folder relative to the executable's bin/
// (../lib/<multiarch>/dds3366d/).
std::vector<std::string> PluginSearchPaths();

// The first of PluginSearchPaths() that exists. Throws SetupError naming
// both when neither does.
std::string DefaultPluginPath();

} // namespace hostlib
