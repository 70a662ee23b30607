// The MQTT outbox on disk, so that a restart or a kill of the collector
// loses none of the messages the broker has not acknowledged yet.
//
// An append-only file of records: "queued" (sequence number, topic, retain
// flag, payload) when a message enters the queue, "gone" (sequence number)
// when the broker acknowledged it or the full queue dropped it. Opening the
// file reads back the queued messages that are not gone, in order. Each
// record carries its length and a CRC-32, so that a tail torn by a power cut
// is recognised and cut off.
//
// Writes are plain write() calls, without fsync: once one returns, the
// record survives the process's death (a kill -9 included); a power cut can
// lose what the kernel had not written back yet. Whenever the queue is empty
// (every message acknowledged, the usual case while the broker is up) the
// file is truncated to nothing: the kernel then drops its pages before it
// ever writes them, so that an SD card sees almost nothing of the traffic.
// When the file holds much more than the waiting messages (a broker that
// keeps coming and going) it is rewritten with them alone.
//
// A failed write (a full disk) is reported once; the file is then left alone
// until the queue empties, the messages meanwhile kept in memory only. Not
// thread-safe: the outbox uses it under the publisher's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqtt_messages.h"

namespace hostlib {

class MqttOutboxFile {
public:
    struct Kept {
        uint64_t seq;
        MqttMessage message;
    };

    // Opens or creates `path` (mode 0640) and locks it. Throws SetupError
    // when it cannot be opened, is not an outbox file, or another process
    // holds it.
    explicit MqttOutboxFile(std::string path);
    ~MqttOutboxFile();
    MqttOutboxFile(const MqttOutboxFile&) = delete;
    MqttOutboxFile& operator=(const MqttOutboxFile&) = delete;

    // The messages read at the opening, oldest first (handed over once).
    std::vector<Kept> TakeLoaded();
    // Bytes of a torn or unreadable tail cut off at the opening.
    std::size_t CutBytes() const { return cutBytes_; }

    void Queued(uint64_t seq, const MqttMessage& message);
    void Gone(uint64_t seq);
    // The queue is empty: the file is truncated to nothing.
    void Emptied();
    // The file holds much more than its waiting messages.
    bool Bloated() const;
    // Rewrites the file with `waiting` alone (a new file renamed over it).
    void Rewrite(const std::vector<Kept>& waiting);

    // The last failure, once ("" when none since the last call).
    std::string TakeError();
    const std::string& Path() const { return path_; }
    uint64_t Size() const { return size_; }

private:
    void Append(const std::string& records);
    void Fail(const std::string& what, int error);

    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;      // bytes in the file
    uint64_t liveBytes_ = 0; // bytes of the queued records not gone
    bool failed_ = false;    // writes stopped until the queue empties
    std::string error_;
    std::size_t cutBytes_ = 0;
    std::vector<Kept> loaded_;
    std::unordered_map<uint64_t, uint64_t> sizes_; // seq -> record bytes, of the live records
};

} // namespace hostlib
