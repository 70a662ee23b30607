// The exports against real servers on loopback ports, each started and
// stopped by its test: a mosquitto broker (plain, with a password file, with
// a TLS listener whose certificates the test makes with openssl) captured by
// mosquitto_sub, `promtool check metrics` on a scrape, and a Prometheus
// server that scrapes the endpoint and answers through its query API. The
// MQTT publisher's own tests feed it from the test, as the polling threads
// do; the others run the collector against the simulator serving a bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "child_process.h"
#include "exact_values.h"
#include "export_test_record.h"
#include "export_units.h"
#include "local_periods.h"
#include "json_text.h"
#include "mqtt_publisher.h"
#include "setup_error.h"
#include "slow_clients.h"
#include "temp_work_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The meter used by the publisher's own tests. Its name m1 is part of the topics they wait for,
// such as dds3366d/m1/state, and its slave 3 agrees with register 507 in RecordOfRound. It sets no
// polling interval; the energy test does so on a copy.
const hostlib::ExportMeter kMeter{"m1", "line1", 3, 11};

// ---- servers and folders ---------------------------------------------------

int FreePort()
{
    // Binding with port 0 lets the kernel choose an unused port, and getsockname then tells which
    // one it was.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // The socket never listened or connected, so nothing lingers on the port after the close and a
    // server can bind it right away. Nothing reserves the number from here on, so the server
    // should be started soon.
    close(fd);
    return ntohs(a.sin_port);
}

// Tells whether a server accepts connections on the loopback port, by making one. The socket is
// closed either way, so polling with it leaves no descriptors behind.
bool PortOpen(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// An empty path counts as not installed, like one that does not exist. A fatal assertion leaves
// just this function: when called from SetUp, googletest then skips the test body, but when called
// from a body the body goes on after the failure is recorded.
void Require(const char* path, const char* what)
{
    ASSERT_TRUE(path[0] != '\0' && fs::exists(path)) << what << " not installed; run ./dev setup";
}

// Base of the export tests: a temporary directory of its own, and the child processes by name. The
// usual order is StartSimulator, which learns the bus address, then StartCollector, which writes
// that address into site.toml, then waiting on output files or HTTP until the expected result
// shows.
class ExportsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        children_.clear(); // stops them by pid, before the directory goes
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The stream is a temporary, closed at the end of the statement, so a process started next
    // finds the whole text.
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }

    // A process of the test, its output in <name>.out / <name>.err.
    e2e::Child& Start(const std::string& name, const std::vector<std::string>& argv)
    {
        // The new child is started before the pointer assignment ends the one held under the same
        // name. A server that has to come back on the same port must therefore be stopped with
        // Stop first.
        children_[name] = std::make_unique<e2e::Child>(argv, Path(name + ".out"), Path(name + ".err"), dir_);
        return *children_[name];
    }
    // Ends the child and forgets it; a name that is not running is passed over. The tests that
    // need the exit status call Stop on the child itself, which leaves its entry in the map until
    // TearDown.
    void Stop(const std::string& name)
    {
        auto it = children_.find(name);
        if (it != children_.end()) {
            it->second->Stop();
            children_.erase(it);
        }
    }
    // Runs a command to its end in the test's directory, with a limit of 60 seconds, and gives its
    // status and output. Relative names such as scrape.txt are found there for this reason.
    e2e::Result Run(const std::vector<std::string>& argv) { return e2e::Run(argv, dir_, 60000ms, dir_); }

    // The simulator serving a Modbus TCP bus of two meters with fixed
    // registers (kProfiles): slave 1 and slave 2; on `address`, with meter
    // 1's voltage register set to `voltage1` unless it is 0.
    void StartSimulator(const std::string& address = "127.0.0.1:0", uint16_t voltage1 = 0)
    {
        std::vector<std::string> argv = {SIM_PATH, "--tcp", address};
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string name = "profile" + std::to_string(i + 1) + ".json";
            std::string json = "{";
            auto profile = Profile(i);
            // Register 6 holds tenths of a volt, so 2301 makes meter 1 read 230.1 V in place of
            // 220.7 V. The profile is a copy, and the change does not reach later calls of
            // Profile.
            if (i == 0 && voltage1 != 0) {
                profile[6] = voltage1;
            }
            for (const auto& [address, value] : profile) {
                // The comma goes before an entry once the text is longer than the opening brace,
                // which gives {"0":1,"1":57921 and so on without a comma at the end.
                json += (json.size() > 1 ? "," : "") + ("\"" + std::to_string(address) + "\":" + std::to_string(value));
            }
            Write(name, json + "}");
            argv.push_back("--meter");
            argv.push_back(std::to_string(i + 1) + ":profile=" + Path(name));
        }
        auto& sim = Start("sim", argv);
        std::string err;
        // Waits for a complete first line, or for the simulator to end, so that a start that fails
        // is reported at once and not after the full patience.
        ASSERT_TRUE(e2e::WaitFor(
            [&] {
                err = e2e::ReadFile(Path("sim.err"));
                return err.find('\n') != std::string::npos || !sim.Running();
            },
            e2e::kPatience));
        // The address is the rest of the line after " on ". With port 0 asked for, this is how the
        // real port becomes known. If the simulator ended without such a line, the assertion shows
        // what it printed.
        const auto on = err.find(" on ");
        ASSERT_NE(on, std::string::npos) << err;
        simAddress_ = err.substr(on + 4, err.find('\n', on) - on - 4);
    }

    // The collector polling the simulator's two meters as m1 and m2 every
    // `interval` seconds, with `exports` ([mqtt], [metrics]) after the bus.
    // Its process id goes to collector.pid (it is started through a shell
    // that execs it), for a SIGKILL by pid.
    // `m1` holds more keys of meter m1; `site` keys of the site before the
    // bus (history, json); `name` names the child and its output files.
    e2e::Child& StartCollector(const std::string& exports, double interval = 0.2, const std::string& m1 = "",
                               const std::string& site = "", const std::string& name = "collector")
    {
        WriteSite(exports, interval, m1, site);
        // In sh -c the argument after the script becomes $0 and the rest $@, so the script execs
        // the collector with its options unchanged. The exec keeps the process id that $$ wrote to
        // the file; without it the id would be the shell's, and a SIGKILL would miss the
        // collector.
        return Start(name, {"/bin/sh", "-c", "echo $$ > collector.pid; exec \"$0\" \"$@\"", COLLECT_PATH,
                            "--config", Path("site.toml")});
    }
    // The order of the pieces matters in TOML, where a key belongs to the last table opened. The
    // site's keys must come before the first [[bus]], the additional keys of m1 before the next
    // [[bus.meter]], and the exports, which open tables of their own, at the end.
    void WriteSite(const std::string& exports, double interval = 0.2, const std::string& m1 = "",
                   const std::string& site = "")
    {
        // to_string writes six decimals, so 0.2 becomes 0.200000, which TOML reads as a float.
        const std::string every = "interval_s = " + std::to_string(interval) + "\n";
        Write("site.toml", "site = \"plant-7\"\n" + site + "[[bus]]\nname = \"gw\"\nkind = \"tcp\"\naddress = \"" + simAddress_ +
                               "\"\ntimeout_ms = 200\noffline_after = 2\nbackoff_max_s = 1\n"
                               "[[bus.meter]]\nname = \"m1\"\nslave = 1\ndata_id = 11\n" + every + m1 +
                               "[[bus.meter]]\nname = \"m2\"\nslave = 2\ndata_id = 12\n" + every + exports);
    }
    // atoi gives 0 for an empty text, and kill with 0 would signal the test's own process group. A
    // caller therefore waits until the collector is known to be running before it sends a signal.
    pid_t CollectorPid() const { return static_cast<pid_t>(std::atoi(e2e::ReadFile(Path("collector.pid")).c_str())); }

    // A Prometheus server scraping 127.0.0.1:<target> every second: the port of its API.
    int StartPrometheus(int target)
    {
        // The server is started without waiting for it: callers poll with Query, which gives null
        // until the API answers. Its data goes into the test's directory and is removed with it.
        const int port = FreePort();
        Write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                                "  - job_name: dds3366d\n    static_configs:\n      - targets: ['127.0.0.1:" +
                                    std::to_string(target) + "']\n");
        Start("prometheus", {PROMETHEUS_PATH, "--config.file=" + Path("prometheus.yml"),
                             "--storage.tsdb.path=" + Path("data"),
                             "--web.listen-address=127.0.0.1:" + std::to_string(port)});
        return port;
    }
    // The result of a query to that server; null while it does not answer.
    static Json::Value Query(int port, const std::string& expr)
    {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(2, 0);
        c.set_read_timeout(5, 0);
        Json::Value v;
        const auto r = c.Get("/api/v1/query", httplib::Params{{"query", expr}}, httplib::Headers{});
        std::string error;
        // No connection, a status other than 200 and text that is no JSON all end up as null. A
        // null has size 0, just like an empty result, so a caller that waits for series to vanish
        // must also check isArray.
        if (!r || r->status != 200 || !hostlib::ParseJsonText(r->body, v, error)) {
            return Json::Value();
        }
        // Each entry of the result has its labels under "metric" and a pair under "value": the
        // time first, then the sample as a string.
        return v["data"]["result"];
    }
    // Text for failure messages, empty while the server runs. StartPrometheus must have been
    // called before, since the lookup is dereferenced without a check.
    std::string PrometheusState() { return children_["prometheus"]->Running() ? "" : "(prometheus ended)"; }

    // Raw register values of the simulator's meters, by address.
    static std::map<uint16_t, uint16_t> Profile(std::size_t meter)
    {
        // Two words make a 32-bit number, high word first: 1 and 0xE241 are 123457, or 1234.57
        // kWh. Signed words are two's complement: 0xFC33 is -973, a power factor of -0.973. Index
        // 0 gives this meter, and other indexes the second one.
        if (meter == 0) { // 1234.57 / 1200.05 / 34.52 kWh, 220.7 V, 10.504 A, 2.2615 kW, -0.973, 50.00 Hz
            return {{0, 1}, {1, 0xE241}, {2, 1}, {3, 0xD4C5}, {4, 0}, {5, 3452}, {6, 2207}, {7, 0}, {8, 10504},
                    {9, 0}, {10, 22615}, {11, 0xFC33}, {12, 5000}, {13, 0xFFFF}, {14, 0xFFFE}, {15, 0}, {16, 7},
                    {500, 0x59}, {501, 0x07}, {502, 0x23}, {503, 0x05}, {504, 0x18}, {505, 0x12}, {506, 0x26},
                    {507, 1}, {550, 0x0140}, {40960, 0x5AA5}};
        }
        // 99999.99 kWh, 230.1 V, 100.000 A, -0.0001 kW, 1.000, 49.99 Hz; a clock that is no BCD
        return {{0, 0x0098}, {1, 0x967F}, {2, 0x0098}, {3, 0x967F}, {6, 2301}, {7, 1}, {8, 0x86A0}, {9, 0xFFFF},
                {10, 0xFFFF}, {11, 1000}, {12, 4999}, {15, 0}, {16, 1}, {500, 0x5A}, {507, 2}, {550, 0x0240},
                {40960, 0}};
    }

    // Must stay declared before dir_, which is initialised from it, because members are
    // constructed in the order of their declaration.
    TempDir temp_{"exports"};
    const std::string dir_ = temp_.Path();
    // Set by StartSimulator from what the simulator printed and read by WriteSite, so a simulator
    // must have been started before a site file is written.
    std::string simAddress_;
    std::map<std::string, std::unique_ptr<e2e::Child>> children_;
};

