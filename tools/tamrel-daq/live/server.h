// The live page's HTTP server (cpp-httplib): the embedded files, the event
// stream of the run, and with --allow-control the control requests. It
// never touches the session: events come from the hub, control requests go
// to the desk.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "live/address.h"
#include "live/controls.h"
#include "live/hub.h"

namespace httplib {
class Server;
}

namespace tamrel::live {

inline constexpr int kMaxClients = 32;  // event streams; one more is answered 503

class Server {
public:
    // desk: null for a read-only page, whose control requests get 403.
    Server(Hub &hub, ControlDesk *desk);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Opens the listening socket; false with the reason in `why`.
    bool bind(const Address &address, std::string &why);
    // The URL to print: with the token when control is allowed.
    std::string url() const;
    // Serves and publishes, each on its own thread.
    void start();
    // Sends every reader what it has not yet had, then stops; waits for the
    // server's threads (a slow client holds one for at most its time-out).
    void stop();

private:
    void route();
    void publishLoop();

    Hub &hub;
    ControlDesk *desk;
    std::unique_ptr<httplib::Server> http;
    std::string host;
    int port = 0;
    std::string token;
    std::atomic<int> clients{0};
    std::atomic<bool> running{false};
    std::thread listener;
    std::thread publisher;
};

}  // namespace tamrel::live
