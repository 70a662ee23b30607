// The Prometheus endpoint on a loopback port: GET /metrics answers the
// exposition, other paths 404, other methods 405, other Host names 421;
// garbage and slow clients neither stop it, nor hold up the exports'
// callers or other clients.
#include <gtest/gtest.h>

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "export_test_record.h"
#include "metrics_exposition.h"
#include "metrics_server.h"
#include "setup_error.h"
#include "slow_clients.h"

namespace {

using namespace std::chrono_literals;

const hostlib::ExportMeter kMeter{"m1", "line1", 3, 11};

struct Served {
    hostlib::MetricsExposition exposition;
    hostlib::MetricsServer server;

    explicit Served(hostlib::MetricsSettings s = Settings())
        : server(s, [this] { return exposition.Render(); })
    {
        exposition.MeterAdded(kMeter);
        exposition.RoundCompleted(kMeter, {std::chrono::system_clock::now(), ""}, export_test::FixedRecord(),
                                  Json::Value(), Json::Value(Json::arrayValue), {});
    }
    static hostlib::MetricsSettings Settings()
    {
        hostlib::MetricsSettings s;
        s.port = 0;
        s.timeoutMs = 500;
        return s;
    }
};

httplib::Client ClientOf(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    return c;
}

TEST(MetricsServer, AnswersGetMetricsAndRefusesEverythingElse)
{
    Served s;
    auto c = ClientOf(s.server.Port());
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r->body.find("dds3366d_current_amperes{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 10.504\n"),
              std::string::npos);
    r = c.Head("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/", 404},        {"GET", "/metrics/x", 404}, {"GET", "/metricsx", 404},
        {"POST", "/metrics", 405}, {"PUT", "/metrics", 405},   {"DELETE", "/metrics", 405},
        {"PATCH", "/metrics", 405}, {"OPTIONS", "/metrics", 405}, {"POST", "/other", 404},
    };
    for (const auto& k : cases) {
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        const auto res = c.send(req);
        ASSERT_TRUE(res) << k.method << " " << k.path;
        EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
        if (k.status == 405) {
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
    }
}