// ---- MQTT ------------------------------------------------------------------

struct Message {
    // True for a stored message sent because of a new subscription. The same message forwarded
    // while the subscription already exists arrives with false, which is how the tests tell a
    // repeat after a reconnection from a new round.
    bool retained = false;
    std::string topic;
    std::string payload;
};

// Adds the broker and a recording subscriber to the base. StartBroker, StartCapture and
// WaitCaptureReady are called in this order before anything is published; the tests then read what
// arrived through On, which looks into the output files of the capture.
class MqttTest : public ExportsTest {
protected:
    void SetUp() override
    {
        ExportsTest::SetUp();
        Require(MOSQUITTO_PATH, "mosquitto");
        Require(MOSQUITTO_SUB_PATH, "mosquitto_sub");
        // Chosen once per test, so that a restarted broker listens where the publisher and the
        // capture expect it.
        port_ = FreePort();
    }

    // The broker on port_ with the given listener settings; persistent, so
    // that a restart keeps the capture's session and the messages queued for
    // it, unless asked otherwise (a restart then loses every retained message).
    void StartBroker(const std::string& listener = "allow_anonymous true\n", bool persistent = true)
    {
        // The given settings follow the listener line they belong to. When started as root,
        // mosquitto changes to the configured user; naming the present one keeps the test's
        // directory readable and writable for it, which the persistence file and the TLS keys
        // need.
        Write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" + listener +
                                    (persistent ? "persistence true\n" : "persistence false\n") +
                                    "persistence_location " + dir_ + "/\nuser " + UserName() +
                                    "\nlog_dest stderr\n");
        auto& b = Start("broker", {MOSQUITTO_PATH, "-c", Path("mosquitto.conf")});
        // Ends as soon as the port accepts a connection or the broker has exited. The check after
        // it tells the two apart and shows the broker's own message, for instance about a bad
        // configuration line.
        ASSERT_TRUE(e2e::WaitFor([&] { return PortOpen(port_) || !b.Running(); }, e2e::kPatience));
        ASSERT_TRUE(b.Running()) << e2e::ReadFile(Path("broker.err"));
    }

    // mosquitto_sub with a session of its own that outlives broker restarts
    // (-c, QoS 1): "<retain> <topic> <payload>" per line.
    void StartCapture(const std::vector<std::string>& extra = {})
    {
        // Each run of the capture gets a number and thereby output files of its own, so an earlier
        // run's messages stay available to Captured after a restart.
        ++captures_;
        // The fixed client id together with -c is what ties a later run to the same session: the
        // broker queues QoS 1 messages for it while it is away. The format puts the retain flag
        // and the topic before the payload, so a line can be split at its first two blanks.
        std::vector<std::string> argv = {MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_),
                                         "-t", "dds3366d/#", "-q", "1", "-c", "-i", "capture", "-F", "%r %t %p"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Start("capture" + std::to_string(captures_), argv);
    }
    void StopCapture() { Stop("capture" + std::to_string(captures_)); }

    // Every captured message so far, over every capture run.
    std::vector<Message> Captured() const
    {
        std::vector<Message> out;
        // The runs are read in the order they were started, and the lines in the order they were
        // printed, so the list as a whole is in the order of arrival. The order checks of the
        // tests depend on this.
        for (int i = 1; i <= captures_; ++i) {
            for (const auto& line : e2e::Lines(e2e::ReadFile(Path("capture" + std::to_string(i) + ".out")))) {
                Message m;
                m.retained = line.rfind("1 ", 0) == 0;
                // The search starts after the flag and its blank: in "1 dds3366d/status offline"
                // it finds the blank behind the topic. Blanks in the payload stay untouched, and a
                // line without this second blank, such as one half written, is left out.
                const auto space = line.find(' ', 2);
                if (space == std::string::npos) {
                    continue;
                }
                m.topic = line.substr(2, space - 2);
                m.payload = line.substr(space + 1);
                out.push_back(std::move(m));
            }
        }
        return out;
    }
    // Reads the capture's files anew at each call, so a condition polled by WaitFor sees what has
    // arrived in the meantime.
    std::vector<Message> On(const std::string& topic) const
    {
        std::vector<Message> out;
        for (auto& m : Captured()) {
            if (m.topic == topic) {
                out.push_back(m);
            }
        }
        return out;
    }
    // Waits for at least n messages on the topic, over all capture runs together. Tests assert on
    // the result before they index into the list.
    bool WaitForCount(const std::string& topic, std::size_t n, std::chrono::milliseconds limit = e2e::kPatience) const
    {
        return e2e::WaitFor([&] { return On(topic).size() >= n; }, limit);
    }
    // Until the capture is subscribed: a marker message seen.
    void WaitCaptureReady(const std::vector<std::string>& extra = {})
    {
        Require(MOSQUITTO_PUB_PATH, "mosquitto_pub");
        // A message published before the subscription exists is lost, so the marker is sent again
        // until one comes through. Repeated markers do no harm, as they have their own topic.
        // Earlier runs count as well, so this helps with the first capture of a test and would
        // return at once for a later one.
        const bool seen = e2e::WaitFor(
            [&] {
                std::vector<std::string> argv = {MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_),
                                                 "-t", "dds3366d/ready", "-m", "x", "-q", "1"};
                argv.insert(argv.end(), extra.begin(), extra.end());
                Run(argv);
                return e2e::WaitFor([&] { return !On("dds3366d/ready").empty(); }, 300ms);
            },
            e2e::kPatience);
        ASSERT_TRUE(seen) << e2e::ReadFile(Path("capture" + std::to_string(captures_) + ".err"));
    }

    // Settings for a quick test: reconnection tries between 0.2 and 1 second apart, so an outage
    // ends soon after the broker is back. No user, password or certificate is set; tests that need
    // them fill them in on the returned copy.
    hostlib::MqttSettings Settings() const
    {
        hostlib::MqttSettings s;
        s.port = port_;
        s.clientId = "dds3366d-test";
        s.reconnectMinS = 0.2;
        s.reconnectMaxS = 1.0;
        s.startTimeoutS = 5.0;
        return s;
    }

    static std::string UserName()
    {
        const char* u = std::getenv("USER");
        // Asks id for the name first, then falls back to the environment variable, and to root
        // when neither gives one. The output is cut at its newline, which would otherwise break
        // the configuration line it goes into.
        const auto r = e2e::Run({"/usr/bin/id", "-un"}, "/tmp", 5000ms);
        return r.status == 0 && !r.out.empty() ? r.out.substr(0, r.out.find('\n')) : (u != nullptr ? u : "root");
    }

    int port_ = 0;
    int captures_ = 0;
};

// A record of round n: each value different from round to round.
std::vector<unsigned char> RecordOfRound(int n)
{
    // For round 1 the current is 10501, or 10.501 A, and the power words 0xFFFF 0xFFFE are -2, or
    // -0.0002 kW. 100000 + n does not fit into 16 bits: the cast leaves 34464 + n, so round 1 has
    // 344.65 kWh. The values still differ from round to round, which is what the tests need.
    return export_test::RecordOf({{0, 0}, {1, static_cast<uint16_t>(100000 + n)}, {6, static_cast<uint16_t>(2200 + n)},
                                  {7, 0}, {8, static_cast<uint16_t>(10500 + n)}, {9, 0xFFFF},
                                  {10, static_cast<uint16_t>(0xFFFF - n)}, {11, 0xFC33}, {12, 5001},
                                  {500, 0x59}, {501, 0x07}, {502, 0x23}, {504, 0x18}, {505, 0x12}, {506, 0x26},
                                  {507, 3}, {550, 0x0140}});
}

// Hands one round to the export as a polling thread would. The round number travels in the time
// text, "round-7" for 7, which comes out again as "time" in the state message and is read back by
// RoundOf. No alarm events and no energy periods go with it.
void Feed(hostlib::ExportSink& sink, int n)
{
    sink.RoundCompleted(kMeter, {std::chrono::system_clock::now(), "round-" + std::to_string(n)}, RecordOfRound(n),
                        Json::Value(), Json::Value(Json::arrayValue), {});
}

