// Device lifetime through the real plug-in: 10,000 devices made by the
// provider, configured in each operator mode, driven through a poll round
// (replies delivered as Modbus frames, as the host's transport does), asked
// for their snapshot and values, restored from a cache and destroyed; then
// the provider released. Under AddressSanitizer the leak checker must find
// nothing, both in-process and at exit.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "host_sink.h"
#include "provider.h"
#include "smd_v_device.h"
#include "sp_modbus.h"
#include "support/capture_stdout.h"
#include "support/mode_settings.h"
#include "support/temp_work_dir.h"

#ifndef DDS_PLUGIN_PATH
#error "DDS_PLUGIN_PATH must name the built plug-in"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define DDS_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DDS_LEAK_CHECK 1
#endif
#endif

#ifdef DDS_LEAK_CHECK
extern "C" int __lsan_do_recoverable_leak_check(void);
#endif

namespace {

constexpr int kDevices = 10000;

// The host side of one device: it answers every read request with a reply
// frame, counts publications and history stores.
class ReplyingHost : public HostSink {
public:
    int pending = 0; // registers asked for by the outstanding request
    int requests = 0;
    int published = 0;
    int stored = 0;

    int ReadRegisters(SPModbus&, int, int count) override
    {
        pending = count;
        ++requests;
        return 0;
    }
    bool SendSP(SMDVDevice&, int, const unsigned char*, unsigned int length, bool) override
    {
        published += length == 65 ? 1 : 0;
        return true;
    }
    bool SaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int length) override
    {
        stored += length == 65 ? 1 : 0;
        return true;
    }
};

// One poll round: start it, then answer each request until none is left.
void PollRound(SPModbus& dev, ReplyingHost& host, unsigned short word)
{
    dev.RefreshStatus();
    for (int step = 0; step < 25 && host.pending > 0; ++step) {
        const int count = host.pending;
        host.pending = 0;
        std::vector<unsigned char> frame{1, 3, static_cast<unsigned char>(2 * count)};
        for (int i = 0; i < count; ++i) {
            frame.push_back(static_cast<unsigned char>(word >> 8));
            frame.push_back(static_cast<unsigned char>(word & 0xFF));
        }
        dev.process(frame.data(), static_cast<unsigned int>(frame.size()));
    }
}

TEST(Lifetime, TenThousandDevicesThroughThePlugin)
{
    TempWorkDir dir;
    dir.Write("ini/dds3366d.ini",
              "[AI]\n电压=0110020010,电压\n电流=0110030010,电流\n[ALARM]\n电压=0110020011\n");

    void* handle = dlopen(DDS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto getProviders = reinterpret_cast<GetProvidersFn>(dlsym(handle, "get_providers"));
    ASSERT_NE(getProviders, nullptr) << dlerror();

    const int modes[] = {1, 3, 5, 0};
    const Json::Value settings[] = {SettingsOfMode(1), SettingsOfMode(3), SettingsOfMode(5),
                                    SettingsOfMode(0)};
    const std::string cache(65, '\x11');
    int published = 0;
    int stored = 0;
    int snapshots = 0;
    std::weak_ptr<Provider> watch;

    CaptureStdout([&] {
        ProviderList providers = getProviders();
        ASSERT_EQ(providers.size(), 1u);
        watch = providers[0];
        for (int i = 0; i < kDevices; ++i) {
            std::unique_ptr<SMDVDevice> dev(providers[0]->create());
            ASSERT_NE(dev, nullptr);
            auto* modbus = dynamic_cast<SPModbus*>(dev.get());
            ASSERT_NE(modbus, nullptr);
            ReplyingHost host;
            dev->SetHostSink(&host);
            dev->SetDataId(static_cast<unsigned int>(1000 + i));
            dev->InitSetting(settings[i % 4]);
            PollRound(*modbus, host, static_cast<unsigned short>(i));
            ASSERT_EQ(host.requests, 20) << "mode " << modes[i % 4];
            if (i % 10 == 0) {
                ASSERT_TRUE(dev->LoadFromCache(cache));
            }
            char text[2048];
            int len = 0;
            if (dev->DeviceIoControl(801, nullptr, 0, text, sizeof text, len) == 0) {
                ++snapshots;
            }
            void* address = nullptr;
            dev->DeviceIoControl(803, nullptr, 0, &address, sizeof address, len);
            try {
                dev->Get_Value(0, "电压");
            } catch (const std::out_of_range&) {
            }
            published += host.published;
            stored += host.stored;
        }
    });

    EXPECT_TRUE(watch.expired()) << "the provider outlived its last shared pointer";
    const int restored = kDevices / 10;
    EXPECT_EQ(published, kDevices + restored);
    EXPECT_EQ(stored, kDevices + restored);
    EXPECT_EQ(snapshots, kDevices);
    std::fprintf(stderr, "lifetime: %d devices, %d published, %d stored, %d snapshots\n", kDevices,
                 published, stored, snapshots);
#ifdef DDS_LEAK_CHECK
    const int leaks = __lsan_do_recoverable_leak_check();
    std::fprintf(stderr, "lifetime: leak check %s\n", leaks ? "found leaks" : "found no leaks");
    EXPECT_EQ(leaks, 0);
#endif
}

} // namespace
