// The simulator's Modbus slave side: a bus of meters served on a serial
// device, on Modbus TCP, or with raw RTU frames over TCP (as a transparent
// serial server forwards them).
//
// One thread serves every connection: poll() over the port or the listening
// socket and every client, requests framed as they arrive, and each reply
// sent when its wait (delay, late reply, line timing) is over, so that a
// slow reply to one client holds up no other. Requests are answered in the
// order they are complete; the meters' state is shared by all clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listen_socket.h"
#include "meter_bus.h"
#include "request_framing.h"
#include "sim_options.h"

typedef struct _modbus modbus_t;

namespace sim {

class SlaveServer {
public:
    // Clients served at once on TCP; one more is closed at once.
    static constexpr std::size_t kMaxClients = 32;

    // Opens the port or starts listening. Throws std::runtime_error with a
    // one-line reason when that fails.
    SlaveServer(const SimOptions& options, MeterBus bus);
    ~SlaveServer();
    SlaveServer(const SlaveServer&) = delete;
    SlaveServer& operator=(const SlaveServer&) = delete;

    // Where it serves, for the start-up line ("/dev/pts/3", "127.0.0.1:40123").
    const std::string& Where() const { return where_; }

    // Serves until `stop` is set, or until the request limit is reached and
    // the replies due are sent. Throws std::runtime_error when the serial
    // port fails; a TCP client that fails is closed.
    void Run(const std::atomic<bool>& stop);

    // Not while Run is serving in another thread.
    const MeterBus& Bus() const { return bus_; }
    // RTU bytes that were no part of a good frame.
    unsigned long Discarded() const;
    // Requests that reached no meter whole: it is at other line settings.
    unsigned long Unheard() const { return unheard_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd = -1;
        bool serial = false;
        RtuRequestFramer rtu;
        MbapRequestFramer mbap;
        std::vector<uint8_t> out;
        explicit Connection(Clock::duration silence) : rtu(silence) {}
    };
    struct Pending {
        uint64_t connection;
        std::vector<uint8_t> frame;
    };

    bool LimitReached() const;
    bool Idle() const;
    void Accept();
    // Reads what is there; false when the connection is gone.
    bool Receive(Connection& c, short revents);
    void Frames(uint64_t id, Connection& c, Clock::time_point now);
    void HandleRtu(uint64_t id, const std::vector<uint8_t>& frame, Clock::time_point now);
    void HandleMbap(uint64_t id, const MbapRequest& request, Clock::time_point now);
    void Schedule(uint64_t id, Clock::time_point due, std::vector<uint8_t> frame);
    // The master's line settings: read from the pty made here, else the
    // line's own (a serial port's, a serial server's or a gateway's).
    tools::LineSettings MasterLine() const;
    void OpenPty();
    std::chrono::microseconds WireTime(std::size_t requestBytes, std::size_t replyBytes) const;
    void ReportMoves();
    void Release(Clock::time_point now);
    // Writes what can be written; false when the connection is gone.
    bool Send(Connection& c);
    void Close(uint64_t id);

    SimOptions options_;
    MeterBus bus_;
    bool mbap_ = false;
    Clock::duration silence_;
    modbus_t* serialCtx_ = nullptr;
    std::unique_ptr<ListenSocket> listener_;
    std::map<uint64_t, Connection> connections_;
    uint64_t nextId_ = 1;
    std::multimap<Clock::time_point, Pending> pending_;
    unsigned long discardedByClosed_ = 0;
    std::string where_;
    // Register 550 of each meter as last reported.
    static constexpr uint16_t kLineCodeRegister = 550;
    std::vector<uint16_t> lineCodes_;
    std::vector<tools::LineSettings> meterLines_;
    int ptyMaster_ = -1;
    int ptySlave_ = -1; // held open, so that the master's closing is no hang-up
    unsigned long unheard_ = 0;
};

} // namespace sim
