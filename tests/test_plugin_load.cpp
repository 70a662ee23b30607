// The built dds3366d.so loaded the way the host loads it: dlopen with
// RTLD_NOW from an executable that exports the host layer, so any plug-in
// symbol that no host provides makes the load fail.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <json/json.h>

#include "provider.h"
#include "smd_v_device.h"

#ifndef DDS_PLUGIN_PATH
#error "DDS_PLUGIN_PATH must name the built plug-in"
#endif

namespace {

// Loads the plug-in once and shares the handle and entry point between the tests. Nothing here
// closes the handle, so the code behind the providers and devices stays mapped while they are
// destroyed.
class PluginLoad : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so the entry point has
        // to be fetched through the handle. A failed ASSERT returns at once, and dlsym is not
        // reached with a null handle.
        handle_ = dlopen(DDS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        // The lookup uses the plain name, so the plug-in must export the function with C linkage;
        // a mangled C++ name would not be found.
        getProviders_ = reinterpret_cast<GetProvidersFn>(dlsym(handle_, "get_providers"));
        ASSERT_NE(getProviders_, nullptr) << dlerror();
    }

    static void* handle_;
    static GetProvidersFn getProviders_;
};

void* PluginLoad::handle_ = nullptr;
GetProvidersFn PluginLoad::getProviders_ = nullptr;

TEST_F(PluginLoad, OneProviderOfTheMeterType)
{
    ProviderList providers = getProviders_();
    ASSERT_EQ(providers.size(), 1u);
    ASSERT_NE(providers[0], nullptr);
    const Provider& p = *providers[0];
    // This is the mangled name: the length, 16, then the identifier. It also pins the class to the
    // global namespace, since a namespace would change the string.
    EXPECT_STREQ(typeid(p).name(), "16dds3366dProvider");
    // A count of 1 shows that the plug-in keeps no shared pointer of its own to the provider.
    EXPECT_EQ(providers[0].use_count(), 1);
}

TEST_F(PluginLoad, EveryCallMakesANewProvider)
{
    ProviderList a = getProviders_();
    ProviderList b = getProviders_();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Both lists are still alive here, so differing addresses cannot come from reused memory.
    EXPECT_NE(a[0].get(), b[0].get());
}

TEST_F(PluginLoad, CreateMakesIndependentDevicesWithDefaults)
{
    ProviderList providers = getProviders_();
    // create() hands over a raw pointer that the caller owns; the unique_ptr deletes it through
    // the host's base class.
    std::unique_ptr<SMDVDevice> a(providers[0]->create());
    std::unique_ptr<SMDVDevice> b(providers[0]->create());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_STREQ(typeid(*a).name(), "8dds3366d");
    EXPECT_EQ(a->DeviceType(), "dds3366d");
    EXPECT_EQ(a->DataId(), 0u);
    a->SetDataId(7);
    EXPECT_EQ(a->DataId(), 7u);
    EXPECT_EQ(b->DataId(), 0u);
    EXPECT_EQ(a->GetChildVDevice(0), nullptr);
    EXPECT_TRUE(a->GetAllChildVDevices().empty());
}

TEST_F(PluginLoad, DevicesOutliveTheirProvider)
{
    std::unique_ptr<SMDVDevice> device;
    // A weak pointer observes the provider without keeping it alive, so it expires when the list
    // leaves the scope below.
    std::weak_ptr<Provider> watch;
    {
        ProviderList providers = getProviders_();
        watch = providers[0];
        device.reset(providers[0]->create());
    }
    EXPECT_TRUE(watch.expired());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType(), "dds3366d");
}

// The JSON library's error leaves a command of the loaded plug-in as the
// host's own exception type, and the refused write is read back as failed.
TEST_F(PluginLoad, CommandErrorsReachTheHostAsItsOwnTypes)
{
    ProviderList providers = getProviders_();
    std::unique_ptr<SMDVDevice> device(providers[0]->create());
    ASSERT_NE(device, nullptr);
    Json::Value setting;
    setting["appSetting"]["b_mode"] = "3";
    device->InitSetting(setting);

    const std::string command = R"({"signal_id":[1]})";
    int outLenRet = 0;
    // The catch works by type identity across the library boundary: plug-in and host must agree on
    // what Json::LogicError is.
    EXPECT_THROW(device->DeviceIoControl(320, command.data(), static_cast<int>(command.size()),
                                         nullptr, 0, outLenRet),
                 Json::LogicError);

    // The buffer is 250 bytes long: register 1, then 124 values of 1. The command returns -1.
    std::vector<uint16_t> tooMany(125, 1); // start register and 124 values
    EXPECT_EQ(device->DeviceIoControl(210, tooMany.data(),
                                      static_cast<int>(2 * tooMany.size()), nullptr, 0, outLenRet),
              -1);
    // Command 1 reads back the stored outcome as four bytes; 3 is also what a mismatched write
    // echo leaves.
    int32_t outcome = 0;
    EXPECT_EQ(device->DeviceIoControl(1, nullptr, 0, &outcome, sizeof outcome, outLenRet), 0);
    EXPECT_EQ(outLenRet, 4);
    EXPECT_EQ(outcome, 3);
}

} // namespace
