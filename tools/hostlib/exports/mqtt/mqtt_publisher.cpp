/*
 * Delivers meter messages to an MQTT broker from a background thread, so that the calls reporting
 * rounds never wait for the network. Those calls build messages and put them into outbox_; the
 * thread started by Start() runs one Session after another, and each connected Session hands
 * messages to libmosquitto and takes them off the outbox as acknowledgements arrive. mutex_ guards
 * what both sides touch: the outbox, the message state, the meter lists and the stop flags. The
 * connection state that the library callbacks set belongs to the thread alone, because they run
 * inside mosquitto_loop. Stop() lets the queue drain for a limited time and joins the thread.
 */
#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <optional>

#include "ha_discovery.h"
#include "program_name.h"
#include "setup_error.h"

namespace hostlib {

namespace {

using Clock = std::chrono::steady_clock;

// Messages handed to libmosquitto and not yet acknowledged, at most: fewer
// than its own in-flight maximum (20), so that it never queues them itself.
constexpr std::size_t kWindow = 10;
// The longest one mosquitto_loop call waits for traffic. It also bounds how late a connected
// session notices a new message or a stop, since nothing interrupts that wait.
constexpr int kLoopMs = 50;

void Note(const std::string& line) { tools::Diagnostic("mqtt: " + line); }

Clock::duration Seconds(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

std::string SecondsText(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// Opening the file once at construction turns a wrong path or missing permission into a
// SetupError, instead of a failure at the first connection.
void CheckReadable(const std::string& path, const char* what)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw SetupError(std::string("mqtt: cannot read the ") + what + " " + path + ": " + std::strerror(errno));
    }
    std::fclose(f);
}

// The password from its file: the first line, without its line end. The
// messages name the file, never what it holds.
std::string ReadPasswordFile(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw SetupError("mqtt: cannot read the password file " + path + ": " + std::strerror(errno));
    }
    std::string text;
    char buf[512];
    std::size_t n = 0;
    // The bound keeps a wrongly named huge file from being loaded: reading stops after at most
    // 4096 + 512 bytes.
    while (text.size() <= 4096 && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    // Without a line feed find returns npos and the whole text stays. "abc\r\n" ends up as "abc",
    // once the carriage return below is gone too.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.empty()) {
        throw SetupError("mqtt: the password file " + path + " has no password on its first line");
    }
    // The unsigned type keeps UTF-8 bytes above 0x7F from turning negative and being refused as
    // control characters. A zero byte is refused, which matters because the password is later
    // passed as a C string.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            throw SetupError("mqtt: the password in " + path + " must not contain control characters");
        }
    }
    return text;
}

std::string DefaultClientId()
{
    // The zeroed buffer and the size one short of it leave a terminator in place even when the
    // host name is cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        std::strcpy(host, "host");
    }
    // The process id keeps two collectors on one host apart; a broker drops the older of two
    // connections that share a client id.
    return std::string("dds3366d-collect-") + host + "-" + std::to_string(static_cast<long>(getpid()));
}

