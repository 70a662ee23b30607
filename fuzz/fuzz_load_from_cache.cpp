// LoadFromCache with arbitrary bytes, in both forms, on a device in mode 1
// (AI table) and one in mode 5 (threshold tables). A 65-byte image must be
// taken and complete a round whose snapshot is whole; any other length is
// refused and leaves the device as it was.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "support/test_device.h"

namespace {

void FillTables(TestDevice& d)
{
    d.aiSignalMap_["电压"] = {"0110020010", "电压"};
    d.aiSignalMap_["频率"] = {"0110050010", "频率"};
    d.aiSignalMap_["功率因数"] = {"0110060010", "功率因数"};
    d.upThresholdMap_["电压"] = {"0110020001", 240.0f, 235.0f, false, 2};
    d.lowThresholdMap_["频率"] = {"0110050003", 49.5f, 49.8f, false, 1};
    d.low2ThresholdMap_["功率因数"] = {"0110060004", 0.5f, 0.6f, false, 1};
}

void LoadOne(int mode, const uint8_t* data, std::size_t size, bool stringForm)
{
    TestDevice d;
    d.SetHostSink(&fuzz::Host());
    d.b_mode_ = mode;
    FillTables(d);
    unsigned char before[65];
    std::memcpy(before, d.RecordBytes(), sizeof before);

    bool taken = false;
    fuzz::Documented([&] {
        taken = stringForm
                    ? d.LoadFromCache(std::string(reinterpret_cast<const char*>(data), size))
                    : d.LoadFromCache(data, static_cast<int>(size));
    });
    if (taken != (size == 65)) {
        fuzz::Fault("a cache image was judged by anything but its length");
    }
    if (!taken) {
        if (std::memcmp(before, d.RecordBytes(), sizeof before) != 0 || d.dataReady_) {
            fuzz::Fault("a refused cache image changed the device");
        }
        return;
    }
    if (std::memcmp(d.RecordBytes(), data, 58) != 0) {
        fuzz::Fault("the restored record differs from the image");
    }
    char text[4096];
    int len = 0;
    if (d.DeviceIoControl(801, nullptr, 0, text, sizeof text, len) != 0) {
        fuzz::Fault("801 refused after a restore");
    }
    fuzz::CheckSnapshotText(text, len, true);
    try {
        d.Get_Value(1, "电压");
        fuzz::Fault("Get_Value returned a value");
    } catch (const std::out_of_range&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    LoadOne(1, data, size, false);
    LoadOne(5, data, size, true);
    // A negative length is refused whatever the bytes.
    TestDevice d;
    d.SetHostSink(&fuzz::Host());
    if (d.LoadFromCache(data, -static_cast<int>(size % 1000) - 1)) {
        fuzz::Fault("a negative length was taken");
    }
    return 0;
}
