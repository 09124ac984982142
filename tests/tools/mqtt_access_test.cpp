// Who may publish with stream --mqtt, against a real broker: a password from
// a file or the environment (never the command line), an ACL, TLS with a
// certificate authority the test makes; every refusal is one plain sentence
// and comes before anything is recorded, but for samples refused later,
// which fail the run with the broker's reason. Also the usage errors of the
// options, and both payloads read back by an independent reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "mqtt_broker.h"

namespace {

using namespace clitest;
using namespace mqtttest;

bool run(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Usage errors: exit 2, before anything is opened.
TEST(MqttOptions, BadValuesAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--mqtt", "http://host/lab"}, "--mqtt 'http://host/lab': expected a URL mqtt://[USER@]HOST[:PORT]/PREFIX"},
        {{"--mqtt", "mqtt://host"}, "--mqtt 'mqtt://host': expected a URL"},
        {{"--mqtt", "mqtt://host/lab/#"}, "--mqtt 'mqtt://host/lab/#': expected a URL"},
        {{"--mqtt", "mqtt://host:99999/lab"}, "--mqtt 'mqtt://host:99999/lab': expected a URL"},
        {{"--mqtt", "mqtt://rig:secret@host/lab"}, "--mqtt 'mqtt://rig:***@host/lab': expected a URL without a password"},
        {{"--mqtt", "mqtt://host/lab", "--mqtt-qos", "3"}, "--mqtt-qos '3': expected 0, 1 or 2"},
        {{"--mqtt", "mqtt://host/lab", "--mqtt-format", "xml"}, "--mqtt-format 'xml': expected json or influx"},
        {{"--mqtt", "mqtt://host/lab", "--mqtt-spool-memory", "12"}, "--mqtt-spool-memory '12': expected a size"},
        {{"--mqtt", "mqtt://host/lab", "--mqtt-drain-timeout", "-1"}, "--mqtt-drain-timeout '-1': expected"},
        {{"--mqtt-qos", "1"}, "the --mqtt-... options need --mqtt URL"},
        {{"--mqtt", "mqtt://host/lab", "--mqtt-ca", "ca.crt"}, "need an mqtts:// URL"},
        {{"--mqtt", "mqtts://host/lab", "--mqtt-cert", "c.crt"}, "--mqtt-cert and --mqtt-key go together"},
        {{"--mqtt", "mqtt://host/lab", "--mqtt-password-file", "/nonexistent/pw"}, "--mqtt-password-file"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"stream", "--simulator", "--samples", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Tool tool(args);
        EXPECT_EQ(tool.finish().code, kUsage) << c.message;
        EXPECT_TRUE(has(tool.err, c.message)) << tool.err;
        EXPECT_TRUE(tool.out.empty());
        EXPECT_FALSE(has(tool.err, "secret")) << "a password given by mistake is not shown again: " << tool.err;
    }
}

// A port that never completes a connection, as a host that drops it: its
// queue of connections is full, so the system drops further attempts.
struct SilentPort {
    SilentPort()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        for (int &fd : fillers) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        }
    }
    ~SilentPort()
    {
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }
    int listener = -1;
    int fillers[3] = {-1, -1, -1};
    int port = 0;
};

// A broker that cannot be reached ends the command before it records, and
// one that never answers does so within the time allowed for its answer.
TEST(MqttAccess, AnUnreachableBrokerIsNamedInPlainWords)
{
    struct Case {
        std::string url;
        std::string reason;
    };
    const SilentPort silent;
    ASSERT_NE(silent.port, 0);
    const Case cases[] = {
        {"mqtt://127.0.0.1:" + std::to_string(freePort()) + "/lab", "connection refused"},
        {"mqtt://no-such-host.invalid/lab", "host not found"},
        {"mqtt://127.0.0.1:" + std::to_string(silent.port) + "/lab", "no answer"},
    };
    for (const Case &c : cases) {
        Tool tool({{"stream", "--simulator", "--samples", "10", "--mqtt", c.url}});
        EXPECT_EQ(tool.finish().code, kFailure);
        EXPECT_TRUE(has(tool.err, "tamrel-daq: cannot publish to the broker at ")) << tool.err;
        EXPECT_TRUE(has(tool.err, ": " + c.reason + "\n")) << tool.err;
        EXPECT_TRUE(tool.out.empty()) << "recorded before the broker was reached";
    }
}

