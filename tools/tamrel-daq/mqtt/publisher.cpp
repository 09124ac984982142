/*
 * Publishes a recording's samples, status and statistics from a thread of its own, so that the
 * recording does not wait for the broker. Callers leave batches, status and progress in state
 * guarded by one mutex; run() collects them through takeShared(), which also hands back counts and
 * results. Batches are encoded into the spool first and leave it when the broker answers for them,
 * so an outage only delays them while the spool has room. The expected order is launch(),
 * awaitFirstStatus(), setTimeline(), hand() for each batch, finish(), awaitDrained() and stop().
 */
#include "publisher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "json.h"

namespace tamrel::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFirstRetryS = 0.2;
constexpr double kLongestRetryS = 5.0;
// With a link open the thread waits in service(), not on `changed`, so this bounds how long a new
// batch or a stop goes unnoticed there.
constexpr int kServiceMs = 5;
constexpr std::size_t kInFlight = 16;          // messages of samples the broker has not acknowledged yet
constexpr std::size_t kHandOverBatches = 256;  // about 25 s of batches, should the thread stall
constexpr auto kStatsInterval = std::chrono::seconds(1);
// Nothing signals `changed` when a giveUp() callback turns true, so waits are cut into slices of
// this length to ask it again.
constexpr auto kIdleWait = std::chrono::milliseconds(50);

}  // namespace

// What only the thread touches: the connection of the moment.
struct Publisher::Connection {
    // Null between connections; lose() resets it, so code that may have called lose() must test it
    // before use.
    std::unique_ptr<BrokerLink> link;
    Clock::time_point openedAt;
    Clock::time_point nextTry = Clock::now();
    Clock::time_point lostAt;
    Clock::time_point lastStats;
    double retryS = kFirstRetryS;
    bool up = false;       // the broker accepted this link
    bool started = false;  // it took the first status: failures from now on are outages
    // Message ids belong to one client, so both maps are emptied with the link.
    std::map<int, std::uint64_t> samplesInFlight;  // message id: spool sequence
    std::map<int, std::uint64_t> statusInFlight;   // message id: status version
    // Back to 0 when a link is lost. Versions start at 1, so the current status counts as unsent
    // on a new link.
    std::uint64_t statusSent = 0;                  // on this link
    std::uint64_t statusAcked = 0;
    // Keeps samples that are sent again after an outage from counting twice as published.
    std::uint64_t highestPublished = 0;            // spool sequence
    std::uint64_t refusedSamples = 0;              // the broker would not take them
    std::uint64_t refusedMessages = 0;
    std::uint64_t handOverDrops = 0;               // as the shared state had them last
    std::uint64_t handOverDropMessages = 0;
    bool drained = false;
    bool saidWriteError = false;  // about the spool file, once
    bool saidReadError = false;
    // Taken from the shared state each turn.
    std::deque<Batch> batches;
    std::string status;
    std::uint64_t statusVersion = 0;
    cli::Progress progress;
    bool finishing = false;
    PublisherCounts counts;
    bool ended = false;
};

Publisher::Publisher(PublisherSettings given) : settings(std::move(given)), spool(settings.spoolLimits, settings.spoolFd)
{
    settings.spoolFd = -1;  // the spool owns it
}

// The thread uses this object, so it has to be joined before the members go.
Publisher::~Publisher()
{
    stop();
}

// No lock is needed, as the thread does not exist yet. Version 1 differs from the 0 in Connection,
// which makes the first takeShared() pick the status up.
void Publisher::launch(std::string first)
{
    status = std::move(first);
    statusVersion = 1;
    thread = std::thread([this] { run(); });
}

// Returns true once the first status is acknowledged, false when the thread ended or giveUp() said
// so. giveUp() runs with the mutex held, so it must not call methods of this class that lock it.
bool Publisher::awaitFirstStatus(std::string &why, const std::function<bool()> &giveUp)
{
    std::unique_lock lock(mutex);
    while (statusAcknowledged == 0 && !ended) {
        if (giveUp()) {
            why = "interrupted";
            return false;
        }
        changed.wait_for(lock, kIdleWait);
    }
    why = shared.failure;
    return statusAcknowledged > 0 && !ended;
}

// Set it before the first hand(): batches taken while there is no timeline are discarded. The
// encoder is built once, so a later call changes nothing after that.
void Publisher::setTimeline(const Timeline &t)
{
    const std::lock_guard lock(mutex);
    timeline = t;
}

