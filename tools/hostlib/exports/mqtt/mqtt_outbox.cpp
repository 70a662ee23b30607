#include "mqtt_outbox.h"

namespace hostlib {

MqttOutbox::MqttOutbox(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

void MqttOutbox::Push(MqttMessage message)
{
    if (entries_.size() >= limit_) {
        ++dropped_;
        if (inFlight_ >= entries_.size()) {
            return;
        }
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(inFlight_));
    }
    entries_.push_back({nextSeq_++, std::move(message), 0});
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
    if (inFlight_ >= entries_.size() || entries_[inFlight_].seq != seq) {
        return false;
    }
    entries_[inFlight_].mid = mid;
    ++inFlight_;
    return true;
}

bool MqttOutbox::Acknowledged(int mid)
{
    for (std::size_t i = 0; i < inFlight_; ++i) {
        if (entries_[i].mid == mid) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            --inFlight_;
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
