#include "bus_master.h"

#include <algorithm>
#include <exception>

#include "note.h"

namespace collect {

namespace {

// How often a waiting bus thread looks at the stop flag.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// False when stopped before `due`.
bool SleepUntil(SteadyClock::time_point due, const std::atomic<bool>& stop)
{
    while (!stop.load()) {
        const auto now = SteadyClock::now();
        if (now >= due) {
            return true;
        }
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(due - now, kStopCheck));
    }
    return false;
}

} // namespace

BusMaster::BusMaster(std::string name, std::unique_ptr<hostlib::Transport> line)
    : name_(std::move(name)), line_(std::move(line))
{
}

BusMaster::~BusMaster()
{
    if (thread_.joinable()) {
        thread_.join();
    }
    meters_.clear();
}

void BusMaster::Add(std::unique_ptr<MeterPoller> meter) { meters_.push_back(std::move(meter)); }

void BusMaster::Run(const std::atomic<bool>& stop)
{
    if (meters_.empty()) {
        return;
    }
    std::vector<PollPolicy> policies;
    for (const auto& m : meters_) {
        policies.push_back(m->Policy());
    }
    BusSchedule schedule(std::move(policies), SteadyClock::now());
    try {
        while (!stop.load()) {
            const std::size_t i = schedule.Next();
            if (!SleepUntil(schedule.Due(i), stop)) {
                break;
            }
            MeterPoller& meter = *meters_[i];
            const hostlib::RoundEnd end = meter.Poll();
            if (end == hostlib::RoundEnd::Interrupted) {
                break;
            }
            const auto ended = SteadyClock::now();
            const Transition t = end == hostlib::RoundEnd::Completed ? schedule.Completed(i, ended)
                                                                      : schedule.Failed(i, ended);
            if (t == Transition::Offline) {
                meter.Offline(schedule.FailuresInARow(i), schedule.Period(i));
            } else if (t == Transition::Online) {
                meter.Online();
            }
        }
    } catch (const std::exception& e) {
        Note("bus " + name_ + " stopped: " + e.what());
    }
}

void BusMaster::Start(const std::atomic<bool>& stop)
{
    thread_ = std::thread([this, &stop] { Run(stop); });
}

void BusMaster::Join()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}

} // namespace collect