void Publisher::hand(Batch &&batch)
{
    {
        const std::lock_guard lock(mutex);
        // The oldest batch makes room: with 256 waiting, the next one pushes out the front, whose
        // samples are counted as dropped, and 256 remain.
        if (incoming.size() >= kHandOverBatches) {
            handOverDrops += incoming.front().samples.size();
            ++handOverDropMessages;
            incoming.pop_front();
        }
        incoming.push_back(std::move(batch));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    changed.notify_all();
}

// Only the latest status counts: two calls between turns of the thread send just the second. The
// version tells the thread that the text changed.
void Publisher::setStatus(std::string s)
{
    const std::lock_guard lock(mutex);
    status = std::move(s);
    ++statusVersion;
}

void Publisher::setProgress(const cli::Progress &p)
{
    const std::lock_guard lock(mutex);
    progress = p;
}

// The last status and the finishing flag change under one lock, so the thread cannot see one
// without the other and take an ordinary status for the final one.
void Publisher::finish(std::string last)
{
    {
        const std::lock_guard lock(mutex);
        status = std::move(last);
        ++statusVersion;
        finishing = true;
    }
    changed.notify_all();
}

// False when the time ran out, giveUp() said so or the thread ended earlier. The thread goes on
// trying until stop() is called.
bool Publisher::awaitDrained(double timeoutS, const std::function<bool()> &giveUp)
{
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutS));
    std::unique_lock lock(mutex);
    while (!drained && !ended && Clock::now() < deadline && !giveUp())
        changed.wait_for(lock, kIdleWait);
    return drained;
}

// Ends the thread at its next takeShared() without waiting for the spool to empty; call
// awaitDrained() first for that. A second call finds nothing to join and is harmless.
void Publisher::stop()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

PublisherCounts Publisher::counts() const
{
    const std::lock_guard lock(mutex);
    return shared;
}

// Assigns sums instead of adding to them, so it can run any number of times. The three sources are
// the spool, the hand-over queue and the broker's refusals.
void Publisher::countDrops(Connection &c) const
{
    c.counts.droppedSamples = spool.droppedSamples() + c.handOverDrops + c.refusedSamples;
    c.counts.droppedMessages = spool.droppedMessages() + c.handOverDropMessages + c.refusedMessages;
}

// Hands over what the recording left and takes what it asked for; false
// once the thread is to end.
bool Publisher::takeShared(Connection &c)
{
    const std::lock_guard lock(mutex);
    // Results are handed over before the check for the end, so that the last turn's figures and
    // failure reach the callers too.
    c.counts.spooledSamples = spool.samples();
    c.counts.spooledMessages = spool.messages();
    c.handOverDrops = handOverDrops;
    c.handOverDropMessages = handOverDropMessages;
    countDrops(c);
    c.counts.connected = c.up;
    shared = c.counts;
    statusAcknowledged = c.statusAcked;
    drained = c.drained;
    ended = c.ended;
    changed.notify_all();
    if (stopping || c.ended || c.drained)
        return false;
    // spoolBatches() left c.batches empty, so the swap takes the whole queue and leaves an empty
    // one, without copying samples under the lock.
    c.batches.swap(incoming);
    if (!encoder && timeline)
        encoder.emplace(settings.format, *timeline, settings.serial, settings.unit);
    if (c.statusVersion != statusVersion) {
        c.status = status;
        c.statusVersion = statusVersion;
    }
    c.progress = progress;
    c.finishing = finishing;
    return true;
}

void Publisher::run()
{
    Connection c;
    while (takeShared(c)) {
        // Comes before any work on the connection, so samples reach the spool during an outage as
        // well.
        spoolBatches(c);
        if (!c.link) {
            if (Clock::now() < c.nextTry) {
                std::unique_lock lock(mutex);
                // Wakes for the retry, for a notification or after 50 ms, whichever is first. The
                // limit also covers a notification sent just before the wait began.
                changed.wait_until(lock, std::min(c.nextTry, Clock::now() + kIdleWait));
                continue;
            }
            c.link = std::make_unique<BrokerLink>(settings.link);
            c.openedAt = Clock::now();
            std::string why;
            if (!c.link->open(why)) {
                // lose() either sets the next attempt or marks the end, which takeShared() then
                // turns into leaving the loop.
                lose(c, why);
                continue;
            }
        }
        std::string why;
        if (!c.link->service(kServiceMs, why))
            lose(c, why);
        else if (c.link->accepted())
            serviceAccepted(c);
        else if (Clock::now() - c.openedAt > std::chrono::duration<double>(settings.answerTimeoutS))
            lose(c, "no answer");
    }
    // Only a drained run says goodbye; otherwise the link just drops and the broker publishes the
    // last will. awaitDrained() may return before this point, but stop() waits for it by joining.
    if (c.link && c.drained)
        c.link->close();
    c.link.reset();
    c.up = false;
    // Called for its hand-over alone, to show the callers that the link is down.
    takeShared(c);
}

