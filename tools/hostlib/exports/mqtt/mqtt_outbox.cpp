/*
 * Keeps one deque split at inFlight_: messages handed over come first, waiting ones follow. Peek
 * reads at the split, Sent moves it forward, Acknowledged removes an entry before it, and
 * ConnectionLost sets it back to the start. Additions and removals are passed on to the file, if
 * there is one.
 */
#include "mqtt_outbox.h"

#include <vector>

namespace hostlib {

MqttOutbox::MqttOutbox(std::size_t limit, std::unique_ptr<MqttOutboxFile> file)
    : limit_(limit < 1 ? 1 : limit), file_(std::move(file))
{
    if (!file_) {
        return;
    }
    for (auto& k : file_->TakeLoaded()) {
        entries_.push_back({k.seq, std::move(k.message), 0});
        // Numbering goes on after the last restored message: after 7 comes 8.
        nextSeq_ = k.seq + 1;
    }
    restored_ = entries_.size();
    while (entries_.size() > limit_) {
        ++dropped_;
        Erase(0);
    }
}

// Does not adjust inFlight_; a caller removing an entry in flight must lower it first.
void MqttOutbox::Erase(std::size_t index)
{
    const uint64_t seq = entries_[index].seq;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    if (!file_) {
        return;
    }
    if (entries_.empty()) {
        file_->Emptied();
        return;
    }
    file_->Gone(seq);
    if (file_->Bloated()) {
        std::vector<MqttOutboxFile::Kept> waiting;
        waiting.reserve(entries_.size());
        for (const auto& e : entries_) {
            waiting.push_back({e.seq, e.message});
        }
        file_->Rewrite(waiting);
    }
}

void MqttOutbox::Push(MqttMessage message)
{
    if (entries_.size() >= limit_) {
        ++dropped_;
        // With every entry in flight, the new message is the one dropped. Otherwise, with a limit
        // of 3 and one in flight, index 1 goes.
        if (inFlight_ >= entries_.size()) {
            return;
        }
        Erase(inFlight_);
    }
    const uint64_t seq = nextSeq_++;
    if (file_) {
        file_->Queued(seq, message);
    }
    entries_.push_back({seq, std::move(message), 0});
}

std::optional<MqttOutbox::Next> MqttOutbox::Peek() const
{
    if (inFlight_ >= entries_.size()) {
        return std::nullopt;
    }
    const Entry& e = entries_[inFlight_];
    return Next{e.seq, e.message};
}

bool MqttOutbox::Sent(uint64_t seq, int mid)
{
    // A Push since Peek may have dropped that message, so the number is compared again.
    if (inFlight_ >= entries_.size() || entries_[inFlight_].seq != seq) {
        return false;
    }
    entries_[inFlight_].mid = mid;
    ++inFlight_;
    return true;
}

bool MqttOutbox::Acknowledged(int mid)
{
    // Searches the entries in flight, as the ids of waiting ones are stale or unset.
    for (std::size_t i = 0; i < inFlight_; ++i) {
        if (entries_[i].mid == mid) {
            --inFlight_;
            Erase(i);
            ++acknowledged_;
            return true;
        }
    }
    return false;
}

void MqttOutbox::ConnectionLost() { inFlight_ = 0; }

bool MqttOutbox::Holds(const std::string& topic) const
{
    for (const auto& e : entries_) {
        if (e.message.topic == topic) {
            return true;
        }
    }
    return false;
}

} // namespace hostlib
