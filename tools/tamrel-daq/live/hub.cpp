/*
 * Carries samples from the recording to the readers' events. write() only appends to a buffer,
 * which absorb() swaps out and feeds in whenever publish(), mean() or tared() runs. publish() then
 * makes one event text per window, and next() gives it to that window's readers, or a snapshot to
 * those it would not suit. Where locks nest, feedMutex comes first, then inMutex or stateMutex;
 * those two are never held together.
 */
#include "live/hub.h"

#include <cmath>
#include <utility>

#include "firmware.h"
#include "json.h"

namespace tamrel::live {
namespace {

using tools::JsonWriter;

// More than a second at the highest rate: the bound only matters when the
// publisher stalls, and then the page misses the oldest of them.
constexpr std::size_t kPendingBound = 1u << 17;

void pointsJson(JsonWriter &json, std::span<const PlotPoint> points)
{
    json.key("points").beginArray();
    for (const PlotPoint &p : points) {
        // [time, value, flags (1 flagged), 1 when the pen lifts before it]
        json.beginArray().number(p.x).number(p.value).number(p.flags != 0 ? 1 : 0).number(p.breakFlag).endArray();
    }
    json.endArray();
}

// A blank line ends a server-sent event, so `data` must hold no line break of its own.
std::string event(const char *name, const std::string &data)
{
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

}  // namespace

void Hub::setRun(const cli::RunInfo &given, bool fixed)
{
    {
        const std::lock_guard lock(stateMutex);
        run = given;
        rateFixed = fixed;
        runKnown = true;
    }
    const std::lock_guard lock(inMutex);
    // Samples of the old run still waiting are dropped in the same lock that sets the flag, so
    // absorb() can never add them to the feed it has just reset.
    pending.clear();
    resetPending = true;
}

void Hub::write(std::span<const TamrelDaqSample> block)
{
    const std::lock_guard lock(inMutex);
    if (pending.size() + block.size() > kPendingBound) {
        // With 131,000 samples pending and a block of 100, the 28 oldest go, as the bound is
        // 131,072. The min keeps the erase inside `pending` when the block alone exceeds the
        // bound; the block is then kept whole.
        const std::size_t over = std::min(pending.size(), pending.size() + block.size() - kPendingBound);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(over));
    }
    pending.insert(pending.end(), block.begin(), block.end());
}

void Hub::progress(const cli::Progress &p)
{
    const std::lock_guard lock(stateMutex);
    status = p;
}

std::string Hub::statusJson() const
{
    JsonWriter json(JsonWriter::Layout::Compact);
    json.beginObject();
    json.key("state").string(cli::stateName(status.state));
    json.key("reason").string(status.reason);
    json.key("rate").number(run.rateHz);
    json.key("samples").number(static_cast<double>(status.written));
    json.key("total").number(static_cast<double>(status.stats.samples_total));
    json.key("queued").number(static_cast<double>(status.stats.queued));
    json.key("dropped").number(static_cast<double>(status.stats.samples_dropped));
    json.key("gaps").number(static_cast<double>(status.gaps));
    json.key("invalid").number(static_cast<double>(status.stats.samples_invalid));
    json.key("outages").number(static_cast<double>(status.outages));
    json.key("elapsed").number(status.elapsedS);
    json.endObject();
    return json.body();
}

std::string Hub::runJson() const
{
    JsonWriter json(JsonWriter::Layout::Compact);
    json.beginObject();
    json.key("model").string(run.session.model);
    json.key("serial").string(run.session.serial_number);
    json.key("uri").string(run.session.uri);
    json.key("firmware").string(tools::firmwareVersion(run.session));
    json.key("unit").string(run.unit);
    json.key("rate").number(run.rateHz);
    json.key("rates").beginArray();
    for (double r : run.rates)
        json.number(r);
    json.endArray();
    json.key("rateFixed").boolean(rateFixed);
    json.key("sensor");
    if (run.sensor.configured) {
        json.beginObject();
        json.key("unit").string(tamrel_daq_unit_symbol(run.sensor.unit_code));
        json.key("sensitivity").number(run.sensor.sensitivity_mv_per_v);
        json.key("range").number(run.sensor.range);
        json.key("origin").string(run.sensorOrigin);
        json.endObject();
    } else {
        json.null();
    }
    json.endObject();
    return json.body();
}

void Hub::absorb()
{
    std::vector<TamrelDaqSample> samples;
    bool reset = false;
    {
        const std::lock_guard lock(inMutex);
        // Only the swap needs inMutex; the slower thinning runs after it is released, so write()
        // is not held up by it.
        samples.swap(pending);
        reset = std::exchange(resetPending, false);
    }
    if (reset) {
        feed.reset();
        // absorb() may run for a tare between two turns, so the reset is remembered here until
        // publish() can report it.
        resetUnpublished = true;
    }
    feed.add(samples);
    // Give the sample buffer back to the recording, to keep its memory.
    samples.clear();
    const std::lock_guard in(inMutex);
    // If samples arrived meanwhile, `pending` already has a buffer in use, and this one is simply
    // freed.
    if (pending.empty())
        pending.swap(samples);
}

void Hub::publish()
{
    std::vector<std::string> made(kWindowsS.size());
    bool reset = false;
    {
        const std::lock_guard lock(feedMutex);
        absorb();
        reset = std::exchange(resetUnpublished, false);
        std::string common;
        {
            const std::lock_guard state(stateMutex);
            common = "\"status\":" + statusJson();
        }
        // The newest sample may lie in a column still open, so the reading on the page can be
        // ahead of the trace.
        if (const auto &newest = feed.newest())
            common += ",\"time\":" + tools::jsonNumber(newest->time_s) + ",\"value\":" +
                      tools::jsonNumber(newest->value);
        for (std::size_t w = 0; w < kWindowsS.size(); ++w) {
            JsonWriter json(JsonWriter::Layout::Compact);
            json.beginObject();
            pointsJson(json, feed.fresh(w));
            json.endObject();
            std::string body = json.body();
            // Goes in just after the opening brace: {"points":[]} becomes
            // {"status":{},"points":[]}. The trailing comma is valid because the points always
            // follow.
            body.insert(1, common + ",");
            made[w] = event("update", body);
        }
        // Cleared under the same hold of feedMutex that read them, so no column can close in
        // between and go unsent.
        feed.takeFresh();
    }
    {
        const std::lock_guard lock(stateMutex);
        // The texts and the turn number change under one lock, so a reader cannot take one turn's
        // text for another's.
        updates = std::move(made);
        ++turns;
        if (reset)
            resetTurn = turns;
    }
    published.notify_all();
}

void Hub::close()
{
    {
        const std::lock_guard lock(stateMutex);
        // Set under the lock, so that a reader about to wait in next() cannot miss both the flag
        // and the notification.
        closed = true;
    }
    published.notify_all();
}

std::uint64_t Hub::turn()
{
    // A reader takes this number before its first snapshot: a turn published in between then
    // repeats points instead of losing them.
    const std::lock_guard lock(stateMutex);
    return turns;
}

std::string Hub::snapshot(std::size_t window)
{
    std::vector<PlotPoint> points;
    std::optional<TamrelDaqSample> newest;
    {
        const std::lock_guard lock(feedMutex);
        // The points are copied under the lock and written as JSON after it, which keeps the
        // publisher waiting only for the copy. `window` must be a valid index into kWindowsS.
        points = feed.history(window);
        newest = feed.newest();
    }
    JsonWriter json(JsonWriter::Layout::Compact);
    json.beginObject();
    json.key("window").number(kWindowsS[window]);
    json.key("windows").beginArray();
    for (double w : kWindowsS)
        json.number(w);
    json.endArray();
    json.key("control").boolean(control);
    if (newest)
        json.key("time").number(newest->time_s).key("value").number(newest->value);
    pointsJson(json, points);
    json.endObject();
    std::string body = json.body();
    {
        const std::lock_guard lock(stateMutex);
        // Before the first setRun() the run is null. The status is read under a different lock
        // from the points, so it may be slightly newer than they are.
        body.insert(1, "\"run\":" + (runKnown ? runJson() : std::string("null")) + ",\"status\":" + statusJson() +
                           ",");
    }
    return event("snapshot", body);
}

bool Hub::next(std::uint64_t &seen, std::size_t window, std::string &out, std::chrono::milliseconds wait)
{
    std::unique_lock lock(stateMutex);
    published.wait_for(lock, wait, [&] { return turns != seen || closed; });
    // Either the wait ran out or the hub closed with nothing left to send. A reader that still
    // lacks the last turn gets it below and false on its next call.
    if (turns == seen) {
        out = ": waiting\n\n";
        return !closed;
    }
    // A reader at turn 41 takes turn 42's ready text. One at 40 cannot, as `updates` holds only
    // the latest turn and 41's points are gone from it.
    if (turns == seen + 1 && resetTurn != turns) {
        out = updates[window];
        seen = turns;
        return true;
    }
    // Missed turns, whose points are lost to this reader, or a new run: start
    // it afresh.
    seen = turns;
    // snapshot() locks stateMutex itself, and takes feedMutex before it, so holding the lock here
    // would deadlock.
    lock.unlock();
    out = snapshot(window);
    return true;
}

std::optional<double> Hub::mean(double seconds)
{
    const std::lock_guard lock(feedMutex);
    // Brings in what was written since the last turn, so the mean reaches up to the newest sample;
    // the publisher still sends those points later.
    absorb();
    return feed.mean(seconds);
}

void Hub::tared(double change)
{
    const std::lock_guard lock(feedMutex);
    // Everything written so far was read under the old offset.
    absorb();
    // An offset raised by 2 lowers every reading by 2, so an earlier 5 now counts as 3: hence the
    // minus sign.
    feed.shift(-change);
}

}  // namespace tamrel::live
