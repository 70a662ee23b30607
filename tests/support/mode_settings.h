// Settings objects that put a device in one operator-interface mode, with a
// small table for that mode: mode 3 one alarm-id entry, mode 5 thresholds
// on voltage (upper and lower) and frequency (second upper). Mode 1 reads
// its tables from ./ini/, other modes load none.
#pragma once

#include <string>

#include <json/json.h>

inline Json::Value SettingsOfMode(int mode)
{
    Json::Value s;
    s["appSetting"]["b_mode"] = std::to_string(mode);
    if (mode == 3) {
        Json::Value& e = s["thresholdSetting"]["voltage"];
        e["SignalName"] = "电压";
        e["NMAlarmID"] = "0110020";
        e["ID"] = "020";
        e["SignalNumber"] = "1";
    } else if (mode == 5) {
        Json::Value& v = s["thresholdSetting"]["voltage"];
        v["SignalName"] = "电压";
        v["ID"] = "0110020";
        v["UpValue"] = "240";
        v["UpReconverValue"] = "235";
        v["UpAlarmLevel"] = "2";
        v["LowValue"] = "200";
        v["LowReconverValue"] = "205";
        v["LowAlarmLevel"] = "1";
        Json::Value& f = s["thresholdSetting"]["frequency"];
        f["SignalName"] = "频率";
        f["ID"] = "0110050";
        f["Up2Value"] = "50.5";
        f["Up2ReconverValue"] = "50.2";
        f["Up2AlarmLevel"] = "3";
    }
    return s;
}
