/*
 * Words the hints for a meter that stays silent or answers with garbage, and watches the transport
 * for the facts that call for them. NoReplyHint and GarbledHint build their text from the options
 * alone; AnswerWatch passes each request on and records what kind of reply came back. The caller
 * combines the two, and calls Reset() between rounds so that the asked and answered flags speak of
 * one round, while the garbled and sound counts run on.
 */
#include "no_reply_hint.h"

#include "meter_line_codes.h"

namespace probe {

namespace {

using tools::ParityName;

// "9600 baud, parity none, 1 stop bit (8N1)"
std::string LineText(const tools::LineSettings& l)
{
    return std::to_string(l.baud) + " baud, parity " + ParityName(l.parity) + ", " + std::to_string(l.stopBits) +
           (l.stopBits == 1 ? " stop bit" : " stop bits") + " (" + std::to_string(l.dataBits) +
           tools::ParityLetter(l.parity) + std::to_string(l.stopBits) + ")";
}

// An IPv6 host has colons of its own, so it is put in brackets to set the port apart: ::1 and 502
// give [::1]:502.
std::string Address(const tools::HostPort& a)
{
    return (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + a.port;
}

} // namespace

std::string NoReplyHint(const ProbeOptions& o)
{
    const std::string slave = std::to_string(o.slave);
    // The serial port is tested first, then the serial server, then the gateway, the same order in
    // which the probe picks its transport; the hint must describe the line really used.
    if (!o.port.empty()) {
        return "no reply at all from slave " + slave + " on " + o.port + " at " + LineText(o.line) +
               ". Likely causes: a wrong slave address (the meter shows its own in its menu; --slave), other line "
               "settings on the meter (--baud, --parity, --stop-bits), the wiring (RS-485 A and B swapped, a "
               "loose terminal, no common ground), or an adapter that needs its RS-485 mode (--rs485)";
    }
    if (o.rtuTcp) {
        return "no reply at all from slave " + slave + " through the serial server " + Address(*o.rtuTcp) +
               " (its line: " + LineText(o.line) +
               "). Likely causes: a wrong slave address (--slave), the server's serial settings not the meter's "
               "(baud, parity), the wiring between server and meter (RS-485 A and B swapped), or a server that "
               "speaks Modbus TCP rather than raw RTU (then use --tcp)";
    }
    if (o.tcp) {
        return "no reply at all from unit " + slave + " at the gateway " + Address(*o.tcp) +
               ". Likely causes: a wrong unit id (the meter's slave address; --slave), the gateway's serial "
               "settings not the meter's (baud, parity), the wiring between gateway and meter (RS-485 A and B "
               "swapped), or a raw serial server rather than a Modbus TCP gateway (then use --rtu-tcp)";
    }
    return {};
}

std::string GarbledHint(const ProbeOptions& o)
{
    const std::string text = "every reply fails its CRC: likely a baud-rate or parity mismatch, or A/B swapped; try "
                             "`scan`";
    if (!o.port.empty()) {
        return text + " (slave " + std::to_string(o.slave) + " on " + o.port + " at " + LineText(o.line) + ")";
    }
    if (o.rtuTcp) {
        return text + " (slave " + std::to_string(o.slave) + " through the serial server " + Address(*o.rtuTcp) +
               ", its line: " + LineText(o.line) + ")";
    }
    // Modbus TCP and the simulated meter end here, and the empty text keeps the caller from
    // printing a hint.
    return {};
}

hostlib::Reply AnswerWatch::Execute(const hostlib::Request& request)
{
    asked_ = true;
    hostlib::Reply reply = inner_.Execute(request);
    // A timeout covers both silence and a reply cut short; only the start of the detail text tells
    // them apart, so this must match the transport's wording.
    const bool silent = reply.outcome == hostlib::Outcome::Timeout && reply.detail.rfind("no reply within", 0) == 0;
    // A failed connection is no answer either; it has its own message.
    if (!silent && reply.outcome != hostlib::Outcome::Failed) {
        answered_ = true;
        // Silence is ruled out by now, so a timeout here means that some bytes came: the meter
        // answered, but the reply counts as garbled.
        const bool cut = reply.outcome == hostlib::Outcome::Timeout;
        if (reply.outcome == hostlib::Outcome::BadFrame || cut) {
            ++garbled_;
        } else {
            // One sound reply is enough to keep the garbled hint away for the rest of the run, as
            // Reset() leaves this count alone.
            ++sound_;
        }
    }
    return reply;
}

} // namespace probe
