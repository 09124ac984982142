// The live page's server over plain HTTP, against the tool in a child
// process: only its embedded files, malformed, oversized and slow requests,
// readers that stop reading, the bound on readers, the token and the
// origin, and the addresses it is given. The run beside it loses nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include "child_process.h"

namespace {

using namespace clitest;

#ifdef TAMREL_DAQ_HAVE_LIVE

using Clock = std::chrono::steady_clock;

// A connection to the page's port on loopback.
class Connection {
public:
    explicit Connection(int port, int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Connection() { ::close(fd); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool send(const std::string &data)
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until `until` is in what arrived, the peer closes, or the time
    // is up; what arrived.
    std::string receive(const std::string &until, double seconds = 5.0)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (received.find(until) == std::string::npos && !closed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                closed = true;
            else
                received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
    // The status code of the response, 0 when none came.
    int status(double seconds = 5.0)
    {
        receive("\r\n", seconds);
        int code = 0;
        std::sscanf(received.c_str(), "HTTP/1.1 %d", &code);
        return code;
    }

    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string received;
};

int request(int port, const std::string &text)
{
    Connection c(port);
    return c.send(text) ? c.status() : 0;
}

std::string post(const std::string &path, const std::string &headers = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + headers +
           "Connection: close\r\n\r\n";
}

// The tool with its standard error in a file, for the page's URL meanwhile.
struct Served {
    explicit Served(std::vector<std::string> args)
        : errFile(std::tmpfile()), tool([&] {
              Launch launch(std::move(args));
              launch.childErr = ::fileno(errFile);
              return launch;
          }())
    {
        const std::regex url(R"(live page: http://[^:]+:(\d+)/(\?token=)?(\w*))");
        std::smatch match;
        eventually([&] {
            text = err();
            return std::regex_search(text, match, url);
        }, 15.0);
        if (!match.empty()) {
            port = std::stoi(match[1]);
            token = match[3];
        }
    }
    ~Served() { std::fclose(errFile); }
    std::string err() const { return contentOf("/proc/self/fd/" + std::to_string(::fileno(errFile))); }
    Exit stop(int sig = SIGINT)
    {
        tool.signal(sig);
        return tool.finish();
    }

    std::FILE *errFile;
    Tool tool;
    std::string text;
    int port = 0;
    std::string token;
};

TEST(LiveHttp, OnlyTheEmbeddedFilesAreServed)
{
    Served served({"serve", "--simulator", "--listen", "0"});
    ASSERT_GT(served.port, 0) << served.err();
    const struct {
        const char *path;
        int status;
    } cases[] = {
        {"/", 200}, {"/live.js", 200}, {"/live.css", 200}, {"/dygraph.min.js", 200},
        {"/index.htm", 404}, {"/etc/passwd", 404}, {"/../CMakeLists.txt", 404}, {"/live.js/..", 404},
        {"/%2e%2e/%2e%2e/etc/passwd", 404}, {"/api/stop", 404}, {"/dygraph.js", 404},
    };
    for (const auto &c : cases) {
        Connection conn(served.port);
        conn.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(conn.status(), c.status) << c.path;
        if (c.status == 200) {
            const std::string head = conn.receive("\r\n\r\n");
            EXPECT_NE(head.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << c.path;
            EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.path;
        }
    }
    // Listening on loopback, it answers only to this host's own names: a
    // page elsewhere that rebinds its name to 127.0.0.1 still sends its name.
    const struct {
        const char *host;
        const char *path;
        int status;
    } hosts[] = {
        {"127.0.0.1:8080", "/", 200}, {"localhost", "/", 200}, {"[::1]:8080", "/live.js", 200},
        {"evil.example", "/", 403}, {"evil.example:8080", "/events", 403}, {"127.0.0.1.evil.example", "/", 403},
        {"localhost.evil.example:8080", "/", 403}, {"127.0.0.1:80x", "/", 403}, {"", "/", 403},
        {"127.0.0.1", "/events?window=10abc", 400}, {"127.0.0.1", "/events?window=7", 400},
    };
    for (const auto &c : hosts) {
        Connection conn(served.port);
        conn.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(conn.status(), c.status) << c.host << " " << c.path;
    }
    EXPECT_EQ(served.stop().code, kInterrupted) << served.err();
}

TEST(LiveHttp, ControlNeedsTheTokenAndThePagesOrigin)
{
    Served served({"serve", "--simulator", "--listen", "0", "--allow-control"});
    ASSERT_GT(served.port, 0) << served.err();
    ASSERT_EQ(served.token.size(), 32u) << served.err();
    // A tare needs a value recorded: the first update with one.
    {
        Connection events(served.port);
        events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_NE(events.receive("\"value\":").find("\"value\":"), std::string::npos) << events.received;
    }
    const std::string self = "Origin: http://127.0.0.1\r\n";
    const struct {
        std::string headers;
        int status;
    } cases[] = {
        {"", 403},
        {"X-Token: " + std::string(32, '0') + "\r\n", 403},
        {"X-Token: " + served.token.substr(0, 31) + "\r\n", 403},
        {"X-Token: " + served.token + "\r\nOrigin: http://evil.example\r\n", 403},
        {"X-Token: " + served.token + "\r\nOrigin: null\r\n", 403},
        {"X-Token: " + served.token + "\r\n" + self, 200},
        {"X-Token: " + served.token + "\r\n", 200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(request(served.port, post("/api/tare", c.headers)), c.status) << c.headers;
    EXPECT_EQ(request(served.port, post("/api/tare?seconds=11", "X-Token: " + served.token + "\r\n")), 400);
    EXPECT_EQ(request(served.port, post("/api/reboot", "X-Token: " + served.token + "\r\n")), 400);
    EXPECT_EQ(served.stop().code, kInterrupted) << served.err();

    // Without --allow-control, no request acts.
    Served readOnly({"serve", "--simulator", "--listen", "0"});
    ASSERT_GT(readOnly.port, 0) << readOnly.err();
    EXPECT_EQ(readOnly.token, "");
    for (const char *action : {"/api/stop", "/api/start", "/api/tare", "/api/rate?hz=1200"})
        EXPECT_EQ(request(readOnly.port, post(action)), 403) << action;
    EXPECT_EQ(readOnly.stop().code, kInterrupted) << readOnly.err();
}

// Beside a file, the page's stop ends the run as Ctrl-C would, but as a
// run that ended well; the rate cannot change; a tare averages what was
// recorded, and discards nothing.
TEST(LiveHttp, ControlOfARecordingActsBetweenReads)
{
    Folder folder;
    const fs::path file = folder.path / "run.csv";
    Served served({"stream", "--simulator", "--output", file.string(), "--serve", "0", "--allow-control"});
    ASSERT_EQ(served.token.size(), 32u) << served.err();
    const std::string token = "X-Token: " + served.token + "\r\n";
    EXPECT_TRUE(eventually([&] { return request(served.port, post("/api/tare?seconds=0.5", token)) == 200; }, 10.0));
    EXPECT_EQ(request(served.port, post("/api/rate?hz=1200", token)), 409);
    EXPECT_EQ(request(served.port, post("/api/start", token)), 409);
    EXPECT_EQ(request(served.port, post("/api/stop", token)), 200);
    const Exit exit = served.tool.finish();
    EXPECT_EQ(exit.code, 0) << served.err();
    const auto stats = statsOf(served.err());
    ASSERT_TRUE(stats) << served.err();
    EXPECT_EQ(stats->tare, 0u);
    const auto lines = linesOf(contentOf(file));
    expectCompleteRows(lines);
    EXPECT_EQ(lines.size(), stats->received + 1);
}

// With --reconnect, a tare from the page holds on the reopened session:
// after the outage the steady signal still reads about 0.
TEST(LiveHttp, ATareFromThePageOutlastsAReconnect)
{
    Folder folder;
    const std::string link = (folder.path / "instrument").string();
    const fs::path file = folder.path / "run.csv";
    Emulator emulator({"--rate", "100", "--link", link, "--signal", "1000000,0,1"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Served served({"stream", "--port", link, "--reconnect", "--samples", "600", "--output", file.string(), "--serve",
                   "0", "--allow-control"});
    ASSERT_EQ(served.token.size(), 32u) << served.err();
    const std::string token = "X-Token: " + served.token + "\r\n";
    ASSERT_TRUE(eventually([&] { return request(served.port, post("/api/tare?seconds=0.2", token)) == 200; }, 10.0));
    ASSERT_EQ(emulator.ask("unplug"), "ok unplug");
    ASSERT_EQ(emulator.ask("replug").rfind("ok replug ", 0), 0u);
    EXPECT_EQ(served.tool.finish().code, 0) << served.err();

    // The rows' values and flags; the first was recorded before the tare.
    std::vector<std::pair<double, unsigned>> rows;
    for (const std::string &line : linesOf(contentOf(file))) {
        double time = 0;
        double value = 0;
        int raw = 0;
        unsigned flags = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf,%d,%u", &time, &value, &raw, &flags) == 4)
            rows.emplace_back(value, flags);
    }
    ASSERT_EQ(rows.size(), 600u) << served.err();
    const double untared = std::fabs(rows.front().first);
    ASSERT_GT(untared, 0.0);
    std::size_t gap = 0;
    while (gap < rows.size() && !(rows[gap].second & TAMREL_DAQ_SAMPLE_GAP))
        ++gap;
    ASSERT_LT(gap + 1, rows.size()) << "no rows after an outage: " << served.err();
    for (std::size_t i = gap; i < rows.size(); ++i)
        ASSERT_LT(std::fabs(rows[i].first), untared / 100) << "row " << i << " of " << rows.size();
    emulator.stop();
}

// serve: a new rate is a new run at that rate; one the session does not
// offer is refused. A page open across the change starts afresh with the
// new run, whose times start again near 0.
TEST(LiveHttp, ServeChangesTheRateWithANewRun)
{
    Served served({"serve", "--simulator", "--listen", "0", "--allow-control"});
    ASSERT_EQ(served.token.size(), 32u) << served.err();
    const std::string token = "X-Token: " + served.token + "\r\n";
    Connection reader(served.port);
    reader.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_NE(reader.receive("event: snapshot").find("event: snapshot"), std::string::npos);
    EXPECT_EQ(request(served.port, post("/api/rate?hz=1000", token)), 400);
    EXPECT_EQ(request(served.port, post("/api/rate?hz=1200", token)), 200);
    EXPECT_TRUE(eventually([&] {
        Connection events(served.port);
        events.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return events.receive("\"rate\":1200,").find("\"state\":\"acquiring\",\"reason\":\"\",\"rate\":1200,") !=
               std::string::npos;
    }, 10.0));
    // Only a snapshot carries the run.
    const std::string newRun = "\"rate\":1200,\"rates\":";
    EXPECT_NE(reader.receive(newRun, 10.0).find(newRun), std::string::npos) << reader.received.substr(0, 2000);
    EXPECT_EQ(served.stop().code, kInterrupted) << served.err();
    // One run at the first rate, one at the new one.
    const std::string err = served.err();
    EXPECT_NE(err.find("samples: "), err.rfind("samples: ")) << err;
}

// Malformed, oversized and slow requests, and a reader that stops reading,
// while a run records at 38400 Hz: each is answered or dropped, and the run
// loses no sample.
TEST(LiveHttp, BadRequestsAndAStalledReaderDoNotHarmTheRun)
{
    Emulator emulator({"--rate", "38400"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Folder folder;
    const fs::path file = folder.path / "run.csv";
    Served served({"stream", "--port", emulator.port, "--output", file.string(), "--serve", "0"});
    ASSERT_GT(served.port, 0) << served.err();

    // Never read: its socket fills, and the server drops it after its time-out.
    Connection stalled(served.port, 4096);
    stalled.send("GET /events?window=300 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

    EXPECT_EQ(request(served.port, "GARBAGE\r\n\r\n"), 400);
    // A header line far too long: refused, or the connection closed before
    // the whole of it was sent.
    const int longHeader = request(served.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                             std::string(1 << 20, 'a') + "\r\n\r\n");
    EXPECT_TRUE(longHeader == 400 || longHeader == 0) << longHeader;
    {
        Connection big(served.port);
        big.send("POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n");
        big.send(std::string(1 << 20, 'a'));
        EXPECT_EQ(big.status(), 413);
    }
    {
        // Half a request, then nothing: dropped after the read time-out.
        Connection slow(served.port);
        slow.send("GET / HTTP/1.1\r\nHost: 127.");
        slow.receive("never", 10.0);
        EXPECT_TRUE(slow.closed);
    }
    EXPECT_EQ(request(served.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"), 200);
    const Exit exit = served.stop();
    EXPECT_EQ(exit.code, kInterrupted) << served.err();
    const auto stats = statsOf(served.err());
    ASSERT_TRUE(stats) << served.err();
    EXPECT_EQ(stats->dropped, 0u);
    const auto lines = linesOf(contentOf(file));
    expectCompleteRows(lines);
    EXPECT_EQ(lines.size(), stats->received + 1);
    EXPECT_GT(stats->received, 38400u);  // at least the second the slow request took
    emulator.stop();
}

// 32 readers at 38400 Hz: the 33rd is refused, and a place frees when one
// goes.
TEST(LiveHttp, ThirtyTwoReadersAndNoMore)
{
    Emulator emulator({"--rate", "38400"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Served served({"serve", "--port", emulator.port, "--rate", "38400", "--listen", "0"});
    ASSERT_GT(served.port, 0) << served.err();
    const std::string events = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<Connection>> readers;
    for (int i = 0; i < 32; ++i) {
        readers.push_back(std::make_unique<Connection>(served.port));
        readers.back()->send(events);
        ASSERT_EQ(readers.back()->status(), 200) << "reader " << i;
        ASSERT_NE(readers.back()->receive("event: snapshot").find("event: snapshot"), std::string::npos);
    }
    // Each hears updates.
    for (auto &r : readers)
        EXPECT_NE(r->receive("event: update").find("event: update"), std::string::npos);
    EXPECT_EQ(request(served.port, events), 503);
    readers.pop_back();
    EXPECT_TRUE(eventually([&] {
        auto again = std::make_unique<Connection>(served.port);
        again->send(events);
        if (again->status() != 200)
            return false;
        readers.push_back(std::move(again));
        return true;
    }, 10.0));
    EXPECT_EQ(request(served.port, events), 503);
    const Exit exit = served.stop();
    EXPECT_EQ(exit.code, kInterrupted) << served.err();
    const auto stats = statsOf(served.err());
    ASSERT_TRUE(stats) << served.err();
    EXPECT_EQ(stats->dropped, 0u);
    emulator.stop();
}

TEST(LiveHttp, BadAddressesAreUsageErrorsAndAPortInUseMakesNoFile)
{
    for (const char *address : {"99999", "-1", "abc", "1.2.3:80", "host.example:80", "", "[::1]", "127.0.0.1:",
                                ":80", "1.2.3.4.5:80"}) {
        Tool tool({{"stream", "--simulator", "--seconds", "1", "--serve", address}});
        const Exit exit = tool.finish();
        EXPECT_EQ(exit.code, kUsage) << address << "\n" << tool.err;
        EXPECT_NE(tool.err.find("--serve"), std::string::npos) << tool.err;
    }
    Tool serve({{"serve", "--simulator", "--listen", "localhost:abc"}});
    EXPECT_EQ(serve.finish().code, kUsage) << serve.err;
    // A rate is checked once the session is open; the hint still names serve.
    Tool rate({{"serve", "--simulator", "--listen", "127.0.0.1:0", "--rate", "1000"}});
    EXPECT_EQ(rate.finish().code, kUsage) << rate.err;
    EXPECT_NE(rate.err.find("--rate '1000': expected a rate this session offers: 600, 1200, 2400 or 4800 Hz\n"
                            "Run 'tamrel-daq serve --help' for usage.\n"),
              std::string::npos)
        << rate.err;
    EXPECT_EQ(rate.err.find("live page:"), std::string::npos) << "no page to point at: " << rate.err;
    Tool control({{"stream", "--simulator", "--seconds", "1", "--allow-control"}});
    EXPECT_EQ(control.finish().code, kUsage) << control.err;

    // The port is taken: the command stops before making its file.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr *>(&a), &size), 0);
    Folder folder;
    Tool tool({{"stream", "--simulator", "--seconds", "1", "--output", (folder.path / "run.csv").string(), "--serve",
                std::to_string(ntohs(a.sin_port))}});
    EXPECT_EQ(tool.finish().code, kFailure) << tool.err;
    EXPECT_NE(tool.err.find("the port is in use"), std::string::npos) << tool.err;
    EXPECT_TRUE(folder.entries().empty());
    ::close(taken);
}

#else

TEST(LiveHttp, ABuildWithoutTheLivePageSaysWhichPackagesAddIt)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"stream", "--simulator", "--serve", "8080"}, std::vector<std::string>{"serve"}}) {
        Tool tool(args);
        EXPECT_EQ(tool.finish().code, kUsage);
        EXPECT_NE(tool.err.find("this build has no live page; install libcpp-httplib-dev and libjs-dygraphs and "
                                "rebuild"),
                  std::string::npos)
            << tool.err;
    }
}

#endif

}  // namespace
