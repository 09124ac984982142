/*
 * Publishes a run to an MQTT broker through a publisher with a thread of its own. prepare() builds
 * the topics, starts the publisher and waits for the first status to get through; begin() adds the
 * calendar time; write() gathers samples that flush() hands over in batches. end() sends the final
 * status, waits a limited time for acknowledgements, stops the publisher and reports the result.
 * Without a publisher, begin(), progress() and end() have nothing to do.
 */
#include "sinks/mqtt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "calendar.h"
#include "cli.h"
#include "firmware.h"
#include "interrupts.h"
#include "json.h"
#include "mqtt/url.h"

namespace tamrel::cli {
namespace {

// A batch closes at 0.1 s of sample time or at 4096 samples, whichever comes first. At 10,000 Hz
// the time decides, at about 1000 samples; above 40,960 Hz the count does.
constexpr double kBatchS = 0.1;
constexpr std::size_t kBatchSamples = 4096;

// Serves twice: as the will, which the broker publishes by itself when the connection breaks off,
// and as the last status of a run that left no other.
std::string offlineStatus(const std::string &serial)
{
    tools::JsonWriter json(tools::JsonWriter::Layout::Compact);
    json.beginObject().key("state").string("offline").key("serial").string(serial).endObject();
    return json.body();
}

}  // namespace

std::unique_ptr<MqttSink> MqttSink::create(const MqttOptions &options)
{
    int fd = -1;
    if (options.spoolDir) {
        fd = mqtt::Spool::openFile(*options.spoolDir);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot make a spool file in %s: %s\n", kProgram, options.spoolDir->c_str(),
                         std::strerror(errno));
            return nullptr;
        }
    }
    // The constructor is private, out of reach of std::make_unique. The new sink takes over the
    // descriptor, -1 when there is no spool directory.
    return std::unique_ptr<MqttSink>(new MqttSink(options, fd));
}

MqttSink::MqttSink(const MqttOptions &o, int fd) : options(o), spoolFd(fd)
{
    std::string problem;
    // Only for the name and the messages. A URL that does not parse gives the text of an empty one
    // here, and prepare() parses it again and refuses it.
    url = mqtt::parseBrokerUrl(options.url, problem).value_or(mqtt::BrokerUrl{}).text();
}

MqttSink::~MqttSink()
{
    discard();
}

// `start_utc` is null until begin() knows the start, and `nameplate` is null without a configured
// sensor, so the keys stay the same in both cases.
std::string MqttSink::onlineStatus(const RunInfo &run, bool withStart) const
{
    tools::JsonWriter json(tools::JsonWriter::Layout::Compact);
    json.beginObject();
    json.key("state").string("online");
    json.key("serial").string(run.session.serial_number);
    json.key("model").string(run.session.model);
    json.key("vendor").string(run.session.vendor);
    json.key("firmware").string(tools::firmwareVersion(run.session));
    json.key("unit").string(run.unit);
    json.key("rate_hz").number(run.rateHz);
    json.key("nameplate");
    if (run.sensor.configured) {
        const char *unit = tamrel_daq_unit_symbol(run.sensor.unit_code);
        json.beginObject();
        json.key("unit").string(unit ? unit : "");
        json.key("sensitivity_mv_per_v").number(run.sensor.sensitivity_mv_per_v);
        json.key("range").number(run.sensor.range);
        json.key("origin").string(run.sensorOrigin);
        json.endObject();
    } else {
        json.null();
    }
    json.key("format").string(options.influx ? "influx" : "json");
    json.key("start_utc");
    if (withStart)
        json.string(isoUtc(run.startUtcNs));
    else
        json.null();
    json.endObject();
    return json.body();
}

bool MqttSink::prepare(const RunInfo &run, std::string &why)
{
    std::string problem;
    const auto broker = mqtt::parseBrokerUrl(options.url, problem);
    if (!broker) {
        why = "bad MQTT URL " + options.url;
        return false;
    }
    // The form that fits a single topic level, used in the topics and the client id. The online
    // status and the publisher's own `serial` get the number as the device gives it.
    serial = mqtt::topicLevel(run.session.serial_number);
    const std::string base = broker->prefix + "/" + serial + "/";

    mqtt::PublisherSettings s;
    s.link.url = *broker;
    s.link.password = options.password;
    s.link.caFile = options.caFile;
    s.link.certFile = options.certFile;
    s.link.keyFile = options.keyFile;
    // The process id keeps two runs on one device apart: a broker closes the older connection when
    // a second client comes with the same id.
    s.link.clientId = "tamrel-daq-" + serial + "-" + std::to_string(::getpid());
    // The same topic as the status, so that the will takes the place of "online" there.
    s.link.willTopic = base + "status";
    s.link.willPayload = offlineStatus(run.session.serial_number);
    s.qos = options.qos;
    s.format = options.influx ? mqtt::Format::Influx : mqtt::Format::Json;
    s.samplesTopic = base + "samples";
    s.statusTopic = base + "status";
    s.statsTopic = base + "stats";
    s.spoolLimits = {options.spoolMemory, options.spoolFile};
    // Hands the descriptor over and leaves -1 behind, so that discard() does not close what the
    // publisher now holds.
    s.spoolFd = std::exchange(spoolFd, -1);
    s.serial = run.session.serial_number;
    s.unit = run.unit;
    publisher = std::make_unique<mqtt::Publisher>(std::move(s));
    // The thread takes no Ctrl-C: that goes to the main thread.
    blockInterrupts(true);
    // A new thread inherits the signal mask of the one that starts it, hence the block just before
    // and its release just after.
    publisher->launch(onlineStatus(run, false));
    blockInterrupts(false);
    if (!publisher->awaitFirstStatus(problem, [] { return interruptions() > 0; })) {
        why = "cannot publish to the broker at " + url + ": " + problem;
        // With the publisher gone, a later begin() or end() returns at once.
        publisher.reset();
        return false;
    }
    return true;
}

