// The simulator's Modbus slave: receives requests through libmodbus on a
// serial device or a TCP socket, answers them from the meter model, and
// applies the fault plan and the line timing to every reply.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "fault_plan.h"
#include "meter_model.h"
#include "sim_options.h"

typedef struct _modbus modbus_t;

namespace sim {

class SlaveServer {
public:
    // Opens the port or starts listening. Throws std::runtime_error with a
    // one-line reason when that fails.
    SlaveServer(const SimOptions& options, MeterModel model);
    ~SlaveServer();
    SlaveServer(const SlaveServer&) = delete;
    SlaveServer& operator=(const SlaveServer&) = delete;

    // Where it serves, for the start-up line ("/dev/pts/3", "127.0.0.1:40123").
    const std::string& Where() const { return where_; }

    // Serves until `stop` is set or the request limit is reached. Throws
    // std::runtime_error when the port fails.
    void Run(const std::atomic<bool>& stop);

    const FaultCounts& Counts() const { return faults_.Counts(); }

private:
    enum class Wait { Quiet, Data, Closed };
    // Waits up to 200 ms for the fd to be readable.
    Wait Readable(int fd);
    void Accept();
    void CloseClient();
    // One request received in `query` (rc bytes).
    void Handle(const uint8_t* query, int rc);
    void Send(const std::vector<uint8_t>& frame);

    SimOptions options_;
    MeterModel model_;
    FaultPlan faults_;
    modbus_t* ctx_ = nullptr;
    int listenFd_ = -1;
    int clientFd_ = -1;
    std::string where_;
};

} // namespace sim
