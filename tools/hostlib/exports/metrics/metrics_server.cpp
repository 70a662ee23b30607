#include "metrics_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "exposition_text.h"
#include "request_gate.h"
#include "setup_error.h"

namespace hostlib {

namespace {

using Clock = RequestGate::Clock;

// Runs a job at once, on the accepting thread: the job hands the new
// connection to the gate and returns, so accepting never waits on a client.
class AtOnce : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// Waits until fd is ready for `events` or the deadline has passed.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// "192.168.1.5" (also of an IPv4 client on an IPv6 socket) or "::1", and the port.
void AddressText(const sockaddr_storage& a, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// A connection whose head the gate has read: the bytes read so far first,
// then the socket, every read before the connection's deadline and every
// write before the answer's.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int fd, std::string received, Clock::time_point readBy, Clock::time_point writeBy)
        : fd_(fd), received_(std::move(received)), readBy_(readBy), writeBy_(writeBy)
    {
    }

    bool is_readable() const override { return offset_ < received_.size() || WaitFor(fd_, POLLIN, readBy_); }
    bool is_writable() const override { return WaitFor(fd_, POLLOUT, writeBy_); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (offset_ < received_.size()) {
            const std::size_t n = std::min(size, received_.size() - offset_);
            std::memcpy(ptr, received_.data() + offset_, n);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!WaitFor(fd_, POLLIN, readBy_)) {
            return -1;
        }
        return recv(fd_, ptr, size, MSG_DONTWAIT);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!WaitFor(fd_, POLLOUT, writeBy_)) {
            return -1;
        }
        return send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
            AddressText(a, ip, port);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
            AddressText(a, ip, port);
        }
    }

    socket_t socket() const override { return fd_; }

private:
    int fd_;
    std::string received_;
    std::size_t offset_ = 0;
    Clock::time_point readBy_;
    Clock::time_point writeBy_;
};

} // namespace

// cpp-httplib reads a request on the thread that took the connection, one
// read timeout per read, from the connection's first byte: a client that
// sends a byte now and then keeps a worker forever, and a few such clients
// keep them all. Here the gate holds each connection until its head is in
// (or its deadline has passed), and only then does cpp-httplib parse,
// route and answer it, on one of the gate's workers; one request per
// connection, so that each request has its own deadline from its accept.
class GatedServer : public httplib::Server {
public:
    GatedServer(int workers, std::chrono::milliseconds timeout)
        : timeout_(timeout),
          gate_(workers, timeout, [this](int fd, std::string received, Clock::time_point deadline) {
              Serve(fd, std::move(received), deadline);
          })
    {
        new_task_queue = [] { return new AtOnce; };
    }
    ~GatedServer() override { gate_.Stop(); }

    void StopGate() { gate_.Stop(); }

    // cpp-httplib listens with a queue of 5, which a burst of connections
    // overflows before the accepting thread runs (and their SYNs wait a
    // second for their resend): accepting never waits here, so a long queue.
    void LongListenQueue() { ::listen(svr_sock_, SOMAXCONN); }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        gate_.Admit(sock);
        return true;
    }

    void Serve(int fd, std::string received, Clock::time_point deadline)
    {
        DeadlineStream stream(fd, std::move(received), deadline, Clock::now() + timeout_);
        bool closed = false;
        process_request(stream, true, closed, nullptr);
        shutdown(fd, SHUT_WR);
        close(fd);
    }

    std::chrono::milliseconds timeout_;
    RequestGate gate_;
};

