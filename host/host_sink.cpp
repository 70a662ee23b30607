/*
 * Supplies the answers a device gets when no real host is attached: publishing and history report
 * true, the checks report false and integer operations return 0. The arguments are ignored and
 * nothing is kept, so one instance can serve any number of devices.
 */
#include "host_sink.h"

HostSink::~HostSink() = default;

bool HostSink::SendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool) { return true; }
bool HostSink::SaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int) { return true; }
bool HostSink::CheckThreshold(SMDVDevice&, const std::string&, const std::string&, float, int)
{
    return false;
}
bool HostSink::CheckThresholdBool(SMDVDevice&, int, const std::string&, const std::string&,
                                  const std::string&, const std::string&, bool, unsigned short)
{
    return false;
}
bool HostSink::CheckAOReport(SMDVDevice&, const std::string&, float) { return false; }
bool HostSink::DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>&) { return false; }
// outLenRet is left as the caller set it, so a length stored before delegating here survives the
// call.
int HostSink::DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) { return 0; }
int HostSink::RefreshStatus(SMDSPDevice&) { return 0; }
void HostSink::Reset(SMDSPDevice&) {}
int HostSink::OpenPort(SMDSPDevice&) { return 0; }
int HostSink::InitSetting(SPModbus&, const Json::Value&) { return 0; }
int HostSink::ReadRegisters(SPModbus&, int, int) { return 0; }
int HostSink::WriteRegister(SPModbus&, int, int) { return 0; }
int HostSink::WriteRegisters(SPModbus&, int, int, const unsigned short*) { return 0; }

HostSink& DefaultHostSink()
{
    // Constructed on the first call, which C++11 makes safe between threads, and shared by the
    // devices without a sink.
    static HostSink sink;
    return sink;
}