// A broker with users, passwords and an ACL: rig may publish under lab/,
// guest may only read.
struct GuardedBroker {
    GuardedBroker()
    {
        const fs::path passwords = folder.path / "passwords";
        std::ofstream(folder.path / "acl") << "user rig\ntopic readwrite lab/#\nuser guest\ntopic read lab/#\n";
        ok = run("mosquitto_passwd -c -b " + passwords.string() + " rig rig-secret") &&
             run("mosquitto_passwd -b " + passwords.string() + " guest guest-secret");
        broker = std::make_unique<Broker>(folder.path, "allow_anonymous false\npassword_file " + passwords.string() +
                                                           "\nacl_file " + (folder.path / "acl").string() + "\n");
        ok = ok && broker->start();
    }
    std::string passwordFile(const std::string &password)
    {
        const fs::path file = folder.path / ("pw-" + std::to_string(++files));
        std::ofstream(file) << password << "\n";
        return file.string();
    }
    Folder folder;
    std::unique_ptr<Broker> broker;
    int files = 0;
    bool ok = false;
};

TEST(MqttAccess, WrongCredentialsAreRefusedAndNothingIsPublished)
{
    REQUIRE_BROKER();
    GuardedBroker guarded;
    ASSERT_TRUE(guarded.ok) << guarded.broker->log();
    Subscriber watcher(guarded.broker->port, "rig", "rig-secret");
    ASSERT_TRUE(watcher.ready());
    struct Case {
        std::string user;
        std::string password;  // empty: none
        std::string reason;
    };
    const Case cases[] = {
        {"rig", "wrong", "not authorised (wrong user name or password, or not allowed)"},
        {"nobody", "rig-secret", "not authorised (wrong user name or password, or not allowed)"},
        {"", "", "not authorised (wrong user name or password, or not allowed)"},
        {"guest", "guest-secret", "not authorised to publish on lab/SIM-0001/status"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"stream", "--simulator", "--samples", "10", "--mqtt",
                                      guarded.broker->url(c.user)};
        if (!c.password.empty()) {
            args.push_back("--mqtt-password-file");
            args.push_back(guarded.passwordFile(c.password));
        }
        Tool tool(args);
        EXPECT_EQ(tool.finish().code, kFailure) << c.user;
        EXPECT_TRUE(has(tool.err, "tamrel-daq: cannot publish to the broker at " + guarded.broker->url(c.user).substr(0, 7)))
            << tool.err;
        EXPECT_TRUE(has(tool.err, ": " + c.reason + "\n")) << tool.err;
        EXPECT_TRUE(tool.out.empty()) << c.user;
    }
    // The right ones, from a file and from the environment.
    Tool fromFile({{"stream", "--simulator", "--samples", "480", "--mqtt", guarded.broker->url("rig"),
                    "--mqtt-password-file", guarded.passwordFile("rig-secret")}});
    EXPECT_EQ(fromFile.finish().code, 0) << fromFile.err;
    EXPECT_TRUE(has(fromFile.err, "mqtt: 480 samples in ")) << fromFile.err;
    ::setenv("TAMREL_DAQ_MQTT_PASSWORD", "rig-secret", 1);
    Tool fromEnvironment({{"stream", "--simulator", "--samples", "480", "--mqtt", guarded.broker->url("rig")}});
    ::unsetenv("TAMREL_DAQ_MQTT_PASSWORD");
    EXPECT_EQ(fromEnvironment.finish().code, 0) << fromEnvironment.err;
    const auto count = [](const std::vector<Message> &messages, const std::string &part) {
        return std::count_if(messages.begin(), messages.end(), [&](const Message &m) { return has(m.payload, part); });
    };
    ASSERT_TRUE(watcher.waitFor([&](Subscriber &s) { return count(s.on("status"), "\"stopped\"") == 2; }, 10.0));
    // Only the two runs that were let in published anything.
    EXPECT_EQ(count(watcher.on("status"), "\"start_utc\":null"), 2);
    EXPECT_EQ(samplesIn(watcher.on("samples")), 960u);
}

