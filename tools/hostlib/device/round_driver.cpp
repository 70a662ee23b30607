/*
 * Drives a device through polling rounds, writes and a restore over one transport. The device
 * queues requests in the sink; RunExchange sends them one by one and feeds each reply back, which
 * may queue more, until the queue is empty. StartRound does this and holds a complete round;
 * FinishRound judges it, commits or drops its history records and passes it to Report, which
 * counts it and writes the output. The sink keeps just one round, so StartRound, Write and Restore
 * finish a held round before they clear the sink.
 */
#include "round_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "dds3366d_data.h"
#include "json_text.h"
#include "program_name.h"
#include "record_plausibility.h"
#include "sp_modbus.h"

namespace hostlib {

namespace {

constexpr int kSnapshotCode = 801;
constexpr int kWriteSingleCode = 206;
constexpr int kWriteMultipleCode = 210;
// Any code the device does not handle itself reports the last write's outcome.
constexpr int kWriteOutcomeCode = 0;
constexpr int kAcknowledged = 1;
constexpr int kNotAcknowledged = 3;
// A round of this meter is 20 requests; a device that keeps asking is stopped.
constexpr unsigned kMaxRequestsPerExchange = 1000;

void Note(const std::string& line) { tools::Diagnostic(line); }

// Why a published record cannot be the slave's own: its comm-address
// register names another address. Empty if it names `slave`.
std::string AddressDoubt(const std::vector<unsigned char>& record, int slave)
{
    constexpr std::size_t at = offsetof(dds3366d_Data_t, comm_address);
    // A record of another size has no known place for the register, and a negative slave leaves no
    // address to compare; both pass without doubt.
    if (slave < 0 || record.size() != sizeof(dds3366d_Data_t)) {
        return {};
    }
    uint16_t address = 0;
    // Copied out, as a byte buffer need not be aligned for a 16-bit read.
    std::memcpy(&address, record.data() + at, sizeof address);
    if (address == slave) {
        return {};
    }
    return "the record's comm address is " + std::to_string(address) + ", not slave " + std::to_string(slave);
}

} // namespace

const char* WriteOutcomeText(WriteOutcome outcome)
{
    switch (outcome) {
    case WriteOutcome::Acknowledged:
        return "acknowledged";
    case WriteOutcome::NotAcknowledged:
        return "not acknowledged";
    case WriteOutcome::NoReply:
        break;
    }
    return "no reply";
}

RoundDriver::RoundDriver(SPModbus& device, DeviceSink& sink, Transport& transport, RoundReport& output,
               const std::atomic<bool>& stop)
    : device_(device), sink_(sink), transport_(transport), output_(output), stop_(stop)
{
}

RoundDriver::Exchange RoundDriver::RunExchange()
{
    unsigned sent = 0;
    // process_payload may add to the queue, so it is looked at afresh after each reply.
    while (!sink_.Requests().empty()) {
        if (stop_.load()) {
            sink_.Requests().clear();
            return {RoundEnd::Interrupted, "interrupted"};
        }
        // The 1000th request is still sent; the 1001st ends the exchange.
        if (++sent > kMaxRequestsPerExchange) {
            sink_.Requests().clear();
            return {RoundEnd::Error, "the plug-in issued more than " + std::to_string(kMaxRequestsPerExchange) +
                                         " requests"};
        }
        // A copy, since the queue changes below and the messages still need the request.
        const Request request = sink_.Requests().front();
        sink_.Requests().pop_front();
        const Reply reply = transport_.Execute(request);
        if (reply.outcome != Outcome::Ok) {
            // What is left belongs to the failed exchange and must not be sent in a later one.
            sink_.Requests().clear();
            if (stop_.load()) {
                // The wait was cut short by the stop: not a fault of the line.
                return {RoundEnd::Interrupted, "interrupted"};
            }
            // The device is told of a failed request here, but not when a stop cut the wait short.
            device_.on_error();
            return {reply.outcome == Outcome::Timeout ? RoundEnd::Timeout : RoundEnd::Error,
                    Describe(request) + ": " + reply.detail, reply.outcome, reply.detail};
        }
        // A reply longer than the device's receive buffer is cut to fit, and the device is given
        // the cut length.
        const std::size_t n = std::min(reply.words.size(), SPModbus::kMaxRegisters);
        std::copy(reply.words.begin(), reply.words.begin() + static_cast<std::ptrdiff_t>(n), device_.RxRegisters());
        try {
            device_.process_payload(device_.Tab(), static_cast<unsigned int>(n));
        } catch (const std::exception& e) {
            sink_.Requests().clear();
            return {RoundEnd::Error, Describe(request) + ": the plug-in failed on the reply: " + e.what()};
        }
    }
    return {RoundEnd::Completed, {}};
}

// A failed command or an unreadable answer gives a null value, so the round is still reported,
// only without its values.
Json::Value RoundDriver::Snapshot()
{
    std::vector<char> buffer(64 * 1024);
    // Allows one retry with a larger buffer. If the device fails with a length of 100000, the 64
    // KiB buffer grows to that size and the command runs again; a length above 16 MiB, or a second
    // shortfall, gives a null value.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int length = 0;
        int rc = -1;
        try {
            rc = device_.DeviceIoControl(kSnapshotCode, nullptr, 0, buffer.data(), static_cast<int>(buffer.size()),
                                         length);
        } catch (const std::exception& e) {
            Note(std::string("command 801 failed: ") + e.what());
            return Json::Value();
        }
        if (rc != 0 && length > static_cast<int>(buffer.size()) && length <= (16 << 20)) {
            buffer.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (rc != 0 || length <= 0 || length > static_cast<int>(buffer.size())) {
            return Json::Value();
        }
        Json::Value values;
        std::string error;
        if (!ParseJsonText(std::string(buffer.data(), static_cast<std::size_t>(length)), values, error)) {
            Note("command 801 gave no valid JSON: " + error);
            return Json::Value();
        }
        return values;
    }
    return Json::Value();
}

RoundEnd RoundDriver::RunRound(unsigned long number)
{
    const RoundEnd end = StartRound(number);
    // Only a held round still needs its verdict; an interrupted or abandoned one has already ended
    // in StartRound.
    return held_ ? FinishRound() : end;
}

RoundEnd RoundDriver::StartRound(unsigned long number)
{
    if (held_) {
        FinishRound();
    }
    sink_.BeginRound();
    transport_.RoundBegins(-1);
    Exchange ex{RoundEnd::Completed, {}};
    try {
        device_.RefreshStatus();
        ex = RunExchange();
    } catch (const std::exception& e) {
        ex = {RoundEnd::Error, std::string("the plug-in failed: ") + e.what()};
    }
    // An interrupted round is neither counted nor reported.
    if (ex.end == RoundEnd::Interrupted) {
        return ex.end;
    }
    if (ex.end == RoundEnd::Completed && sink_.Published().empty()) {
        ex = {RoundEnd::Error, "the plug-in published nothing"};
    }
    if (ex.end == RoundEnd::Completed) {
        // Completed means at this point only that the replies are in: counting, output and history
        // wait for FinishRound, which relies on the publication checked for above.
        held_ = true;
        heldNumber_ = number;
        return ex.end;
    }
    // History records held from the failed round are not committed; the next BeginRound clears
    // them.
    return Report(number, ex);
}

RoundEnd RoundDriver::FinishRound()
{
    if (!held_) {
        return RoundEnd::Interrupted;
    }
    held_ = false;
    // Nothing of a round whose replies are in doubt is published or stored.
    std::string doubt = transport_.RoundDoubt(-1);
    if (!doubt.empty() && stop_.load()) {
        // Stopped before the verdict was in: the round is not counted.
        sink_.DropStores();
        return RoundEnd::Interrupted;
    }
    if (doubt.empty()) {
        // The last publication is the one judged and output. Its address is checked first, and its
        // values only if that raised no doubt.
        doubt = AddressDoubt(sink_.Published().back(), address_);
    }
    if (doubt.empty()) {
        const std::string value = ImplausibleValue(sink_.Published().back());
        if (!value.empty()) {
            doubt = kImplausible + value;
        }
    }
    Exchange ex{RoundEnd::Completed, {}};
    if (doubt.empty()) {
        // Must come before Report, which looks at the number of failed stores.
        sink_.CommitStores();
    } else {
        sink_.DropStores();
        ex = {RoundEnd::Error, kNotPublished + doubt};
    }
    return Report(heldNumber_, ex);
}

RoundEnd RoundDriver::Report(unsigned long number, const Exchange& ex)
{
    ++counts_.attempted;
    switch (ex.end) {
    case RoundEnd::Completed:
        ++counts_.completed;
        // A round counts once as not stored, however many of its records were refused, and it
        // stays counted as completed.
        if (sink_.StoreFailuresThisRound() > 0) {
            ++counts_.notStored;
            Note("round " + std::to_string(number) + ": the record was published but NOT STORED in the history");
        }
        output_.Round(number, sink_.Published().back(), Snapshot(), sink_.Events());
        break;
    case RoundEnd::Timeout:
        ++counts_.timeouts;
        output_.Abandoned(number, ex.end, ex.detail);
        break;
    // Errors end up here. An interrupted round does not, as it returns before Report is called.
    default:
        ++counts_.errors;
        output_.Abandoned(number, ex.end, ex.detail);
        break;
    }
    return ex.end;
}

void RoundDriver::SleepUntil(std::chrono::steady_clock::time_point due) const
{
    while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= due) {
            return;
        }
        // Slices of at most 100 ms let a stop take effect soon: a wait of 250 ms is slept as about
        // 100, 100 and 50.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now,
                                                                                  std::chrono::milliseconds(100)));
    }
}

