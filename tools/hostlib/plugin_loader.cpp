/*
 * Loads a meter plug-in with dlopen, takes its providers from get_providers and lets the first of
 * them create devices. The Plugin object holds the library handle and the providers together, and
 * the providers must go before the handle is closed. Failures to load or create come out as
 * SetupError.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "setup_error.h"
#include "smd_v_device.h"

namespace hostlib {

Plugin::Plugin(const std::string& path) : path_(path)
{
    // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps the
    // plug-in's symbols from libraries loaded afterwards.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw SetupError("cannot load plug-in " + path + ": " + (why ? why : "unknown error"));
    }
    dlerror();
    auto getProviders = reinterpret_cast<GetProvidersFn>(dlsym(handle_, "get_providers"));
    // The destructor does not run when the constructor throws, so the handle has to be closed
    // here.
    if (getProviders == nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
        throw SetupError("plug-in " + path + " has no get_providers");
    }
    try {
        providers_ = getProviders();
    } catch (const std::exception& e) {
        dlclose(handle_);
        handle_ = nullptr;
        throw SetupError("get_providers of " + path + " failed: " + e.what());
    }
    if (providers_.empty() || providers_.front() == nullptr) {
        providers_.clear();
        dlclose(handle_);
        handle_ = nullptr;
        throw SetupError("plug-in " + path + " offers no provider");
    }
}

Plugin::~Plugin()
{
    // The providers' code lies in the library, so they are released while it is still mapped.
    providers_.clear();
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

std::unique_ptr<SMDVDevice> Plugin::CreateDevice()
{
    SMDVDevice* device = nullptr;
    try {
        // The constructor has made sure that a first provider exists and is not null.
        device = providers_.front()->create();
    } catch (const std::exception& e) {
        throw SetupError("plug-in " + path_ + " could not create a device: " + e.what());
    }
    if (device == nullptr) {
        throw SetupError("plug-in " + path_ + " created no device");
    }
    // The caller owns the device, but its code belongs to the plug-in: destroy it before this
    // Plugin.
    return std::unique_ptr<SMDVDevice>(device);
}

std::string DefaultPluginPath()
{
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the path is built from the returned length. A program
    // at /opt/x/probe gives /opt/x/dds3366d.so.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return "./dds3366d.so";
    }
    std::string path(exe, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/dds3366d.so";
}

} // namespace hostlib