// Samples the broker will not take, and its reason in the tool's words: the
// run goes on and ends in failure.
TEST(MqttAccess, RefusedSamplesAreReportedWithTheBrokersReason)
{
    REQUIRE_BROKER();
    Folder folder;
    const fs::path acl = folder.path / "acl";
    std::ofstream(acl) << "topic write lab/+/status\ntopic write lab/+/stats\n";
    struct Case {
        std::string config;
        std::string reason;
    };
    const Case cases[] = {
        {"acl_file " + acl.string() + "\n", "not authorised"},
        {"message_size_limit 2000\n", "packet too large (reason 0x95)"},
    };
    for (const Case &c : cases) {
        Folder brokerFolder;
        Broker broker(brokerFolder.path, "allow_anonymous true\n" + c.config);
        ASSERT_TRUE(broker.start()) << broker.log();
        Tool tool({{"stream", "--simulator", "--samples", "480", "--mqtt", broker.url()}});
        EXPECT_EQ(tool.finish().code, kFailure) << tool.err;
        EXPECT_TRUE(has(tool.err, "tamrel-daq: the broker refused the samples on lab/SIM-0001/samples: " + c.reason +
                                      "\n"))
            << tool.err;
    }
}

// TLS with a certificate authority made here; verification is always on.
TEST(MqttAccess, TlsWithTheRightAuthorityWorksAndAWrongOneIsRefused)
{
    REQUIRE_BROKER();
    if (!run("openssl version")) {
        if (std::getenv("CI"))
            FAIL() << "openssl is missing (Debian: openssl)";
        GTEST_SKIP() << "openssl is missing (Debian: openssl): no certificates to try";
    }
    Folder folder;
    const auto at = [&](const char *name) { return (folder.path / name).string(); };
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(at("ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    ASSERT_TRUE(run("openssl req -x509" + key + " -keyout " + at("ca.key") + " -out " + at("ca.crt") +
                    " -days 2 -subj /CN=test-ca") &&
                run("openssl req -x509" + key + " -keyout " + at("other.key") + " -out " + at("other.crt") +
                    " -days 2 -subj /CN=other-ca") &&
                run("openssl req" + key + " -keyout " + at("server.key") + " -out " + at("server.csr") +
                    " -subj /CN=127.0.0.1") &&
                run("openssl x509 -req -in " + at("server.csr") + " -CA " + at("ca.crt") + " -CAkey " + at("ca.key") +
                    " -CAcreateserial -out " + at("server.crt") + " -days 2 -extfile " + at("ext")))
        << "openssl could not make the test certificates";
    Broker broker(folder.path, "allow_anonymous true\ncafile " + at("ca.crt") + "\ncertfile " + at("server.crt") +
                                   "\nkeyfile " + at("server.key") + "\n");
    ASSERT_TRUE(broker.start()) << broker.log();
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port) + "/lab";

    Tool wrong({{"stream", "--simulator", "--samples", "480", "--mqtt", url, "--mqtt-ca", at("other.crt")}});
    EXPECT_EQ(wrong.finish().code, kFailure) << wrong.err;
    EXPECT_TRUE(has(wrong.err, ": TLS verification failed\n")) << wrong.err;
    EXPECT_TRUE(wrong.out.empty());

    Tool right({{"stream", "--simulator", "--samples", "480", "--mqtt", url, "--mqtt-ca", at("ca.crt")}});
    EXPECT_EQ(right.finish().code, 0) << right.err;
    EXPECT_TRUE(has(right.err, "mqtt: 480 samples in ")) << right.err;
}

// One line of line protocol: measurement and tags, fields, timestamp.
struct Line {
    std::string measurement;
    std::map<std::string, std::string> tags;
    std::map<std::string, std::string> fields;
    long long timestampNs = 0;
};