// The round number of a state message ("time":"round-<n>"), or -1.
int RoundOf(const std::string& payload)
{
    // Text that does not parse and a time that does not start with "round-" both give -1, which no
    // fed round has. The number starts at the seventh character, after the prefix.
    Json::Value v;
    std::string error;
    if (!hostlib::ParseJsonText(payload, v, error)) {
        return -1;
    }
    const std::string t = v["time"].asString();
    return t.rfind("round-", 0) == 0 ? std::atoi(t.c_str() + 6) : -1;
}

// Turns pairs of hex digits into bytes: "01E2" gives 0x01 and 0xE2. A single digit left at the end
// is dropped, and a pair that starts with no hex digit makes stoi throw, which fails the test.
std::vector<unsigned char> Unhex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Every value of a state message is the one of `registers` (a record of the
// meter's registers) decoded at full precision, written as the meter's
// decimals; and its own record says the same.
void ExpectExactValues(const std::string& payload, const std::vector<unsigned char>& registers)
{
    Json::Value v;
    std::string error;
    ASSERT_TRUE(hostlib::ParseJsonText(payload, v, error)) << error;
    const auto own = Unhex(v["record"].asString());
    // Two decodings are compared: the one of the registers the caller knows, and the one of the
    // raw record inside the message. The sizes must be equal before the loop, as it uses one index
    // for both.
    const auto expected = hostlib::DecodeExactValues(registers.data(), registers.size());
    const auto carried = hostlib::DecodeExactValues(own.data(), own.size());
    ASSERT_EQ(carried.size(), expected.size());
    int checked = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& x = expected[i];
        EXPECT_EQ(carried[i].text, x.text) << x.entry->metric;
        const auto* unit = hostlib::FindExportUnit(x.entry->metric);
        // The clock has no value entry of its own among the others; it is compared further down as
        // meter_clock.
        if (unit->kind == hostlib::ExportKind::Clock) {
            continue;
        }
        const std::string key = "\"" + std::string(x.entry->metric) + "\":{";
        // Three shapes are possible: a code with its two texts, a number with a unit, and a number
        // without one, such as the power factor. For example,
        // "current":{"value":10.501,"unit":"A"}. An invalid value must appear as null. The text is
        // searched as it stands, because parsing would drop trailing zeros.
        const std::string shown = unit->kind == hostlib::ExportKind::Code
                                      ? key + "\"code\":" + std::to_string(x.word) + ",\"text\":\"" + x.text +
                                            "\",\"text_en\":\"" + x.english + "\"}"
                                      : key + "\"value\":" + (x.valid ? x.text : "null") +
                                            (x.entry->unit[0] ? ",\"unit\":\"" + std::string(x.entry->unit) + "\"}" : "}");
        EXPECT_NE(payload.find(shown), std::string::npos) << shown << "\n" << payload;
        ++checked;
    }
    // Makes sure the loop really compared the values: entries lost from the decoder would
    // otherwise let the test pass with less checked.
    EXPECT_EQ(checked, 13);
    // A clock that cannot be read gives an empty text here and must be null in the message, not an
    // empty string.
    const std::string clock = hostlib::MeterClockText(expected);
    EXPECT_EQ(v["meter_clock"], clock.empty() ? Json::Value() : Json::Value(clock));
}

// Follows five rounds from the publisher through the broker to a subscriber, then looks at what
// stays behind. The inner block ends the publisher, and afterwards a fresh subscriber shows which
// messages the broker has retained.
TEST_F(MqttTest, StateMessagesCarryTheExactValuesAndTheStatusIsRetained)
{
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    {
        hostlib::MqttPublisher pub(Settings());
        // The meter is announced before the start, so its availability is published too, ahead of
        // the first round. This is the sixth message in the acknowledged count below.
        pub.MeterAdded(kMeter);
        pub.Start();
        for (int n = 1; n <= 5; ++n) {
            Feed(pub, n);
        }
        ASSERT_TRUE(WaitForCount("dds3366d/m1/state", 5)) << e2e::ReadFile(Path("broker.err"));
        const auto states = On("dds3366d/m1/state");
        for (int n = 1; n <= 5; ++n) {
            EXPECT_EQ(RoundOf(states[n - 1].payload), n);
            ExpectExactValues(states[n - 1].payload, RecordOfRound(n));
            Json::Value v;
            std::string error;
            ASSERT_TRUE(hostlib::ParseJsonText(states[n - 1].payload, v, error));
            // Besides the decoded values, the raw record must arrive byte for byte as it was fed.
            EXPECT_EQ(Unhex(v["record"].asString()), RecordOfRound(n));
        }
        EXPECT_EQ(states[0].payload.find("\"current\":{\"value\":10.501,\"unit\":\"A\"}") != std::string::npos, true);
        // availability + 5 states
        EXPECT_TRUE(e2e::WaitFor([&] { return pub.Stats().acknowledged == 6; }, e2e::kPatience))
            << pub.Stats().acknowledged;
        pub.Stop();
    }
    // A regular Stop publishes "offline" itself, so two status messages arrive: one from the
    // connection and one from the stop.
    ASSERT_TRUE(WaitForCount("dds3366d/status", 2));
    const auto status = On("dds3366d/status");
    EXPECT_EQ(status[0].payload, "online");
    EXPECT_EQ(status.back().payload, "offline");
    EXPECT_EQ(On("dds3366d/m1/availability").at(0).payload, "online");

    // A late subscriber gets the retained ones: the last state, offline.
    StopCapture();
    // This subscriber has no client id and no session, so the broker has nothing queued for it and
    // sends the retained messages alone. -W 2 ends it after two seconds, since it would otherwise
    // wait forever.
    const auto r = Run({MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "dds3366d/#",
                        "-F", "%r %t %p", "-W", "2"});
    EXPECT_NE(r.out.find("1 dds3366d/status offline\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 dds3366d/m1/state {"), std::string::npos);
    EXPECT_NE(r.out.find("\"time\":\"round-5\""), std::string::npos);
}

TEST_F(MqttTest, BrokerGoneAndBackLosesNothingUpToTheQueueBoundInOrder)
{
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    auto s = Settings();
    // A small bound, so that the 80 rounds fed during the outage exceed it by a known number.
    s.queueLimit = 50;
    hostlib::MqttPublisher pub(s);
    pub.MeterAdded(kMeter);
    pub.Start();
    for (int n = 1; n <= 20; ++n) {
        Feed(pub, n);
    }
    ASSERT_TRUE(WaitForCount("dds3366d/m1/state", 20));
    // The queue must be empty before the broker goes: a round still waiting would take up one of
    // the 50 places and change the counts checked below.
    ASSERT_TRUE(e2e::WaitFor([&] { return pub.Stats().queued == 0; }, e2e::kPatience));

    // The capture goes first and the broker second, so the broker saves a session without a
    // client. Whatever the publisher sends after the restart and before the capture is back is
    // then queued for it.
    StopCapture();
    Stop("broker"); // SIGTERM: it saves the capture's session
    ASSERT_TRUE(e2e::WaitFor([&] { return !pub.Stats().connected; }, e2e::kPatience));
    // Rounds 21 to 100 are 80 messages for 50 places. The oldest 30 are dropped and rounds 51 to
    // 100 remain, so the newest data survives a long outage.
    for (int n = 21; n <= 100; ++n) {
        Feed(pub, n); // polling goes on: each call returns at once
    }
    const auto away = pub.Stats();
    EXPECT_EQ(away.queued, 50u);
    EXPECT_EQ(away.dropped, 30u); // rounds 21..50, the oldest

    StartBroker();
    StartCapture();
    // Counts the messages forwarded live. Without this the retained state, which is sent again on
    // the new subscription, would count as a further round. 20 before the outage and 50 from the
    // queue make the 70 waited for.
    auto live = [&] {
        std::size_t n = 0;
        for (const auto& m : On("dds3366d/m1/state")) {
            n += m.retained ? 0 : 1;
        }
        return n;
    };
    ASSERT_TRUE(e2e::WaitFor([&] { return live() >= 70; }, e2e::kPatience)) << live();
    ASSERT_TRUE(e2e::WaitFor([&] { return pub.Stats().queued == 0; }, e2e::kPatience));
    // As forwarded live; the capture's new subscription also gets the retained state again.
    std::vector<int> rounds;
    for (const auto& m : On("dds3366d/m1/state")) {
        if (!m.retained) {
            rounds.push_back(RoundOf(m.payload));
        }
    }
    // What must have arrived, in this order: 1 to 20 from before the outage and 51 to 100 from the
    // queue. Comparing whole lists finds a loss, a repeat and a change of order alike.
    std::vector<int> expected;
    for (int n = 1; n <= 100; ++n) {
        if (n <= 20 || n > 50) {
            expected.push_back(n);
        }
    }
    EXPECT_EQ(rounds, expected);
    // One connection at the start and one after the outage; a higher number would mean that the
    // connection was lost again in between.
    EXPECT_EQ(pub.Stats().connections, 2u);
    pub.Stop();
}

TEST_F(MqttTest, ABrokerDownAtStartGetsTheQueueOnceItIsUp)
{
    // The broker and the capture run briefly before the test proper, so that the capture's session
    // is in the broker's saved state. Otherwise rounds delivered before the second capture has
    // subscribed could be missed.
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    StopCapture();
    Stop("broker");
    hostlib::MqttPublisher pub(Settings());
    pub.Start(); // not reachable: noted, not fatal
    for (int n = 1; n <= 3; ++n) {
        Feed(pub, n);
    }
    EXPECT_FALSE(pub.Stats().connected);
    StartBroker();
    StartCapture();
    ASSERT_TRUE(WaitForCount("dds3366d/m1/state", 3));
    const auto states = On("dds3366d/m1/state");
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(RoundOf(states[n - 1].payload), n);
    }
}

