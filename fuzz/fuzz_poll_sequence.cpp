// The poll state machine fed with any sequence of steps and reply words,
// interleaved with RefreshStatus, raw reply frames and snapshot requests, on
// a device in any mode with its tables filled.
//
// Input: one setup byte (bits 0-1 mode 1/3/5/0), then up to 64 operations,
// each a byte b:
//   b % 5 == 0  RefreshStatus
//   b % 5 == 1  tab_ := next byte picks {11..30, 206, 210, 310, 320, 0}
//               when below 200, otherwise tab_ := next i32
//   b % 5 == 2  reply: next byte n (0..125) words (u16 each) into the
//               receive area, then process_payload(tab_, n)
//   b % 5 == 3  raw frame: next byte n, n bytes handed to process()
//   b % 5 == 4  DeviceIoControl 801, the text checked, and Get_Value
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/test_device.h"

namespace {

const int kModes[] = {1, 3, 5, 0};
const int kSteps[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                      24, 25, 26, 27, 28, 29, 30, 206, 210, 310, 320, 0};

void FillTables(TestDevice& d)
{
    d.aiSignalMap_["电压"] = {"0110020010", "电压"};
    d.aiSignalMap_["功率因数"] = {"0110060010", "功率因数"};
    d.aiSignalMap_["当前组合有功总电能"] = {"0110010010", "电能"};
    d.aoSettingMap_["011602001"] = SMDVDevice::BAOSetting{true, 1.0f, true, 5.0f, true, 1.0f, 0, 0.0f};
    d.upThresholdMap_["电压"] = {"0110020001", 240.0f, 235.0f, false, 2};
    d.up2ThresholdMap_["频率"] = {"0110050002", 50.5f, 50.2f, false, 3};
    d.lowThresholdMap_["电压"] = {"0110020003", 200.0f, 205.0f, false, 1};
    d.low2ThresholdMap_["功率因数"] = {"0110060004", 0.5f, 0.6f, false, 1};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    TestDevice d;
    d.SetHostSink(&fuzz::Host());
    d.b_mode_ = kModes[in.U8() & 3];
    FillTables(d);

    for (int op = 0; op < 64 && in.Left() > 0; ++op) {
        const uint8_t b = in.U8();
        switch (b % 5) {
        case 0:
            d.RefreshStatus();
            break;
        case 1: {
            const uint8_t pick = in.U8();
            d.tab_ = pick < 200 ? kSteps[pick % (sizeof kSteps / sizeof kSteps[0])] : in.I32();
            break;
        }
        case 2: {
            const unsigned n = in.U8() % 126;
            for (unsigned i = 0; i < n; ++i) {
                d.rxRegisters_[i] = in.U16();
            }
            fuzz::Documented([&] { d.process_payload(d.tab_, n); });
            break;
        }
        case 3: {
            std::vector<uint8_t> frame = in.Bytes(in.U8());
            fuzz::Documented([&] {
                d.process(frame.empty() ? nullptr : frame.data(),
                          static_cast<unsigned int>(frame.size()));
            });
            break;
        }
        default: {
            char text[4096];
            int len = 0;
            int rc = -1;
            fuzz::Documented(
                [&] { rc = d.DeviceIoControl(801, nullptr, 0, text, sizeof text, len); });
            if (rc == 0) {
                fuzz::CheckSnapshotText(text, len, !d.updateTime_.is_not_a_date_time());
            }
            try {
                d.Get_Value(0, "");
                fuzz::Fault("Get_Value returned a value");
            } catch (const std::out_of_range&) {
            }
            break;
        }
        }
    }
    return 0;
}