// A failing spool file is said once: on a full disk, it fails for every
// batch. What it cost is in the counts at the end.
void Publisher::spoolBatches(Connection &c)
{
    std::string payload;
    for (const Batch &batch : c.batches) {
        if (!encoder)
            break;  // no samples before the timeline is set
        encoder->encode(batch, payload);
        // push() has to stand first in the condition: the other way round, batches after the first
        // reported error would no longer be pushed.
        if (!spool.push(std::move(payload), batch.samples.size()) && !c.saidWriteError) {
            c.saidWriteError = true;
            std::fprintf(stderr, "tamrel-daq: cannot write the MQTT spool file: %s; %zu samples were dropped, "
                                 "and so will be those it cannot take\n",
                         std::strerror(errno), batch.samples.size());
        }
        payload = {};
    }
    c.batches.clear();
}

// The first connection that fails ends the publisher (the command stops
// before recording); after that, a failure is an outage, and the thread
// tries again later.
void Publisher::lose(Connection &c, const std::string &why)
{
    c.link.reset();
    c.samplesInFlight.clear();
    c.statusInFlight.clear();
    c.statusSent = 0;
    // What was sent but not acknowledged goes again on the next link. If only the acknowledgement
    // was lost, subscribers get that message twice.
    spool.unsendAll();
    if (!c.started) {
        c.counts.failure = why;
        c.ended = true;
        return;
    }
    // Counts an outage once, when an accepted link is lost; failed attempts to reconnect add
    // nothing.
    if (c.up) {
        ++c.counts.brokerOutages;
        c.lostAt = Clock::now();
        std::fprintf(stderr, "tamrel-daq: lost the broker at %s: %s; spooling the samples and reconnecting\n",
                     settings.link.url.text().c_str(), why.c_str());
    }
    c.up = false;
    c.nextTry = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.retryS));
    // The delay grows from 0.2 s to 0.4, 0.8, 1.6 and 3.2 s, then stays at 5 s, until a link is
    // accepted and resets it.
    c.retryS = std::min(c.retryS * 2, kLongestRetryS);
}

// One turn on an accepted link: acknowledgements first, then the status, samples and statistics.
// Samples wait until the first status is acknowledged.
void Publisher::serviceAccepted(Connection &c)
{
    if (!c.up) {
        c.up = true;
        c.retryS = kFirstRetryS;
        if (c.counts.brokerOutages > 0)
            std::fprintf(stderr, "tamrel-daq: reconnected to the broker after %.1f s; %llu spooled samples go first\n",
                         std::chrono::duration<double>(Clock::now() - c.lostAt).count(),
                         static_cast<unsigned long long>(spool.samples()));
    }
    for (const BrokerLink::Acknowledgement &ack : c.link->takeAcknowledgements()) {
        const bool refused = ack.reason >= 128;
        // Ids of statistics are in neither map, so their acknowledgements are passed over.
        if (const auto s = c.samplesInFlight.find(ack.mid); s != c.samplesInFlight.end()) {
            // A refused message leaves the spool as well: it is counted as dropped instead of
            // being sent again and refused forever.
            const std::uint64_t samples = spool.acknowledge(s->second);
            c.samplesInFlight.erase(s);
            if (refused) {
                c.refusedSamples += samples;
                ++c.refusedMessages;
                c.counts.failure =
                    "the broker refused the samples on " + settings.samplesTopic + ": " + publishRefusal(ack.reason);
            } else {
                c.counts.acknowledgedSamples += samples;
                ++c.counts.acknowledgedMessages;
            }
        } else if (const auto st = c.statusInFlight.find(ack.mid); st != c.statusInFlight.end()) {
            // Refusal of the very first status is a failure to start, which lose() reports through
            // awaitFirstStatus().
            if (refused && !c.started) {
                lose(c, ack.reason == kReasonNotAuthorised
                            ? "not authorised to publish on " + settings.statusTopic
                            : "the broker refused the status on " + settings.statusTopic + ": " +
                                  publishRefusal(ack.reason));
                return;
            }
            c.statusAcked = std::max(c.statusAcked, st->second);
            c.started = true;
            c.statusInFlight.erase(st);
        }
    }
    const bool samplesDone = spool.empty() && c.samplesInFlight.empty();
    // When finishing, the last status is held back until the spool is empty and no samples are in
    // flight, so it follows the data it closes.
    if (c.statusSent != c.statusVersion && (!c.finishing || samplesDone)) {
        int mid = 0;
        std::string why;
        if (c.finishing) {
            // The run's last figures go at QoS 1, as the final status does:
            // a persistent subscriber away at that moment still gets them.
            const std::string stats = statsMessage(c);
            // The next publish overwrites this id: draining waits for the status alone. If the
            // link is lost before that, both messages go again.
            if (!c.link->publish(settings.statsTopic, stats, 1, false, mid, why))
                return lose(c, why);
        }
        if (!c.link->publish(settings.statusTopic, c.status, 1, true, mid, why))
            return lose(c, why);
        c.statusInFlight[mid] = c.statusVersion;
        c.statusSent = c.statusVersion;
    }
    if (c.started)
        publishSamples(c);
    // publishSamples() may have lost the link.
    if (!c.link)
        return;
    if (c.started && !c.finishing && Clock::now() - c.lastStats >= kStatsInterval) {
        c.lastStats = Clock::now();
        int mid = 0;
        std::string why;
        if (!c.link->publish(settings.statsTopic, statsMessage(c), 0, false, mid, why))
            return lose(c, why);
    }
    // finish() raises the version, so an older acknowledgement cannot satisfy this: with status 4
    // acknowledged, the last is 5, and only its own acknowledgement completes the run.
    c.drained = c.finishing && samplesDone && c.statusAcked == c.statusVersion;
}