void InitLibrary()
{
    // The library is initialised once per process, however many publishers are created.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

// The outbox file, when one is named, is opened and locked in the initialiser list, so its
// SetupError comes before those of the checks below. Without a name the outbox gets no file and
// the queue lives in memory.
MqttPublisher::MqttPublisher(MqttSettings settings)
    : settings_(std::move(settings)),
      messages_(settings_),
      outbox_(settings_.queueLimit,
              settings_.outboxFile.empty() ? nullptr : std::make_unique<MqttOutboxFile>(settings_.outboxFile))
{
    if (settings_.host.empty()) {
        throw SetupError("mqtt: no broker host");
    }
    if (settings_.port < 1 || settings_.port > 65535) {
        throw SetupError("mqtt: port must be 1 to 65535, not " + std::to_string(settings_.port));
    }
    // The empty test must come first, since front() and back() need at least one character. '+'
    // and '#' are subscription wildcards that a published topic must not contain. "home/meters"
    // passes, "/home" does not.
    if (settings_.topicPrefix.empty() || settings_.topicPrefix.find_first_of("+#") != std::string::npos ||
        settings_.topicPrefix.front() == '/' || settings_.topicPrefix.back() == '/') {
        throw SetupError("mqtt: the topic prefix \"" + settings_.topicPrefix +
                         "\" must be a topic without '+', '#' or a leading or trailing '/'");
    }
    if (!settings_.passwordFile.empty()) {
        if (!settings_.password.empty()) {
            throw SetupError("mqtt: give the password or its file (password_file), not both");
        }
        settings_.password = ReadPasswordFile(settings_.passwordFile);
    }
    // Placed after the password file is read, so that it covers both ways of giving a password.
    if (!settings_.password.empty() && settings_.username.empty()) {
        throw SetupError("mqtt: a password needs a user name");
    }
    // The two flags differ exactly when one of the files is given without the other.
    if (settings_.certFile.empty() != settings_.keyFile.empty()) {
        throw SetupError("mqtt: a client certificate needs its key file, and a key its certificate");
    }
    // NewClient sets up TLS only when there is a CA file, so a certificate without one would go
    // unused.
    if (!settings_.certFile.empty() && settings_.caFile.empty()) {
        throw SetupError("mqtt: a client certificate needs the CA file (TLS)");
    }
    if (!settings_.caFile.empty()) {
        CheckReadable(settings_.caFile, "CA file");
    }
    if (!settings_.certFile.empty()) {
        CheckReadable(settings_.certFile, "certificate file");
        CheckReadable(settings_.keyFile, "key file");
    }
    if (settings_.keepaliveS < 5) {
        settings_.keepaliveS = 5;
    }
    // Run doubles this wait after each failure, and zero would stay zero: the thread would retry
    // without a pause.
    if (settings_.reconnectMinS <= 0) {
        settings_.reconnectMinS = 0.1;
    }
    if (settings_.reconnectMaxS < settings_.reconnectMinS) {
        settings_.reconnectMaxS = settings_.reconnectMinS;
    }
    clientId_ = settings_.clientId.empty() ? DefaultClientId() : settings_.clientId;
    InitLibrary();
}

// A std::thread that is still joinable when destroyed ends the program, so the thread is joined
// here even if nobody called Stop().
MqttPublisher::~MqttPublisher() { Stop(); }

std::string MqttPublisher::Where() const { return settings_.host + ":" + std::to_string(settings_.port); }

// Waits up to startTimeoutS for the outcome of the first attempt. A refusal or a TLS failure in
// that time throws, as a matter of wrong settings; an unreachable broker or no answer only gives a
// note, and the thread keeps trying. A second call while the thread exists does nothing.
void MqttPublisher::Start()
{
    if (thread_.joinable()) {
        return;
    }
    if (!settings_.password.empty() && settings_.caFile.empty()) {
        Note("warning: the password goes to " + Where() + " in clear text, without TLS (ca_file)");
    }
    if (outbox_.Restored() > 0) {
        Note(std::to_string(outbox_.Restored()) + " messages of the last run kept in " + outbox_.FilePath() +
             " go first" + (outbox_.Dropped() > 0 ? " (" + std::to_string(outbox_.Dropped()) +
                                                        " dropped beyond queue_limit)" : std::string()));
    }
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so a result that arrived before this line is not
    // missed.
    firstSeen_.wait_for(lock, Seconds(settings_.startTimeoutS), [this] { return first_ != Attempt::None; });
    const Attempt a = first_;
    const std::string detail = firstDetail_;
    // Stop() takes mutex_ itself and joins a thread that needs it, so the lock has to be released
    // first.
    lock.unlock();
    if (a == Attempt::Refused || a == Attempt::TlsFailed) {
        Stop(0);
        throw SetupError(a == Attempt::Refused ? "mqtt: broker " + Where() + " refused the connection: " + detail
                                               : "mqtt: TLS with " + Where() + " failed: " + detail);
    }
    if (a != Attempt::Connected) {
        Note("broker " + Where() + " not reachable yet (" + (detail.empty() ? "no answer" : detail) +
             "); messages wait in the queue (up to " + std::to_string(outbox_.Limit()) + ") until it is");
    }
}

// flushS is how long a connected session may go on sending what is queued; without a connection
// the thread ends without flushing. A repeated call returns early once the thread is joined.
void MqttPublisher::Stop(double flushS)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !thread_.joinable()) {
            return;
        }
        // Set under the lock, so that Run cannot test the flag, miss the change and then sleep
        // through the notification.
        stopping_ = true;
        flushS_ = flushS;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

