// The exports against real servers on loopback ports, each started and
// stopped by its test: a mosquitto broker (plain, with a password file, with
// a TLS listener whose certificates the test makes with openssl) captured by
// mosquitto_sub, `promtool check metrics` on a scrape, and a Prometheus
// server that scrapes the endpoint and answers through its query API. The
// exports are fed by the test itself, as the collector's polling threads
// feed them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "child_process.h"
#include "exact_values.h"
#include "export_test_record.h"
#include "export_units.h"
#include "json_text.h"
#include "metrics_exposition.h"
#include "metrics_server.h"
#include "mqtt_metrics.h"
#include "mqtt_publisher.h"
#include "setup_error.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const hostlib::ExportMeter kMeter{"m1", "line1", 3, 11};

// ---- servers and folders ---------------------------------------------------

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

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

void Require(const char* path, const char* what)
{
    ASSERT_TRUE(path[0] != '\0' && fs::exists(path)) << what << " not installed; run ./dev setup";
}

class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dds3366d-exports.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        children_.clear(); // stops them by pid
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }

    // A process of the test, its output in <name>.out / <name>.err.
    e2e::Child& Start(const std::string& name, const std::vector<std::string>& argv)
    {
        children_[name] = std::make_unique<e2e::Child>(argv, Path(name + ".out"), Path(name + ".err"), dir_);
        return *children_[name];
    }
    void Stop(const std::string& name)
    {
        auto it = children_.find(name);
        if (it != children_.end()) {
            it->second->Stop();
            children_.erase(it);
        }
    }
    e2e::Result Run(const std::vector<std::string>& argv) { return e2e::Run(argv, dir_, 60000ms, dir_); }

    std::string dir_;
    std::map<std::string, std::unique_ptr<e2e::Child>> children_;
};

// ---- MQTT ------------------------------------------------------------------

struct Message {
    bool retained = false;
    std::string topic;
    std::string payload;
};

class MqttTest : public ExportsTest {
protected:
    void SetUp() override
    {
        ExportsTest::SetUp();
        Require(MOSQUITTO_PATH, "mosquitto");
        Require(MOSQUITTO_SUB_PATH, "mosquitto_sub");
        port_ = FreePort();
    }

    // The broker on port_ with the given listener settings; persistent, so
    // that a restart keeps the capture's session and the messages queued for it.
    void StartBroker(const std::string& listener = "allow_anonymous true\n")
    {
        Write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" + listener +
                                    "persistence true\npersistence_location " + dir_ + "/\nuser " + UserName() +
                                    "\nlog_dest stderr\n");
        auto& b = Start("broker", {MOSQUITTO_PATH, "-c", Path("mosquitto.conf")});
        ASSERT_TRUE(e2e::WaitFor([&] { return PortOpen(port_) || !b.Running(); }, 10s));
        ASSERT_TRUE(b.Running()) << e2e::ReadFile(Path("broker.err"));
    }

    // mosquitto_sub with a session of its own that outlives broker restarts
    // (-c, QoS 1): "<retain> <topic> <payload>" per line.
    void StartCapture(const std::vector<std::string>& extra = {})
    {
        ++captures_;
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
        for (int i = 1; i <= captures_; ++i) {
            for (const auto& line : e2e::Lines(e2e::ReadFile(Path("capture" + std::to_string(i) + ".out")))) {
                Message m;
                m.retained = line.rfind("1 ", 0) == 0;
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
    bool WaitForCount(const std::string& topic, std::size_t n, std::chrono::milliseconds limit = 20s) const
    {
        return e2e::WaitFor([&] { return On(topic).size() >= n; }, limit);
    }
    // Until the capture is subscribed: a marker message seen.
    void WaitCaptureReady(const std::vector<std::string>& extra = {})
    {
        Require(MOSQUITTO_PUB_PATH, "mosquitto_pub");
        const bool seen = e2e::WaitFor(
            [&] {
                std::vector<std::string> argv = {MOSQUITTO_PUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_),
                                                 "-t", "dds3366d/ready", "-m", "x", "-q", "1"};
                argv.insert(argv.end(), extra.begin(), extra.end());
                Run(argv);
                return e2e::WaitFor([&] { return !On("dds3366d/ready").empty(); }, 300ms);
            },
            10s);
        ASSERT_TRUE(seen) << e2e::ReadFile(Path("capture" + std::to_string(captures_) + ".err"));
    }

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
        const auto r = e2e::Run({"/usr/bin/id", "-un"}, "/tmp", 5000ms);
        return r.status == 0 && !r.out.empty() ? r.out.substr(0, r.out.find('\n')) : (u != nullptr ? u : "root");
    }

    int port_ = 0;
    int captures_ = 0;
};

