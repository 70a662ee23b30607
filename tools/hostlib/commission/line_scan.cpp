/*
 * Walks the line settings in turn and, within each, the address range, with up to three register
 * reads per address. An answer from register 507 and then one from register 550 make a meter; the
 * energy pair is optional. A garbled first reply is recorded apart, and other failures pass on to
 * the next address. When the stop flag is seen, what was gathered so far is returned and marked
 * interrupted.
 */
#include "line_scan.h"

#include <memory>

#include "meter_registers.h"

namespace hostlib {

namespace {

Request Read(int slave, int address, int count)
{
    Request r;
    r.kind = RequestKind::Read;
    r.address = address;
    r.count = count;
    r.slave = slave;
    return r;
}

} // namespace

bool ScansLineSettings(LineKind kind) { return kind == LineKind::Rtu; }

ScanResult ScanLine(const ScanPlan& plan, const std::atomic<bool>& stop,
                    const std::function<void(const ScanProgress&)>& progress)
{
    ScanResult result;
    std::vector<tools::LineSettings> lines = plan.lines;
    // Through TCP the plan's list is ignored even if it holds several settings, and a single pass
    // is made.
    if (lines.empty() || !ScansLineSettings(plan.line.kind)) {
        lines = {plan.line.line};
    }
    const bool serialLine = plan.line.kind != LineKind::ModbusTcp;
    for (const auto& settings : lines) {
        LineConfig config = plan.line;
        config.line = settings;
        config.timeoutMs = plan.timeoutMs;
        config.guardMs = plan.guardMs;
        config.slave = plan.first;
        config.awaitLate = false; // the next address is asked at once after a silence
        config.onEvent = {};
        // One transport at a time: the port is closed before it is opened again.
        std::unique_ptr<Transport> transport;
        transport = OpenLine(config, stop);
        for (int address = plan.first; address <= plan.last; ++address) {
            if (stop.load()) {
                result.interrupted = true;
                return result;
            }
            if (progress) {
                // The settings pointer refers to a local vector, so the callback must not keep it
                // after the scan returns.
                progress(ScanProgress{serialLine ? &settings : nullptr, address, result.meters.size()});
            }
            const Reply comm = transport->Execute(Read(address, kAddressRegister, 1));
            // Only the first read can mark an address as garbled; a bad frame from register 550
            // below just drops it.
            if (comm.outcome == Outcome::BadFrame) {
                result.garbled.push_back(GarbledAddress{address, settings, comm.detail});
                continue;
            }
            if (comm.outcome != Outcome::Ok || comm.words.size() != 1) {
                continue; // silence, a refusal, or no such unit behind a gateway
            }
            const Reply code = transport->Execute(Read(address, kLineCodeRegister, 1));
            if (code.outcome != Outcome::Ok || code.words.size() != 1) {
                continue; // no DDS3366D: it has register 550
            }
            FoundMeter m;
            m.address = address;
            m.line = settings;
            m.commAddress = comm.words[0];
            m.lineCode = code.words[0];
            const Reply energy = transport->Execute(Read(address, kEnergyRegister, 2));
            if (energy.outcome == Outcome::Ok && energy.words.size() == 2) {
                // High word first: 0x0001 and 0x86A0 give 100000, that is 1000.00 kWh. The signed
                // cast makes 0xFFFF 0xFFFF read as -1.
                m.energy = static_cast<int32_t>(static_cast<uint32_t>(energy.words[0]) << 16 | energy.words[1]);
            }
            result.meters.push_back(m);
        }
        // Catches a stop set during the last address of a setting, which the inner loop no longer
        // checks; without it the scan would count as complete.
        if (stop.load()) {
            result.interrupted = true;
            return result;
        }
    }
    return result;
}

} // namespace hostlib
