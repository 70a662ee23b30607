// The live page on the collector's endpoint (MetricsServer with the page's
// routes) over a loopback port: the page's files with their policy, the
// JSON, /metrics still there, paths matched as written, other methods 405,
// a route's own 404 reason kept.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <string>

#include "metrics_server.h"
#include "page_api.h"
#include "page_assets.h"
#include "page_state.h"

namespace {

// Runs a MetricsServer with the page's routes inside the test process and talks to it with an HTTP
// client over loopback. Served builds the page state, the api on top of it and the server on top
// of the api's routes, then adds one meter that has had no round yet. One test walks a table of
// GET paths and then looks at headers and embedded files; the other sends POST, DELETE and HEAD.
// Each test makes its own Served, so nothing carries over between them.
hostlib::WallTime Now() { return {std::chrono::system_clock::now(), "now"}; }

// The members are built in declaration order: api is given state, and the server's initializer
// calls api.Routes(). Moving server above either of them would use an object that is not built
// yet.
struct Served {
    page::PageState state{false};
    page::PageApi api{state, {{"m1", "line1", 11, 5}}, "", Now};
    hostlib::MetricsServer server;

    Served() : server(Settings(), [] { return std::string("# metrics\n"); }, api.Routes())
    {
        state.MeterAdded({"m1", "line1", 3, 11});
    }
    static hostlib::MetricsSettings Settings()
    {
        hostlib::MetricsSettings s;
        // Port 0 lets the system pick a free port, so runs side by side do not collide; Client()
        // asks the server which port it got.
        s.port = 0;
        s.timeoutMs = 1000;
        return s;
    }
    httplib::Client Client() const
    {
        httplib::Client c("127.0.0.1", server.Port());
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        return c;
    }
};

TEST(PageServer, ServesThePageItsFilesAndItsJsonBesideTheMetrics)
{
    Served s;
    auto c = s.Client();
    struct Case {
        const char* path;
        int status;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<script src=\"/page.js\" defer></script>"},
        {"/page.js", 200, "application/javascript; charset=utf-8", "textContent"},
        {"/page.css", 200, "text/css; charset=utf-8", ".meter"},
        {"/uPlot.iife.min.js", 200, "application/javascript; charset=utf-8", ""},
        {"/uPlot.min.css", 200, "text/css; charset=utf-8", ""},
        {"/api/state", 200, "application/json; charset=utf-8", "\"name\":\"m1\""},
        {"/api/history?meter=m1", 404, "application/json; charset=utf-8", "no history"},
        {"/api/history?meter=m1&limit=x", 400, "application/json; charset=utf-8", "limit must be"},
        {"/api/history?meter=nobody", 404, "application/json; charset=utf-8", "no meter named"},
        {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "# metrics"},
        {"/pageXjs", 404, "text/plain", "the live page is at /, the metrics at /metrics"},
        {"/index.html", 404, "text/plain", "the live page is at /"},
        {"/api/state/", 404, "text/plain", "the live page is at /"},
    };
    for (const auto& k : cases) {
        const auto r = c.Get(k.path);
        // Stops the test when no response came at all, since the lines below dereference it.
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path << "\n" << r->body.substr(0, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), k.type) << k.path;
        EXPECT_NE(r->body.find(k.body), std::string::npos) << k.path << "\n" << r->body.substr(0, 200);
    }
    const auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(c.Get("/api/state")->get_header_value("Cache-Control"), "no-store");
    // Every embedded file is served whole.
    for (std::size_t i = 0; i < page::kPageAssetCount; ++i) {
        const auto r = c.Get(page::kPageAssets[i].path);
        ASSERT_TRUE(r) << page::kPageAssets[i].path;
        EXPECT_EQ(r->body.size(), page::kPageAssets[i].size) << page::kPageAssets[i].path;
    }
}

TEST(PageServer, ReadOnlyOtherMethodsAre405)
{
    Served s;
    auto c = s.Client();
    for (const char* path : {"/", "/api/state", "/api/history", "/metrics"}) {
        const auto post = c.Post(path, "x", "text/plain");
        ASSERT_TRUE(post) << path;
        EXPECT_EQ(post->status, 405) << path;
        EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD") << path;
        EXPECT_EQ(post->body, std::string("405 method not allowed: ") + path + " answers GET and HEAD\n");
        const auto del = c.Delete(path);
        ASSERT_TRUE(del) << path;
        EXPECT_EQ(del->status, 405) << path;
    }
    // HEAD is the other method that Allow names: it gets the status of a GET, with no body.
    const auto head = c.Head("/api/state");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
}

} // namespace