// A record of round n: each value different from round to round.
std::vector<unsigned char> RecordOfRound(int n)
{
    return export_test::RecordOf({{0, 0}, {1, static_cast<uint16_t>(100000 + n)}, {6, static_cast<uint16_t>(2200 + n)},
                                  {7, 0}, {8, static_cast<uint16_t>(10500 + n)}, {9, 0xFFFF},
                                  {10, static_cast<uint16_t>(0xFFFF - n)}, {11, 0xFC33}, {12, 5001},
                                  {500, 0x59}, {501, 0x07}, {502, 0x23}, {504, 0x18}, {505, 0x12}, {506, 0x26},
                                  {507, 3}, {550, 0x0140}});
}

void Feed(hostlib::ExportSink& sink, int n)
{
    sink.RoundCompleted(kMeter, {std::chrono::system_clock::now(), "round-" + std::to_string(n)}, RecordOfRound(n),
                        Json::Value(), Json::Value(Json::arrayValue));
}

// The round number of a state message ("time":"round-<n>"), or -1.
int RoundOf(const std::string& payload)
{
    Json::Value v;
    std::string error;
    if (!hostlib::ParseJsonText(payload, v, error)) {
        return -1;
    }
    const std::string t = v["time"].asString();
    return t.rfind("round-", 0) == 0 ? std::atoi(t.c_str() + 6) : -1;
}

std::vector<unsigned char> Unhex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Every value of a state message is the record's, decoded at full precision,
// written as the meter's decimals.
void ExpectExactValues(const std::string& payload, const std::vector<unsigned char>& record)
{
    Json::Value v;
    std::string error;
    ASSERT_TRUE(hostlib::ParseJsonText(payload, v, error)) << error;
    EXPECT_EQ(Unhex(v["record"].asString()), record);
    int checked = 0;
    for (const auto& x : hostlib::DecodeExactValues(record.data(), record.size())) {
        const auto* unit = hostlib::FindExportUnit(x.entry->metric);
        if (unit->kind == hostlib::ExportKind::Clock) {
            continue;
        }
        const std::string key = "\"" + std::string(x.entry->metric) + "\":{";
        const std::string expected = unit->kind == hostlib::ExportKind::Code
                                         ? key + "\"code\":" + std::to_string(x.word)
                                         : key + "\"value\":" + x.text + (x.entry->unit[0] ? ",\"unit\":\"" : "}") +
                                               x.entry->unit;
        EXPECT_NE(payload.find(expected), std::string::npos) << expected << "\n" << payload;
        ++checked;
    }
    EXPECT_EQ(checked, 13);
    EXPECT_EQ(v["meter_clock"].asString(), hostlib::MeterClockText(hostlib::DecodeExactValues(record.data(), 65)));
}

