#include "metrics_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "exposition_text.h"
#include "setup_error.h"

namespace hostlib {

namespace {

// A fixed number of workers and a short backlog. When the backlog is full,
// the accepting thread serves the connection itself, so that it accepts no
// more meanwhile: waiting clients stay in the kernel's listen queue and
// hold none of the process's file descriptors.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t workers, std::size_t backlog) : backlog_(backlog)
    {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { Work(); });
        }
    }

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (jobs_.size() < backlog_) {
                jobs_.push_back(std::move(fn));
                wake_.notify_one();
                return;
            }
        }
        fn();
    }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
    }

private:
    void Work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    std::size_t backlog_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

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
    : server_(std::make_unique<httplib::Server>())
{
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    if (settings.port < 0 || settings.port > 65535) {
        throw SetupError("metrics: port must be 0 to 65535, not " + std::to_string(settings.port));
    }
    const int threads = settings.threads < 1 ? 1 : settings.threads;
    server_->new_task_queue = [threads] {
        return new BoundedPool(static_cast<std::size_t>(threads), static_cast<std::size_t>(threads) * 2);
    };
    const long ms = settings.timeoutMs < 1 ? 1 : settings.timeoutMs;
    server_->set_read_timeout(ms / 1000, (ms % 1000) * 1000);
    server_->set_write_timeout(ms / 1000, (ms % 1000) * 1000);
    server_->set_keep_alive_timeout(ms < 1000 ? 1 : ms / 1000);
    server_->set_keep_alive_max_count(100);
    server_->set_payload_max_length(4096);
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
                res.set_header(name.c_str(), value);
            }
            res.set_content(std::move(answer.body), answer.contentType.c_str());
        });
    }
    if (!routes.empty()) {
        // A browser opens several connections and keeps them open idle, each
        // holding a worker while it waits: one request per connection, and a
        // connection that sends nothing is dropped after a second.
        server_->set_keep_alive_max_count(1);
        server_->set_keep_alive_timeout(1);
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
}

} // namespace hostlib
