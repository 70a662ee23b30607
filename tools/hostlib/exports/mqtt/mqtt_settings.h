// The MQTT export's settings, as the collector's configuration fills them.
#pragma once

#include <cstddef>
#include <string>

namespace hostlib {

struct MqttSettings {
    std::string host = "127.0.0.1"; // the broker
    int port = 1883;
    std::string clientId;            // "": "dds3366d-collect-<host name>-<pid>"
    std::string topicPrefix = "dds3366d"; // topics: <prefix>/status, <prefix>/<meter>/...
    bool siteTopics = false;         // the front-end puts its site's name after the prefix
    std::string username;            // "": no user name (nor password)
    std::string password;
    std::string passwordFile;        // the password's file instead ("": none); read at start
    // TLS: on when `caFile` is set; `certFile` and `keyFile` (both or
    // neither) authenticate the collector to the broker.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    int keepaliveS = 30;
    std::size_t queueLimit = 1000;   // messages kept while the broker is away
    std::string outboxFile;          // the queue kept on disk across restarts ("": in memory only)
    double reconnectMinS = 1.0;      // first wait after a lost connection, doubled per failure
    double reconnectMaxS = 60.0;     // longest wait between attempts
    double startTimeoutS = 5.0;      // how long the start waits for the broker's answer
    bool homeAssistant = false;      // publish Home Assistant discovery messages
    std::string discoveryPrefix = "homeassistant";
    // The discovery's device block: who made the meters, and where the live
    // page is served to others ("": no link).
    std::string manufacturer = "unknown";
    std::string configurationUrl;
    std::string supportUrl;          // the discovery's origin: where to get help ("": none)
};

} // namespace hostlib
