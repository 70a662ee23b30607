// InitSetting with arbitrary settings JSON and an arbitrary settings file in
// a temporary ./ini/, loaded twice (a reload), each followed by a poll round
// and the snapshot.
//
// Input: the settings text, a zero byte, the file's text, and optionally a
// zero byte and a byte that picks the file's place among the eight searched
// (default ./ini/dds3366d.ini). Settings text that is no JSON is handed over
// as a JSON string.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "support/round_driver.h"
#include "support/temp_work_dir.h"
#include "support/test_device.h"

namespace {

const char* const kPlaces[] = {
    "ini/dds3366d.ini",        "ini/42.yaml",        "ini/42.ini",
    "ini/dds3366d.yaml",       "ini/tarvok/42.yaml", "ini/tarvok/42.ini",
    "ini/tarvok/dds3366d.yaml", "ini/tarvok/dds3366d.ini",
};

TempWorkDir* workDir = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietStdout();
    workDir = new TempWorkDir(); // removed by the atexit below
    std::atexit([] { delete workDir; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string settingsText = input.substr(0, cut);
    std::string fileText;
    unsigned place = 0;
    if (cut != std::string::npos) {
        fileText = input.substr(cut + 1);
        const std::size_t cut2 = fileText.find('\0');
        if (cut2 != std::string::npos) {
            if (cut2 + 1 < fileText.size()) {
                place = static_cast<unsigned char>(fileText[cut2 + 1]) % 8;
            }
            fileText.resize(cut2);
        }
    }

    Json::Value settings;
    Json::Reader reader;
    if (!reader.parse(settingsText, settings)) {
        settings = Json::Value(settingsText);
    }
    workDir->Write(kPlaces[place], fileText);

    TestDevice d;
    d.SetHostSink(&fuzz::Host());
    d.SetDataId(42);
    for (int pass = 0; pass < 2; ++pass) {
        fuzz::Documented([&] { d.InitSetting(settings); });
        RoundReply reply;
        reply.voltageRaw = pass ? 2450 : 1950;
        reply.fill = static_cast<uint16_t>(pass + 1);
        fuzz::Documented([&] { CompleteRound(d, reply); });
        char text[4096];
        int len = 0;
        int rc = -1;
        fuzz::Documented([&] { rc = d.DeviceIoControl(801, nullptr, 0, text, sizeof text, len); });
        if (rc == 0) {
            // A round that was stamped reaches the snapshot, whatever its checks did.
            fuzz::CheckSnapshotText(text, len, !d.updateTime_.is_not_a_date_time());
        }
    }
    workDir->Remove(kPlaces[place]);
    return 0;
}
