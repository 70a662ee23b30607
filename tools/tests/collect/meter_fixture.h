// Meters for the collector's tests: the built plug-in's devices driven by
// the host library against fixed registers, and a transport that counts what
// reaches the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_setup.h"
#include "device_sink.h"
#include "meter_model.h"
#include "plugin_loader.h"
#include "round_driver.h"
#include "round_report.h"
#include "simulated_transport.h"
#include "smd_v_device.h"

#ifndef PLUGIN_PATH
#error "the path of the built plug-in is needed"
#endif

namespace collect_test {

// Fixed registers of a meter: slave `n` gets its own voltage and energy.
inline std::map<uint16_t, uint16_t> Profile(int n)
{
    return {{0, 0x0001}, {1, static_cast<uint16_t>(0x86A0 + n)}, {3, 12345}, {6, static_cast<uint16_t>(2200 + n)},
            {8, 5000},   {11, 985},  {12, 5001},  {500, 0x59}, {501, 0x30}, {502, 0x23}, {503, 0x05},
            {504, 0x31}, {505, 0x12}, {506, 0x24}, {507, static_cast<uint16_t>(n)}, {550, 0x0140}};
}

// What a round handed to the front-end.
class CaptureReport : public hostlib::RoundReport {
public:
    void Round(unsigned long, const std::vector<unsigned char>& record, const Json::Value&, const Json::Value&,
               bool) override
    {
        records.push_back(record);
    }
    void Abandoned(unsigned long, hostlib::RoundEnd, const std::string& reason) override { reasons.push_back(reason); }
    void WriteOutcome(const std::string&, const std::string&) override {}

    std::vector<std::vector<unsigned char>> records;
    std::vector<std::string> reasons;
};

// Passes requests on and keeps them.
class CountingTransport : public hostlib::Transport {
public:
    explicit CountingTransport(hostlib::Transport& inner) : inner_(inner) {}
    hostlib::Reply Execute(const hostlib::Request& request) override
    {
        sent.push_back(request);
        return inner_.Execute(request);
    }
    std::vector<hostlib::Request> sent;

private:
    hostlib::Transport& inner_;
};

// One device of the plug-in with its own sink, driven on `transport`.
class TestMeter {
public:
    TestMeter(hostlib::Plugin& plugin, hostlib::Transport& transport, unsigned int dataId = 7)
        : device_(hostlib::CreateConfiguredDevice(plugin, sink_, dataId, Json::Value(Json::objectValue))),
          driver_(*device_.modbus, sink_, transport, report, stop_)
    {
    }
    ~TestMeter() { device_.device.reset(); }

    hostlib::RoundEnd Round() { return driver_.RunRound(++round_); }

    CaptureReport report;

private:
    std::atomic<bool> stop_{false};
    hostlib::DeviceSink sink_;
    hostlib::ConfiguredDevice device_;
    hostlib::RoundDriver driver_;
    unsigned long round_ = 0;
};

inline hostlib::SimulatedTransport FixedMeter(int n)
{
    return hostlib::SimulatedTransport(sim::MeterModel::Fixed(Profile(n)));
}

// The last seven bytes of a record: the round's update time.
inline std::vector<unsigned char> UpdateTime(const std::vector<unsigned char>& record)
{
    return record.size() < 7 ? record : std::vector<unsigned char>(record.end() - 7, record.end());
}

} // namespace collect_test
