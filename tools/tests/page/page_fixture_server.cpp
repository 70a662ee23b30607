// The live page over a fixed site whose names and texts are hostile markup,
// for the browser test: the collector's configuration only takes plain
// names, so this serves what it cannot produce, through the same page state,
// API and HTTP server. Serves on 127.0.0.1 until SIGTERM or SIGINT.
//
//   page_fixture_server PORT     (0: any free port; "listening on PORT" on standard output)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "export_test_record.h"
#include "metrics_server.h"
#include "page_api.h"
#include "page_state.h"

namespace {

volatile sig_atomic_t stopped = 0;

void OnStop(int) { stopped = 1; }

Json::Value AlarmEvent(const std::string& id, const std::string& text, bool active)
{
    Json::Value e;
    e["op"] = "CheckThresholdBool";
    e["level"] = 2;
    e["signalName"] = "<b>电压</b>";
    e["alarmId"] = id;
    e["valueText"] = "253.4";
    e["alarmText"] = text;
    e["active"] = active;
    return e;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: page_fixture_server PORT\n");
        return 2;
    }
    const auto now = [] { return hostlib::WallTime{std::chrono::system_clock::now(), "2027-01-16T12:00:00+00:00"}; };
    const hostlib::ExportMeter hostile{"<script>window.__pwned=1</script>meter", "<img src=x onerror=\"window.__pwned=2\">",
                                       1, 7};
    const hostlib::ExportMeter plain{"plain-meter", "<img src=x onerror=\"window.__pwned=2\">", 2, 8};
    page::PageState state(false);
    state.MeterAdded(hostile);
    state.MeterAdded(plain);
    Json::Value events(Json::arrayValue);
    events.append(AlarmEvent("<svg onload=\"window.__pwned=3\">U001", "<i>over</i> & \"above\"", true));
    // A round an hour before: the current one closes that hour, whose energy
    // the page shows (marked as a gap: the rounds before it are missing).
    const auto earlier = hostlib::WallTime{std::chrono::system_clock::now() - std::chrono::seconds(3700), ""};
    hostlib::MeterEnergy energy(hostile.interval);
    const auto round = [&](const hostlib::WallTime& at, const Json::Value& roundEvents) {
        const auto record = export_test::FixedRecord();
        state.RoundCompleted(hostile, at, record, Json::Value(), roundEvents, energy.Round(at, record));
    };
    round(earlier, Json::Value(Json::arrayValue));
    round(now(), events);
    state.RoundFailed(plain, now(), hostlib::RoundEnd::Timeout, "<script>window.__pwned=4</script>no reply");
    state.MeterOnline(plain, now(), false);
    state.SetThresholds(hostile.name, {{"<b>电压</b>", "voltage", "<svg onload=\"window.__pwned=3\">U001", "Up", true, 2,
                                        "<u>250</u>", "245"}});

    page::PageApi api(state, {{hostile.name, hostile.bus, hostile.dataId, 5}, {plain.name, plain.bus, plain.dataId, 5}},
                      "", now);
    hostlib::MetricsSettings settings;
    settings.port = std::atoi(argv[1]);
    hostlib::MetricsServer server(settings, [] { return std::string(); }, api.Routes());
    std::printf("listening on %d\n", server.Port());
    std::fflush(stdout);
    signal(SIGTERM, OnStop);
    signal(SIGINT, OnStop);
    while (!stopped) {
        usleep(100000);
    }
    return 0;
}
