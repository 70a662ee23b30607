// A transport for the tests: answers from a script of outcomes (then Ok with
// the words `fill` gives), and records every request it was sent.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "transport.h"

namespace collect_test {

class ScriptedTransport : public hostlib::Transport {
public:
    hostlib::Reply Execute(const hostlib::Request& request) override
    {
        sent.push_back(request);
        if (!script.empty()) {
            const hostlib::Outcome o = script.front();
            script.pop_front();
            if (o != hostlib::Outcome::Ok) {
                hostlib::Reply r{o, {}, "scripted failure"};
                r.exceptionCode = o == hostlib::Outcome::Exception ? 2 : 0;
                return r;
            }
        }
        hostlib::Reply r{hostlib::Outcome::Ok, {}, {}};
        for (int i = 0; i < request.count; ++i) {
            r.words.push_back(static_cast<uint16_t>(request.address + i));
        }
        return r;
    }

    std::deque<hostlib::Outcome> script;
    std::vector<hostlib::Request> sent;
};

} // namespace collect_test