// A broker that answers and refuses is a setup error thrown from Start, whereas an unreachable one
// is tolerated, as the test before this shows. Retrying with the same wrong password would change
// nothing.
TEST_F(MqttTest, APasswordFileRefusesAWrongPasswordInOneLine)
{
    Require(MOSQUITTO_PASSWD_PATH, "mosquitto_passwd");
    ASSERT_EQ(Run({MOSQUITTO_PASSWD_PATH, "-b", "-c", Path("passwd"), "collector", "s3cret"}).status, 0);
    StartBroker("allow_anonymous false\npassword_file " + Path("passwd") + "\n");
    const std::string where = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* user;
        const char* password;
    };
    // A wrong password, an unknown user and no user at all must give the same message, since the
    // broker's answer does not tell them apart.
    for (const Case& c : {Case{"collector", "wrong"}, Case{"nobody", "s3cret"}, Case{"", ""}}) {
        auto s = Settings();
        s.username = c.user;
        s.password = c.password;
        hostlib::MqttPublisher pub(s);
        try {
            pub.Start();
            FAIL() << "connected as " << c.user;
        } catch (const hostlib::SetupError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what, "mqtt: broker " + where + " refused the connection: Connection Refused: not authorised.")
                << c.user;
            EXPECT_EQ(what.find('\n'), std::string::npos);
        }
    }
    // After the refusals the right credentials must work with the same broker, which shows that
    // the password was the cause. The capture and the marker messages need them too, as anonymous
    // clients are not allowed.
    StartCapture({"-u", "collector", "-P", "s3cret"});
    WaitCaptureReady({"-u", "collector", "-P", "s3cret"});
    auto s = Settings();
    s.username = "collector";
    s.password = "s3cret";
    hostlib::MqttPublisher pub(s);
    pub.Start();
    Feed(pub, 1);
    EXPECT_TRUE(WaitForCount("dds3366d/m1/state", 1));
}

TEST_F(MqttTest, TlsListenerWithCertificatesMadeByTheTest)
{
    Require(OPENSSL_PATH, "openssl");
    // Names the file with the curve parameters for openssl's -newkey option, so that each request
    // creates its own key on that curve.
    const std::string ec = "ec:" + Path("ec.pem");
    ASSERT_EQ(Run({OPENSSL_PATH, "ecparam", "-name", "prime256v1", "-out", Path("ec.pem")}).status, 0);
    auto req = [&](const std::string& name, const std::string& subject) {
        return Run({OPENSSL_PATH, "req", "-new", "-newkey", ec, "-nodes", "-keyout", Path(name + ".key"), "-out",
                    Path(name + ".csr"), "-subj", subject})
            .status;
    };
    auto selfSigned = [&](const std::string& name) {
        return Run({OPENSSL_PATH, "req", "-x509", "-newkey", ec, "-nodes", "-days", "2", "-keyout",
                    Path(name + ".key"), "-out", Path(name + ".crt"), "-subj", "/CN=" + name})
            .status;
    };
    // Signs a request with the test's CA. The extensions come from a file, because openssl x509
    // -req does not copy those of the request unless told to.
    auto sign = [&](const std::string& name, const std::string& ext) {
        Write(name + ".ext", ext);
        return Run({OPENSSL_PATH, "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.crt"), "-CAkey",
                    Path("ca.key"), "-CAcreateserial", "-days", "2", "-out", Path(name + ".crt"), "-extfile",
                    Path(name + ".ext")})
            .status;
    };
    ASSERT_EQ(selfSigned("ca"), 0);
    ASSERT_EQ(selfSigned("other-ca"), 0);
    ASSERT_EQ(req("server", "/CN=127.0.0.1"), 0);
    ASSERT_EQ(sign("server", "subjectAltName=IP:127.0.0.1\n"), 0);
    ASSERT_EQ(req("client", "/CN=collector"), 0);
    ASSERT_EQ(sign("client", "extendedKeyUsage=clientAuth\n"), 0);
    // With require_certificate the check goes both ways, which is why the capture, the marker
    // messages and the publishers all present the client certificate.
    StartBroker("allow_anonymous true\ncafile " + Path("ca.crt") + "\ncertfile " + Path("server.crt") +
                "\nkeyfile " + Path("server.key") + "\nrequire_certificate true\n");
    const std::vector<std::string> tls = {"--cafile", Path("ca.crt"), "--cert", Path("client.crt"), "--key",
                                          Path("client.key")};
    StartCapture(tls);
    WaitCaptureReady(tls);

    // A server certificate of another CA: one line at start.
    {
        auto s = Settings();
        // The other CA did not sign the server's certificate. The client certificate is the right
        // one, so the failure can come from checking the server and from nothing on the client's
        // side.
        s.caFile = Path("other-ca.crt");
        s.certFile = Path("client.crt");
        s.keyFile = Path("client.key");
        hostlib::MqttPublisher pub(s);
        try {
            pub.Start();
            FAIL() << "TLS accepted a server of another CA";
        } catch (const hostlib::SetupError& e) {
            const std::string what = e.what();
            // The start of the message is fixed and the rest comes from the TLS library, so for
            // that part the well-known phrase is searched and not the full wording.
            EXPECT_EQ(what.rfind("mqtt: TLS with 127.0.0.1:" + std::to_string(port_) + " failed: ", 0), 0u) << what;
            EXPECT_NE(what.find("certificate verify failed"), std::string::npos) << what;
        }
    }
    // A CA file that is not there: at construction.
    {
        auto s = Settings();
        s.caFile = Path("missing.crt");
        // Braces are needed here: with parentheses the statement would declare a new variable
        // named s and not construct a publisher from the settings. The file is looked at in the
        // constructor, so no broker takes part.
        EXPECT_THROW(hostlib::MqttPublisher{s}, hostlib::SetupError);
    }
    auto s = Settings();
    s.caFile = Path("ca.crt");
    s.certFile = Path("client.crt");
    s.keyFile = Path("client.key");
    hostlib::MqttPublisher pub(s);
    pub.Start();
    Feed(pub, 7);
    ASSERT_TRUE(WaitForCount("dds3366d/m1/state", 1));
    EXPECT_EQ(RoundOf(On("dds3366d/m1/state")[0].payload), 7);
}

TEST_F(MqttTest, HomeAssistantDiscoveryIsRetained)
{
    StartBroker();
    auto s = Settings();
    s.homeAssistant = true;
    hostlib::MqttPublisher pub(s);
    pub.MeterAdded(kMeter);
    pub.Start();
    Feed(pub, 1);
    // The empty queue alone could be seen before anything was sent, so acknowledged messages are
    // asked for as well.
    ASSERT_TRUE(e2e::WaitFor([&] { return pub.Stats().queued == 0 && pub.Stats().acknowledged >= 2; }, e2e::kPatience));
    // The subscriber comes after the publishing, so each line it prints is a retained message,
    // marked by the leading 1.
    const auto r = Run({MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_), "-t",
                        "homeassistant/#", "-F", "%r %t %p", "-W", "2"});
    const auto lines = e2e::Lines(r.out);
    EXPECT_EQ(lines.size(), 12u) << r.out; // 10 values, the last good round, the clock's drift
    EXPECT_NE(r.out.find("1 homeassistant/sensor/dds3366d_m1/voltage/config {\"name\":\"Voltage\",\"unique_id\":"
                         "\"dds3366d_m1_voltage\",\"default_entity_id\":\"sensor.dds3366d_m1_voltage\""),
              std::string::npos)
        << r.out;
}

// An alarm of the meter's checks, as a round reports it.
Json::Value AlarmEvents(bool active)
{
    // The value text is 220.100006, the digits of a single-precision float. Register 6 of round 1
    // holds 2201, so the published alarm must carry "220.1" from the record and not this text. An
    // alarm that has cleared has an empty alarm text.
    Json::Value e;
    e["op"] = "CheckThresholdBool";
    e["level"] = 2;
    e["signalName"] = "电压";
    e["alarmId"] = "V01001";
    e["valueText"] = "220.100006";
    e["alarmText"] = active ? "当前值220.100006高于阈值:220" : "";
    e["active"] = active;
    Json::Value a(Json::arrayValue);
    a.append(e);
    return a;
}