MqttStats MqttPublisher::Stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    MqttStats s;
    s.connected = connected_;
    s.queued = outbox_.Size();
    s.acknowledged = outbox_.Acknowledgements();
    s.dropped = outbox_.Dropped();
    s.connections = connections_;
    return s;
}

// Only the first outcome counts; later ones leave first_ as it is, because Start() reads nothing
// else.
void MqttPublisher::FirstAttempt(Attempt a, const std::string& detail)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_ == Attempt::None) {
        first_ = a;
        firstDetail_ = detail;
        firstSeen_.notify_all();
    }
}

// What there is to report is collected under the lock and printed after it, so that slow
// diagnostic output does not hold up the sending thread.
void MqttPublisher::Enqueue(std::vector<MqttMessage> messages)
{
    if (messages.empty()) {
        return;
    }
    bool noteDrop = false;
    std::size_t limit = 0;
    std::string fileError;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& m : messages) {
            outbox_.Push(std::move(m));
        }
        fileError = outbox_.TakeFileError();
        // droppedAtLoss_ is the drop count at the latest connection. If that was 12, the 13th drop
        // prints the note, and dropNoted_ keeps later drops silent until Up() resets it.
        if (outbox_.Dropped() > droppedAtLoss_ && !dropNoted_) {
            dropNoted_ = true;
            noteDrop = true;
            limit = outbox_.Limit();
        }
    }
    if (!fileError.empty()) {
        Note("the outbox file " + outbox_.FilePath() + " " + fileError +
             "; the queue is kept in memory only until it empties");
    }
    if (noteDrop) {
        Note("queue full (" + std::to_string(limit) + " messages): dropping the oldest until the broker is back");
    }
    wake_.notify_all();
}

// Meters are told apart by name, and the first copy stays. A new name also enters undiscovered_,
// which makes the next Send publish its retained topics. The round and online handlers call this
// too, so a meter need not be announced beforehand.
void MqttPublisher::MeterAdded(const ExportMeter& meter)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : meters_) {
        if (m.name == meter.name) {
            return;
        }
    }
    meters_.push_back(meter);
    undiscovered_.push_back(meter.name);
}

void MqttPublisher::RoundCompleted(const ExportMeter& meter, const WallTime& time,
                                   const std::vector<unsigned char>& record, const Json::Value&,
                                   const Json::Value& events, const RoundEnergy& energy)
{
    // MeterAdded and Enqueue each take mutex_, which is not recursive, so both are called outside
    // the locked block.
    MeterAdded(meter);
    std::vector<MqttMessage> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out = messages_.Round(meter, time, record, events, energy);
    }
    Enqueue(std::move(out));
}

void MqttPublisher::RoundFailed(const ExportMeter&, const WallTime&, RoundEnd, const std::string&) {}

void MqttPublisher::MeterOnline(const ExportMeter& meter, const WallTime&, bool online)
{
    MeterAdded(meter);
    std::vector<MqttMessage> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out = messages_.Availability(meter, online);
    }
    Enqueue(std::move(out));
}

void MqttPublisher::RequestDone(const std::string&, double, Outcome) {}

void MqttPublisher::Retried(const ExportMeter&, unsigned long) {}

