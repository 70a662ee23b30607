/*
 * Finds a plug-in file, loads it and makes devices from it. A Plugin keeps the library loaded and
 * its provider list filled from construction to destruction; a constructor that cannot achieve
 * both throws. Objects made by the library depend on its code, so they must be gone before it is
 * unloaded. The path functions stand apart: DefaultPluginPath picks a file name that can be passed
 * to Plugin.
 */
#include "plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "install_dirs.h"
#include "setup_error.h"
#include "smd_v_device.h"

namespace hostlib {

Plugin::Plugin(const std::string& path) : path_(path)
{
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        throw SetupError("cannot load plug-in " + path + ": " + (why ? why : "unknown error"));
    }
    dlerror();
    auto getProviders = reinterpret_cast<GetProvidersFn>(dlsym(handle_, "get_providers"));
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
    // Releasing the providers may run the plug-in's code, so the list is emptied before the
    // library is unloaded.
    providers_.clear();
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

std::unique_ptr<SMDVDevice> Plugin::CreateDevice()
{
    SMDVDevice* device = nullptr;
    try {
        device = providers_.front()->create();
    } catch (const std::exception& e) {
        throw SetupError("plug-in " + path_ + " could not create a device: " + e.what());
    }
    if (device == nullptr) {
        throw SetupError("plug-in " + path_ + " created no device");
    }
    return std::unique_ptr<SMDVDevice>(device);
}

namespace {

// dir joined with a relative path whose leading "../" steps are taken off
// dir, so that the path shown to the user has no "..": /usr/bin and
// ../lib/x/dds3366d give /usr/lib/x/dds3366d.
std::string JoinRelative(std::string dir, std::string rel)
{
    while (rel.compare(0, 3, "../") == 0 || rel == "..") {
        const auto slash = dir.rfind('/');
        // A step stays in rel when dir has no parent left to name: /bin and ../lib give
        // /bin/../lib. A dir ending in /.. is not shortened, since dropping that part would lead
        // down, not up.
        if (slash == std::string::npos || slash == 0 || dir.compare(slash, std::string::npos, "/..") == 0) {
            break;
        }
        dir.erase(slash);
        rel.erase(0, rel.size() > 2 ? 3 : 2);
    }
    return rel.empty() ? dir : dir + "/" + rel;
}

} // namespace

std::vector<std::string> PluginSearchPaths()
{
    std::string dir = ".";
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        // readlink does not terminate the text, so its length comes from n.
        const std::string path(exe, static_cast<std::size_t>(n));
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            dir = path.substr(0, slash);
        }
    }
    return {dir + "/dds3366d.so", JoinRelative(dir, DDS_PLUGIN_DIR_FROM_BIN) + "/dds3366d.so"};
}

std::string DefaultPluginPath()
{
    const auto paths = PluginSearchPaths();
    for (const auto& p : paths) {
        // stat follows symbolic links, so a link to a regular file counts; a directory of that
        // name is passed over.
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            return p;
        }
    }
    throw SetupError("no plug-in found: neither " + paths[0] + " nor " + paths[1] + " exists");
}

} // namespace hostlib