TEST_F(MqttTest, StateMessagesCarryTheExactValuesAndTheStatusIsRetained)
{
    StartBroker();
    StartCapture();
    WaitCaptureReady();
    {
        hostlib::MqttPublisher pub(Settings());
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
        }
        EXPECT_EQ(states[0].payload.find("\"current\":{\"value\":10.501,\"unit\":\"A\"}") != std::string::npos, true);
        // availability + 5 states
        EXPECT_TRUE(e2e::WaitFor([&] { return pub.Stats().acknowledged == 6; }, 5s)) << pub.Stats().acknowledged;
        pub.Stop();
    }
    ASSERT_TRUE(WaitForCount("dds3366d/status", 2));
    const auto status = On("dds3366d/status");
    EXPECT_EQ(status[0].payload, "online");
    EXPECT_EQ(status.back().payload, "offline");
    EXPECT_EQ(On("dds3366d/m1/availability").at(0).payload, "online");

    // A late subscriber gets the retained ones: the last state, offline.
    StopCapture();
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
    s.queueLimit = 50;
    hostlib::MqttPublisher pub(s);
    pub.MeterAdded(kMeter);
    pub.Start();
    for (int n = 1; n <= 20; ++n) {
        Feed(pub, n);
    }
    ASSERT_TRUE(WaitForCount("dds3366d/m1/state", 20));
    ASSERT_TRUE(e2e::WaitFor([&] { return pub.Stats().queued == 0; }, 5s));

    StopCapture();
    Stop("broker"); // SIGTERM: it saves the capture's session
    ASSERT_TRUE(e2e::WaitFor([&] { return !pub.Stats().connected; }, 10s));
    for (int n = 21; n <= 100; ++n) {
        Feed(pub, n); // polling goes on: each call returns at once
    }
    const auto away = pub.Stats();
    EXPECT_EQ(away.queued, 50u);
    EXPECT_EQ(away.dropped, 30u); // rounds 21..50, the oldest

    StartBroker();
    StartCapture();
    auto live = [&] {
        std::size_t n = 0;
        for (const auto& m : On("dds3366d/m1/state")) {
            n += m.retained ? 0 : 1;
        }
        return n;
    };
    ASSERT_TRUE(e2e::WaitFor([&] { return live() >= 70; }, 20s)) << live();
    ASSERT_TRUE(e2e::WaitFor([&] { return pub.Stats().queued == 0; }, 5s));
    // As forwarded live; the capture's new subscription also gets the retained state again.
    std::vector<int> rounds;
    for (const auto& m : On("dds3366d/m1/state")) {
        if (!m.retained) {
            rounds.push_back(RoundOf(m.payload));
        }
    }
    std::vector<int> expected;
    for (int n = 1; n <= 100; ++n) {
        if (n <= 20 || n > 50) {
            expected.push_back(n);
        }
    }
    EXPECT_EQ(rounds, expected);
    EXPECT_EQ(pub.Stats().connections, 2u);
    pub.Stop();
}

TEST_F(MqttTest, ABrokerDownAtStartGetsTheQueueOnceItIsUp)
{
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
    StartBroker("allow_anonymous true\ncafile " + Path("ca.crt") + "\ncertfile " + Path("server.crt") +
                "\nkeyfile " + Path("server.key") + "\nrequire_certificate true\n");
    const std::vector<std::string> tls = {"--cafile", Path("ca.crt"), "--cert", Path("client.crt"), "--key",
                                          Path("client.key")};
    StartCapture(tls);
    WaitCaptureReady(tls);

    // A server certificate of another CA: one line at start.
    {
        auto s = Settings();
        s.caFile = Path("other-ca.crt");
        s.certFile = Path("client.crt");
        s.keyFile = Path("client.key");
        hostlib::MqttPublisher pub(s);
        try {
            pub.Start();
            FAIL() << "TLS accepted a server of another CA";
        } catch (const hostlib::SetupError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("mqtt: TLS with 127.0.0.1:" + std::to_string(port_) + " failed: ", 0), 0u) << what;
            EXPECT_NE(what.find("certificate verify failed"), std::string::npos) << what;
        }
    }
    // A CA file that is not there: at construction.
    {
        auto s = Settings();
        s.caFile = Path("missing.crt");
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
    ASSERT_TRUE(e2e::WaitFor([&] { return pub.Stats().queued == 0 && pub.Stats().acknowledged == 2; }, 10s));
    const auto r = Run({MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(port_), "-t",
                        "homeassistant/#", "-F", "%r %t %p", "-W", "2"});
    const auto lines = e2e::Lines(r.out);
    EXPECT_EQ(lines.size(), 10u) << r.out;
    EXPECT_NE(r.out.find("1 homeassistant/sensor/dds3366d_m1/voltage/config {\"name\":\"Voltage\""),
              std::string::npos)
        << r.out;
}