// Retained topics as a late subscriber sees them: topic -> payload.
std::map<std::string, std::string> RetainedOf(const std::string& out)
{
    // Splits each line at its first blank, the one after the topic, as this format has no retain
    // flag. The map has one entry per topic, so its size is the number of retained topics.
    std::map<std::string, std::string> topics;
    for (const auto& line : e2e::Lines(out)) {
        const auto space = line.find(' ');
        if (space != std::string::npos) {
            topics[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return topics;
}

// A broker restarted without persistence has lost every retained message:
// at the reconnection the collector's status, each meter's availability, its
// alarms' states and its discovery are retained again, with no round since.
TEST_F(MqttTest, ABrokerRestartedWithoutPersistenceGetsEveryRetainedTopicBack)
{
    // Without persistence the broker forgets its retained messages when it stops, so whatever is
    // found after the restart was published again by the client.
    StartBroker("allow_anonymous true\n", false);
    auto s = Settings();
    s.homeAssistant = true;
    hostlib::MqttPublisher pub(s);
    const hostlib::ExportMeter m2{"m2", "line1", 4, 12};
    pub.MeterAdded(kMeter);
    pub.MeterAdded(m2);
    pub.Start();
    const auto now = std::chrono::system_clock::now();
    // The two meters differ on purpose: m1 has a raised alarm and is online, m2 has a clear one
    // and is then reported offline. Publishing the same default state for both would be noticed.
    pub.RoundCompleted(kMeter, {now, "round-1"}, RecordOfRound(1), Json::Value(), AlarmEvents(true), {});
    pub.RoundCompleted(m2, {now, "round-1"}, RecordOfRound(1), Json::Value(), AlarmEvents(false), {});
    pub.MeterOnline(m2, {now, "x"}, false);
    ASSERT_TRUE(e2e::WaitFor([&] { return pub.Stats().queued == 0; }, e2e::kPatience));
    const std::vector<std::string> sub = {MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_),
                                          "-t", "dds3366d/#", "-t", "homeassistant/#", "--retained-only",
                                          "-F", "%t %p", "-W", "2"};
    const auto before = RetainedOf(Run(sub).out);
    // Checked before the restart, because the comparison at the end goes over this map and would
    // prove little if it lacked the alarm.
    ASSERT_EQ(before.count("dds3366d/m1/alarms/V01001"), 1u);

    Stop("broker");
    StartBroker("allow_anonymous true\n", false);
    // The count has to reach 2 as well: right after the stop the old connection may still be noted
    // as connected.
    ASSERT_TRUE(e2e::WaitFor([&] { return pub.Stats().connections >= 2 && pub.Stats().connected; }, e2e::kPatience))
        << pub.Stats().connections << " connections\n" << e2e::ReadFile(Path("broker.err"));
    std::map<std::string, std::string> after;
    // The publisher needs a moment to send everything again, so the retained topics are read
    // repeatedly, two seconds at a time, until there are as many as before.
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            after = RetainedOf(Run(sub).out);
            return after.size() >= before.size();
        },
        e2e::kPatience))
        << after.size() << " of " << before.size() << " retained topics back";
    EXPECT_EQ(after.at("dds3366d/status"), "online");
    EXPECT_EQ(after.at("dds3366d/m1/availability"), "online");
    EXPECT_EQ(after.at("dds3366d/m2/availability"), "offline");
    // The binary sensors' states: raised for m1, clear for m2; the value is the record's.
    EXPECT_NE(after.at("dds3366d/m1/alarms/V01001").find("\"active\":true,\"level\":2,\"value\":\"220.1\""),
              std::string::npos)
        << after.at("dds3366d/m1/alarms/V01001");
    EXPECT_NE(after.at("dds3366d/m2/alarms/V01001").find("\"active\":false"), std::string::npos);
    EXPECT_EQ(after.count("homeassistant/binary_sensor/dds3366d_m1/alarm_V01001/config"), 1u);
    EXPECT_EQ(after.count("homeassistant/sensor/dds3366d_m2/voltage/config"), 1u);
    // Everything retained before is back, and as it was (the state too: it is the last round's).
    for (const auto& [topic, payload] : before) {
        EXPECT_EQ(after[topic], payload) << topic;
    }
}

// Local time's broken-down fields of `t` as the meter's clock registers (BCD).
std::map<uint16_t, uint16_t> ClockRegisters(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    // Two decimal digits in one byte, tens in the upper half: 59 becomes 5 * 16 + 9 = 0x59. The
    // month in tm counts from 0, hence the + 1, and the year from 1900, so 126 modulo 100 gives
    // 26.
    const auto bcd = [](int v) { return static_cast<uint16_t>((v / 10) * 16 + v % 10); };
    return {{500, bcd(tm.tm_sec)},         {501, bcd(tm.tm_min)}, {502, bcd(tm.tm_hour)}, {503, bcd(tm.tm_wday)},
            {504, bcd(tm.tm_mday)},        {505, bcd(tm.tm_mon + 1)}, {506, bcd(tm.tm_year % 100)}};
}

// Energy per closed hour on <meter>/energy, retained, with its marks: rounds
// every ten minutes through four hours, the second with two rounds missing,
// the third with its counter gone back, the fourth with the meter's clock set
// an hour off.
TEST_F(MqttTest, EnergyMessagesCarryTheirMarks)
{
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    hostlib::MqttPublisher pub(Settings());
    // The copy gets the polling interval of ten minutes, from which the missing rounds of an hour
    // are judged. MeterEnergy is given the same interval.
    hostlib::ExportMeter meter = kMeter;
    meter.interval = 600;
    pub.MeterAdded(meter);
    pub.Start();
    hostlib::MeterEnergy energyMarks(meter.interval);
    // Six hours back, at the start of an hour, so the five hours used here lie in the past and no
    // reading has a time in the future.
    const int64_t start = hostlib::PeriodStart(hostlib::Period::Hour, std::time(nullptr) - 6 * 3600);
    int64_t forward = 100000; // 1000.00 kWh
    for (int hour = 0; hour <= 4; ++hour) {
        // The fifth hour has a single round. An hour is closed by the first reading after it, so
        // this one is needed for the fourth hour to be published.
        for (int round = 0; round < 6 && (hour < 4 || round == 0); ++round) {
            // Each round adds 0.25 kWh. The first hour reads 1000.25 to 1001.50, which makes 1.25.
            // The second ends at 1003.00, and 1003.00 - 1001.50 = 1.50, although two of its rounds
            // were not read.
            forward += 25; // the meter counts on, read or not
            if (hour == 1 && (round == 2 || round == 3)) {
                continue; // the gap
            }
            if (hour == 2 && round == 3) {
                // The third hour counts 0.75 kWh up to 1003.75, then the reading falls to 5.00.
                // The step back adds nothing, and the two rounds after it add 0.50, so the hour
                // has 1.25 in total.
                forward = 500; // the counter went back
            }
            // The start of the hour, found as the next start less 3600, then 30 seconds and ten
            // minutes per round. Round 2 lies 1230 seconds in, at 20 minutes and 30 seconds past.
            // The 30 seconds keep the readings off the edges of the hour.
            const int64_t t = hostlib::NextPeriodStart(hostlib::Period::Hour, start + 3600 * hour) - 3600 + 30 + 600 * round;
            // From the fourth round of the fourth hour on, the meter's clock runs 3600 seconds
            // ahead of the reading's own time. The energy is not touched, so the hour has its full
            // 1.50 and is merely marked.
            auto regs = ClockRegisters(static_cast<std::time_t>(t + (hour == 3 && round >= 3 ? 3600 : 0)));
            // The forward energy takes two registers, high word first: 100025 is 0x000186B9,
            // stored as 1 and 0x86B9.
            regs[2] = static_cast<uint16_t>(forward >> 16);
            regs[3] = static_cast<uint16_t>(forward & 0xFFFF);
            const hostlib::WallTime at = hostlib::WallTimeOf(std::chrono::system_clock::from_time_t(t));
            const auto record = export_test::RecordOf(regs);
            // The energy periods must be computed from the same time and record as the round
            // itself. The object is kept over all the rounds, since it remembers the earlier
            // readings that an hour is measured from.
            pub.RoundCompleted(meter, at, record, Json::Value(), Json::Value(Json::arrayValue), energyMarks.Round(at, record));
        }
    }
    ASSERT_TRUE(WaitForCount("dds3366d/m1/energy", 4)) << e2e::ReadFile(Path("broker.err"));
    const auto energy = On("dds3366d/m1/energy");
    struct Expected {
        const char* forward;
        long missing;
        Json::Value marks;
    };
    const auto marks = [](std::initializer_list<const char*> list) {
        Json::Value a(Json::arrayValue);
        for (const char* m : list) {
            a.append(m);
        }
        return a;
    };
    // The first hour counts from its first reading; the gap's energy is in its hour.
    const Expected expected[] = {{"1.25", 0, marks({"complete"})},
                                 {"1.50", 2, marks({"gap"})},
                                 {"1.25", 0, marks({"reset"})}, // the step back counts 0
                                 {"1.50", 0, marks({"clock"})}};
    // Messages arrive in the order in which the hours closed, so index i belongs to hour i. The
    // energy is compared as text, to see the two decimals as well.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Json::Value v;
        std::string error;
        ASSERT_TRUE(hostlib::ParseJsonText(energy[i].payload, v, error)) << error;
        const Json::Value& h = v["hour"];
        EXPECT_EQ(h["marks"], expected[i].marks) << energy[i].payload;
        EXPECT_EQ(h["missing_rounds"].asInt64(), expected[i].missing);
        EXPECT_NE(energy[i].payload.find(std::string("\"forward_active_energy\":{\"value\":") + expected[i].forward +
                                         ",\"unit\":\"kWh\"}"),
                  std::string::npos)
            << energy[i].payload;
        EXPECT_EQ(h["start"].asString(),
                  hostlib::Rfc3339(std::chrono::system_clock::from_time_t(
                      static_cast<std::time_t>(hostlib::NextPeriodStart(hostlib::Period::Hour, start + 3600 * i) - 3600))));
        // Whether a day closes within these hours depends on the time at which the test runs: when
        // local midnight falls among them, a day's entry comes along, and otherwise the field is
        // null.
        EXPECT_TRUE(v["day"].isNull() || v["day"].isObject());
    }
    // Retained: a late subscriber gets the last closed hour.
    const auto r = Run({MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_), "-t",
                        "dds3366d/m1/energy", "-F", "%r %p", "-W", "2"});
    EXPECT_EQ(r.out.rfind("1 ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"marks\":[\"clock\"]"), std::string::npos) << r.out;
}

// ---- the collector against the simulator -----------------------------------

