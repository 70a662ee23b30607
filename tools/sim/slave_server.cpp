#include "slave_server.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "adu_framing.h"
#include "meter_line_codes.h"
#include "poll_wait.h"
#include "uart_emulation.h"

namespace sim {

namespace {

// Bytes of an incomplete RTU frame are given up after this much silence, or
// the line's 3.5 characters if longer: a pty or a socket can deliver one
// frame in pieces a little apart, which the line's own silence would split.
constexpr std::chrono::milliseconds kResyncSilence(20);

constexpr uint8_t kTcpDeviceUnit = 255;

// Replies a TCP client may leave unread before it is dropped.
constexpr std::size_t kMaxUnsent = 64 * 1024;

struct Speed {
    speed_t code;
    int baud;
};
const Speed kSpeeds[] = {
    {B50, 50},       {B75, 75},       {B110, 110},       {B134, 134},       {B150, 150},       {B200, 200},
    {B300, 300},     {B600, 600},     {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
    {B9600, 9600},   {B19200, 19200}, {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
    {B460800, 460800}, {B921600, 921600},
};

void SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

} // namespace

SlaveServer::SlaveServer(const SimOptions& options, MeterBus bus)
    : options_(options),
      bus_(std::move(bus)),
      mbap_(options.tcp.has_value()),
      silence_(std::max<Clock::duration>(kResyncSilence, tools::InterFrameSilence(options.line)))
{
    for (const auto& m : bus_.Meters()) {
        lineCodes_.push_back(m.model.Register(kLineCodeRegister));
        meterLines_.push_back(m.line);
    }
    if (!options_.pty.empty()) {
        OpenPty();
        return;
    }
    if (options_.tcp || options_.rtuTcp) {
        listener_ = std::make_unique<ListenSocket>(options_.tcp ? *options_.tcp : *options_.rtuTcp);
        where_ = listener_->Where();
        return;
    }
    // libmodbus opens and sets up the serial port; the frames are ours.
    serialCtx_ = modbus_new_rtu(options_.port.c_str(), options_.line.baud, tools::ParityLetter(options_.line.parity),
                                options_.line.dataBits, options_.line.stopBits);
    if (serialCtx_ == nullptr) {
        throw std::runtime_error("cannot use port " + options_.port + ": " + modbus_strerror(errno));
    }
    if (modbus_connect(serialCtx_) != 0) {
        const int err = errno;
        modbus_free(serialCtx_);
        serialCtx_ = nullptr;
        throw std::runtime_error("cannot open port " + options_.port + ": " + modbus_strerror(err));
    }
    Connection c(silence_);
    c.fd = modbus_get_socket(serialCtx_);
    c.serial = true;
    SetNonBlocking(c.fd);
    connections_.emplace(0, std::move(c));
    where_ = options_.port;
}

void SlaveServer::OpenPty()
{
    const auto fail = [this](const std::string& what) {
        const int err = errno;
        if (ptySlave_ >= 0) {
            close(ptySlave_);
        }
        if (ptyMaster_ >= 0) {
            close(ptyMaster_);
        }
        ptyMaster_ = ptySlave_ = -1;
        throw std::runtime_error("cannot make a pty for " + options_.pty + ": " + what + ": " + std::strerror(err));
    };
    ptyMaster_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (ptyMaster_ < 0 || grantpt(ptyMaster_) != 0 || unlockpt(ptyMaster_) != 0) {
        fail("posix_openpt");
    }
    const char* name = ptsname(ptyMaster_);
    if (name == nullptr) {
        fail("ptsname");
    }
    const std::string device = name;
    ptySlave_ = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (ptySlave_ < 0) {
        fail("open " + device);
    }
    // Raw from the start: no echo of the replies before the master sets it up.
    termios t{};
    if (tcgetattr(ptySlave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(ptySlave_, TCSANOW, &t);
    }
    // A link left by an earlier run is replaced; anything else there is not.
    struct stat st {};
    if (lstat(options_.pty.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        unlink(options_.pty.c_str());
    }
    if (symlink(device.c_str(), options_.pty.c_str()) != 0) {
        fail("symlink to " + device);
    }
    Connection c(silence_);
    c.fd = ptyMaster_;
    c.serial = true;
    SetNonBlocking(c.fd);
    connections_.emplace(0, std::move(c));
    where_ = options_.pty;
}

tools::LineSettings SlaveServer::MasterLine() const
{
    tools::LineSettings line = options_.line;
    termios t{};
    if (ptyMaster_ < 0 || tcgetattr(ptyMaster_, &t) != 0) {
        return line;
    }
    // The pty driver keeps the speed, PARODD, CSTOPB and the input flags as
    // the master set them, but clears PARENB: parity is on where the master
    // checks it on input (INPCK), as libmodbus and pyserial set it.
    const speed_t speed = cfgetospeed(&t);
    for (const auto& s : kSpeeds) {
        if (s.code == speed) {
            line.baud = s.baud;
        }
    }
    line.parity = (t.c_iflag & INPCK) == 0      ? tools::Parity::None
                  : (t.c_cflag & PARODD) != 0 ? tools::Parity::Odd
                                              : tools::Parity::Even;
    line.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    return line;
}

SlaveServer::~SlaveServer()
{
    if (ptyMaster_ >= 0) {
        connections_.erase(0);
        close(ptyMaster_);
        close(ptySlave_);
        unlink(options_.pty.c_str());
    }
    for (auto& [id, c] : connections_) {
        if (!c.serial) {
            close(c.fd);
        }
    }
    if (serialCtx_ != nullptr) {
        modbus_close(serialCtx_);
        modbus_free(serialCtx_);
    }
}

unsigned long SlaveServer::Discarded() const
{
    unsigned long n = discardedByClosed_;
    for (const auto& [id, c] : connections_) {
        n += c.rtu.Discarded();
    }
    return n;
}

bool SlaveServer::LimitReached() const
{
    return options_.requests > 0 && bus_.Total().requests >= options_.requests;
}

bool SlaveServer::Idle() const
{
    if (!pending_.empty()) {
        return false;
    }
    for (const auto& [id, c] : connections_) {
        if (!c.out.empty()) {
            return false;
        }
    }
    return true;
}

void SlaveServer::Run(const std::atomic<bool>& stop)
{
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!stop.load()) {
        const bool limit = LimitReached();
        if (limit && Idle()) {
            return;
        }
        Clock::time_point now = Clock::now();
        Release(now);

        // Wake for the stop flag, the next reply due, or a silence to act on.
        Clock::time_point wake = now + std::chrono::milliseconds(200);
        if (!pending_.empty()) {
            wake = std::min(wake, pending_.begin()->first);
        }
        fds.clear();
        ids.clear();
        if (listener_ && !limit) {
            fds.push_back({listener_->Fd(), POLLIN, 0});
            ids.push_back(0);
        }
        for (auto& [id, c] : connections_) {
            if (const auto due = c.rtu.SilenceDue()) {
                wake = std::min(wake, *due);
            }
            const short events = static_cast<short>((limit ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT));
            fds.push_back({c.fd, events, 0});
            ids.push_back(id);
        }
        const int rc = tools::PollFor(fds.data(), fds.size(), wake - now);
        if (rc < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        now = Clock::now();
        for (std::size_t i = 0; rc > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (listener_ && !limit && i == 0) {
                Accept();
                continue;
            }
            auto it = connections_.find(ids[i]);
            if (it == connections_.end()) {
                continue;
            }
            Connection& c = it->second;
            const bool alive = ((fds[i].revents & POLLOUT) == 0 || Send(c)) && Receive(c, fds[i].revents);
            if (!alive) {
                Close(ids[i]);
            }
        }
        // Requests complete by now, in the order of the connections.
        std::vector<uint64_t> broken;
        for (auto& [id, c] : connections_) {
            Frames(id, c, now);
            if (c.mbap.Broken()) {
                broken.push_back(id);
            }
        }
        for (const uint64_t id : broken) {
            Close(id); // what follows an impossible header cannot be framed
        }
    }
}

void SlaveServer::Accept()
{
    while (true) {
        const int fd = listener_->Accept();
        if (fd < 0) {
            return;
        }
        if (connections_.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        Connection c(silence_);
        c.fd = fd;
        connections_.emplace(nextId_++, std::move(c));
    }
}

bool SlaveServer::Receive(Connection& c, short revents)
{
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
        return true;
    }
    uint8_t buf[512];
    bool any = false;
    while (true) {
        const ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
            any = true;
            const auto now = Clock::now();
            if (mbap_) {
                c.mbap.Feed(buf, static_cast<std::size_t>(n));
            } else {
                c.rtu.Feed(buf, static_cast<std::size_t>(n), now);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A raw tty with nothing to read returns 0 (its VMIN is 0): a hang-up
        // shows as POLLHUP or EIO there, not as the end of a stream.
        if ((n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (n == 0 && c.serial)) {
            break;
        }
        if (c.serial) {
            throw std::runtime_error("the port " + where_ + " failed: " + std::strerror(errno));
        }
        return false; // the client closed its end, or failed
    }
    if (!any && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        if (c.serial) {
            throw std::runtime_error("the port " + where_ + " was closed");
        }
        return false;
    }
    return true;
}

void SlaveServer::Frames(uint64_t id, Connection& c, Clock::time_point now)
{
    if (mbap_) {
        while (!LimitReached()) {
            const auto request = c.mbap.Next();
            if (!request) {
                return;
            }
            HandleMbap(id, *request, now);
        }
        return;
    }
    while (!LimitReached()) {
        const auto frame = c.rtu.Next(now);
        if (!frame) {
            return;
        }
        HandleRtu(id, *frame, now);
    }
}

std::chrono::microseconds SlaveServer::WireTime(std::size_t requestBytes, std::size_t replyBytes) const
{
    if (!options_.wireTime) {
        return std::chrono::microseconds(0);
    }
    // The request's own time on the line (it arrives at once over a pty or
    // a socket), the silence before the reply, and the reply's transmission.
    return tools::FrameTime(options_.line, requestBytes) + tools::InterFrameSilence(options_.line) +
           tools::FrameTime(options_.line, replyBytes);
}

void SlaveServer::ReportMoves()
{
    for (const auto& move : bus_.TakeMoves()) {
        std::cerr << "dds3366d-sim: slave " << static_cast<int>(move.from) << " moved to "
                  << static_cast<int>(move.to) << std::endl;
    }
    // A write of the line code register: the meter reports the new code, and
    // takes its line settings if it knows the code.
    for (std::size_t i = 0; i < bus_.Meters().size(); ++i) {
        const BusMeter& m = bus_.Meters()[i];
        const uint16_t code = m.model.Register(kLineCodeRegister);
        if (code != lineCodes_[i]) {
            lineCodes_[i] = code;
            char text[8];
            std::snprintf(text, sizeof text, "0x%04X", code);
            std::cerr << "dds3366d-sim: slave " << static_cast<int>(m.address) << ": line code (register "
                      << kLineCodeRegister << ") set to " << text << std::endl;
        }
        if (!tools::SameLine(m.line, meterLines_[i])) {
            meterLines_[i] = m.line;
            std::cerr << "dds3366d-sim: slave " << static_cast<int>(m.address) << " is at "
                      << tools::LineName(m.line) << " now" << std::endl;
        }
    }
}

void SlaveServer::HandleRtu(uint64_t id, const std::vector<uint8_t>& frame, Clock::time_point now)
{
    // A meter at other settings than the master's receives other bytes: no
    // frame for it, no reply.
    const tools::LineSettings master = MasterLine();
    const BusMeter* meter = frame[0] != 0 ? bus_.Find(frame[0]) : nullptr;
    if (meter != nullptr && !MeterHears(frame, master, meter->line)) {
        ++unheard_;
        return;
    }
    const auto reply = bus_.Handle(frame[0], frame.data() + 1, frame.size() - 3, MeterModel::Clock::now());
    ReportMoves();
    if (!reply) {
        return;
    }
    std::vector<uint8_t> out = FrameRtu(reply->address, reply->pdu);
    if (reply->corrupt) {
        Corrupt(out, false);
    }
    out = MasterReceives(out, reply->line, master);
    const auto due = now + reply->wait + WireTime(frame.size(), out.size());
    Schedule(id, due, std::move(out));
}

void SlaveServer::HandleMbap(uint64_t id, const MbapRequest& request, Clock::time_point now)
{
    // Unit 255 addresses a Modbus TCP device itself: the meter, when there is one.
    uint8_t address = request.unit;
    if (address == kTcpDeviceUnit && bus_.Meters().size() == 1) {
        address = bus_.Meters().front().address;
    }
    // The gateway's line is the simulator's: a meter at other settings does
    // not hear the request, and a garbled reply is dropped by the gateway.
    const BusMeter* meter = address != 0 ? bus_.Find(address) : nullptr;
    if (meter != nullptr && !MeterHears(FrameRtu(address, request.pdu), options_.line, meter->line)) {
        ++unheard_;
        return;
    }
    const auto reply = bus_.Handle(address, request.pdu.data(), request.pdu.size(), MeterModel::Clock::now());
    ReportMoves();
    if (!reply) {
        return;
    }
    const std::vector<uint8_t> onLine = FrameRtu(reply->address, reply->pdu);
    if (MasterReceives(onLine, reply->line, options_.line) != onLine) {
        return;
    }
    std::vector<uint8_t> out = FrameTcp(request.transaction, request.unit, reply->pdu);
    if (reply->corrupt) {
        Corrupt(out, true);
    }
    // The line behind a gateway carries the RTU frames: PDU, address and CRC.
    const auto due = now + reply->wait + WireTime(request.pdu.size() + 3, reply->pdu.size() + 3);
    Schedule(id, due, std::move(out));
}

void SlaveServer::Schedule(uint64_t id, Clock::time_point due, std::vector<uint8_t> frame)
{
    pending_.emplace(due, Pending{id, std::move(frame)});
}

void SlaveServer::Release(Clock::time_point now)
{
    std::vector<uint64_t> touched;
    while (!pending_.empty() && pending_.begin()->first <= now) {
        Pending p = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        auto it = connections_.find(p.connection);
        if (it == connections_.end()) {
            continue;
        }
        auto& out = it->second.out;
        out.insert(out.end(), p.frame.begin(), p.frame.end());
        touched.push_back(p.connection);
    }
    for (const uint64_t id : touched) {
        auto it = connections_.find(id);
        if (it != connections_.end() && (!Send(it->second) || it->second.out.size() > kMaxUnsent)) {
            Close(id);
        }
    }
}

bool SlaveServer::Send(Connection& c)
{
    while (!c.out.empty()) {
        const ssize_t n = write(c.fd, c.out.data(), c.out.size());
        if (n > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true; // the rest when the fd is writable
        }
        if (c.serial) {
            throw std::runtime_error("cannot write to " + where_ + ": " + std::strerror(errno));
        }
        return false;
    }
    return true;
}

void SlaveServer::Close(uint64_t id)
{
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.serial) {
        return;
    }
    discardedByClosed_ += it->second.rtu.Discarded();
    close(it->second.fd);
    connections_.erase(it);
    for (auto p = pending_.begin(); p != pending_.end();) {
        p = p->second.connection == id ? pending_.erase(p) : std::next(p);
    }
}

} // namespace sim
