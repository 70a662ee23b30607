#include "reply_ledger.h"

#include <algorithm>

#include "request_pdu.h"

namespace hostlib {

namespace {

// What a reply looks like from outside: its function, and the byte count of
// a read or the register of a write. An exception reply has no second part.
struct Shape {
    int function = 0;
    int detail = -1; // -1: any
};

Shape ShapeOf(const Request& r)
{
    return {FunctionCode(r.kind), r.kind == RequestKind::Read ? 2 * r.count : r.address};
}

Shape ShapeOf(const uint8_t* f, std::size_t size)
{
    if (size < 4) {
        return {-1, -1};
    }
    if (f[1] & 0x80) {
        return {f[1] & 0x7F, -1};
    }
    if (f[1] == FunctionCode(RequestKind::Read)) {
        return {f[1], f[2]};
    }
    return {f[1], size >= 6 ? (f[2] << 8 | f[3]) : -1};
}

bool Alike(const Shape& a, const Shape& b)
{
    return a.function == b.function && (a.detail == b.detail || a.detail < 0 || b.detail < 0);
}

bool SameRequest(const Request& a, const Request& b)
{
    return a.kind == b.kind && a.address == b.address && a.count == b.count && a.values == b.values;
}

} // namespace

ReplyLedger::Slave& ReplyLedger::At(int slave, Clock::time_point now)
{
    Slave& s = slaves_[slave];
    // Past its quarantine no reply of a request can come any more.
    s.owed.erase(std::remove_if(s.owed.begin(), s.owed.end(), [now](const Pending& o) { return now >= o.until; }),
                 s.owed.end());
    return s;
}

std::string ReplyLedger::Refusal(int slave, const Request& request, Clock::time_point now)
{
    Slave& s = At(slave, now);
    const Shape shape = ShapeOf(request);
    for (const Pending& o : s.owed) {
        if (!SameRequest(o.request, request) && Alike(ShapeOf(o.request), shape)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(o.until - now).count();
            return "not sent: slave " + std::to_string(slave) + " may still answer " + Describe(o.request) +
                   " late, and its reply would look the same; no such request goes to it for another " +
                   std::to_string((left + 999) / 1000) + " s";
        }
    }
    return {};
}

void ReplyLedger::Sent(int slave, const Request& request, Clock::time_point at)
{
    At(slave, at).owed.push_back(Pending{request, at + hold_});
}

void ReplyLedger::Answered(int slave, const Request& request, Clock::time_point at)
{
    Slave& s = At(slave, at);
    // Of the requests it may have answered (all the same request), the one
    // owed longest is settled; the quarantine of the others goes on.
    for (auto it = s.owed.begin(); it != s.owed.end(); ++it) {
        if (SameRequest(it->request, request)) {
            s.owed.erase(it);
            break;
        }
    }
    s.lastAnswer = at;
    s.answered = true;
}

bool ReplyLedger::Stray(const uint8_t* frame, std::size_t size, Clock::time_point at)
{
    if (size < 4) {
        return false;
    }
    Slave& s = At(frame[0], at);
    const Shape shape = ShapeOf(frame, size);
    for (auto it = s.owed.begin(); it != s.owed.end(); ++it) {
        if (Alike(ShapeOf(it->request), shape)) {
            s.owed.erase(it);
            return true;
        }
    }
    return false;
}

bool ReplyLedger::LastAnswer(int slave, Clock::time_point& at) const
{
    const auto it = slaves_.find(slave);
    if (it == slaves_.end() || !it->second.answered) {
        return false;
    }
    at = it->second.lastAnswer;
    return true;
}

std::size_t ReplyLedger::Owed(int slave, Clock::time_point now) { return At(slave, now).owed.size(); }

} // namespace hostlib
