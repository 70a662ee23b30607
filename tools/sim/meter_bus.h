// The meters on one simulated line: each with its own slave address, register
// model and fault plan, answering the requests addressed to it.
//
// - A request for an address no meter holds gets no reply (a dead meter is
//   just an absent address).
// - Address 0 is a broadcast: writes (06, 16) are applied by every meter and
//   answered by none.
// - A write of register 507 moves the meter to the written address once its
//   reply, still from the old address, is out. An address outside 1-247, or
//   one another meter holds, is refused with exception 3 and nothing is
//   written. A broadcast write of 507 is applied only when the bus has one
//   meter, since it would give several meters one address.
// - A dropped request's write still takes effect: what is lost is the reply.
// - Each meter has its own line settings. A write of register 550 with a
//   code the meter knows puts it at that code's settings once its reply, at
//   the old settings, is out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "fault_plan.h"
#include "line_timing.h"
#include "meter_model.h"
#include "meter_option.h"

namespace sim {

struct BusMeter {
    uint8_t address;      // the one it answers to now
    uint8_t firstAddress; // the one it started with
    MeterModel model;
    FaultPlan faults;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds lateBy{0};
    tools::LineSettings line; // the settings it receives and answers at now
};

// A reply to send: the PDU from the meter at `address` (its address before
// any move the request made), after `wait`.
struct BusReply {
    uint8_t address = 0;
    std::vector<uint8_t> pdu;
    bool corrupt = false;
    std::chrono::milliseconds wait{0};
    tools::LineSettings line; // the meter's settings, at which the reply goes out
};

struct AddressMove {
    uint8_t from;
    uint8_t to;
};

struct BusCounts {
    unsigned long absent = 0;     // requests for an address no meter holds
    unsigned long broadcasts = 0;
    unsigned long moves = 0;
};

class MeterBus {
public:
    // Throws std::invalid_argument when the address is taken or not 1-247.
    void Add(uint8_t address, MeterModel model, FaultPlan faults, std::chrono::milliseconds delay = {},
             std::chrono::milliseconds lateBy = {}, const tools::LineSettings& line = {});

    // One request (address and PDU) received at `now`. Nothing when no reply
    // goes out.
    std::optional<BusReply> Handle(uint8_t address, const uint8_t* pdu, std::size_t length,
                                   MeterModel::Clock::time_point now);

    const std::vector<BusMeter>& Meters() const { return meters_; }
    // The meter answering to `address` now, if any.
    const BusMeter* Find(uint8_t address) const;
    const BusCounts& Counts() const { return counts_; }
    // The fault counts of every meter added up.
    FaultCounts Total() const;
    // The moves made since the last call, in order.
    std::vector<AddressMove> TakeMoves();

    // The meter that started at `firstAddress` (its --meter or --slave address), if any.
    BusMeter* ByFirstAddress(uint8_t firstAddress);
    // Puts the meters at the addresses a state file kept for them (first
    // address -> address; meters not named stay). Throws
    // std::invalid_argument, changing nothing, when an address is not 1-247
    // or two meters would share one.
    void Place(const std::map<uint8_t, uint8_t>& addresses);
    // Puts every meter whose register 550 was written with a known code at
    // that code's line settings (after a state file was applied).
    void FollowLineCodes();

private:
    BusMeter* Holder(uint8_t address);
    void Broadcast(const uint8_t* pdu, std::size_t length, MeterModel::Clock::time_point now);
    void Move(BusMeter& m, uint16_t to);

    std::vector<BusMeter> meters_;
    BusCounts counts_;
    std::vector<AddressMove> moves_;
};

// The bus the specs describe. Profiles are loaded (std::runtime_error with
// the reason); each meter is at its spec's line settings, else the line's;
// moving meters get register 507 from their address and 550 from their
// line settings' code (0 for settings the meter has no code for). Meter i (0-based) takes its spec's seed, else
// `seed` + i, else a seed from the clock for its faults and 1 + i for its
// noise. Throws std::invalid_argument for an address given twice.
MeterBus BuildMeterBus(const std::vector<MeterSpec>& specs, const tools::LineSettings& line,
                       std::optional<uint32_t> seed, MeterModel::Clock::time_point start);

} // namespace sim
