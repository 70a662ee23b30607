/*
 * Changes one meter's address or line settings in a fixed order: see that the meter answers,
 * enable programming, write the register, read it back, restore the enable. Progress is logged in
 * the outcome's steps, and an early return keeps them, so the user sees how far the change went.
 * The enable's earlier value is carried from the unlock to the relock, which must be sent to
 * wherever the meter listens by then. The checks before the unlock only read, so a refusal leaves
 * the meter as it was.
 */
#include "meter_setup.h"

#include <memory>

#include "meter_line_codes.h"
#include "meter_registers.h"
#include "request_pdu.h"

namespace hostlib {

namespace {

// Leaves kind at Request's default, which has to be a read for this to work.
Request Read(int slave, int address)
{
    Request r;
    r.address = address;
    r.count = 1;
    r.slave = slave;
    return r;
}

Request Write(int slave, int address, uint16_t value)
{
    Request r;
    r.kind = RequestKind::WriteSingle;
    r.address = address;
    r.count = 1;
    r.values = {value};
    r.slave = slave;
    return r;
}

// An exception is worded from its code; otherwise the transport's own detail is used, and an empty
// one becomes "no answer".
std::string Why(const Reply& r)
{
    if (r.outcome == Outcome::Exception) {
        return ExceptionText(r.exceptionCode);
    }
    return r.detail.empty() ? std::string("no answer") : r.detail;
}

// One register of `slave`, or nothing with the reason in `why`.
std::optional<uint16_t> ReadOne(Transport& t, int slave, int address, std::string& why)
{
    const Reply r = t.Execute(Read(slave, address));
    if (r.outcome == Outcome::Ok && r.words.size() == 1) {
        return r.words[0];
    }
    why = "read " + std::to_string(address) + " at slave " + std::to_string(slave) + ": " + Why(r);
    return std::nullopt;
}

// Judges by the outcome alone and does not compare a value, which is why the callers read the
// changed register back. `why` is touched only on failure.
bool WriteOne(Transport& t, int slave, int address, uint16_t value, std::string& why)
{
    const Reply r = t.Execute(Write(slave, address, value));
    if (r.outcome == Outcome::Ok) {
        return true;
    }
    why = "write " + std::to_string(address) + "=" + tools::CodeText(value) + " at slave " + std::to_string(slave) +
          ": " + Why(r);
    return false;
}

// Works on a copy, so the caller's LineConfig keeps the old settings, which SetLine still needs
// for its messages after the change.
std::unique_ptr<Transport> Open(const LineConfig& line, const tools::LineSettings& settings, int slave,
                                const std::atomic<bool>& stop)
{
    LineConfig c = line;
    c.line = settings;
    c.slave = slave;
    c.awaitLate = false;
    return OpenLine(c, stop);
}

// Takes the outcome by value and hands it back, so the steps gathered so far stay in the result.
SetupOutcome Refuse(SetupOutcome o, std::string why)
{
    o.end = SetupEnd::Refused;
    o.result = std::move(why);
    return o;
}

SetupOutcome Fail(SetupOutcome o, std::string why)
{
    o.end = SetupEnd::Failed;
    o.result = std::move(why);
    return o;
}

// Sets the programming enable if it is not set; its value before (to put
// back), or nothing with the reason.
std::optional<uint16_t> Unlock(Transport& t, int slave, SetupOutcome& o, std::string& why)
{
    const auto before = ReadOne(t, slave, kProgramEnableRegister, why);
    if (!before) {
        return std::nullopt;
    }
    if (*before != kProgramEnabled) {
        if (!WriteOne(t, slave, kProgramEnableRegister, kProgramEnabled, why)) {
            return std::nullopt;
        }
        o.steps.push_back("programming enabled (register 40960 = 0x5AA5, was " + tools::CodeText(*before) + ")");
    }
    return before;
}

// Does nothing if programming was enabled before the change, so such a meter is left as it was
// found. A failed write only adds a step and does not alter how the setup ends.
void Relock(Transport& t, int slave, uint16_t before, SetupOutcome& o)
{
    if (before == kProgramEnabled) {
        return;
    }
    std::string why;
    if (WriteOne(t, slave, kProgramEnableRegister, before, why)) {
        o.steps.push_back("programming enable put back to " + tools::CodeText(before));
    } else {
        o.steps.push_back("programming left enabled: " + why);
    }
}

} // namespace

// Gives only the options that differ, by baud and parity alone. When neither differs the parity is
// still named, so the text is never empty.
std::string LineOptions(const tools::LineSettings& from, const tools::LineSettings& to)
{
    std::string out;
    if (to.baud != from.baud) {
        out += "--baud " + std::to_string(to.baud);
    }
    if (to.parity != from.parity || out.empty()) {
        out += (out.empty() ? "" : " ") + std::string("--parity ") + tools::ParityName(to.parity);
    }
    return out;
}

// Asks at the old address, then at the new one, writes at the old and reads back at the new, all
// over one transport.
SetupOutcome SetAddress(const LineConfig& line, int from, int to, const std::atomic<bool>& stop)
{
    SetupOutcome o;
    // This range also keeps the later cast of `to` to uint16_t lossless.
    if (to < 1 || to > 247) {
        return Refuse(o, "the new address must be from 1 to 247, not " + std::to_string(to));
    }
    if (to == from) {
        return Refuse(o, "the meter is at " + std::to_string(from) + " already");
    }
    auto t = Open(line, line.line, from, stop);
    std::string why;
    const auto comm = ReadOne(*t, from, kAddressRegister, why);
    if (!comm) {
        return Refuse(o, "no meter answers at " + std::to_string(from) + " (" + why + "); try `scan`");
    }
    o.steps.push_back("slave " + std::to_string(from) + " answers (register 507 = " + std::to_string(*comm) + ")");
    // The new address must be free: whatever answers there, even garbled, is a device.
    const Reply there = t->Execute(Read(to, kAddressRegister));
    if (there.outcome == Outcome::Ok || there.outcome == Outcome::Exception || there.outcome == Outcome::BadFrame) {
        return Refuse(o, "address " + std::to_string(to) + " already answers on the line (" +
                             (there.outcome == Outcome::Ok ? std::string("a meter") : Why(there)) +
                             "): two devices at one address garble each other; pick a free one (`scan` lists them)");
    }
    // Failed is not taken as a sign that the address is free, so nothing is written. The outcomes
    // left after this check, such as silence, are.
    if (there.outcome == Outcome::Failed) {
        return Fail(o, "address " + std::to_string(to) + " not asked: " + Why(there));
    }
    const auto before = Unlock(*t, from, o, why);
    if (!before) {
        return Fail(o, why);
    }
    // After an unacknowledged write the meter is assumed to be still at `from`, so the enable is
    // put back there.
    if (!WriteOne(*t, from, kAddressRegister, static_cast<uint16_t>(to), why)) {
        Relock(*t, from, *before, o);
        return Fail(o, why);
    }
    o.steps.push_back("register 507 = " + std::to_string(to) + " written at slave " + std::to_string(from));
    const auto now = ReadOne(*t, to, kAddressRegister, why);
    if (!now || *now != to) {
        return Fail(o, "not confirmed at " + std::to_string(to) + ": " +
                           (now ? "register 507 = " + std::to_string(*now) : why));
    }
    o.steps.push_back("read back at " + std::to_string(to) + ": register 507 = " + std::to_string(*now));
    // Sent to the new address, as the meter has just been confirmed there.
    Relock(*t, to, *before, o);
    o.end = SetupEnd::Done;
    o.result = "the meter now answers at address " + std::to_string(to) + ": use --slave " + std::to_string(to);
    return o;
}

// Looks up the code before opening the line, so settings the meter has no code for cause no
// traffic at all.
SetupOutcome SetLine(const LineConfig& line, int slave, const tools::LineSettings& to, const std::atomic<bool>& stop)
{
    SetupOutcome o;
    const auto code = tools::CodeForLine(to);
    if (!code) {
        std::string known;
        for (const auto& l : tools::MeterLineSettings()) {
            // The dereference relies on CodeForLine having a code for each setting that
            // MeterLineSettings lists.
            known += (known.empty() ? "" : ", ") + tools::LineName(l) + " (" +
                     tools::CodeText(*tools::CodeForLine(l)) + ")";
        }
        return Refuse(o, "the meter's register 550 has no code for " + tools::LineName(to) + "; it knows " + known);
    }
    // Decides whether the probe can follow the meter to its new settings, and so whether a
    // read-back is possible.
    const bool ownLine = line.kind == LineKind::Rtu;
    auto t = Open(line, line.line, slave, stop);
    std::string why;
    const auto current = ReadOne(*t, slave, kLineCodeRegister, why);
    if (!current) {
        return Refuse(o, "no meter answers at " + std::to_string(slave) + " (" + why + "); try `scan`");
    }
    o.steps.push_back("slave " + std::to_string(slave) + " answers (register 550 = " + tools::CodeText(*current) +
                      ")");
    // Nothing needs writing. The register can already hold the wanted code while the meter was
    // reached at other settings, for example the code of 9600 even read over a line at 9600 none;
    // only then are options suggested.
    if (*current == *code) {
        o.end = SetupEnd::Done;
        o.result = "the meter is at " + tools::LineName(to) + " already" +
                   (ownLine && !tools::SameLine(line.line, to) ? ": use " + LineOptions(line.line, to) : "");
        return o;
    }
    const auto before = Unlock(*t, slave, o, why);
    if (!before) {
        return Fail(o, why);
    }
    // If the write fails, the relock goes out over the transport still open at the old settings.
    if (!WriteOne(*t, slave, kLineCodeRegister, *code, why)) {
        Relock(*t, slave, *before, o);
        return Fail(o, why);
    }
    o.steps.push_back("register 550 = " + tools::CodeText(*code) + " written at " + tools::LineName(line.line));
    if (!ownLine) {
        // The server's serial line is its own: the meter is out of reach until it is changed.
        if (*before != kProgramEnabled) {
            o.steps.push_back("programming left enabled: the meter is out of reach until the server's line is "
                              "changed");
        }
        o.end = SetupEnd::Done;
        o.result = "the meter now answers at " + tools::LineName(to) +
                   ": set the server's serial line to " + tools::LineName(to) + " (not read back)";
        return o;
    }
    // The assignment below runs Open() before it destroys the old transport, so without this reset
    // the port would be opened while still held.
    t.reset(); // the port, opened again at the new settings
    t = Open(line, to, slave, stop);
    const auto now = ReadOne(*t, slave, kLineCodeRegister, why);
    if (!now || *now != *code) {
        return Fail(o, "not confirmed at " + tools::LineName(to) + ": " +
                           (now ? "register 550 = " + tools::CodeText(*now) : why) +
                           " (a meter may take new line settings only after a restart; try `scan`)");
    }
    o.steps.push_back("read back at " + tools::LineName(to) + ": register 550 = " + tools::CodeText(*now));
    // Goes through the reopened port, because the meter has just answered at the new settings.
    Relock(*t, slave, *before, o);
    o.end = SetupEnd::Done;
    o.result = "the meter now answers at " + tools::LineName(to) + ": use " + LineOptions(line.line, to);
    return o;
}

} // namespace hostlib
