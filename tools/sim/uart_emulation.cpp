/*
 * Works out which bytes arrive when the two ends of a serial line have different settings. The
 * sent bytes are laid out as a row of bits in time, and the receiver samples that row at its own
 * speed and format. Both directions use this, and skip it when the settings agree.
 */
#include "uart_emulation.h"

#include <algorithm>
#include <cmath>

#include "meter_line_codes.h"

namespace sim {

namespace {

bool OddOnes(unsigned v)
{
    bool odd = false;
    // Each round clears the lowest set bit, so odd flips once per one: 1011, 1010, 1000, 0 is
    // three flips, hence true.
    for (; v != 0; v &= v - 1) {
        odd = !odd;
    }
    return odd;
}

// The parity bit that goes with data of `odd` ones.
bool ParityBit(tools::Parity p, bool odd) { return p == tools::Parity::Even ? odd : !odd; }

} // namespace

std::vector<uint8_t> UartReceive(const std::vector<uint8_t>& sent, const tools::LineSettings& sender,
                                 const tools::LineSettings& receiver, bool zeroOnError)
{
    std::vector<bool> bits;
    // With 7 data bits the eighth is not sent, so it must not count towards the parity.
    const unsigned senderMask = (1u << sender.dataBits) - 1;
    for (const uint8_t byte : sent) {
        bits.push_back(false);
        for (int i = 0; i < sender.dataBits; ++i) {
            bits.push_back(((byte >> i) & 1) != 0);
        }
        if (sender.parity != tools::Parity::None) {
            bits.push_back(ParityBit(sender.parity, OddOnes(byte & senderMask)));
        }
        for (int i = 0; i < sender.stopBits; ++i) {
            bits.push_back(true);
        }
    }
    const double ts = 1.0 / sender.baud;
    const double tr = 1.0 / receiver.baud;
    const auto n = static_cast<long>(bits.size());
    // Outside the sent bits the line idles high.
    const auto level = [&](double t) {
        const auto k = static_cast<long>(std::floor(t / ts));
        return k < 0 || k >= n || bits[static_cast<std::size_t>(k)];
    };
    std::vector<uint8_t> out;
    double t = -ts; // before the first bit
    while (true) {
        // A start bit begins with a falling edge after the last sample.
        long k = std::max(0L, static_cast<long>(std::floor(t / ts)));
        // Skips high bits, low bits that follow a low one (no edge), and edges at or before the
        // last sample.
        while (k < n && (bits[static_cast<std::size_t>(k)] || (k > 0 && !bits[static_cast<std::size_t>(k - 1)]) ||
                         static_cast<double>(k) * ts <= t)) {
            ++k;
        }
        if (k >= n) {
            break;
        }
        const double start = static_cast<double>(k) * ts;
        // Sampled half a receiver bit after the edge. From 57600 to 19200 baud that is 1.5 sender
        // bits, inside the first data bit, so a 1 there rejects the start.
        if (level(start + tr / 2)) {
            t = start + tr / 2; // too short for a start bit
            continue;
        }
        unsigned v = 0;
        for (int i = 0; i < receiver.dataBits; ++i) {
            if (level(start + (1.5 + i) * tr)) {
                v |= 1u << i;
            }
        }
        bool error = false;
        double at = start + (1.5 + receiver.dataBits) * tr;
        if (receiver.parity != tools::Parity::None) {
            error = level(at) != ParityBit(receiver.parity, OddOnes(v));
            at += tr;
        }
        for (int i = 0; i < receiver.stopBits; ++i) {
            error = error || !level(at);
            at += tr;
        }
        out.push_back(error && zeroOnError ? 0 : static_cast<uint8_t>(v));
        // Searching on from mid-stop finds a next byte that follows directly: with 8N1 at one
        // speed, t is 9.5 bits and the next edge 10.
        t = at - tr; // the middle of the last stop bit
    }
    return out;
}

std::vector<uint8_t> MasterReceives(const std::vector<uint8_t>& sent, const tools::LineSettings& meter,
                                    const tools::LineSettings& master)
{
    if (tools::SameLine(meter, master)) {
        return sent;
    }
    // A master without parity keeps the bits as sampled, even after a bad stop bit.
    return UartReceive(sent, meter, master, master.parity != tools::Parity::None);
}

bool MeterHears(const std::vector<uint8_t>& frame, const tools::LineSettings& master,
                const tools::LineSettings& meter)
{
    // Only the data has to match: a master at 8N2 is heard by a meter at 8N1 of the same speed.
    return tools::SameLine(meter, master) || UartReceive(frame, master, meter, false) == frame;
}

} // namespace sim