// Lines of the collector's standard error that are not the plug-in's own.
std::vector<std::string> CollectorNotes(const std::string& err)
{
    // Lines of the collector itself are known by their prefix. Tests can then count its messages
    // without the output of the plug-in getting in the way.
    std::vector<std::string> out;
    for (const auto& line : e2e::Lines(err)) {
        if (line.rfind("dds3366d-collect: ", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// "completed N" of the meter's summary line, or -1.
long Completed(const std::string& err, const std::string& meter)
{
    for (const auto& line : e2e::Lines(err)) {
        // The opening bracket is part of the search text, so that "m1" does not match a meter
        // named "m10". The number starts 12 characters after the comma, which is the length of ",
        // completed ".
        const std::string head = "dds3366d-collect: meter " + meter + " (";
        const auto at = line.find(", completed ");
        if (line.rfind(head, 0) == 0 && at != std::string::npos) {
            return std::atol(line.c_str() + at + 12);
        }
    }
    return -1;
}

// The time of a round as a number, used to tell rounds apart and to check their order. Text that
// does not parse gives -1, which sorts before real times and therefore shows up in the checks.
double EpochOf(const std::string& payload)
{
    Json::Value v;
    std::string error;
    return hostlib::ParseJsonText(payload, v, error) ? v["epoch"].asDouble() : -1;
}

// The publisher inside the real collector, which polls the simulator. SetUp leaves the broker to
// the tests, because they need different settings for it; the simulator runs already, as the site
// file needs its address.
class CollectorMqttTest : public MqttTest {
protected:
    void SetUp() override
    {
        MqttTest::SetUp();
        Require(COLLECT_PATH, "the collector");
        StartSimulator();
    }
    // The additional keys are appended to the [mqtt] table, so user names and passwords can be
    // given there. The short reconnection times match those of Settings.
    std::string Mqtt(const std::string& more = "") const
    {
        return "[mqtt]\naddress = \"127.0.0.1:" + std::to_string(port_) + "\"\nreconnect_min_s = 0.2\n"
               "reconnect_max_s = 1\n" + more;
    }
    // Leaves out the messages sent because of a new subscription, which would otherwise repeat a
    // round already counted.
    std::vector<Message> Live(const std::string& topic) const
    {
        std::vector<Message> out;
        for (auto& m : On(topic)) {
            if (!m.retained) {
                out.push_back(m);
            }
        }
        return out;
    }
};

TEST_F(CollectorMqttTest, EveryStateMessageHasTheSimulatorsRegistersAtFullPrecision)
{
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    StartCollector(Mqtt());
    // Three rounds of both meters are awaited before the stop, so that the comparison covers more
    // than the first message after the start.
    ASSERT_TRUE(WaitForCount("dds3366d/m1/state", 3) && WaitForCount("dds3366d/m2/state", 3))
        << e2e::ReadFile(Path("collector.err"));
    EXPECT_EQ(children_["collector"]->Stop(), 0);
    const std::string err = e2e::ReadFile(Path("collector.err"));
    // What the stop flushed, the last states and the offline status, reaches
    // the capture a little later.
    EXPECT_TRUE(e2e::WaitFor(
        [&] {
            // The last status alone would not be enough: the number of states must also have
            // reached the number of completed rounds in the summary, which the collector prints
            // when it stops. The exact comparison follows below.
            const auto status = On("dds3366d/status");
            return !status.empty() && status.back().payload == "offline" &&
                   static_cast<long>(On("dds3366d/m1/state").size()) >= Completed(err, "m1") &&
                   static_cast<long>(On("dds3366d/m2/state").size()) >= Completed(err, "m2");
        },
        e2e::kPatience));
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string meter = "m" + std::to_string(i + 1);
        const auto states = On("dds3366d/" + meter + "/state");
        // One message for each completed round, with neither a loss nor a repeat. The broker is
        // not interrupted here, so a message sent twice would be an error.
        EXPECT_EQ(static_cast<long>(states.size()), Completed(err, meter)) << err;
        for (const auto& s : states) {
            // The expected values come from the same table that the simulator was given, so the
            // whole path is covered: registers, bus, record, message. The second meter adds a
            // negative power, 100.000 A and an unreadable clock.
            ExpectExactValues(s.payload, export_test::RecordOf(Profile(i)));
            EXPECT_NE(s.payload.find("{\"meter\":\"" + meter + "\",\"bus\":\"gw\",\"slave\":" + std::to_string(i + 1) +
                                     ",\"data_id\":1" + std::to_string(i + 1) + ",\"time\":\""),
                      std::string::npos);
        }
        EXPECT_EQ(On("dds3366d/" + meter + "/availability").at(0).payload, "online");
    }
    EXPECT_NE(On("dds3366d/m1/state").at(0).payload.find("\"current\":{\"value\":10.504,\"unit\":\"A\"}"),
              std::string::npos);
    const auto status = On("dds3366d/status");
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status.front().payload, "online");
    EXPECT_EQ(status.back().payload, "offline");
    const auto notes = CollectorNotes(err);
    EXPECT_NE(std::find(notes.begin(), notes.end(), "dds3366d-collect: mqtt: connected to 127.0.0.1:" +
                                                        std::to_string(port_)),
              notes.end())
        << err;
}

TEST_F(CollectorMqttTest, ItsLastWillSaysOfflineWhenItIsKilled)
{
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    StartCollector(Mqtt());
    ASSERT_TRUE(e2e::WaitFor([&] { return !On("dds3366d/status").empty(); }, e2e::kPatience));
    EXPECT_EQ(On("dds3366d/status").back().payload, "online");
    ASSERT_GT(CollectorPid(), 0);
    // SIGKILL leaves the collector no chance to publish anything. The broker sees the connection
    // close without a goodbye and publishes the will that was given to it at the connection.
    ASSERT_EQ(kill(CollectorPid(), SIGKILL), 0);
    EXPECT_TRUE(e2e::WaitFor([&] { return On("dds3366d/status").back().payload == "offline"; }, e2e::kPatience));
}

TEST_F(CollectorMqttTest, BrokerKilledAndStartedAgainMidRunLosesNothingInOrder)
{
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    StartCollector(Mqtt(), 0.1);
    ASSERT_TRUE(WaitForCount("dds3366d/m1/state", 5));
    // The capture is stopped before the broker, so that the broker saves its session and queues
    // for it whatever arrives before it is back.
    StopCapture();
    Stop("broker");
    // Polling goes on meanwhile, and the messages wait.
    const std::size_t before = Live("dds3366d/m1/state").size();
    // At an interval of 0.1 seconds this is time for about 15 rounds per meter, which wait in the
    // collector's queue.
    std::this_thread::sleep_for(1500ms);
    StartBroker();
    StartCapture();
    // 20 more states than before the outage take in the queued rounds and some polled after the
    // reconnection.
    ASSERT_TRUE(e2e::WaitFor([&] { return Live("dds3366d/m1/state").size() >= before + 20; }, e2e::kPatience));
    EXPECT_EQ(children_["collector"]->Stop(), 0);
    const std::string err = e2e::ReadFile(Path("collector.err"));
    // One state per round (the time tells them apart), in order. QoS 1 is at
    // least once: messages in flight when the broker went are sent again, so
    // they may come twice; their first arrivals count.
    auto rounds = [&](const std::string& topic) {
        std::vector<double> epochs;
        for (const auto& s : Live(topic)) {
            const double epoch = EpochOf(s.payload);
            // A repeated message carries the same text, so its time parses to the same double and
            // can be compared exactly. Keeping the first arrival leaves the order to be judged as
            // it was.
            if (std::find(epochs.begin(), epochs.end(), epoch) == epochs.end()) {
                epochs.push_back(epoch);
            }
        }
        return epochs;
    };
    for (const char* meter : {"m1", "m2"}) {
        const std::string topic = std::string("dds3366d/") + meter + "/state";
        // Everything flushed at the stop has reached the capture by now.
        EXPECT_TRUE(e2e::WaitFor([&] { return static_cast<long>(rounds(topic).size()) == Completed(err, meter); }, e2e::kPatience))
            << meter << ": " << rounds(topic).size() << " states, " << Completed(err, meter) << " rounds\n" << err;
        const auto epochs = rounds(topic);
        EXPECT_TRUE(std::is_sorted(epochs.begin(), epochs.end())) << meter;
    }
    EXPECT_NE(err.find("mqtt: connection to 127.0.0.1:" + std::to_string(port_) + " lost"), std::string::npos) << err;
    // The closing line must report that nothing was dropped and nothing was left over, in
    // agreement with the states counted above.
    EXPECT_NE(err.find(" 0 dropped while it was away, 0 left unsent at the stop"), std::string::npos) << err;
}

// Rounds of each meter in the JSON lines so far (their epochs, in order);
// a line cut short by a kill is not one.
std::map<std::string, std::vector<double>> RoundsInLines(const std::string& text)
{
    std::map<std::string, std::vector<double>> out;
    std::size_t at = 0;
    // Takes the text up to each newline, so a last line without one is not looked at. Lines that
    // do not parse or are of another type are passed over.
    for (std::size_t end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
        Json::Value v;
        std::string error;
        if (hostlib::ParseJsonText(text.substr(at, end - at), v, error) && v["type"].asString() == "round") {
            out[v["meter"].asString()].push_back(v["epoch"].asDouble());
        }
    }
    return out;
}

// Three runs of the collector share one history, one outbox file and one file of JSON lines. The
// first is stopped regularly with messages waiting, the second is killed, and the third finds the
// broker back and must deliver what both have left.
TEST_F(CollectorMqttTest, RestartedAndThenKilledWhileTheBrokerIsAwayLosesNoRound)
{
    // The outbox file goes beside the history by default.
    const std::string site = "history = \"site.db\"\njson = \"rounds.jsonl\"\n";
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    StartCollector(Mqtt(), 0.1, "", site);
    ASSERT_TRUE(WaitForCount("dds3366d/m1/state", 3)) << e2e::ReadFile(Path("collector.err"));
    StopCapture();
    Stop("broker");
    // With the broker away, the JSON lines are the way to see that polling goes on. The file is
    // read anew at each call, and a meter not in it yet counts as 0 rounds.
    auto roundsSoFar = [&] { return RoundsInLines(e2e::ReadFile(Path("rounds.jsonl")))["m1"].size(); };
    // Rounds while the broker is away, then a stop with them queued.
    std::size_t before = roundsSoFar();
    ASSERT_TRUE(e2e::WaitFor([&] { return roundsSoFar() >= before + 10; }, e2e::kPatience));
    EXPECT_EQ(children_["collector"]->Stop(), 0);
    const std::string err = e2e::ReadFile(Path("collector.err"));
    EXPECT_NE(err.find("left unsent at the stop, kept in " + Path("site.db.mqtt-outbox") + " for the next start"),
              std::string::npos)
        << err;
    // Started again, the broker still away, and killed.
    before = roundsSoFar();
    // A name of its own keeps the second run's messages apart from the first's. The shell writes
    // collector.pid again, so CollectorPid below gives the process of this run.
    StartCollector(Mqtt(), 0.1, "", site, "collector2");
    ASSERT_TRUE(e2e::WaitFor([&] { return roundsSoFar() >= before + 10; }, e2e::kPatience))
        << e2e::ReadFile(Path("collector2.err"));
    ASSERT_EQ(kill(CollectorPid(), SIGKILL), 0);
    // The process must be gone before the JSON lines are read, as a line written later would be
    // missing from the list of rounds to be delivered.
    ASSERT_TRUE(e2e::WaitFor([&] { return !children_["collector2"]->Running(); }, e2e::kPatience));
    // A round is in the JSON lines once every export has it.
    const auto rounds = RoundsInLines(e2e::ReadFile(Path("rounds.jsonl")));
    const std::string err2 = e2e::ReadFile(Path("collector2.err"));
    // The second run reports what it found in the outbox and sends it before its own rounds. The
    // order check at the end depends on that.
    EXPECT_NE(err2.find(" messages of the last run kept in " + Path("site.db.mqtt-outbox") + " go first"),
              std::string::npos)
        << err2;

    StartBroker();
    StartCapture();
    StartCollector(Mqtt(), 0.1, "", site, "collector3");
    // First arrivals, per meter: at least once, so repeats may come.
    auto delivered = [&](const std::string& meter) {
        std::vector<double> epochs;
        for (const auto& s : Live("dds3366d/" + meter + "/state")) {
            const double epoch = EpochOf(s.payload);
            if (std::find(epochs.begin(), epochs.end(), epoch) == epochs.end()) {
                epochs.push_back(epoch);
            }
        }
        return epochs;
    };
    for (const char* meter : {"m1", "m2"}) {
        const auto& want = rounds.at(meter);
        // At least 10 rounds from each of the two outages. With fewer, the test would not show
        // that both runs' messages were kept.
        ASSERT_GE(want.size(), 20u) << meter;
        // Lists the recorded rounds that have not arrived. The third run's own rounds arrive as
        // well but are not asked for, so this compares in one direction.
        auto missing = [&] {
            const auto got = delivered(meter);
            std::vector<double> out;
            for (const double e : want) {
                if (std::find(got.begin(), got.end(), e) == got.end()) {
                    out.push_back(e);
                }
            }
            return out;
        };
        EXPECT_TRUE(e2e::WaitFor([&] { return missing().empty(); }, e2e::kPatience))
            << meter << ": " << missing().size() << " of " << want.size() << " rounds never delivered\n"
            << e2e::ReadFile(Path("collector3.err"));
        const auto got = delivered(meter);
        // The order must hold across the three runs: the kept messages of the first, those of the
        // second, then the new ones.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << meter;
    }
    EXPECT_EQ(children_["collector3"]->Stop(), 0);
}

TEST_F(CollectorMqttTest, AWrongPasswordIsOneLineAndExitStatusTwo)
{
    Require(MOSQUITTO_PASSWD_PATH, "mosquitto_passwd");
    ASSERT_EQ(Run({MOSQUITTO_PASSWD_PATH, "-b", "-c", Path("passwd"), "collector", "s3cret"}).status, 0);
    StartBroker("allow_anonymous false\npassword_file " + Path("passwd") + "\n");
    // The site file is written without starting the collector as a child, since this run is
    // expected to end by itself and Run gives its exit status.
    WriteSite(Mqtt("username = \"collector\"\npassword = \"wrong\"\n"));
    const auto r = Run({COLLECT_PATH, "--config", Path("site.toml")});
    EXPECT_EQ(r.status, 2);
    // The refusal names the [mqtt] table of the file.
    const auto notes = CollectorNotes(r.err);
    // Two lines and no more: the warning about the password in clear text comes before the
    // connection is tried, then the refusal.
    ASSERT_EQ(notes.size(), 2u) << r.err;
    EXPECT_EQ(notes[0], "dds3366d-collect: mqtt: warning: the password goes to 127.0.0.1:" + std::to_string(port_) +
                            " in clear text, without TLS (ca_file)");
    const std::string refused =
        ": [mqtt]: mqtt: broker 127.0.0.1:" + std::to_string(port_) + " refused the connection: Connection Refused: not authorised.";
    // The refusal is checked at its beginning, the name of the site file, and at its end, the
    // broker's answer. What stands between them, the place in the file, may change with the layout
    // that WriteSite gives it.
    EXPECT_EQ(notes[1].rfind("dds3366d-collect: " + Path("site.toml") + ":", 0), 0u) << notes[1];
    // The length is compared first, because a shorter message would make the subtraction wrap
    // around and substr throw.
    EXPECT_EQ(notes[1].size() > refused.size() ? notes[1].substr(notes[1].size() - refused.size()) : "", refused)
        << notes[1];
    EXPECT_EQ(r.err.find("wrong"), std::string::npos) << r.err;
}

// A password file that cannot serve is one line naming the file, never what it holds.
TEST(MqttPasswordFile, AFileThatCannotServeIsOneLineWithoutItsContent)
{
    const TempDir dir("pwfile");
    const std::string& d = dir.Path();
    struct Case {
        const char* content; // nullptr: no such file
        const char* password;
        std::string message;
    };
    // Each case differs in one thing: no file, an empty file, an empty first line with the
    // password on the second, a control character, and a password given in both ways. The second
    // line is not taken as a substitute for an empty first one.
    const Case cases[] = {
        {nullptr, "", "mqtt: cannot read the password file " + d + "/pw: No such file or directory"},
        {"", "", "mqtt: the password file " + d + "/pw has no password on its first line"},
        {"\nhunter2\n", "", "mqtt: the password file " + d + "/pw has no password on its first line"},
        {"hun\x01ter2\n", "", "mqtt: the password in " + d + "/pw must not contain control characters"},
        {"hunter2\n", "hunter3", "mqtt: give the password or its file (password_file), not both"},
    };
    for (const auto& c : cases) {
        // The file of the case before is removed, as the first kind of case needs it to be absent.
        // Removing one that does not exist is harmless.
        std::remove((d + "/pw").c_str());
        if (c.content != nullptr) {
            std::ofstream(d + "/pw") << c.content;
        }
        hostlib::MqttSettings s;
        s.username = "collector";
        s.password = c.password;
        s.passwordFile = d + "/pw";
        try {
            // The constructor alone must refuse the settings. No broker runs in this test, so a
            // check put off until the start would not give these messages.
            hostlib::MqttPublisher p(s);
            ADD_FAILURE() << "accepted " << (c.content ? c.content : "(none)");
        } catch (const hostlib::SetupError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(std::string(e.what()).find("hunter"), std::string::npos) << e.what();
        }
    }
}

// The password from a file (as LoadCredential= hands it over), never shown;
// a warning line since it goes to the broker without TLS.
TEST_F(CollectorMqttTest, APasswordFileLogsInAndThePasswordIsNeverShown)
{
    Require(MOSQUITTO_PASSWD_PATH, "mosquitto_passwd");
    ASSERT_EQ(Run({MOSQUITTO_PASSWD_PATH, "-b", "-c", Path("passwd"), "collector", "s3cret-Pw"}).status, 0);
    StartBroker("allow_anonymous false\npassword_file " + Path("passwd") + "\n");
    // The file ends with a newline, as text files do. The login succeeds with "s3cret-Pw", so the
    // line end is not part of the password.
    Write("mqtt-password", "s3cret-Pw\n");
    StartCollector(Mqtt("username = \"collector\"\npassword_file = \"mqtt-password\"\n"));
    ASSERT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(Path("collector.err")).find("mqtt: connected to 127.0.0.1:") != std::string::npos; },
        e2e::kPatience))
        << e2e::ReadFile(Path("collector.err"));
    EXPECT_EQ(children_["collector"]->Stop(), 0);
    const std::string err = e2e::ReadFile(Path("collector.err"));
    const auto notes = CollectorNotes(err);
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        "dds3366d-collect: mqtt: warning: the password goes to 127.0.0.1:" + std::to_string(port_) +
                            " in clear text, without TLS (ca_file)"),
              notes.end())
        << err;
    // The first part of the password is enough to search for, and it would also be found if just a
    // piece of it were printed.
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;

    // A wrong one in the file: refused, and still not shown.
    Write("mqtt-password", "wr0ng-Pw\n");
    // The site file is the same as before and the content of the password file alone has changed,
    // so the refusal comes from what is read at this start.
    const auto r = Run({COLLECT_PATH, "--config", Path("site.toml")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("wr0ng"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused the connection"), std::string::npos) << r.err;
}

// The collector polling the simulator (on a port of its own, to be started
// again there with other values) for /metrics; meter m1's settings have a
// threshold (mode 5: 225 V up, clear at 224 V).
class CollectorPrometheusTest : public ExportsTest {
protected:
    void SetUp() override
    {
        ExportsTest::SetUp();
        Require(COLLECT_PATH, "the collector");
        // The port is fixed beforehand, and not left to the simulator, because the collector goes
        // on polling the address in its site file while the simulator is stopped and started
        // again.
        sim_ = "127.0.0.1:" + std::to_string(FreePort());
        StartSimulator(sim_);
        // With these limits 220.7 V is below the threshold and 230.1 V above it. Clearing takes a
        // fall to 224 V, so a voltage between the two values would keep the state it had.
        Write("m1.json", R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压","ID":"V01",)"
                         R"("UpValue":"225","UpReconverValue":"224","UpAlarmLevel":"2"}}})");
        metricsPort_ = FreePort();
        // A free-space limit above any disk's: the history's disk guard holds the records back.
        StartCollector("[metrics]\naddress = \"127.0.0.1:" + std::to_string(metricsPort_) + "\"\n", 0.2,
                       "settings = \"m1.json\"\n", "history = \"site.db\"\nhistory_min_free_mb = 1048576\n");
    }
    // Gives the text of one scrape, or an empty string while the endpoint does not answer. Waiting
    // conditions can therefore search the result without a separate check.
    std::string Scrape()
    {
        httplib::Client c("127.0.0.1", metricsPort_);
        c.set_connection_timeout(2, 0);
        c.set_read_timeout(10, 0);
        const auto r = c.Get("/metrics");
        return r && r->status == 200 ? r->body : std::string();
    }
    int metricsPort_ = 0;
    std::string sim_;
};

TEST_F(CollectorPrometheusTest, PromtoolChecksAScrape)
{
    Require(PROMTOOL_PATH, "promtool");
    std::string body;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            // The first scrapes may come before both meters have been read. The test waits for
            // m2's voltage and for the bus's request histogram, so promtool gets to see these
            // kinds of metrics too.
            body = Scrape();
            return body.find("dds3366d_voltage_volts{site=\"plant-7\",meter=\"m2\"") != std::string::npos &&
                   body.find("dds3366d_request_duration_seconds_count{site=\"plant-7\",bus=\"gw\"}") != std::string::npos;
        },
        e2e::kPatience))
        << body << e2e::ReadFile(Path("collector.err"));
    Write("scrape.txt", body);
    // promtool reads the metrics from standard input, hence the shell with its redirection. It
    // also prints advice on naming and help texts, so the empty output asked for below is stricter
    // than the status alone.
    const auto check = Run({"/bin/sh", "-c", std::string(PROMTOOL_PATH) + " check metrics < scrape.txt"});
    EXPECT_EQ(check.status, 0) << check.out << check.err << "\n---\n" << body;
    EXPECT_EQ(check.out + check.err, "");
    EXPECT_NE(body.find("dds3366d_current_amperes{site=\"plant-7\",meter=\"m1\",bus=\"gw\",data_id=\"11\"} 10.504\n"), std::string::npos);
    // Registers 7 and 8 of the second meter are 1 and 0x86A0, that is 65536 + 34464 = 100000 mA.
    // The three decimals are kept although they are zeros.
    EXPECT_NE(body.find("dds3366d_current_amperes{site=\"plant-7\",meter=\"m2\",bus=\"gw\",data_id=\"12\"} 100.000\n"), std::string::npos);
    // The leading newline makes sure that a sample line is found and not the same name inside a
    // HELP or TYPE line.
    EXPECT_NE(body.find("\ndds3366d_history_records_paused{site=\"plant-7\"} 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\ndds3366d_history_clock_held_records_total{site=\"plant-7\"} 0\n"), std::string::npos)
        << body;
    const std::string err = e2e::ReadFile(Path("collector.err"));
    const std::string note = " MB free, below 1048576 MB: records are no longer stored one by one";
    EXPECT_NE(err.find(note), std::string::npos) << err;
    // The first and the last place of the text are the same, so the note was logged once although
    // rounds kept coming in with the limit still in force.
    EXPECT_EQ(err.find(note), err.rfind(note)) << "logged once: " << err;
}

