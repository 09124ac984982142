#include "live/server.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <httplib.h>

#include "json.h"
#include "live/assets.h"
#include "numbers.h"

namespace tamrel::live {
namespace {

using namespace std::chrono_literals;

constexpr auto kPublishInterval = 100ms;
constexpr auto kReaderWait = 1s;  // a reader hears at least this often, to notice a closed one
constexpr auto kDrainWait = 1s;
constexpr std::size_t kMaxBody = 4096;
constexpr time_t kTimeoutS = 2;
// Every event stream holds a thread; a few more answer the other requests.
constexpr std::size_t kThreads = kMaxClients + 8;

// Scripts and connections from the page's own origin only; styles may be
// inline, as dygraphs writes them into the elements it makes.
const char *kPolicy = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                      "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
                      "frame-ancestors 'none'";

// 128 bits from the kernel's generator, as hex.
std::string makeToken()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("cannot draw a token: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Compares in a time that does not depend on where they differ.
bool sameSecret(const std::string &given, const std::string &expected)
{
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

// The Host header names this host: 127.0.0.1, localhost, [::1] or the
// address listened on, with a port or without. A page elsewhere that
// rebinds its own name to 127.0.0.1 still sends that name.
bool namesThisHost(const std::string &header, const std::string &listened)
{
    std::string name = header;
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos && name.find(']', colon) == std::string::npos) {
        const std::string port = name.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        name.resize(colon);
    }
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool v6 = listened.find(':') != std::string::npos;
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]" ||
           name == (v6 ? "[" + listened + "]" : listened);
}

void answer(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_content("{\"message\":" + tools::jsonString(message) + "}\n", "application/json");
}

std::optional<Request> requestNamed(const httplib::Request &req)
{
    Request r;
    const std::string action = req.matches[1];
    const auto number = [&](const char *name) -> std::optional<double> {
        if (!req.has_param(name))
            return std::nullopt;
        return tools::parseNumber(req.get_param_value(name));
    };
    if (action == "start") {
        r.kind = Request::Kind::Start;
    } else if (action == "stop") {
        r.kind = Request::Kind::Stop;
    } else if (action == "tare") {
        r.kind = Request::Kind::Tare;
        const auto seconds = req.has_param("seconds") ? number("seconds") : std::optional<double>(0.0);
        if (!seconds || *seconds < 0 || *seconds > 10)
            return std::nullopt;
        r.value = *seconds;
    } else if (action == "rate") {
        r.kind = Request::Kind::Rate;
        const auto hz = number("hz");
        if (!hz || !(*hz > 0))
            return std::nullopt;
        r.value = *hz;
    } else {
        return std::nullopt;
    }
    return r;
}

}  // namespace

Server::Server(Hub &feeds, ControlDesk *controls)
    : hub(feeds), desk(controls), http(std::make_unique<httplib::Server>()),
      token(controls ? makeToken() : std::string())
{
    http->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    http->set_read_timeout(kTimeoutS, 0);
    http->set_write_timeout(kTimeoutS, 0);
    http->set_keep_alive_timeout(kTimeoutS);
    http->set_payload_max_length(kMaxBody);
    http->set_default_headers({{"Content-Security-Policy", kPolicy},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Referrer-Policy", "no-referrer"},
                               {"Cache-Control", "no-store"}});
    route();
}

Server::~Server() { stop(); }

bool Server::bind(const Address &address, std::string &why)
{
    host = address.host;
    errno = 0;
    if (address.port == 0) {
        port = http->bind_to_any_port(host);
        if (port > 0)
            return true;
    } else if (http->bind_to_port(host, address.port)) {
        port = address.port;
        return true;
    }
    why = "cannot listen on " + urlOf(host, address.port) + ": " +
          (errno == EADDRINUSE ? std::string("the port is in use") : errno ? std::strerror(errno) : "refused");
    return false;
}

std::string Server::url() const
{
    return urlOf(host, port) + (token.empty() ? "" : "?token=" + token);
}

void Server::route()
{
    http->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (!isLoopback(host) || namesThisHost(req.get_header_value("Host"), host))
            return httplib::Server::HandlerResponse::Unhandled;
        answer(res, 403, "refused: on this host's own address, the page answers only to its own names");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const EmbeddedFile &file : embeddedFiles()) {
        const std::string path = std::string(file.path) == "/index.html" ? "/" : file.path;
        http->Get(path, [&file](const httplib::Request &, httplib::Response &res) {
            res.set_content(reinterpret_cast<const char *>(file.data), file.size, file.type);
        });
    }
    http->Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
        std::size_t window = kDefaultWindow;
        if (req.has_param("window")) {
            const auto seconds = tools::parseNumber(req.get_param_value("window"));
            const auto w = seconds ? windowIndex(*seconds) : std::nullopt;
            if (!w)
                return answer(res, 400, "no such window");
            window = *w;
        }
        if (++clients > kMaxClients) {
            --clients;
            return answer(res, 503, "too many readers");
        }
        res.set_header("X-Accel-Buffering", "no");
        auto seen = std::make_shared<std::uint64_t>(hub.turn());
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, window, seen, first](std::size_t, httplib::DataSink &sink) {
                std::string event;
                if (std::exchange(*first, false)) {
                    event = hub.snapshot(window);
                } else if (!hub.next(*seen, window, event, kReaderWait)) {
                    // Closed: the connection ends here. Not sink.done(): its
                    // final chunk is a function-local static of the library,
                    // whose first use from two threads at once the thread
                    // sanitizer cannot see guarded, and an event stream
                    // needs no final chunk.
                    return false;
                }
                // A reader that stops reading fails here after the write
                // time-out, and is dropped.
                return sink.write(event.data(), event.size());
            },
            [this](bool) { --clients; });
    });
    http->Post(R"(/api/(\w+))", [this](const httplib::Request &req, httplib::Response &res) {
        if (!desk)
            return answer(res, 403, "this page is read-only: the tool was started without --allow-control");
        // Another origin's page may send a request here; the token is what it
        // cannot know, and its Origin header gives it away.
        const std::string origin = req.get_header_value("Origin");
        if (!sameSecret(req.get_header_value("X-Token"), token) ||
            (!origin.empty() && origin != "http://" + req.get_header_value("Host")))
            return answer(res, 403, "refused: a control request needs the token and this page's origin");
        const auto request = requestNamed(req);
        if (!request)
            return answer(res, 400, "no such control, or a bad value");
        const Reply reply = desk->submit(*request);
        answer(res, reply.status, reply.message);
    });
}

void Server::start()
{
    running = true;
    listener = std::thread([this] { http->listen_after_bind(); });
    publisher = std::thread([this] { publishLoop(); });
}

void Server::publishLoop()
{
    auto next = std::chrono::steady_clock::now();
    while (running) {
        hub.publish();
        next += kPublishInterval;
        std::this_thread::sleep_until(next);
    }
    hub.publish();  // what came in since, with the last status
}

void Server::stop()
{
    if (desk)
        desk->shutdown();
    running = false;
    if (publisher.joinable())
        publisher.join();
    // Readers send what they have not yet had, and end; one that stopped
    // reading is cut off by the server's stop.
    hub.close();
    const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
    while (clients > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    http->stop();
    if (listener.joinable())
        listener.join();
}

}  // namespace tamrel::live
