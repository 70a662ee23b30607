// The simulated meter's registers: the addresses a DDS3366D serves, their
// values, and how the values move from one poll round to the next.
//
// A model made from a profile holds fixed values. The default model moves:
// mains voltage and frequency with a little noise, a load current around 10 A,
// powers that follow from them, energy that accumulates from the active
// power, and a BCD clock that shows the local time. A register once written
// keeps the written value and no longer moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace sim {

// A contiguous block of served registers.
struct RegisterBlock {
    uint16_t first;
    uint16_t count;
};

// Registers 0-16 (measurements), 500-507 (clock, address), 550 (baud and
// parity code), 40960 (programming enable).
extern const RegisterBlock kServedBlocks[4];

class MeterModel {
public:
    using Clock = std::chrono::system_clock;

    struct Defaults {
        uint8_t slave = 1;              // register 507
        uint16_t baudParityCode = 0x0140; // register 550: 9600 baud, no parity
        uint32_t seed = 1;              // noise
    };

    // The moving default meter, its clock and energy starting at `start`.
    MeterModel(const Defaults& defaults, Clock::time_point start);
    // A meter with fixed values; served registers missing from the map are 0.
    // Throws std::invalid_argument for an address that is not served.
    static MeterModel Fixed(const std::map<uint16_t, uint16_t>& registers);

    static bool Served(uint16_t address);
    // Every register of [address, address + count) is served (count >= 1).
    static bool Served(uint16_t address, uint16_t count);

    // A poll round begins: moving values advance to `now`. No effect on a
    // fixed model.
    void StartRound(Clock::time_point now);

    // The values of [address, address + count); nothing if any is not served.
    std::optional<std::vector<uint16_t>> Read(uint16_t address, uint16_t count) const;
    // Writes consecutive registers; false (nothing written) if any is not served.
    bool Write(uint16_t address, const std::vector<uint16_t>& values);

    uint16_t Register(uint16_t address) const;

    // What a state file keeps of a meter: the registers written to it, and
    // for a moving meter the energy it has counted.
    struct Saved {
        std::map<uint16_t, uint16_t> written;
        std::optional<double> forwardKwh;
        std::optional<double> reverseKwh;
    };
    Saved Save() const;
    // Takes a saved state over, as of `now`: written registers keep their
    // values, a moving meter counts on from the saved energy. Throws
    // std::invalid_argument for a register that is not served (nothing changed).
    void Restore(const Saved& saved, Clock::time_point now);

private:
    MeterModel();
    void Set(uint16_t address, uint16_t value);
    void SetPair(uint16_t address, int32_t value);
    void Recompute(Clock::time_point now);
    void SetEnergyRegisters();

    std::map<uint16_t, uint16_t> registers_;
    std::set<uint16_t> pinned_;
    bool moving_ = false;
    std::mt19937 rng_;
    Clock::time_point last_;
    double forwardKwh_ = 1234.56;
    double reverseKwh_ = 0.0;
};

} // namespace sim
