// A front-end's host loop for one device: rounds (RefreshStatus, then every
// request the device issues sent on the transport and its reply delivered
// through process_payload, one outstanding at a time), register writes
// through DeviceIoControl, and the restore of a cached record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "device_sink.h"
#include "round_report.h"
#include "transport.h"

class SPModbus;

namespace hostlib {

struct RoundCounts {
    unsigned long attempted = 0;
    unsigned long completed = 0;
    unsigned long timeouts = 0;
    unsigned long errors = 0; // bad frames, exceptions, transport failures, rounds the device left unfinished
    // Completed and published, but the history did not store the record
    // (also counted in `completed`; a restored record the history refused
    // counts here alone).
    unsigned long notStored = 0;
};

struct WriteCommand {
    uint16_t address = 0;
    std::vector<uint16_t> values;
    bool multiple = false; // ADDR=V1,V2,... : command 210, else 206
    std::string text;      // as given
};

enum class WriteOutcome { Acknowledged, NotAcknowledged, NoReply };
const char* WriteOutcomeText(WriteOutcome outcome);

class RoundDriver {
public:
    RoundDriver(SPModbus& device, DeviceSink& sink, Transport& transport, RoundReport& output,
           const std::atomic<bool>& stop);

    // One round attempt; counted unless interrupted.
    RoundEnd RunRound(unsigned long number);
    // The same in two steps, so that what the line does next (another
    // slave's round) watches the window past the round's last reply for a
    // second device (rtu_transport.h): StartRound runs the round on the
    // line and reports a round that did not complete; one that did is held
    // (Holding()), neither published nor stored, until FinishRound takes the
    // line's verdict and reports it. A held round is finished before the
    // driver starts anything else.
    RoundEnd StartRound(unsigned long number);
    bool Holding() const { return held_; }
    RoundEnd FinishRound();
    // `rounds` attempts (0: until stopped), started `interval` seconds apart.
    // Ends early after a round whose record the history did not store,
    // unless StopOnStoreFailure(false).
    void RunRounds(unsigned long rounds, double interval);
    void StopOnStoreFailure(bool stop) { stopOnStoreFailure_ = stop; }
    // On an RTU line: a record whose comm-address register is not `slave`
    // is not published (it holds another request's reply).
    void CheckAddress(int slave) { address_ = slave; }
    // Reported to the front-end as "acknowledged", "not acknowledged
    // (exception 2: illegal data address)", "no reply (no reply within 500 ms)".
    WriteOutcome Write(const WriteCommand& command);
    // Hands a stored record to the device; false if the device refused it.
    bool Restore(const std::string& record);

    const RoundCounts& Counts() const { return counts_; }

private:
    struct Exchange {
        RoundEnd end;
        std::string detail;               // "read 2 at 0: no reply within 500 ms"
        Outcome outcome = Outcome::Ok;    // of the reply that ended it early
        std::string reason = {};          // that reply's detail
    };
    // Sends the queued requests one at a time until none is left or one fails.
    Exchange RunExchange();
    // Counts and reports an attempted round.
    RoundEnd Report(unsigned long number, const Exchange& ex);
    // The snapshot the device hands out with command 801 (null if none).
    Json::Value Snapshot();
    void SleepUntil(std::chrono::steady_clock::time_point due) const;

    SPModbus& device_;
    DeviceSink& sink_;
    Transport& transport_;
    RoundReport& output_;
    const std::atomic<bool>& stop_;
    RoundCounts counts_;
    bool stopOnStoreFailure_ = true;
    int address_ = -1;
    bool held_ = false;
    unsigned long heldNumber_ = 0;
};

} // namespace hostlib
