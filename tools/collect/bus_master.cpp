/*
 * Polls one bus's meters from a single loop: the schedule picks a meter, the loop sleeps until its
 * due time, runs its round and reports the outcome back, which moves the due time. A completed
 * round may be held, and is then accounted only once the next round, or a listen with nothing due,
 * has settled it. Run wraps this loop and starts it again after an exception, with a growing wait.
 * Meters must be added before the thread starts, since meters_ has no lock.
 */
#include "bus_master.h"

#include <algorithm>
#include <exception>
#include <optional>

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

BusMaster::BusMaster(std::string name, std::unique_ptr<hostlib::Transport> line, BusRestart restart)
    : name_(std::move(name)), line_(std::move(line)), restart_(restart)
{
}

BusMaster::~BusMaster()
{
    // Returns only after the loop has ended, so the owner sets the stop flag first. The thread
    // uses the meters, so they are cleared after the join.
    if (thread_.joinable()) {
        thread_.join();
    }
    meters_.clear();
}

void BusMaster::Add(std::unique_ptr<MeterPoller> meter) { meters_.push_back(std::move(meter)); }

void BusMaster::Poll(const std::atomic<bool>& stop, bool& completed)
{
    std::vector<PollPolicy> policies;
    for (const auto& m : meters_) {
        policies.push_back(m->Policy());
    }
    // The schedule lives only as long as this call: after a restart all meters are due at once,
    // online and with no failures.
    BusSchedule schedule(std::move(policies), SteadyClock::now());
    const auto account = [&](std::size_t i, hostlib::RoundEnd end, SteadyClock::time_point ended) {
        const Transition t =
            end == hostlib::RoundEnd::Completed ? schedule.Completed(i, ended) : schedule.Failed(i, ended);
        if (end == hostlib::RoundEnd::Completed) {
            completed = true;
        } else if (line_->LineLost()) {
            // Comes after Failed, which has just set a due time with the back-off in it; the
            // failure itself still counts.
            schedule.DueAt(i, ended);
        }
        if (t == Transition::Offline) {
            meters_[i]->Offline(schedule.FailuresInARow(i), schedule.Period(i));
        } else if (t == Transition::Online) {
            meters_[i]->Online();
        }
    };
    // A round that completed on the line is held until the next round has
    // watched the window past its last reply; with nothing due, the line is
    // listened to for the rest of it at once.
    struct Held {
        std::size_t meter;
        SteadyClock::time_point ended;
    };
    std::optional<Held> held;
    // False when stopped before the verdict was in.
    const auto finish = [&]() {
        const Held h = *held;
        // Emptied before Finish, so that an interrupted verdict is not asked for again after the
        // loop.
        held.reset();
        const hostlib::RoundEnd end = meters_[h.meter]->Finish();
        if (end == hostlib::RoundEnd::Interrupted) {
            return false;
        }
        // Uses the time the round ended, not the time of the verdict, so listening does not shift
        // the meter's next start.
        account(h.meter, end, h.ended);
        return true;
    };
    while (!stop.load()) {
        // The held meter's due time has not moved yet, so Next could pick it again. With a single
        // meter NextBut gives Size(), which must be tested before Due is called.
        const std::size_t i = held ? schedule.NextBut(held->meter) : schedule.Next();
        if (held && (i == schedule.Size() || schedule.Due(i) > SteadyClock::now())) {
            if (!finish()) {
                break;
            }
            continue;
        }
        if (!SleepUntil(schedule.Due(i), stop)) {
            break;
        }
        MeterPoller& meter = *meters_[i];
        const hostlib::RoundEnd end = meter.Poll();
        if (end == hostlib::RoundEnd::Interrupted) {
            break;
        }
        const auto ended = SteadyClock::now();
        if (held && !finish()) {
            break;
        }
        if (meter.Holding()) {
            held = Held{i, ended};
        } else {
            account(i, end, ended);
        }
    }
    if (held) {
        finish();
    }
}

void BusMaster::Run(const std::atomic<bool>& stop)
{
    // With no meters, Next would return an index past the end.
    if (meters_.empty()) {
        return;
    }
    int restarts = 0;
    auto wait = restart_.first;
    while (!stop.load()) {
        bool completed = false;
        try {
            Poll(stop, completed);
            return;
        } catch (const std::exception& e) {
            if (completed) {
                // It ran well for a while: the back-off starts over.
                restarts = 0;
                wait = restart_.first;
            }
            // With the defaults the waits are 1, 2, 4, 8 and 16 s, and the sixth failure in a row
            // stops the bus.
            if (++restarts > restart_.attempts) {
                Note("bus " + name_ + " stopped: " + e.what() + " (started again " +
                     std::to_string(restart_.attempts) + " times)");
                failed_.store(true);
                return;
            }
            Note("bus " + name_ + " failed: " + e.what() + "; starting it again in " +
                 std::to_string(std::chrono::duration<double>(wait).count()).substr(0, 4) + " s");
            if (!SleepUntil(SteadyClock::now() + wait, stop)) {
                return;
            }
            wait = std::min(2 * wait, restart_.max);
        }
    }
}

void BusMaster::Start(const std::atomic<bool>& stop)
{
    // The flag is captured by reference and must outlive the thread.
    thread_ = std::thread([this, &stop] { Run(stop); });
}

void BusMaster::Join()
{
    if (thread_.joinable()) {
        thread_.join();
    }
}

} // namespace collect
