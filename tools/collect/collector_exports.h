// The site's exports as its configuration asks for them: the MQTT publisher
// ([mqtt]) and the Prometheus endpoint with its exposition ([metrics]) and
// the live page on the same endpoint (`page`, tools/page/page_api.h),
// behind one ExportSink that the meters' reports and the buses' transports
// call. Built before the buses, started once they are set up, stopped after
// they have ended.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collector_config.h"
#include "export_fanout.h"
#include "settings_check.h"

namespace hostlib {
class HistoryStore;
class MetricsExposition;
class MetricsServer;
class MqttPublisher;
}

namespace page {
class PageApi;
class PageState;
}

namespace collect {

// The live page's address as others reach it, for Home Assistant's device
// page: "" when it is not served, or served on loopback only; the host name
// for an endpoint on every interface.
std::string PageUrlForOthers(const std::optional<hostlib::MetricsSettings>& metrics);

class CollectorExports {
public:
    // Checks the settings and, for [metrics], listens. Throws
    // hostlib::SetupError with a one-line reason.
    explicit CollectorExports(const CollectorConfig& config);
    ~CollectorExports();
    CollectorExports(const CollectorExports&) = delete;
    CollectorExports& operator=(const CollectorExports&) = delete;

    // The sink of every export; null when the configuration asks for none.
    hostlib::ExportSink* Sink() { return fanout_.Empty() ? nullptr : &fanout_; }
    // A meter's settings as its check read them: the page draws its thresholds.
    void SettingsChecked(const std::string& meter, const hostlib::SettingsCheck& check);
    // With [metrics]: `failures` (the history store's failed writes) as
    // dds3366d_history_store_failures_total.
    void CountHistoryFailures(std::function<unsigned long()> failures);
    // The history's guards in /metrics, where it is served.
    void AddHistory(const hostlib::HistoryStore& history);
    // Connects to the broker: throws hostlib::SetupError when it refuses the
    // connection or TLS fails; a broker that is away is tried again later.
    void Start();
    // Flushes what is queued for a moment, says "offline", notes what was
    // published and dropped. Also done by the destructor.
    void Stop();

private:
    hostlib::ExportFanout fanout_;
    std::unique_ptr<hostlib::MetricsExposition> exposition_;
    std::unique_ptr<page::PageState> page_;
    std::unique_ptr<page::PageApi> pageApi_;
    std::unique_ptr<hostlib::MetricsServer> server_;
    std::unique_ptr<hostlib::MqttPublisher> mqtt_;
    std::string mqttWhere_; // "site.toml:20: [mqtt]", or empty
    bool started_ = false; // the start went through: the stop notes what became of the messages
    bool stopped_ = false;
};

} // namespace collect