// Returns a configured client that the caller must destroy, or nullptr with the reason in `error`.
// Passing `this` as user data is what lets the static callbacks find the publisher.
mosquitto* MqttPublisher::NewClient(std::string& error)
{
    mosquitto* m = mosquitto_new(clientId_.c_str(), true, this);
    if (m == nullptr) {
        error = std::strerror(errno);
        return nullptr;
    }
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, &MqttPublisher::OnConnect);
    mosquitto_publish_callback_set(m, &MqttPublisher::OnPublish);
    mosquitto_log_callback_set(m, &MqttPublisher::OnLog);
    const std::string status = StatusTopic(settings_.topicPrefix);
    // The will has to be set before connecting: the broker publishes it when the connection breaks
    // without a proper disconnect. 7 is the length of "offline"; the message is retained, so late
    // subscribers see the state too.
    int rc = mosquitto_will_set(m, status.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty()) {
        rc = mosquitto_username_pw_set(m, settings_.username.c_str(),
                                       settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    // Each step runs only if the one before succeeded, so rc still holds the first failure at the
    // end.
    if (rc == MOSQ_ERR_SUCCESS && !settings_.caFile.empty()) {
        rc = mosquitto_tls_set(m, settings_.caFile.c_str(), nullptr,
                               settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
                               settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = mosquitto_strerror(rc);
        mosquitto_destroy(m);
        return nullptr;
    }
    return m;
}

// Session sets connack_ to -1 before connecting; 0 then means accepted and a positive code
// refused. Session acts on it once mosquitto_loop has returned.
void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) { static_cast<MqttPublisher*>(self)->connack_ = rc; }

// Takes mutex_, so no caller may hold that lock around mosquitto_loop. Acknowledgements of
// "online" and of the repeated retained topics arrive here as well, with ids that were never
// passed to outbox_.Sent.
void MqttPublisher::OnPublish(mosquitto*, void* self, int mid)
{
    auto* p = static_cast<MqttPublisher*>(self);
    if (mid == p->offlineMid_) {
        p->offlineAcked_ = true;
        return;
    }
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->outbox_.Acknowledged(mid);
}

void MqttPublisher::OnLog(mosquitto*, void* self, int level, const char* text)
{
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
        auto* p = static_cast<MqttPublisher*>(self);
        // The first error of an attempt says most ("OpenSSL Error[0]: ... certificate verify failed").
        if (p->lastError_.empty()) {
            p->lastError_ = text;
        }
    }
}

// Goes from the most telling source to the least: the library's logged error, the system error,
// the text for rc. Session zeroes errno before its library calls, so an old value is not taken for
// the cause.
std::string MqttPublisher::Reason(int rc) const
{
    if (!lastError_.empty()) {
        return lastError_;
    }
    if (rc == MOSQ_ERR_ERRNO && errno != 0) {
        return std::strerror(errno);
    }
    return mosquitto_strerror(rc);
}

// Runs once per session, when the broker has accepted the connection. Listing all known meters as
// undiscovered makes the next Send repeat their retained topics.
void MqttPublisher::Up(mosquitto* m)
{
    std::size_t waiting = 0;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        ++connections_;
        undiscovered_.clear();
        for (const auto& meter : meters_) {
            undiscovered_.push_back(meter.name);
        }
        waiting = outbox_.Size();
        // With 40 drops in all and 12 at the previous connection, 28 are reported as lost while
        // away.
        dropped = outbox_.Dropped() - droppedAtLoss_;
        droppedAtLoss_ = outbox_.Dropped();
        dropNoted_ = false;
    }
    // Forgetting the last complaint lets the next outage be noted even if its text is the same.
    lastNoted_.clear();
    std::string line = "connected to " + Where();
    if (waiting > 0 || dropped > 0) {
        line += ": " + std::to_string(waiting) + " messages waiting, " + std::to_string(dropped) +
                " dropped while away";
    }
    Note(line);
    FirstAttempt(Attempt::Connected, "");
    // Replaces the retained "offline" that the will or an earlier Close left on the status topic.
    mosquitto_publish(m, nullptr, StatusTopic(settings_.topicPrefix).c_str(), 6, "online", 1, true);
}