TEST_F(CollectorPrometheusTest, ARealServerGetsTheServedVoltageAnAlarmThatRisesAndClearsAndAnOfflineMetersSeriesGoStale)
{
    Require(PROMETHEUS_PATH, "prometheus");
    Require(PROMTOOL_PATH, "promtool");
    const int port = StartPrometheus(metricsPort_);
    auto query = [&](const std::string& expr) { return Query(port, expr); };
    const std::string voltage = "dds3366d_voltage_volts{meter=\"m1\",bus=\"gw\",data_id=\"11\"}";
    Json::Value result;
    // Prometheus has to start, scrape and store before the first result appears, so this wait has
    // a limit of its own. Exactly one series must match the labels.
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            result = query(voltage);
            return result.isArray() && result.size() == 1;
        },
        60s))
        << e2e::ReadFile(Path("prometheus.err")) << PrometheusState();
    EXPECT_EQ(result[0]["value"][1].asString(), "220.7");
    EXPECT_EQ(result[0]["metric"]["job"].asString(), "dds3366d");
    EXPECT_EQ(query("dds3366d_voltage_volts{meter=\"m2\"}")[0]["value"][1].asString(), "230.1");
    // The metric is in joules: 1200.05 kWh times 3600000 gives 4320180000. The digits are compared
    // as text, without an exponent.
    EXPECT_EQ(query("dds3366d_forward_active_energy_joules_total{meter=\"m1\"}")[0]["value"][1].asString(),
              "4320180000");

    // The alarm of m1's threshold: 0 at 220.7 V, 1 when the meter reads
    // 230.1 V, 0 again at 220.7 V; promtool passes the scrape with it.
    const std::string alarm = "dds3366d_alarm_active{site=\"plant-7\",meter=\"m1\",alarm_id=\"V01001\",signal=\"电压\","
                              "level=\"2\"}";
    // An empty string stands for no answer, no series or more than one, so it equals neither "0"
    // nor "1" and the waits go on.
    auto alarmValue = [&] {
        const Json::Value r = query(alarm);
        return r.size() == 1 ? r[0]["value"][1].asString() : std::string();
    };
    ASSERT_TRUE(e2e::WaitFor([&] { return alarmValue() == "0"; }, e2e::kPatience)) << e2e::ReadFile(Path("collector.err"));
    // The old simulator must have released the port before the new one binds the same address, so
    // it is stopped first and not just replaced.
    Stop("sim");
    StartSimulator(sim_, 2301);
    ASSERT_TRUE(e2e::WaitFor([&] { return alarmValue() == "1"; }, e2e::kPatience)) << e2e::ReadFile(Path("collector.err"));
    // Taken from the endpoint while the alarm is up, so that promtool also checks the alarm's
    // metric with its text labels.
    const std::string body = Scrape();
    Write("scrape.txt", body);
    const auto check = Run({"/bin/sh", "-c", std::string(PROMTOOL_PATH) + " check metrics < scrape.txt"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(body.find("dds3366d_alarm_active{site=\"plant-7\",meter=\"m1\",bus=\"gw\",data_id=\"11\","
                        "alarm_id=\"V01001\",signal=\"电压\",level=\"2\"} 1\n"),
              std::string::npos)
        << body;
    Stop("sim");
    StartSimulator(sim_);
    EXPECT_TRUE(e2e::WaitFor([&] { return alarmValue() == "0"; }, e2e::kPatience)) << e2e::ReadFile(Path("collector.err"));

    // The meters go away: offline after two failed rounds, their series gone
    // from the scrape, and Prometheus marks them stale.
    Stop("sim");
    EXPECT_TRUE(e2e::WaitFor(
        [&] {
            const auto r = query("dds3366d_voltage_volts");
            // An answer with an empty list is asked for, since a failed query gives null, whose
            // size is 0 too. Without stale markers Prometheus would by default go on showing the
            // last sample for five minutes.
            return r.isArray() && r.size() == 0;
        },
        e2e::kPatience));
    // This series must stay when the measured values go: a value of 0 is what tells a meter that
    // is offline from one that was never configured. The time of its last good round stays
    // available as well.
    const auto up = query("dds3366d_meter_up{meter=\"m1\"}");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0]["value"][1].asString(), "0");
    EXPECT_NE(query("dds3366d_last_good_round_timestamp_seconds{meter=\"m1\"}").size(), 0u);
}

