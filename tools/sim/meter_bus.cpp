/*
 * Routes each request to the meter holding its address and keeps addresses and line settings in
 * step with what is written to the registers. Handle draws the meter's fault, lets the reply
 * builder apply the request to the model, and then moves the meter or changes its line settings if
 * the write was accepted. Broadcasts take a separate path that builds replies only to see whether
 * the write was accepted. Current addresses stay unique: Add, Place and Handle each check this
 * before an address changes.
 */
#include "meter_bus.h"

#include <stdexcept>
#include <string>

#include "meter_line_codes.h"
#include "profile.h"
#include "reply_builder.h"

namespace sim {

namespace {

constexpr uint16_t kAddressRegister = 507;
constexpr uint16_t kLineCodeRegister = 550;

// Words are sent high byte first: 0x01 0xFB gives 507.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool ValidAddress(unsigned a) { return a >= 1 && a <= 247; }

// The value a well-formed write request puts into `reg`, if it writes
// that register.
std::optional<uint16_t> RegisterWritten(const uint8_t* pdu, std::size_t length, uint16_t reg)
{
    if (length == 5 && pdu[0] == 0x06 && Word(pdu + 1) == reg) {
        return Word(pdu + 3);
    }
    if (length >= 6 && pdu[0] == 0x10) {
        const unsigned first = Word(pdu + 1);
        const unsigned count = Word(pdu + 3);
        // The count, the byte count and the PDU length must agree, so the read below stays inside
        // the PDU. A write of 3 registers from 505 has 12 bytes, and the value for 507 is at
        // offset 6 + 2 * 2 = 10.
        if (count >= 1 && count <= 123 && pdu[5] == 2 * count && length == 6u + pdu[5] &&
            first <= reg && reg < first + count) {
            return Word(pdu + 6 + 2 * (reg - first));
        }
    }
    return std::nullopt;
}

std::optional<uint16_t> AddressWritten(const uint8_t* pdu, std::size_t length)
{
    return RegisterWritten(pdu, length, kAddressRegister);
}

// A meter that took a known line code goes to its settings.
void FollowCode(BusMeter& m, uint16_t code)
{
    // A code without known settings leaves the meter's line as it was, even though the register
    // now holds that code.
    if (const auto line = tools::LineForCode(code)) {
        m.line.baud = line->baud;
        m.line.parity = line->parity;
    }
}

bool IsWrite(const uint8_t* pdu, std::size_t length) { return length >= 1 && (pdu[0] == 0x06 || pdu[0] == 0x10); }

// An exception reply carries the function code with its top bit set, so 0x06 comes back as 0x86.
bool IsException(const std::vector<uint8_t>& reply) { return !reply.empty() && (reply[0] & 0x80) != 0; }


} // namespace

void MeterBus::Add(uint8_t address, MeterModel model, FaultPlan faults, std::chrono::milliseconds delay,
                   std::chrono::milliseconds lateBy, const tools::LineSettings& line)
{
    if (!ValidAddress(address)) {
        throw std::invalid_argument("slave address " + std::to_string(address) + " is not from 1 to 247");
    }
    if (Holder(address) != nullptr) {
        throw std::invalid_argument("slave " + std::to_string(address) + " is given twice");
    }
    // Both addresses start out equal; moves change only the first, so the second still identifies
    // the meter later. Growing the vector can invalidate pointers that Find or ByFirstAddress gave
    // out, so they must not be kept across an Add.
    meters_.push_back(BusMeter{address, address, std::move(model), std::move(faults), delay, lateBy, line});
}

BusMeter* MeterBus::Holder(uint8_t address)
{
    for (auto& m : meters_) {
        if (m.address == address) {
            return &m;
        }
    }
    return nullptr;
}

const BusMeter* MeterBus::Find(uint8_t address) const
{
    return const_cast<MeterBus*>(this)->Holder(address);
}

FaultCounts MeterBus::Total() const
{
    FaultCounts total;
    for (const auto& m : meters_) {
        total += m.faults.Counts();
    }
    return total;
}

// Callers have already checked that the address is from 1 to 247, so the narrowing loses nothing.
// Writing the address a meter already has is neither recorded nor counted as a move.
void MeterBus::Move(BusMeter& m, uint16_t to)
{
    if (m.address == to) {
        return;
    }
    moves_.push_back(AddressMove{m.address, static_cast<uint8_t>(to)});
    m.address = static_cast<uint8_t>(to);
    ++counts_.moves;
}

std::vector<AddressMove> MeterBus::TakeMoves()
{
    std::vector<AddressMove> out;
    out.swap(moves_);
    return out;
}

BusMeter* MeterBus::ByFirstAddress(uint8_t firstAddress)
{
    for (auto& m : meters_) {
        if (m.firstAddress == firstAddress) {
            return &m;
        }
    }
    return nullptr;
}

// The first pass checks the final layout of all meters and the second applies it, so a throw
// leaves every address unchanged. Checking the final layout also allows a swap: {1 -> 2, 2 -> 1}
// is accepted. Addresses are set directly, not through Move, so nothing shows up in TakeMoves or
// the move count.
void MeterBus::Place(const std::map<uint8_t, uint8_t>& addresses)
{
    std::map<uint8_t, uint8_t> taken; // address -> first address of its meter
    for (const auto& m : meters_) {
        const auto it = addresses.find(m.firstAddress);
        const uint8_t address = it != addresses.end() ? it->second : m.address;
        if (!ValidAddress(address)) {
            throw std::invalid_argument("slave " + std::to_string(m.firstAddress) + ": address " +
                                        std::to_string(address) + " is not from 1 to 247");
        }
        // emplace does not overwrite: on a clash it returns the existing entry, whose value names
        // the other meter in the message.
        const auto [other, fresh] = taken.emplace(address, m.firstAddress);
        if (!fresh) {
            throw std::invalid_argument("slaves " + std::to_string(other->second) + " and " +
                                        std::to_string(m.firstAddress) + " would both be at " +
                                        std::to_string(address));
        }
    }
    for (auto& m : meters_) {
        const auto it = addresses.find(m.firstAddress);
        if (it != addresses.end()) {
            m.address = it->second;
        }
    }
}

void MeterBus::FollowLineCodes()
{
    for (auto& m : meters_) {
        // Save lists only registers that were written, so a code that came from the defaults or a
        // profile does not change the line here.
        if (m.model.Save().written.count(kLineCodeRegister) != 0) {
            FollowCode(m, m.model.Register(kLineCodeRegister));
        }
    }
}

void MeterBus::Broadcast(const uint8_t* pdu, std::size_t length, MeterModel::Clock::time_point now)
{
    ++counts_.broadcasts;
    if (!IsWrite(pdu, length)) {
        return; // only writes can be broadcast
    }
    const auto moveTo = AddressWritten(pdu, length);
    // The whole write is dropped here, before any model sees it, including other registers the
    // same request covers.
    if (moveTo && (meters_.size() != 1 || !ValidAddress(*moveTo))) {
        return;
    }
    const auto code = RegisterWritten(pdu, length, kLineCodeRegister);
    for (auto& m : meters_) {
        const auto reply = BuildReplyPdu(m.model, pdu, length, now);
        if (moveTo && !IsException(reply)) {
            Move(m, *moveTo);
        }
        if (code && !IsException(reply)) {
            FollowCode(m, *code);
        }
    }
}

std::optional<BusReply> MeterBus::Handle(uint8_t address, const uint8_t* pdu, std::size_t length,
                                         MeterModel::Clock::time_point now)
{
    if (address == 0) {
        Broadcast(pdu, length, now);
        return std::nullopt;
    }
    BusMeter* m = Holder(address);
    if (m == nullptr) {
        ++counts_.absent;
        return std::nullopt;
    }
    // The fault is drawn before the request is looked at, so each request to this meter uses one
    // step of the plan, even a refused one, and a seed keeps deciding the same requests.
    const FaultAction action = m->faults.Next();

    BusReply out;
    // Address and line are copied now because Move and FollowCode below change them, and the reply
    // belongs to the old ones.
    out.address = address;
    out.line = m->line;
    const auto moveTo = AddressWritten(pdu, length);
    // This has to come before BuildReplyPdu, which would already write the register. The range
    // test comes before the cast: 263 would otherwise narrow to 7. Writing the meter's own address
    // is allowed.
    if (moveTo && (!ValidAddress(*moveTo) || (*moveTo != address && Holder(static_cast<uint8_t>(*moveTo))))) {
        out.pdu = {static_cast<uint8_t>(pdu[0] | 0x80), kIllegalDataValue};
    } else {
        out.pdu = BuildReplyPdu(m->model, pdu, length, now);
        if (moveTo && !IsException(out.pdu)) {
            Move(*m, *moveTo);
        }
        const auto code = RegisterWritten(pdu, length, kLineCodeRegister);
        if (code && !IsException(out.pdu)) {
            FollowCode(*m, *code);
        }
    }
    // Tested only after the request was applied; returning earlier would lose the write along with
    // the reply.
    if (action == FaultAction::Drop) {
        return std::nullopt;
    }
    out.corrupt = action == FaultAction::Corrupt;
    // Lateness adds to the normal delay: 20 ms with a lateBy of 500 ms waits 520 ms.
    out.wait = m->delay + (action == FaultAction::Late ? m->lateBy : std::chrono::milliseconds(0));
    return out;
}

MeterBus BuildMeterBus(const std::vector<MeterSpec>& specs, const tools::LineSettings& line,
                       std::optional<uint32_t> seed, MeterModel::Clock::time_point start)
{
    const auto clockSeed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    MeterBus bus;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const MeterSpec& s = specs[i];
        const auto offset = static_cast<uint32_t>(i);
        // A spec's own seed is used without the offset, so two meters given the same one draw
        // alike. With a common seed of 7, the third meter gets 9. With no seed at all, faults
        // differ between runs while the noise repeats.
        const uint32_t faultSeed = s.seed ? *s.seed : (seed ? *seed + offset : clockSeed + offset);
        const uint32_t noiseSeed = s.seed ? *s.seed : (seed ? *seed + offset : 1 + offset);
        // Checked before the narrowing below; a negative value becomes a large unsigned one and is
        // refused too.
        if (!ValidAddress(static_cast<unsigned>(s.slave))) {
            throw std::invalid_argument("slave address " + std::to_string(s.slave) + " is not from 1 to 247");
        }
        const auto address = static_cast<uint8_t>(s.slave);
        tools::LineSettings meterLine = line;
        meterLine.baud = s.baud.value_or(line.baud);
        meterLine.parity = s.parity.value_or(line.parity);
        std::optional<MeterModel> model;
        if (!s.profile.empty()) {
            // A profile meter has whatever the profile gives for registers 507 and 550, or 0; its
            // bus address and line settings still come from the spec.
            model = MeterModel::Fixed(LoadProfile(s.profile));
        } else {
            MeterModel::Defaults d;
            d.slave = address;
            d.baudParityCode = tools::CodeForLine(meterLine).value_or(0);
            d.seed = noiseSeed;
            model.emplace(d, start);
        }
        bus.Add(address, std::move(*model), FaultPlan(s.drop, s.corrupt, s.late, faultSeed),
                std::chrono::milliseconds(s.delayMs), std::chrono::milliseconds(s.lateByMs), meterLine);
    }
    return bus;
}

} // namespace sim