// Called after each loop pass of a connected session. It publishes the topics of newly listed
// meters, then fills the window from the queue. With 25 messages waiting the first call hands over
// 10; after 3 acknowledgements the next call hands over 3 more.
void MqttPublisher::Send(mosquitto* m)
{
    // At every connection each meter's retained topics again, as they stand:
    // a broker that restarted without persistence has lost them. A topic
    // with a message in the queue gets its newest from there, in order.
    std::vector<MqttMessage> retained;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& name : undiscovered_) {
            for (const auto& meter : meters_) {
                if (meter.name != name) {
                    continue;
                }
                if (settings_.homeAssistant) {
                    for (auto& d : DiscoveryMessages(settings_, meter, messages_.Alarms(name))) {
                        retained.push_back(std::move(d));
                    }
                }
                for (auto& r : messages_.Retained(name)) {
                    // With 20 and 21 queued for a topic whose current value is 21, sending the
                    // current one first would show subscribers 21, 20, 21.
                    if (!outbox_.Holds(r.topic)) {
                        retained.push_back(std::move(r));
                    }
                }
            }
        }
        undiscovered_.clear();
    }
    // Published outside the lock, so threads that report rounds are not held up by the network.
    for (const auto& d : retained) {
        mosquitto_publish(m, nullptr, d.topic.c_str(), static_cast<int>(d.payload.size()), d.payload.data(), 1,
                          d.retain);
    }
    for (;;) {
        std::optional<MqttOutbox::Next> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outbox_.InFlight() >= kWindow) {
                return;
            }
            next = outbox_.Peek();
        }
        if (!next) {
            return;
        }
        // Acknowledgements arrive inside mosquitto_loop on this thread, so
        // the id is noted before its PUBACK can be.
        int mid = 0;
        const MqttMessage& msg = next->message;
        // A message that could not be handed over is not marked as sent, so a later Send can take
        // it up again.
        if (mosquitto_publish(m, &mid, msg.topic.c_str(), static_cast<int>(msg.payload.size()), msg.payload.data(), 1,
                              msg.retain) != MOSQ_ERR_SUCCESS) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        outbox_.Sent(next->seq, mid);
    }
}

