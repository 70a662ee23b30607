// The MQTT export's bounded queue: messages wait here until the broker has
// acknowledged them (QoS 1). The oldest entries are handed to the connection
// first, a few at a time, and stay until their PUBACK; when the connection
// is lost, the unacknowledged ones wait again, in order, for the next one.
// When the queue is full, the oldest message not handed over yet is dropped
// (the newest states are worth more than old ones) and counted. With a file
// (mqtt_outbox_file.h) the queue is kept on disk as well and starts with what
// the last run left in it. Not thread-safe: the publisher uses it under its
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "mqtt_messages.h"
#include "mqtt_outbox_file.h"

namespace hostlib {

class MqttOutbox {
public:
    // `limit` below 1 counts as 1. The messages that `file` kept come first
    // (beyond the limit, the oldest of them are dropped and counted).
    explicit MqttOutbox(std::size_t limit, std::unique_ptr<MqttOutboxFile> file = nullptr);

    // Queues a message. When the queue is full, the oldest waiting message
    // goes, or this one if every queued message is in flight.
    void Push(MqttMessage message);

    // The oldest message not handed over, with its sequence number.
    struct Next {
        uint64_t seq;
        MqttMessage message;
    };
    std::optional<Next> Peek() const;
    // The message `seq` has been handed over with message id `mid`; false
    // when it was dropped meanwhile.
    bool Sent(uint64_t seq, int mid);
    // The broker acknowledged `mid`: the message leaves the queue. False for
    // an id the queue does not know (a message it does not keep).
    bool Acknowledged(int mid);
    // Every message in flight waits again.
    void ConnectionLost();

    // Whether a message to `topic` waits or is in flight.
    bool Holds(const std::string& topic) const;

    std::size_t Size() const { return entries_.size(); }
    std::size_t InFlight() const { return inFlight_; }
    std::size_t Limit() const { return limit_; }
    uint64_t Dropped() const { return dropped_; }
    uint64_t Acknowledgements() const { return acknowledged_; }
    // Messages the file kept from the last run, at the construction.
    std::size_t Restored() const { return restored_; }
    // The file's path ("" without one) and its last failure, once.
    std::string FilePath() const { return file_ ? file_->Path() : std::string(); }
    std::string TakeFileError() { return file_ ? file_->TakeError() : std::string(); }

private:
    void Erase(std::size_t index);

    struct Entry {
        uint64_t seq;
        MqttMessage message;
        int mid; // valid while in flight
    };
    // In flight: the first inFlight_ entries.
    std::deque<Entry> entries_;
    std::size_t inFlight_ = 0;
    std::size_t limit_;
    uint64_t nextSeq_ = 1;
    uint64_t dropped_ = 0;
    uint64_t acknowledged_ = 0;
    std::size_t restored_ = 0;
    std::unique_ptr<MqttOutboxFile> file_;
};

} // namespace hostlib