// The endpoint of a running collector: slowloris clients, a few and many,
// leave scrapes answered at once; a Host name it is not known by gets 421.
TEST_F(CollectorPrometheusTest, SlowClientsAndForeignHostNamesGetNothingWhileScrapesAreAnswered)
{
    ASSERT_TRUE(e2e::WaitFor([&] { return !Scrape().empty(); }, e2e::kPatience)) << e2e::ReadFile(Path("collector.err"));
    // First two clients, then 2000, so that both a server with few workers and one with many
    // connections open would show a delay. The clients last for one pass of the loop and are gone
    // before the next begins.
    for (const int slow : {2, 2000}) {
        test_support::SlowClients clients(metricsPort_, slow, 500ms);
        // The slow clients must really be connected before the scrapes are timed, or a quick
        // answer would prove nothing.
        ASSERT_EQ(clients.Connected(), static_cast<std::size_t>(slow));
        std::this_thread::sleep_for(600ms);
        for (int i = 0; i < 3; ++i) {
            const auto a = test_support::TimedGet(metricsPort_, "/metrics", 1000ms);
            EXPECT_EQ(a.status, 200) << slow << " slow clients, scrape " << i;
            EXPECT_LT(a.took, 1000ms) << slow << " slow clients, scrape " << i;
        }
    }
    httplib::Client c("127.0.0.1", metricsPort_);
    c.set_read_timeout(5, 0);
    // The request goes to the same address both times and differs in its Host header alone. The
    // name the endpoint knows gets 200, the foreign one 421, and the answers with either status
    // must carry the protective headers.
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"localhost:" + std::to_string(metricsPort_), 200}, {"rebound.example", 421}}) {
        for (const char* path : {"/metrics", "/api/state"}) {
            const auto r = c.Get(path, httplib::Headers{{"Host", host}});
            ASSERT_TRUE(r) << host << path;
            EXPECT_EQ(r->status, status) << host << path;
            EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << host << path;
            EXPECT_NE(r->get_header_value("Cache-Control"), "") << host << path;
        }
    }
    // The foreign name comes from the request, and it must not find its way into the collector's
    // log.
    EXPECT_EQ(e2e::ReadFile(Path("collector.err")).find("rebound"), std::string::npos);
}

} // namespace