// A proper disconnect makes the broker discard the will, so "offline" is published by hand. The
// wait for its acknowledgement ends after about a second or at the first loop error, and the last
// loop call gives the disconnect a chance to go out.
void MqttPublisher::Close(mosquitto* m)
{
    int mid = 0;
    const std::string status = StatusTopic(settings_.topicPrefix);
    if (mosquitto_publish(m, &mid, status.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
        // Noted before the loop runs, so that OnPublish can tell this acknowledgement from those
        // of queued messages.
        offlineMid_ = mid;
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (!offlineAcked_ && Clock::now() < until && mosquitto_loop(m, kLoopMs, 1) == MOSQ_ERR_SUCCESS) {
        }
    }
    mosquitto_disconnect(m);
    mosquitto_loop(m, kLoopMs, 1);
}

// Runs one connection from the connect call to its end and tells Run how it went. wasUp separates
// a connection that was accepted and later ended from one that never came about.
MqttPublisher::Ended MqttPublisher::Session()
{
    Ended end;
    mosquitto* m = NewClient(end.detail);
    if (m == nullptr) {
        // Reported like a TLS failure, so that at the first attempt Start() throws instead of
        // waiting for a broker.
        end.attempt = Attempt::TlsFailed;
        return end;
    }
    // Left over from the previous connection, these values would pass for an answer to the new
    // one.
    connack_ = -1;
    lastError_.clear();
    offlineMid_ = -1;
    offlineAcked_ = false;
    errno = 0;
    int rc = mosquitto_connect_async(m, settings_.host.c_str(), settings_.port, settings_.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        end.attempt = rc == MOSQ_ERR_TLS ? Attempt::TlsFailed : Attempt::Unreachable;
        end.detail = Reason(rc);
        mosquitto_destroy(m);
        return end;
    }
    // At least one second even with a start timeout of 0; a timeout of 5 gives 5.
    const double answerS = std::max(1.0, settings_.startTimeoutS);
    const auto answerBy = Clock::now() + Seconds(answerS);
    std::optional<Clock::time_point> flushUntil;
    for (;;) {
        errno = 0;
        rc = mosquitto_loop(m, kLoopMs, 1);
        // Tested before rc, because a broker closes the connection after refusing it: the loop may
        // fail in the same pass, and the refusal is the better reason.
        if (connack_ > 0) {
            end.attempt = Attempt::Refused;
            end.detail = mosquitto_connack_string(connack_);
            break;
        }
        // Also ahead of the rc test, so a connection accepted and lost within one pass still
        // counts as having been up.
        if (connack_ == 0 && !end.wasUp) {
            end.wasUp = true;
            Up(m);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            end.attempt = rc == MOSQ_ERR_TLS ? Attempt::TlsFailed : Attempt::Unreachable;
            end.detail = Reason(rc);
            break;
        }
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                // The deadline is fixed when the stop is first seen; computed anew at each pass it
                // would keep moving away.
                if (!flushUntil) {
                    flushUntil = Clock::now() + Seconds(flushS_);
                }
                stop = !end.wasUp || outbox_.Size() == 0 || Clock::now() >= *flushUntil;
            }
        }
        // Nothing is published until the broker has accepted the connection.
        if (!end.wasUp) {
            if (stop) {
                break;
            }
            if (Clock::now() > answerBy) {
                end.detail = "no answer within " + SecondsText(answerS);
                break;
            }
            continue;
        }
        if (stop) {
            Close(m);
            break;
        }
        Send(m);
    }
    // Message ids belong to the client destroyed here, so the outbox is told of the loss before
    // the next session brings ids of its own.
    mosquitto_destroy(m);
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
    outbox_.ConnectionLost();
    return end;
}

// Repeats sessions until a stop, with growing pauses. With a minimum of 1 s and a maximum of 30 s,
// failed attempts are followed by waits of 1, 2, 4, 8, 16, 30 and 30 s.
void MqttPublisher::Run()
{
    double wait = settings_.reconnectMinS;
    for (;;) {
        const Ended end = Session();
        bool stopping = false;
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
            first = first_ == Attempt::None;
        }
        if (!end.wasUp && first) {
            FirstAttempt(end.attempt, end.detail);
            if (end.attempt != Attempt::Unreachable) {
                // Start() reports it and stops this thread.
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopping_; });
                return;
            }
        }
        if (stopping) {
            return;
        }
        if (end.wasUp) {
            wait = settings_.reconnectMinS;
            Note("connection to " + Where() + " lost (" + end.detail + "); reconnecting in " + SecondsText(wait));
        } else {
            const std::string what = end.attempt == Attempt::Refused     ? "refused the connection: " + end.detail
                                     : end.attempt == Attempt::TlsFailed ? "TLS failed: " + end.detail
                                                                         : "not reachable: " + end.detail;
            // A broker that stays away for hours for the same reason gives one line, not one per
            // attempt.
            if (what != lastNoted_) {
                lastNoted_ = what;
                Note("broker " + Where() + " " + what + "; trying again, at most every " +
                     SecondsText(settings_.reconnectMaxS));
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Enqueue notifies wake_ too, but the condition looks only at stopping_, so new messages
        // do not shorten the pause.
        if (wake_.wait_for(lock, Seconds(wait), [this] { return stopping_; })) {
            return;
        }
        // A session that was up restarts the series: the pause just made was the minimum, so the
        // next is twice that.
        wait = std::min(end.wasUp ? settings_.reconnectMinS * 2 : wait * 2, settings_.reconnectMaxS);
    }
}

} // namespace hostlib
