/*
 * Packs the arguments of one check call into a flat JSON object, one key per argument, so that a
 * call can be recorded or printed. The functions share no state and validate nothing.
 */
#include "check_call_args.h"

Json::Value CheckThresholdArgs(const std::string& signalId, const std::string& name, float value,
                               int flag)
{
    Json::Value a;
    a["signalId"] = signalId;
    a["name"] = name;
    // Widening keeps the float's exact value, so 0.1f is stored as about 0.100000001490116, not
    // 0.1; compare with a widened float.
    a["value"] = static_cast<double>(value);
    a["flag"] = flag;
    return a;
}

Json::Value CheckThresholdBoolArgs(int level, const std::string& signalName,
                                   const std::string& alarmId, const std::string& valueText,
                                   const std::string& alarmText, bool active, unsigned short flag)
{
    Json::Value a;
    a["level"] = level;
    a["signalName"] = signalName;
    a["alarmId"] = alarmId;
    a["valueText"] = valueText;
    a["alarmText"] = alarmText;
    a["active"] = active;
    // The unsigned short promotes to int, so it is stored as a signed JSON integer from 0 to
    // 65535.
    a["flag"] = flag;
    return a;
}

Json::Value CheckAOReportArgs(const std::string& signalId, float value)
{
    Json::Value a;
    a["signalId"] = signalId;
    a["value"] = static_cast<double>(value);
    return a;
}