void RoundDriver::RunRounds(unsigned long rounds, double interval)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(interval));
    // With rounds at 0 the loop runs until it is stopped.
    for (unsigned long n = 1; (rounds == 0 || n <= rounds) && !stop_.load(); ++n) {
        // Returning after the last round saves a wait that no round would follow.
        if (RunRound(n) == RoundEnd::Interrupted || n == rounds) {
            return;
        }
        // Restore adds to the same count, so a record it could not store matters here too.
        if (stopOnStoreFailure_ && counts_.notStored > 0) {
            Note("stopping: the history cannot store the records");
            return;
        }
        // An interval of 0 runs the rounds back to back, and the division below needs a period
        // above 0.
        if (period.count() > 0) {
            // The next round starts at the next interval after now, so a
            // round that overran its interval does not shift the schedule.
            const auto elapsed = clock::now() - start;
            // With a period of 10 s, a round ending 3 s after the start gives k = 1 and the next
            // begins at 10 s; one ending at 23 s gives k = 3, so the next begins at 30 s.
            const auto k = elapsed / period + 1;
            SleepUntil(start + k * period);
        }
    }
}

WriteOutcome RoundDriver::Write(const WriteCommand& command)
{
    if (held_) {
        FinishRound();
    }
    sink_.BeginRound();
    // The command's input is the register address followed by the values, all 16-bit: one value
    // makes 2 words, passed as 4 bytes.
    std::vector<uint16_t> in;
    in.push_back(command.address);
    in.insert(in.end(), command.values.begin(), command.values.end());
    const int code = command.multiple ? kWriteMultipleCode : kWriteSingleCode;
    int outLen = 0;
    Exchange ex{RoundEnd::Completed, {}};
    try {
        const int rc = device_.DeviceIoControl(code, in.data(), static_cast<int>(in.size() * sizeof(uint16_t)),
                                               nullptr, 0, outLen);
        if (rc != 0) {
            Note("write " + command.text + ": the plug-in refused command " + std::to_string(code) + " (" +
                 std::to_string(rc) + ")");
        }
        ex = RunExchange();
    } catch (const std::exception& e) {
        ex = {RoundEnd::Error, std::string("the plug-in failed: ") + e.what()};
    }

    // Read the outcome back with a code the device passes on.
    unsigned char out[4];
    // Preset so that bytes the device leaves untouched read as -1, which matches neither known
    // outcome and so counts as no reply.
    std::memset(out, 0xFF, sizeof out);
    int outLenRet = 0;
    try {
        device_.DeviceIoControl(kWriteOutcomeCode, nullptr, 0, out, sizeof out, outLenRet);
    } catch (const std::exception& e) {
        Note(std::string("reading the write outcome failed: ") + e.what());
        outLenRet = 0;
    }
    int32_t result = -1;
    // Any other length leaves the result at -1, including the 0 set after an exception.
    if (outLenRet == 4) {
        std::memcpy(&result, out, sizeof result);
    }
    WriteOutcome outcome = result == kAcknowledged      ? WriteOutcome::Acknowledged
                           : result == kNotAcknowledged ? WriteOutcome::NotAcknowledged
                                                        : WriteOutcome::NoReply;
    std::string text = WriteOutcomeText(outcome);
    if (ex.end != RoundEnd::Completed) {
        // The line's answer decides: an exception is the meter's refusal.
        outcome = ex.outcome == Outcome::Exception ? WriteOutcome::NotAcknowledged : WriteOutcome::NoReply;
        // The reason is the transport's own text; the detail, which may also describe the request,
        // stands in when there is none.
        text = std::string(WriteOutcomeText(outcome)) + " (" + (ex.reason.empty() ? ex.detail : ex.reason) + ")";
    }
    output_.WriteOutcome("write " + command.text, text);
    return outcome;
}

bool RoundDriver::Restore(const std::string& record)
{
    if (held_) {
        FinishRound();
    }
    sink_.BeginRound();
    bool taken = false;
    try {
        // Records the device stores while loading are committed at once, without the checks of
        // FinishRound, since no replies from the line are involved.
        taken = device_.LoadFromCache(record);
        sink_.CommitStores();
    } catch (const std::exception& e) {
        Note(std::string("restoring the history record failed: ") + e.what());
        return false;
    }
    if (!taken) {
        Note("the plug-in refused the record stored in the history (" + std::to_string(record.size()) + " bytes)");
        return false;
    }
    if (sink_.StoreFailuresThisRound() > 0) {
        ++counts_.notStored;
        Note("the restored record was NOT STORED in the history again");
    }
    if (!sink_.Published().empty()) {
        // Number 0 and the last argument set a restored record apart from the polled rounds, which
        // RunRounds numbers from 1. It bypasses Report, so it does not count as an attempted or
        // completed round.
        output_.Round(0, sink_.Published().back(), Snapshot(), sink_.Events(), true);
    }
    // True means that the device took the record, even if storing it again failed or nothing was
    // published.
    return true;
}

} // namespace hostlib
