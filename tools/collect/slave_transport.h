// One meter's view of its bus: the requests of its device go to its slave
// address (on Modbus TCP, its unit id) over the transport the bus shares.
#pragma once

#include "transport.h"

namespace collect {

class SlaveTransport : public hostlib::Transport {
public:
    SlaveTransport(hostlib::Transport& bus, int slave) : bus_(bus), slave_(slave) {}

    hostlib::Reply Execute(const hostlib::Request& request) override
    {
        hostlib::Request addressed = request;
        addressed.slave = slave_;
        return bus_.Execute(addressed);
    }
    void RoundBegins(int) override { bus_.RoundBegins(slave_); }
    std::string RoundDoubt(int) override { return bus_.RoundDoubt(slave_); }

private:
    hostlib::Transport& bus_;
    int slave_;
};

} // namespace collect
