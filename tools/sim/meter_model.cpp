/*
 * Keeps the register values in a map that the constructor fills with each served address, so
 * lookups after a Served check find their entry. Values change by two routes: Write stores and
 * pins a register, while Recompute goes through Set, which skips pinned ones. Read does not
 * advance time, so a caller wanting fresh values calls StartRound first. Save and Restore carry
 * the pinned registers and, for a moving meter, the energy.
 */
#include "meter_model.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <string>

namespace sim {

const RegisterBlock kServedBlocks[4] = {{0, 17}, {500, 8}, {550, 1}, {40960, 1}};

namespace {

// Typical single-phase load: the values the noise moves around.
constexpr double kVoltage = 220.0;    // V
constexpr double kFrequency = 50.0;   // Hz
constexpr double kCurrent = 10.5;     // A
constexpr double kPowerFactor = 0.98;

// Packs two decimal digits into one byte: 59 becomes 0x59. Hundreds are lost.
uint16_t Bcd(int v) { return static_cast<uint16_t>(((v / 10) % 10) << 4 | (v % 10)); }

uint16_t Clamp16(double v)
{
    // Limiting before the cast keeps an out-of-range value at 0 or 65535 instead of letting it
    // wrap.
    return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
}

} // namespace

MeterModel::MeterModel()
{
    for (const auto& b : kServedBlocks) {
        for (unsigned a = b.first; a < static_cast<unsigned>(b.first) + b.count; ++a) {
            registers_[static_cast<uint16_t>(a)] = 0;
        }
    }
}

MeterModel::MeterModel(const Defaults& defaults, Clock::time_point start) : MeterModel()
{
    moving_ = true;
    rng_.seed(defaults.seed);
    // Makes the elapsed time of the first Recompute zero, so no energy is added at the start.
    last_ = start;
    Set(507, defaults.slave);
    Set(550, defaults.baudParityCode);
    Set(40960, 0);
    Recompute(start);
}

MeterModel MeterModel::Fixed(const std::map<uint16_t, uint16_t>& registers)
{
    MeterModel m;
    for (const auto& [address, value] : registers) {
        if (!Served(address)) {
            throw std::invalid_argument("register " + std::to_string(address) + " is not served by the meter");
        }
        // Stored without pinning, so Save does not report profile values as written. The model
        // stays fixed because moving_ is left false.
        m.registers_[address] = value;
    }
    return m;
}

bool MeterModel::Served(uint16_t address)
{
    for (const auto& b : kServedBlocks) {
        if (address >= b.first && address < b.first + b.count) {
            return true;
        }
    }
    return false;
}

bool MeterModel::Served(uint16_t address, uint16_t count)
{
    if (count == 0) {
        return false;
    }
    // The wide counter lets a range running past 0xFFFF be refused instead of wrapping to register
    // 0. Address 16 with count 2 fails because 17 is not served.
    for (unsigned a = address; a < static_cast<unsigned>(address) + count; ++a) {
        if (a > 0xFFFF || !Served(static_cast<uint16_t>(a))) {
            return false;
        }
    }
    return true;
}

void MeterModel::StartRound(Clock::time_point now)
{
    if (moving_) {
        Recompute(now);
    }
}

std::optional<std::vector<uint16_t>> MeterModel::Read(uint16_t address, uint16_t count) const
{
    if (!Served(address, count)) {
        return std::nullopt;
    }
    std::vector<uint16_t> out;
    out.reserve(count);
    for (unsigned a = address; a < static_cast<unsigned>(address) + count; ++a) {
        out.push_back(registers_.at(static_cast<uint16_t>(a)));
    }
    return out;
}

bool MeterModel::Write(uint16_t address, const std::vector<uint16_t>& values)
{
    // The size is checked before the cast, which would turn 65537 values into a count of 1. An
    // empty write is refused, since Served rejects a count of 0.
    if (values.size() > 0xFFFF || !Served(address, static_cast<uint16_t>(values.size()))) {
        return false;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto a = static_cast<uint16_t>(address + i);
        registers_[a] = values[i];
        pinned_.insert(a);
    }
    return true;
}

uint16_t MeterModel::Register(uint16_t address) const
{
    auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

void MeterModel::Set(uint16_t address, uint16_t value)
{
    if (pinned_.count(address) == 0) {
        registers_[address] = value;
    }
}

// The high word goes to the lower address: 70000 is stored as 1 and 4464. Each half is checked for
// a pin separately, so writing one half freezes only that half.
void MeterModel::SetPair(uint16_t address, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    Set(address, static_cast<uint16_t>(v >> 16));
    Set(static_cast<uint16_t>(address + 1), static_cast<uint16_t>(v & 0xFFFFu));
}

void MeterModel::Recompute(Clock::time_point now)
{
    // Elapsed time since the last round, bounded so that a clock jump does not
    // add days of energy at once.
    const double dt = std::clamp(std::chrono::duration<double>(now - last_).count(), 0.0, 3600.0);
    last_ = now;

    std::normal_distribution<double> noise(0.0, 1.0);
    // The order of these four draws is part of what a seed means; moving or adding one changes the
    // values of a repeated run.
    const double volts = kVoltage + 0.8 * noise(rng_);
    const double hertz = kFrequency + 0.02 * noise(rng_);
    const double amps = std::max(0.0, kCurrent + 0.1 * noise(rng_));
    const double pf = std::clamp(kPowerFactor + 0.005 * noise(rng_), 0.9, 1.0);
    const double kva = volts * amps / 1000.0;
    const double kw = kva * pf;
    // The max guards the square root against a slightly negative argument from rounding when pf is
    // near 1.
    const double kvar = kva * std::sqrt(std::max(0.0, 1.0 - pf * pf));

    // The total is kept as a double because a round may add less than a register step: 2.2 kW for
    // one second is about 0.0006 kWh, while the registers count 0.01 kWh.
    forwardKwh_ += kw * dt / 3600.0;

    SetEnergyRegisters();
    // Each value is stored as a scaled integer: 220.0 V as 2200, 10.5 A as 10500, 2.2638 kW as
    // 22638.
    Set(6, Clamp16(volts * 10.0));
    SetPair(7, static_cast<int32_t>(std::llround(amps * 1000.0)));
    SetPair(9, static_cast<int32_t>(std::llround(kw * 10000.0)));
    Set(11, Clamp16(pf * 1000.0));
    Set(12, Clamp16(hertz * 100.0));
    SetPair(13, static_cast<int32_t>(std::llround(kvar * 10000.0)));
    SetPair(15, static_cast<int32_t>(std::llround(kva * 10000.0)));

    const std::time_t t = Clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    Set(500, Bcd(local.tm_sec));
    Set(501, Bcd(local.tm_min));
    Set(502, Bcd(local.tm_hour));
    // tm_wday counts from Sunday as 0.
    Set(503, Bcd(local.tm_wday));
    Set(504, Bcd(local.tm_mday));
    // tm_mon counts from 0, so January needs the added 1; tm_year counts from 1900, so 125 gives
    // 25.
    Set(505, Bcd(local.tm_mon + 1));
    Set(506, Bcd(local.tm_year % 100));
}

void MeterModel::SetEnergyRegisters()
{
    // Energy is in hundredths of a kWh: 1234.56 becomes 123456, stored as the words 1 and 57920.
    SetPair(0, static_cast<int32_t>(std::llround((forwardKwh_ + reverseKwh_) * 100.0)));
    SetPair(2, static_cast<int32_t>(std::llround(forwardKwh_ * 100.0)));
    SetPair(4, static_cast<int32_t>(std::llround(reverseKwh_ * 100.0)));
}

MeterModel::Saved MeterModel::Save() const
{
    Saved s;
    for (uint16_t a : pinned_) {
        s.written[a] = registers_.at(a);
    }
    if (moving_) {
        s.forwardKwh = forwardKwh_;
        s.reverseKwh = reverseKwh_;
    }
    return s;
}

void MeterModel::Restore(const Saved& saved, Clock::time_point now)
{
    // All addresses are checked before anything is changed, so a throw leaves the model as it was.
    for (const auto& [address, value] : saved.written) {
        if (!Served(address)) {
            throw std::invalid_argument("register " + std::to_string(address) + " is not served by the meter");
        }
    }
    if (moving_) {
        forwardKwh_ = saved.forwardKwh.value_or(forwardKwh_);
        reverseKwh_ = saved.reverseKwh.value_or(reverseKwh_);
        // Counting resumes from now, so the time between saving and restoring adds no energy.
        last_ = now;
        SetEnergyRegisters();
    }
    // Written values go in last so that they override the energy registers just set, and they are
    // pinned again so later rounds leave them alone.
    for (const auto& [address, value] : saved.written) {
        registers_[address] = value;
        pinned_.insert(address);
    }
}

} // namespace sim