namespace {

// The host part of a Host header, lower case, without a final dot:
// "[::1]" of "[::1]:9366", "meter.lan" of "Meter.LAN.:80".
std::string HostName(const std::string& header)
{
    std::string name;
    if (!header.empty() && header[0] == '[') {
        const auto close = header.find(']');
        name = header.substr(0, close == std::string::npos ? header.size() : close + 1);
    } else {
        name = header.substr(0, header.find(':'));
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

// An address as a Host header names it: IPv6 in brackets.
std::string AsHostName(const std::string& address)
{
    return HostName(address.find(':') != std::string::npos && address[0] != '[' ? "[" + address + "]" : address);
}

httplib::Server::Handler MethodNotAllowed(const std::string& path)
{
    return [text = "405 method not allowed: " + path + " answers GET and HEAD\n"](const httplib::Request&,
                                                                                 httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content(text, "text/plain");
    };
}

// cpp-httplib takes a route's path as a regular expression: match it as written.
std::string Literal(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

} // namespace

MetricsServer::MetricsServer(const MetricsSettings& settings, std::function<std::string()> render,
                             std::vector<HttpRoute> routes)
{
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    if (settings.port < 0 || settings.port > 65535) {
        throw SetupError("metrics: port must be 0 to 65535, not " + std::to_string(settings.port));
    }
    server_ = std::make_unique<GatedServer>(settings.threads < 1 ? 1 : settings.threads,
                                            std::chrono::milliseconds(settings.timeoutMs < 1 ? 1 : settings.timeoutMs));
    server_->set_payload_max_length(4096);
    // Every answer: no type sniffing, and not kept by caches unless a route says otherwise.
    server_->set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
    // A page of another site that has its name resolve to this unit (DNS
    // rebinding) reaches the endpoint under that name: only the names this
    // endpoint is known by are answered.
    std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
    if (settings.host != "0.0.0.0" && settings.host != "::" && !settings.host.empty()) {
        names.push_back(AsHostName(settings.host));
    }
    for (const auto& name : settings.allowedHosts) {
        names.push_back(AsHostName(name));
    }
    server_->set_pre_routing_handler([names](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("Host")) {
            return httplib::Server::HandlerResponse::Unhandled; // no name to be misled by (HTTP/1.0)
        }
        const std::string name = HostName(req.get_header_value("Host"));
        if (name == AsHostName(req.local_addr) || std::find(names.begin(), names.end(), name) != names.end()) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 421;
        res.set_content("421 misdirected request: this endpoint answers to its own address, localhost and the "
                        "names in allowed_hosts\n",
                        "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would
    // let a second process listen on the same port unnoticed.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->Get("/metrics", [render](const httplib::Request&, httplib::Response& res) {
        res.set_content(render(), kExpositionContentType);
    });
    bool page = false;
    for (auto& route : routes) {
        page = page || route.path == "/";
        server_->Get(Literal(route.path), [get = std::move(route.get)](const httplib::Request& req,
                                                                     httplib::Response& res) {
            HttpQuery query;
            for (const auto& [name, value] : req.params) {
                query.params.emplace_back(name, value);
            }
            HttpAnswer answer = get(query);
            res.status = answer.status;
            for (const auto& [name, value] : answer.headers) {
                res.headers.erase(name); // the route's own replaces the default
                res.set_header(name.c_str(), value);
            }
            res.set_content(std::move(answer.body), answer.contentType.c_str());
        });
    }
    routes.push_back({"/metrics", nullptr});
    for (const auto& route : routes) {
        const std::string path = Literal(route.path);
        server_->Post(path, MethodNotAllowed(route.path));
        server_->Put(path, MethodNotAllowed(route.path));
        server_->Patch(path, MethodNotAllowed(route.path));
        server_->Delete(path, MethodNotAllowed(route.path));
        server_->Options(path, MethodNotAllowed(route.path));
    }
    server_->set_error_handler([page](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404 && res.body.empty()) { // a route's own 404 keeps its reason
            res.set_content(page ? "404 not found: the live page is at /, the metrics at /metrics\n"
                                 : "404 not found: the metrics are at /metrics\n",
                            "text/plain");
        }
    });
    errno = 0;
    if (settings.port == 0) {
        port_ = server_->bind_to_any_port(settings.host);
    } else if (server_->bind_to_port(settings.host, settings.port)) {
        port_ = settings.port;
    }
    if (port_ <= 0) {
        const int error = errno;
        throw SetupError("metrics: cannot listen on " + where +
                         (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    }
    server_->LongListenQueue();
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        ended_.store(true);
    });
}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Stop()
{
    if (!thread_.joinable()) {
        return;
    }
    // A stop before the server runs would be lost: wait for it to run (or end).
    while (!server_->is_running() && !ended_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->stop();
    thread_.join();
    server_->StopGate();
}

} // namespace hostlib