void Publisher::publishSamples(Connection &c)
{
    std::string payload;
    std::uint64_t sequence = 0;
    std::uint64_t samples = 0;
    // At most 16 messages are unanswered at a time; the rest stay in the spool until
    // acknowledgements make room on a later turn.
    while (c.samplesInFlight.size() < kInFlight && spool.nextUnsent(payload, sequence, samples)) {
        int mid = 0;
        std::string why;
        if (!c.link->publish(settings.samplesTopic, payload, settings.qos, false, mid, why))
            return lose(c, why);
        spool.markSent(sequence);
        c.samplesInFlight[mid] = sequence;
        // If 1 to 20 were published and 16 to 20 go again after an outage, the count stays as it
        // is until 21.
        if (sequence > c.highestPublished) {
            c.highestPublished = sequence;
            c.counts.publishedSamples += samples;
        }
    }
    sayReadError(c);
}

void Publisher::sayReadError(Connection &c)
{
    const int error = spool.takeReadError();
    if (error == 0 || c.saidReadError)
        return;
    c.saidReadError = true;
    std::fprintf(stderr, "tamrel-daq: cannot read the MQTT spool file: %s; the samples it held were dropped\n",
                 std::strerror(error));
}

// The run's statistics as the recording last reported them, and ours.
std::string Publisher::statsMessage(Connection &c) const
{
    // The drop totals date from the last takeShared(), and refusals may have been added since.
    countDrops(c);
    tools::JsonWriter json(tools::JsonWriter::Layout::Compact);
    const cli::Progress &p = c.progress;
    const PublisherCounts &counts = c.counts;
    // The writer is given doubles, which hold whole numbers exactly up to 2^53.
    const auto whole = [](std::uint64_t n) { return static_cast<double>(n); };
    json.beginObject();
    json.key("state").string(cli::stateName(p.state));
    json.key("elapsed_s").number(p.elapsedS);
    json.key("received").number(whole(p.written));
    json.key("queued_total").number(whole(p.stats.samples_total));
    json.key("dropped").number(whole(p.stats.samples_dropped));
    json.key("invalid").number(whole(p.stats.samples_invalid));
    json.key("gaps").number(whole(p.gaps));
    json.key("outages").number(static_cast<double>(p.outages));
    json.key("mqtt").beginObject();
    json.key("published").number(whole(counts.publishedSamples));
    json.key("acknowledged").number(whole(counts.acknowledgedSamples));
    json.key("spooled").number(whole(spool.samples()));
    // Despite the key, this includes hand-over drops and refused samples, as countDrops() adds
    // them up.
    json.key("spool_dropped").number(whole(counts.droppedSamples));
    json.key("spool_dropped_batches").number(whole(counts.droppedMessages));
    json.key("broker_outages").number(whole(counts.brokerOutages));
    json.endObject();
    json.endObject();
    return json.body();
}

}  // namespace tamrel::mqtt
