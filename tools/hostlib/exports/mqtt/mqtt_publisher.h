// The MQTT export: an ExportSink that turns rounds into messages
// (mqtt_messages.h, ha_discovery.h) and publishes them with libmosquitto at
// QoS 1 from a thread of its own. Callers (the polling threads) only queue:
// a call never waits for the network. The connection thread connects,
// publishes the collector's retained "online" (the last will says
// "offline"), each meter's retained topics again (discovery if asked for,
// availability, last state, alarm states, energy: a broker restarted
// without persistence has lost them), and then the queue in
// order, each message kept until the broker acknowledged it. A lost
// connection is tried again with a back-off (doubling from reconnectMinS to
// reconnectMaxS); meanwhile the queue holds up to queueLimit messages and
// drops the oldest beyond that, counting them (mqtt_outbox.h). At a stop it
// flushes the queue for a moment, publishes "offline" and disconnects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export_sink.h"
#include "mqtt_messages.h"
#include "mqtt_outbox.h"
#include "mqtt_settings.h"

struct mosquitto;

namespace hostlib {

struct MqttStats {
    bool connected = false;
    std::size_t queued = 0;      // waiting or unacknowledged
    uint64_t acknowledged = 0;   // queued messages the broker took
    uint64_t dropped = 0;        // queued messages dropped while the queue was full
    uint64_t connections = 0;    // successful connections
};

class MqttPublisher : public ExportSink {
public:
    // Checks the settings (throws SetupError: a port out of range, a
    // certificate without its key, a password without a user name).
    explicit MqttPublisher(MqttSettings settings);
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Starts the connection thread and waits up to startTimeoutS for the
    // broker's first answer. Throws SetupError, in one line, when the broker
    // refuses the connection (user name or password, not authorised) or TLS
    // fails (certificate files, verification, handshake). A broker that
    // cannot be reached is noted and tried again in the background: the
    // messages wait in the queue.
    void Start();
    // Flushes the queue for up to `flushS` seconds while connected,
    // publishes "offline", disconnects and ends the thread. Called by the
    // destructor too.
    void Stop(double flushS = 2.0);

    MqttStats Stats() const;
    const MqttSettings& Settings() const { return settings_; }

    void MeterAdded(const ExportMeter& meter) override;
    void RoundCompleted(const ExportMeter& meter, const WallTime& time, const std::vector<unsigned char>& record,
                        const Json::Value& values, const Json::Value& events, const RoundEnergy& energy) override;
    void RoundFailed(const ExportMeter& meter, const WallTime& time, RoundEnd end,
                     const std::string& reason) override;
    void MeterOnline(const ExportMeter& meter, const WallTime& time, bool online) override;
    void RequestDone(const std::string& bus, double seconds, Outcome outcome) override;
    void Retried(const ExportMeter& meter, unsigned long count) override;

private:
    enum class Attempt { None, Connected, Refused, TlsFailed, Unreachable };
    struct Ended {
        bool wasUp = false;                   // the broker accepted the connection
        Attempt attempt = Attempt::Unreachable; // else: why not
        std::string detail;
    };

    void Run();
    // One connection, from connect to its loss or the stop.
    Ended Session();
    mosquitto* NewClient(std::string& error);
    // Connected: note it, publish "online".
    void Up(mosquitto* m);
    // For the meters not yet seen on this connection their retained topics
    // (discovery if asked for, availability, state, alarms, energy), then the queue,
    // up to the window of unacknowledged messages.
    void Send(mosquitto* m);
    // "offline" (a clean disconnect sends no will), then the disconnect.
    void Close(mosquitto* m);
    // The reason of a failed libmosquitto call.
    std::string Reason(int rc) const;
    void Enqueue(std::vector<MqttMessage> messages);
    void FirstAttempt(Attempt a, const std::string& detail);
    std::string Where() const;

    static void OnConnect(mosquitto* m, void* self, int rc);
    static void OnPublish(mosquitto* m, void* self, int mid);
    static void OnLog(mosquitto* m, void* self, int level, const char* text);

    MqttSettings settings_;
    std::string clientId_;

    mutable std::mutex mutex_; // everything below but the thread's own
    std::condition_variable wake_;
    MqttMessages messages_;
    MqttOutbox outbox_;
    std::vector<ExportMeter> meters_;   // for discovery, in order of addition
    std::vector<std::string> undiscovered_; // meters whose retained topics this connection has not sent
    bool stopping_ = false;
    double flushS_ = 0.0;
    bool connected_ = false;
    uint64_t connections_ = 0;
    bool dropNoted_ = false;
    uint64_t droppedAtLoss_ = 0;
    Attempt first_ = Attempt::None;
    std::string firstDetail_;
    std::condition_variable firstSeen_;

    // The connection thread's own.
    std::thread thread_;
    int connack_ = -1;          // -1: none yet
    int offlineMid_ = -1;       // the stop's "offline" message
    bool offlineAcked_ = false;
    std::string lastError_;     // libmosquitto's last error line (TLS reasons)
    std::string lastNoted_;     // the last failure noted, to note a change only
};

} // namespace hostlib
