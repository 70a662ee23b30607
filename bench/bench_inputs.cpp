#include "bench_inputs.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "register_map.h"

namespace bench {

const char* const kNumericSignals[kNumericSignalCount] = {
    "当前组合有功总电能", "当前正向有功总电能", "当前反向有功总电能", "电压", "电流", "有功功率",
    "功率因数", "频率", "无功功率", "视在功率", "秒（BCD解码）", "分（BCD解码）", "时（BCD解码）",
    "周（BCD解码）", "日（BCD解码）", "月（BCD解码）", "年（BCD解码）", "通信地址",
};

namespace {

std::string Two(int i)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", i);
    return text;
}

// Signal id of the i-th AI signal, ten characters as the host numbers them.
std::string AiSignalId(int i) { return "04181" + Two(i) + "001"; }

// The id under which the host keeps the AO setting of an AI signal.
std::string AoSettingId(const std::string& signalId)
{
    std::string id = signalId;
    id[3] = '6';
    id[8] = '1';
    return id;
}

uint16_t Bcd(unsigned v) { return static_cast<uint16_t>(((v / 10) << 4) | (v % 10)); }

// Reply value of register-map entry i in round r: the measurements move a
// little every round, the clock ticks, the coded registers stay valid.
uint32_t ReplyValue(std::size_t i, uint32_t r)
{
    switch (i) {
    case 0: return 1234567u + r;            // combined energy, 0.01 kWh
    case 1: return 1200000u + r;            // forward energy
    case 2: return 34567u + r % 100;        // reverse energy
    case 3: return 2200u + r % 40;          // voltage, 0.1 V
    case 4: return 5000u + r % 1000;        // current, mA
    case 5: return 11000000u + r % 100000;  // active power
    case 6: return 950u + r % 50;           // power factor, 0.001
    case 7: return 4995u + r % 10;          // frequency, 0.01 Hz
    case 8: return 2000000u + r % 5000;     // reactive power
    case 9: return 11500000u + r % 7000;    // apparent power
    case 10: return Bcd(r % 60);            // second
    case 11: return Bcd((r / 60) % 60);     // minute
    case 12: return Bcd((r / 3600) % 24);   // hour
    case 13: return Bcd(r / 86400 % 7);     // weekday
    case 14: return Bcd(1 + r / 86400 % 28); // day
    case 15: return Bcd(12);                // month
    case 16: return Bcd(26);                // year
    case 17: return 1;                      // communication address
    case 18: return 320;                    // 9600 baud, no parity
    default: return 0;                      // programming disabled
    }
}

struct Group {
    const char* value;
    const char* recovery;
    const char* level;
    bool upper;
};

const Group kGroups[4] = {
    {"UpValue", "UpReconverValue", "UpAlarmLevel", true},
    {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", true},
    {"LowValue", "LowReconverValue", "LowAlarmLevel", false},
    {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", false},
};

} // namespace

Json::Value Mode1Setting()
{
    Json::Value s;
    s["appSetting"]["b_mode"] = "1";
    return s;
}

Json::Value NoCheckSetting(int mode)
{
    Json::Value s;
    s["appSetting"]["b_mode"] = std::to_string(mode);
    return s;
}

Json::Value Mode5Setting(Alarms alarms)
{
    Json::Value s;
    s["appSetting"]["b_mode"] = "5";
    Json::Value& table = s["thresholdSetting"];
    for (int i = 0; i < kNumericSignalCount; ++i) {
        Json::Value entry;
        entry["SignalName"] = kNumericSignals[i];
        entry["ID"] = "04183" + Two(i);
        int g = 0;
        for (const Group& group : kGroups) {
            // Quiet: every value lies between the low and the high limits.
            // Standing: every alarm is raised and held by its recovery limit.
            const bool raise = alarms == Alarms::Standing;
            const double thr = (group.upper != raise ? 1e9 : -1e9) * (1 + g % 2);
            const double rec = raise ? thr * 1.1 : thr * 0.9;
            entry[group.value] = std::to_string(thr);
            entry[group.recovery] = std::to_string(rec);
            entry[group.level] = std::to_string(1 + g);
            ++g;
        }
        table["S" + Two(i)] = entry;
    }
    return s;
}

std::string IniText()
{
    std::string text = "[AI]\n";
    for (int i = 0; i < kNumericSignalCount; ++i) {
        text += std::string(kNumericSignals[i]) + "=" + AiSignalId(i) + "," + kNumericSignals[i] + "\n";
    }
    text += "\n[ALARM]\n";
    for (int i = 0; i < kNumericSignalCount; ++i) {
        text += std::string(kNumericSignals[i]) + "=04183" + Two(i) + "001,alarm\n";
    }
    return text;
}

void WriteIniFile()
{
    ::mkdir("ini", 0755);
    std::ofstream out("ini/dds3366d.ini", std::ios::trunc);
    out << IniText();
    if (!out) {
        throw std::runtime_error("cannot write ini/dds3366d.ini");
    }
}

void AddAoSettings(SMDVDevice& dev)
{
    for (int i = 0; i < kNumericSignalCount; ++i) {
        SMDVDevice::BAOSetting s;
        s.absEnable = true;
        s.absValue = 0.5f;
        s.percentEnable = true;
        s.percentValue = 1.0f;
        s.periodEnable = true;
        s.periodMinutes = 15.0f;
        dev.AoSettings()[AoSettingId(AiSignalId(i))] = s;
    }
}

void FeedRound(SPModbus& dev, uint32_t round)
{
    dev.RefreshStatus();
    unsigned short* rx = dev.RxRegisters();
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        const uint32_t v = ReplyValue(i, round);
        if (e.words == 2) {
            rx[0] = static_cast<unsigned short>(v >> 16);
            rx[1] = static_cast<unsigned short>(v & 0xFFFF);
        } else {
            rx[0] = static_cast<unsigned short>(v);
        }
        dev.process_payload(dev.Tab(), e.words);
    }
}

std::string CheckRound(BenchDevice& dev, CountingSink& sink)
{
    const CountingSink before = sink;
    dev.ForgetSnapshot();
    FeedRound(dev, 7);
    // 20 requests: the first from RefreshStatus, one after each of the
    // first 19 replies.
    if (sink.reads - before.reads != dds::kRegisterCount) {
        return "the round made " + std::to_string(sink.reads - before.reads) + " requests, not 20";
    }
    if (sink.sends - before.sends != 1 || sink.histories - before.histories != 1 ||
        sink.batches - before.batches != 1) {
        return "the round did not complete (no publication, history or batch check)";
    }
    const uint64_t checks = (sink.thresholdChecks - before.thresholdChecks) +
                            (sink.thresholdBools - before.thresholdBools);
    if (checks != dev.CheckedEntries()) {
        return "the round checked " + std::to_string(checks) + " entries of " +
               std::to_string(dev.CheckedEntries());
    }
    return std::string();
}

} // namespace bench