bool MqttSink::begin(const RunInfo &run)
{
    if (!publisher)
        return true;
    publisher->setTimeline({run.startUtcNs, run.startTimeS, run.rateHz});
    // Repeats the online status, now with the start time filled in.
    publisher->setStatus(onlineStatus(run, true));
    return true;
}

bool MqttSink::write(std::span<const TamrelDaqSample> block)
{
    for (const TamrelDaqSample &sample : block) {
        // Checked before the sample is added, so the one that reaches a limit opens the next
        // batch. At 100 Hz, a batch starting at 0.00 s holds the ten samples up to 0.09 s and is
        // handed over when the one at 0.10 s arrives.
        if (!batch.samples.empty() && (batch.samples.size() >= kBatchSamples ||
                                       sample.time_s - batch.samples.front().time_s >= kBatchS))
            flush();
        batch.samples.push_back(sample);
    }
    return true;
}

void MqttSink::flush()
{
    if (batch.samples.empty() || !publisher)
        return;
    // Taken before the move, after which the batch's size can no longer be relied on.
    const std::size_t n = batch.samples.size();
    // Batches of 1000 and then 500 samples get the first indexes 0 and 1000, and `handed` ends at
    // 1500.
    batch.firstIndex = handed;
    publisher->hand(std::move(batch));
    handed += n;
    // A moved-from batch has no certain contents, so it is replaced; the reserve expects the next
    // one to be as large.
    batch = {};
    batch.samples.reserve(n);
}

void MqttSink::outage(const Outage &)
{
    // Closes the batch at the gap, so that samples from before and after it do not share one.
    flush();
}

void MqttSink::progress(const Progress &p)
{
    if (!publisher)
        return;
    // Outside acquisition there may be no next sample to close the batch, so what it holds goes
    // out now.
    if (p.state != Progress::State::Acquiring)
        flush();
    publisher->setProgress(p);
    if (p.state == Progress::State::Stopped || p.state == Progress::State::Failed) {
        tools::JsonWriter json(tools::JsonWriter::Layout::Compact);
        json.beginObject();
        json.key("state").string(stateName(p.state));
        json.key("serial").string(serial);
        json.key("reason").string(p.reason);
        json.key("received").number(static_cast<double>(p.written));
        json.key("time_utc").string(isoUtc(readClockPair().realNs));
        json.endObject();
        // Only kept here; end() sends it after the last batch.
        finalStatus = json.body();
    }
}

bool MqttSink::end(const RunEnd &)
{
    if (!publisher)
        return true;
    flush();
    // No progress report said stopped or failed, so the plain offline status closes the run.
    if (finalStatus.empty())
        finalStatus = offlineStatus(serial);
    publisher->finish(finalStatus);
    // The wait ends early on the next Ctrl-C.
    const int before = interruptions();
    const bool drained =
        publisher->awaitDrained(options.drainTimeoutS, [before] { return interruptions() > before; });
    // Stopped before the counts are read, so that the report describes a finished publisher.
    publisher->stop();
    const bool ok = report(publisher->counts(), drained);
    publisher.reset();
    return ok;
}

// Says what reached the broker; false (with the error for the exit
// status) when something did not.
bool MqttSink::report(const mqtt::PublisherCounts &c, bool drained)
{
    // %llu needs exactly this type, and std::uint64_t is unsigned long on some platforms.
    const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(stderr, "mqtt: %llu samples in %llu batch%s acknowledged by the broker, %llu broker outage%s\n",
                 n(c.acknowledgedSamples), n(c.acknowledgedMessages), c.acknowledgedMessages == 1 ? "" : "es",
                 n(c.brokerOutages), c.brokerOutages == 1 ? "" : "s");
    // The three checks are independent and each prints its own message. `lastError` keeps the last
    // one that applied: dropped samples followed by a timeout leave ETIMEDOUT.
    bool ok = true;
    if (c.droppedSamples > 0) {
        std::fprintf(stderr, "%s: the MQTT spool overflowed: %llu samples in %llu batch%s were dropped\n", kProgram,
                     n(c.droppedSamples), n(c.droppedMessages), c.droppedMessages == 1 ? "" : "es");
        lastError = ENOBUFS;
        ok = false;
    }
    if (!c.failure.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, c.failure.c_str());
        lastError = EACCES;
        ok = false;
    }
    // What the spool holds, and what the publisher had not taken from the
    // hand-over yet when it stopped.
    const std::uint64_t settled = c.acknowledgedSamples + c.droppedSamples;
    // With 10,000 samples handed over, 9,000 acknowledged and 400 dropped, 600 are unsent. The
    // comparison keeps the unsigned subtraction from wrapping round.
    const std::uint64_t unsent = handed > settled ? handed - settled : 0;
    if (!drained && unsent > 0) {
        std::fprintf(stderr, "%s: the broker did not acknowledge %llu samples before the time allowed\n", kProgram,
                     n(unsent));
        lastError = ETIMEDOUT;
        ok = false;
    }
    saidFailure = !ok;
    return ok;
}

// Also runs from the destructor, after end() or a failed prepare(), and then finds nothing left to
// release. It does not wait for acknowledgements.
void MqttSink::discard() noexcept
{
    if (spoolFd >= 0)
        ::close(std::exchange(spoolFd, -1));
    if (publisher) {
        // An exception leaving a noexcept function would end the process.
        try {
            publisher->stop();
        } catch (...) {
        }
        publisher.reset();
    }
}

}  // namespace tamrel::cli
