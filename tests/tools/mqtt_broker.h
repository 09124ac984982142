// A real MQTT broker for the tests: the Debian mosquitto, started on a free
// loopback port with a configuration the test writes, and a subscriber on
// libmosquitto that keeps every message it gets.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace mqtttest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char *kBrokerProgram = "/usr/sbin/mosquitto";

// Skips the test without the broker, or fails it when CI is set.
#define REQUIRE_BROKER()                                                                           \
    do {                                                                                           \
        if (::access(::mqtttest::kBrokerProgram, X_OK) != 0) {                                     \
            if (std::getenv("CI"))                                                                 \
                FAIL() << "mosquitto is missing (Debian: mosquitto)";                              \
            GTEST_SKIP() << "mosquitto is missing (Debian: mosquitto): no broker to publish to";   \
        }                                                                                          \
    } while (0)

// A port nobody listens on right now.
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

inline bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

using clitest::eventually;

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// The first index and the number of samples of a JSON batch; count 0 when
// it has another shape.
struct BatchSpan {
    unsigned long long first = 0;
    std::size_t count = 0;
};

inline BatchSpan spanOf(const std::string &payload)
{
    BatchSpan span;
    const std::size_t at = payload.find("\"first_index\":");
    const std::size_t times = payload.find("\"time_s\":[");
    if (at == std::string::npos || times == std::string::npos)
        return span;
    span.first = std::stoull(payload.substr(at + 14));
    const std::size_t end = payload.find(']', times);
    if (end == times + 10)
        return span;
    span.count = 1 + static_cast<std::size_t>(std::count(payload.begin() + static_cast<long>(times),
                                                         payload.begin() + static_cast<long>(end), ','));
    return span;
}

inline std::size_t samplesIn(const std::vector<Message> &batches)
{
    std::size_t n = 0;
    for (const Message &m : batches)
        n += spanOf(m.payload).count;
    return n;
}

// mosquitto on 127.0.0.1, with persistence in its folder; `extra` lines go
// into its listener's configuration (passwords, ACL, TLS).
class Broker {
public:
    explicit Broker(const fs::path &where, const std::string &extra = "allow_anonymous true\n")
        : folder(where), port(freePort())
    {
        // Started as root, mosquitto would become the user mosquitto, who
        // cannot read the test's private folder.
        std::ofstream(folder / "mosquitto.conf")
            << (::geteuid() == 0 ? "user root\n" : "") << "persistence true\npersistence_location " << folder.string() << "/\n"
            << "max_queued_messages 0\nmax_inflight_messages 0\nlog_dest file " << (folder / "broker.log").string()
            << "\nlistener " << port << " 127.0.0.1\n"
            << extra;
    }
    ~Broker() { kill(SIGKILL); }
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Starts it and waits until it takes connections.
    bool start()
    {
        pid = ::fork();
        if (pid == 0) {
            const std::string conf = (folder / "mosquitto.conf").string();
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            ::execl(kBrokerProgram, kBrokerProgram, "-c", conf.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        return pid > 0 && eventually([this] { return accepts(port) || exited(); }, 10.0) && !exited();
    }
    // SIGTERM (it saves its persistence) or SIGKILL, and waits for it.
    void kill(int sig)
    {
        if (pid <= 0)
            return;
        ::kill(pid, sig);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string log() const
    {
        std::ifstream in(folder / "broker.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string url(const std::string &user = {}) const
    {
        return "mqtt://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(port) + "/lab";
    }

    fs::path folder;
    int port;

private:
    // Reaped already, it stays so: waitpid on pid -1 would wait for any
    // child of the test, the tool among them.
    bool exited()
    {
        if (pid <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
        return false;
    }
    pid_t pid = -1;
};

// Subscribes to lab/# at QoS 2 with a session the broker keeps (across its
// own restart, with persistence): nothing published while it is away is lost.
class Subscriber {
public:
    explicit Subscriber(int port, const std::string &user = {}, const std::string &password = {})
    {
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        static int made = 0;
        const std::string id = "test-subscriber-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        client = mosquitto_new(id.c_str(), false, this);
        if (!user.empty())
            mosquitto_username_pw_set(client, user.c_str(), password.c_str());
        mosquitto_reconnect_delay_set(client, 1, 1, false);
        mosquitto_connect_callback_set(client, [](mosquitto *m, void *, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, "lab/#", 2);
        });
        mosquitto_subscribe_callback_set(client, [](mosquitto *, void *self, int, int, const int *) {
            auto *s = static_cast<Subscriber *>(self);
            const std::lock_guard lock(s->mutex);
            s->subscribed = true;
        });
        mosquitto_message_callback_set(client, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *s = static_cast<Subscriber *>(self);
            const std::lock_guard lock(s->mutex);
            s->received.push_back({m->topic, std::string(static_cast<const char *>(m->payload),
                                                         static_cast<std::size_t>(m->payloadlen)),
                                   m->retain});
        });
        if (mosquitto_connect(client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS)
            mosquitto_loop_start(client);
    }
    ~Subscriber()
    {
        // Its thread ends by itself once disconnected; cancelling it could
        // leave one of libmosquitto's mutexes locked.
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    bool ready()
    {
        return eventually([this] {
            const std::lock_guard lock(mutex);
            return subscribed;
        }, 10.0);
    }
    std::vector<Message> messages()
    {
        const std::lock_guard lock(mutex);
        return received;
    }
    // The messages on lab/<serial>/<leaf>.
    std::vector<Message> on(const std::string &leaf)
    {
        // Polled every few milliseconds while thousands of batches arrive:
        // only the matches are copied.
        const std::string ending = "/" + leaf;
        std::vector<Message> found;
        const std::lock_guard lock(mutex);
        for (const Message &m : received) {
            if (m.topic.ends_with(ending))
                found.push_back(m);
        }
        return found;
    }
    bool waitFor(const std::function<bool(Subscriber &)> &done, double seconds)
    {
        return eventually([&] { return done(*this); }, seconds);
    }

private:
    mosquitto *client = nullptr;
    std::mutex mutex;
    bool subscribed = false;
    std::vector<Message> received;
};

// A test with a broker of its own, started on a free loopback port, and a
// subscriber to everything it carries, both ready before the test's body.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BROKER();
        ASSERT_TRUE(broker.start()) << broker.log();
        subscriber.emplace(broker.port);
        ASSERT_TRUE(subscriber->ready());
    }

    clitest::Folder folder;
    Broker broker{folder.path};
    std::optional<Subscriber> subscriber;
};

}  // namespace mqtttest
