// What the end-to-end tests of the probe share: the fixed register profile
// and what the plug-in must publish for it, the probe's and the simulator's
// summary lines, the history file, a scratch directory, the simulator on a
// line, the scripted slave, and running the probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "child_process.h"
#include "temp_work_dir.h"

namespace e2e {

// A fixed profile (register address to raw value) and what it decodes to.
extern const std::map<int, int> kProfile;
Json::Value ExpectedValues();
// Hex of the record up to the update time: data id, then every register's
// word little-endian, in register order.
std::string ExpectedRecordHead(uint32_t dataId, const std::map<int, int>& registers = kProfile);
// The update time in the record's last seven bytes, as the snapshot prints it.
std::string UpdateTimeText(const std::string& recordHex);

Json::Value ParseJson(const std::string& text);
// A whole round line: its record and values are those of the profile.
void ExpectProfileRound(const Json::Value& round, uint32_t dataId);

struct Summary {
    unsigned long attempted = 0, completed = 0, timeouts = 0, errors = 0, notStored = 0;
};
// The probe's last summary line ("attempted N, completed N, ...").
std::optional<Summary> ProbeSummary(const std::string& err);

struct SimCounts {
    unsigned long requests = 0, replies = 0, dropped = 0, corrupted = 0;
};
std::optional<SimCounts> SimSummary(const std::string& err);
// Where a server's start-up line says it serves ("... on WHERE").
std::optional<std::string> ServingAt(const std::string& err, const std::string& lead = "serving slave ");

long HistoryRows(const std::string& path);
// The stored records, lower-case hex, in row order.
std::vector<std::string> HistoryRecords(const std::string& path);

class WorkDir : public TempDir {
public:
    WorkDir() : TempDir("e2e") {}
    // Writes a file in the directory; its path.
    std::string File(const std::string& name, const std::string& content) const { return Write(name, content); }
};

std::string ProfileJson(const std::map<int, int>& registers = kProfile);
// "0=1,1=34464,..." as the scripted slave takes it.
std::string RegisterList(const std::map<int, int>& registers = kProfile);

Result Probe(const WorkDir& dir, std::vector<std::string> args,
             std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b);

// Serial: a socat pty pair; Pty: the simulator's own pty (--pty), from which
// it reads the probe's line settings.
enum class Link { Serial, Tcp, RtuTcp, Pty };

// The simulator on a socat pty pair, on Modbus TCP or on RTU over TCP, and
// the probe's arguments to reach it.
class SimulatedLine {
public:
    SimulatedLine(const WorkDir& dir, Link link, std::vector<std::string> simArgs);
    ~SimulatedLine();

    const std::vector<std::string>& ProbeArgs() const { return probeArgs_; }
    // Stops the simulator and returns what it counted.
    std::optional<SimCounts> StopSimulator();
    Child& Simulator() { return *sim_; }
    // Ends socat: the simulator's end of the pty pair hangs up.
    void CutSerialLink() { socat_.reset(); }
    std::string SimulatorErrors() const;

private:
    const WorkDir& dir_;
    std::unique_ptr<Child> socat_;
    std::unique_ptr<Child> sim_;
    std::vector<std::string> probeArgs_;
};

// The scripted raw-byte slave (tools/tests/scripted_slave.cpp) on a pty it
// makes, on RTU over TCP or on Modbus TCP, serving the profile.
class ScriptedSlave {
public:
    enum class On { Pty, RtuTcp, Mbap };
    // `fault`: "MODE[:ARG]" of its fault table, or empty. `listenAt`: where a
    // TCP slave listens (a port of 0: one that is free).
    ScriptedSlave(const WorkDir& dir, On on, const std::string& fault = "", long every = 1, long first = 0,
                  const std::string& name = "slave", const std::string& listenAt = "127.0.0.1:0");
    ~ScriptedSlave();
    const std::vector<std::string>& ProbeArgs() const { return probeArgs_; }
    // Stops it; the requests it received and the replies it spoiled.
    std::pair<unsigned long, unsigned long> Stop();

private:
    std::string err_;
    std::unique_ptr<Child> child_;
    std::vector<std::string> probeArgs_;
};

} // namespace e2e