TEST(MetricsServer, GarbageAndSlowClientsHoldUpNeitherTheExportsNorLaterScrapes)
{
    Served s;
    const int port = s.server.Port();
    // Garbage: a bad request line gets 400 and the connection closes.
    int fd = test_support::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string garbage = "\x16\x03\x01\x02 nonsense\r\n\r\n";
    ASSERT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    char buf[256] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    EXPECT_TRUE(n <= 0 || std::string(buf, static_cast<std::size_t>(n)).find(" 400 ") != std::string::npos) << buf;

    // Slow clients: more than its threads, each sending half a request and then nothing.
    std::vector<int> slow;
    for (int i = 0; i < 8; ++i) {
        const int f = test_support::ConnectLoopback(port);
        ASSERT_GE(f, 0);
        const std::string half = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        ASSERT_EQ(write(f, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        slow.push_back(f);
    }
    // The exports' callers (the polling threads) are not held up meanwhile.
    auto calls = std::async(std::launch::async, [&s] {
        for (int i = 0; i < 100; ++i) {
            s.exposition.RequestDone("line1", 0.02, hostlib::Outcome::Ok);
            s.exposition.RoundCompleted(kMeter, {std::chrono::system_clock::now(), ""}, export_test::FixedRecord(),
                                        Json::Value(), Json::Value(Json::arrayValue), {});
        }
    });
    EXPECT_EQ(calls.wait_for(10s), std::future_status::ready);
    // Once the slow ones have timed out, a scrape is answered.
    auto c = ClientOf(port);
    c.set_read_timeout(20, 0);
    const auto r = c.Get("/metrics");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("dds3366d_rounds_total{meter=\"m1\",bus=\"line1\",data_id=\"11\",result=\"completed\"} 101"),
              std::string::npos);
    for (const int f : slow) {
        close(f);
    }
}

// Slowloris: clients that send a byte every half second, each within its
// deadline, fewer and far more than the endpoint's threads.
TEST(MetricsServer, SlowClientsLeaveScrapesAnsweredAtOnce)
{
    for (const int slow : {2, 2000}) {
        auto settings = Served::Settings();
        settings.threads = 2;
        settings.timeoutMs = 20000; // none of them reaches its deadline during the scrapes
        Served s(settings);
        test_support::SlowClients clients(s.server.Port(), slow, 500ms);
        ASSERT_EQ(clients.Connected(), static_cast<std::size_t>(slow));
        std::this_thread::sleep_for(600ms); // every slow client has sent its first bytes
        for (int i = 0; i < 5; ++i) {
            const auto a = test_support::TimedGet(s.server.Port(), "/metrics", 1000ms);
            EXPECT_EQ(a.status, 200) << slow << " slow clients, scrape " << i;
            EXPECT_LT(a.took, 1000ms) << slow << " slow clients, scrape " << i;
        }
    }
}

// The timeout runs from the accept to the end of the request head, however
// the client paces its bytes.
TEST(MetricsServer, ARequestHeadLateAsAWholeIsDroppedAtItsDeadline)
{
    auto settings = Served::Settings();
    settings.timeoutMs = 500;
    Served s(settings);
    const int fd = test_support::ConnectLoopback(s.server.Port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    std::string answer;
    for (const char c : head) {
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            break;
        }
    }
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    const auto took = std::chrono::steady_clock::now() - start;
    close(fd);
    ASSERT_GT(n, 0);
    answer.assign(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3000ms); // not one timeout per byte (that would be 30 s and more)
}

// DNS rebinding: a page that has its own name resolve to the unit reaches
// the endpoint under that name, and gets nothing.
TEST(MetricsServer, OnlyItsOwnHostNamesAreAnsweredAndEveryAnswerSaysNosniff)
{
    auto settings = Served::Settings();
    settings.allowedHosts = {"meter.lan", "::2"};
    Served s(settings);
    const std::string port = std::to_string(s.server.Port());
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, 200}, {"127.0.0.1", 200},         {"localhost:" + port, 200},
        {"LocalHost.:80", 200},     {"[::1]:" + port, 200},     {"meter.lan", 200},
        {"METER.lan:" + port, 200}, {"[::2]", 200},             {"evil.example", 421},
        {"evil.example:" + port, 421}, {"127.0.0.1.evil.example", 421}, {"localhost.evil.example", 421},
        {"meter.lan.evil.example", 421}, {"[::3]:" + port, 421},
    };
    auto c = ClientOf(s.server.Port());
    for (const auto& k : cases) {
        const auto r = c.Get("/metrics", httplib::Headers{{"Host", k.host}});
        ASSERT_TRUE(r) << k.host;
        EXPECT_EQ(r->status, k.status) << k.host;
        EXPECT_EQ(r->body.find("dds3366d_") != std::string::npos, k.status == 200) << k.host;
    }
    // Every answer: no sniffing, no caching.
    for (const char* path : {"/metrics", "/nothing"}) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
            for (const char* host : {"127.0.0.1", "evil.example"}) {
                httplib::Request req;
                req.method = method;
                req.path = path;
                req.headers = {{"Host", host}};
                const auto r = c.send(req);
                ASSERT_TRUE(r) << method << " " << path << " " << host;
                EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << method << path << host;
                EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << method << path << host;
                EXPECT_EQ(r->get_header_value_count("Cache-Control"), 1u) << method << path << host;
            }
        }
    }
}

TEST(MetricsServer, APortInUseIsOneClearLine)
{
    Served first;
    hostlib::MetricsSettings s;
    s.port = first.server.Port();
    try {
        hostlib::MetricsServer second(s, [] { return std::string(); });
        FAIL() << "listened twice on one port";
    } catch (const hostlib::SetupError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("metrics: cannot listen on 127.0.0.1:" + std::to_string(s.port), 0), 0u)
            << e.what();
    }
}

} // namespace