bool parseLine(const std::string &text, Line &line)
{
    const std::size_t space = text.find(' ');
    const std::size_t last = text.rfind(' ');
    if (space == std::string::npos || last == space)
        return false;
    const auto pairs = [](const std::string &part, std::map<std::string, std::string> &into) {
        std::stringstream in(part);
        for (std::string pair; std::getline(in, pair, ',');) {
            const std::size_t eq = pair.find('=');
            if (eq == std::string::npos)
                return false;
            into[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        return true;
    };
    const std::string head = text.substr(0, space);
    const std::size_t comma = head.find(',');
    line.measurement = head.substr(0, comma);
    std::size_t used = 0;
    line.timestampNs = std::stoll(text.substr(last + 1), &used);
    return comma != std::string::npos && pairs(head.substr(comma + 1), line.tags) &&
           pairs(text.substr(space + 1, last - space - 1), line.fields) && used == text.size() - last - 1;
}

class MqttPayload : public BrokerTest {};

TEST_F(MqttPayload, LineProtocolHasOneLineASampleWithItsTime)
{
    Tool tool({{"stream", "--simulator", "--samples", "960", "--mqtt", broker.url(), "--mqtt-format", "influx"}});
    EXPECT_EQ(tool.finish().code, 0) << tool.err;
    ASSERT_TRUE(subscriber->waitFor([](Subscriber &s) { return s.on("status").size() >= 3; }, 10.0));
    std::vector<Line> lines;
    for (const Message &m : subscriber->on("samples")) {
        std::stringstream in(m.payload);
        for (std::string text; std::getline(in, text);) {
            Line line;
            ASSERT_TRUE(parseLine(text, line)) << text;
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 960u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].measurement, "rx7200");
        EXPECT_EQ(lines[i].tags, (std::map<std::string, std::string>{{"serial", "SIM-0001"}, {"unit", "N"}}));
        ASSERT_EQ(lines[i].fields.size(), 3u) << i;
        EXPECT_TRUE(std::isfinite(std::stod(lines[i].fields["value"])));
        EXPECT_TRUE(lines[i].fields["raw"].ends_with("i"));
        EXPECT_TRUE(lines[i].fields["flags"].ends_with("i"));
        if (i > 0) {  // 4800 Hz
            EXPECT_NEAR(static_cast<double>(lines[i].timestampNs - lines[i - 1].timestampNs), 1e9 / 4800, 1e3) << i;
        }
    }
}

#ifdef TAMREL_DAQ_PYTHON
// Python's json module reads every batch: the keys, and arrays of one length.
TEST_F(MqttPayload, JsonBatchesReadWithPythonsJsonModule)
{
    Tool tool({{"stream", "--simulator", "--samples", "2000", "--mqtt", broker.url()}});
    EXPECT_EQ(tool.finish().code, 0) << tool.err;
    ASSERT_TRUE(subscriber->waitFor([](Subscriber &s) { return s.on("status").size() >= 3; }, 10.0));
    {
        std::ofstream out(folder.path / "batches.jsonl");
        for (const Message &m : subscriber->on("samples"))
            out << m.payload << "\n";
        for (const Message &m : subscriber->on("status"))
            out << m.payload << "\n";
    }
    const std::string script =
        "import json,sys\n"
        "n=0\n"
        "for line in open(sys.argv[1]):\n"
        "    d=json.loads(line)\n"
        "    if 'state' in d: continue\n"
        "    assert set(d)=={'t0_ns','rate_hz','first_index','time_s','value','raw','flags'}, d.keys()\n"
        "    assert d['first_index']==n and d['rate_hz']==4800 and isinstance(d['t0_ns'],int)\n"
        "    assert len(d['time_s'])==len(d['value'])==len(d['raw'])==len(d['flags'])>0\n"
        "    n+=len(d['time_s'])\n"
        "print(n)\n";
    std::ofstream(folder.path / "read.py") << script;
    Launch launch({(folder.path / "read.py").string(), (folder.path / "batches.jsonl").string()});
    launch.program = TAMREL_DAQ_PYTHON;
    Tool reader(launch);
    EXPECT_EQ(reader.finish().code, 0) << reader.err;
    EXPECT_EQ(reader.out, "2000\n");
}
#endif

}  // namespace
