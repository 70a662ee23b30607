/*
 * Turns the [mqtt] and [metrics] settings into live objects and joins them in fanout_, which
 * Sink() hands out. The constructor builds them in the order they need each other: publisher,
 * exposition, page with its routes, then the server that renders the exposition and takes the
 * routes. SettingsChecked, CountHistoryFailures and AddHistory feed the page or the exposition
 * afterwards, and do nothing where that was not built. Start connects the publisher; Stop ends it
 * and then drops the server, whose rendering reaches into the other objects through bare pointers.
 */
#include "collector_exports.h"

#include <unistd.h>

#include "exposition_text.h"
#include "history_store.h"
#include "metrics_exposition.h"
#include "note.h"
#include "page_api.h"
#include "page_state.h"
#include "setup_error.h"
#include "wall_time.h"

#ifdef DDS_HOSTLIB_EXPORTS
#include "metrics_server.h"
#include "mqtt_metrics.h"
#include "mqtt_publisher.h"
#endif

namespace collect {

namespace {

std::string HostName()
{
    // Zeroed, with the last byte kept back from gethostname, so a name that had to be cut short
    // still ends in a null.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return "localhost";
    }
    return host;
}

} // namespace

std::string PageUrlForOthers(const std::optional<hostlib::MetricsSettings>& metrics)
{
    if (!metrics || !metrics->page) {
        return {};
    }
    std::string host = metrics->host;
    if (host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0) {
        return {};
    }
    // A wildcard address is good for listening but not for connecting, so the machine's own name
    // takes its place.
    if (host == "0.0.0.0" || host == "::" || host.empty()) {
        host = HostName();
    } else if (host.find(':') != std::string::npos) {
        // The brackets keep the colons of an IPv6 address apart from the one before the port: a::b
        // with port 9100 becomes [a::b]:9100.
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(metrics->port) + "/";
}

CollectorExports::CollectorExports(const CollectorConfig& config)
{
    if (const auto it = config.where.find("mqtt"); it != config.where.end()) {
        mqttWhere_ = it->second;
    }
#ifdef DDS_HOSTLIB_EXPORTS
    // Used in the MQTT topics and the exposition alike, so both name the site the same way. With
    // siteTopics, a prefix "meters" and a site "north" give "meters/north".
    const std::string site = config.site.empty() ? HostName() : config.site;
    if (config.mqtt) {
        hostlib::MqttSettings mqtt = *config.mqtt;
        if (mqtt.siteTopics) {
            mqtt.topicPrefix += "/" + site;
        }
        // A URL from the configuration wins. The derived one may be empty too, when no page is
        // served or only on loopback.
        if (mqtt.configurationUrl.empty()) {
            mqtt.configurationUrl = PageUrlForOthers(config.metrics);
        }
        try {
            mqtt_ = std::make_unique<hostlib::MqttPublisher>(std::move(mqtt));
        } catch (const hostlib::SetupError& e) {
            throw hostlib::SetupError(AtKey(config, "mqtt", e.what()));
        }
        fanout_.Add(*mqtt_);
    }
    if (config.metrics) {
        exposition_ = std::make_unique<hostlib::MetricsExposition>("dds3366d", site);
        if (mqtt_) {
            // Holds a bare pointer to the publisher, called at each rendering. It stays valid
            // because Stop destroys the server before mqtt_ goes.
            exposition_->AddFamilies([mqtt = mqtt_.get()](std::string& out, const std::string& labels) {
                hostlib::AppendMqttFamilies(out, mqtt->Stats(), labels);
            });
        }
        std::vector<hostlib::HttpRoute> routes;
        if (config.metrics->page) {
            page_ = std::make_unique<page::PageState>(!config.history.empty());
            std::vector<page::PageMeter> meters;
            for (const auto& bus : config.buses) {
                for (const auto& m : bus.meters) {
                    meters.push_back({m.name, bus.name, m.dataId, m.interval});
                }
            }
            pageApi_ = std::make_unique<page::PageApi>(*page_, std::move(meters), config.history, [] {
                return hostlib::WallTimeOf(std::chrono::system_clock::now());
            });
            routes = pageApi_->Routes();
            fanout_.Add(*page_);
        }
        try {
            // Built last, since the routes are moved into it and its callback needs the exposition
            // in place.
            server_ = std::make_unique<hostlib::MetricsServer>(
                *config.metrics, [exposition = exposition_.get()] { return exposition->Render(); },
                std::move(routes));
        } catch (const hostlib::SetupError& e) {
            throw hostlib::SetupError(AtKey(config, "metrics", e.what()));
        }
        fanout_.Add(*exposition_);
    }
#else
    // A configuration that asks for an export ends the setup here, rather than running without it
    // unnoticed.
    if (config.mqtt || config.metrics) {
        throw hostlib::SetupError(config.path + ": this collector is built without the MQTT and Prometheus exports "
                                                "(libmosquitto or cpp-httplib were missing)");
    }
#endif
}

CollectorExports::~CollectorExports() { Stop(); }

void CollectorExports::SettingsChecked(const std::string& meter, const hostlib::SettingsCheck& check)
{
    if (page_) {
        page_->SetThresholds(meter, check.thresholds);
    }
}

// `failures` is kept and called at each rendering, not here, so whatever it refers to has to live
// until Stop has dropped the server.
void CollectorExports::CountHistoryFailures(std::function<unsigned long()> failures)
{
    if (!exposition_) {
        return;
    }
    exposition_->AddFamilies([failures = std::move(failures)](std::string& out, const std::string& labels) {
        const std::string name = "dds3366d_history_store_failures_total";
        hostlib::AppendFamily(out, name, "counter",
                              "Writes of the history file that failed (their records stayed queued for the next)");
        hostlib::AppendSample(out, name, labels, std::to_string(failures()));
    });
}

// Only a reference to the history is kept, so the store must outlive the server, which Stop ends.
void CollectorExports::AddHistory(const hostlib::HistoryStore& history)
{
    if (!exposition_) {
        return;
    }
    exposition_->AddFamilies([&history](std::string& out, const std::string& labels) {
        // Taken once per rendering, so all the samples below come from the same state.
        const auto g = history.GuardState();
        hostlib::AppendFamily(out, "dds3366d_history_records_paused", "gauge",
                              "1 while the history's file system is below history_min_free_mb: records are not "
                              "stored one by one, the buckets go on");
        hostlib::AppendSample(out, "dds3366d_history_records_paused", labels, g.rawPaused ? "1" : "0");
        // Where the free space is not known the family is left out altogether; a 0 would read as a
        // full disk.
        if (g.freeBytes) {
            hostlib::AppendFamily(out, "dds3366d_history_free_bytes", "gauge",
                                  "Bytes free on the history's file system at the last flush");
            hostlib::AppendSample(out, "dds3366d_history_free_bytes", labels, std::to_string(*g.freeBytes));
        }
        hostlib::AppendFamily(out, "dds3366d_history_clock_held_records_total", "counter",
                              "Records not stored because the clock was before the build or well behind the "
                              "meter's newest record");
        hostlib::AppendSample(out, "dds3366d_history_clock_held_records_total", labels, std::to_string(g.clockHeld));
    });
}

void CollectorExports::Start()
{
#ifdef DDS_HOSTLIB_EXPORTS
    if (mqtt_) {
        try {
            mqtt_->Start();
        } catch (const hostlib::SetupError& e) {
            // The configuration is not kept after the constructor, so the place of [mqtt] in the
            // file comes from the copy in mqttWhere_.
            throw hostlib::SetupError(mqttWhere_.empty() ? std::string(e.what()) : mqttWhere_ + ": " + e.what());
        }
        started_ = true;
    }
#endif
}

void CollectorExports::Stop()
{
    if (stopped_) {
        return;
    }
    // Set before the work, so that the destructor's call after an explicit Stop returns at once
    // and the counts are noted a single time.
    stopped_ = true;
#ifdef DDS_HOSTLIB_EXPORTS
    if (mqtt_) {
        mqtt_->Stop();
    }
    // Read after the publisher's own Stop, so the counts include what it still did while stopping.
    // After a failed Start there is no note, as started_ is still false.
    if (mqtt_ && started_) {
        const auto s = mqtt_->Stats();
        Note("mqtt: " + std::to_string(s.acknowledged) + " messages acknowledged by the broker, " +
             std::to_string(s.dropped) + " dropped while it was away, " + std::to_string(s.queued) +
             " left unsent at the stop" +
             (s.queued > 0 && !mqtt_->Settings().outboxFile.empty()
                  ? ", kept in " + mqtt_->Settings().outboxFile + " for the next start"
                  : std::string()));
    }
    server_.reset(); // before the exposition it renders
#endif
}

} // namespace collect