// ---- Prometheus -------------------------------------------------------------

class PrometheusTest : public ExportsTest {
protected:
    void SetUp() override
    {
        ExportsTest::SetUp();
        hostlib::MetricsSettings s;
        s.port = 0;
        server_ = std::make_unique<hostlib::MetricsServer>(s, [this] { return exposition_.Render(); });
        exposition_.MeterAdded(kMeter);
        exposition_.AddFamilies([](std::string& out) { hostlib::AppendMqttFamilies(out, hostlib::MqttStats{}); });
        exposition_.RoundCompleted(kMeter, {std::chrono::system_clock::now(), ""}, export_test::FixedRecord(),
                                   Json::Value(), Json::Value(Json::arrayValue));
        exposition_.Retried(kMeter, 1);
        exposition_.RoundFailed(kMeter, {std::chrono::system_clock::now(), ""}, hostlib::RoundEnd::Timeout, "x");
        for (double d : {0.004, 0.03, 0.031, 0.6}) {
            exposition_.RequestDone("line1", d, hostlib::Outcome::Ok);
        }
    }
    void TearDown() override
    {
        server_.reset();
        ExportsTest::TearDown();
    }

    hostlib::MetricsExposition exposition_;
    std::unique_ptr<hostlib::MetricsServer> server_;
};

TEST_F(PrometheusTest, PromtoolChecksAScrape)
{
    Require(PROMTOOL_PATH, "promtool");
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(10, 0);
    const auto r = c.Get("/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    Write("scrape.txt", r->body);
    const auto check = Run({"/bin/sh", "-c", std::string(PROMTOOL_PATH) + " check metrics < scrape.txt"});
    EXPECT_EQ(check.status, 0) << check.out << check.err << "\n---\n" << r->body;
    EXPECT_EQ(check.out + check.err, "");
}

TEST_F(PrometheusTest, ARealServerScrapesTheVoltageAndSeesAnOfflineMetersSeriesGoStale)
{
    Require(PROMETHEUS_PATH, "prometheus");
    const int port = FreePort();
    Write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                            "  - job_name: dds3366d\n    static_configs:\n      - targets: ['127.0.0.1:" +
                                std::to_string(server_->Port()) + "']\n");
    auto& p = Start("prometheus", {PROMETHEUS_PATH, "--config.file=" + Path("prometheus.yml"),
                                   "--storage.tsdb.path=" + Path("data"),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port)});
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(5, 0);
    auto query = [&](const std::string& expr) {
        // null when the server does not answer (yet)
        Json::Value v;
        const auto r = c.Get("/api/v1/query", httplib::Params{{"query", expr}}, httplib::Headers{});
        std::string error;
        if (!r || r->status != 200 || !hostlib::ParseJsonText(r->body, v, error)) {
            return Json::Value();
        }
        return v["data"]["result"];
    };
    const std::string expr = "dds3366d_voltage_volts{meter=\"m1\",bus=\"line1\",data_id=\"11\"}";
    Json::Value result;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            result = query(expr);
            return result.isArray() && result.size() == 1;
        },
        60s))
        << e2e::ReadFile(Path("prometheus.err")) << (p.Running() ? "" : "(prometheus ended)");
    EXPECT_EQ(result[0]["value"][1].asString(), "220.7");
    EXPECT_EQ(result[0]["metric"]["job"].asString(), "dds3366d");
    EXPECT_EQ(query("dds3366d_current_amperes")[0]["value"][1].asString(), "10.504");
    EXPECT_EQ(query("dds3366d_forward_active_energy_joules_total")[0]["value"][1].asString(), "4320180000");

    // Offline: its series are no longer in a scrape, and Prometheus marks them stale.
    exposition_.MeterOnline(kMeter, {std::chrono::system_clock::now(), ""}, false);
    EXPECT_TRUE(e2e::WaitFor(
        [&] {
            const auto r = query(expr);
            return r.isArray() && r.size() == 0;
        },
        30s));
    EXPECT_EQ(query("dds3366d_meter_up")[0]["value"][1].asString(), "0");
}

} // namespace
