/*
 * Passes requests from the threads that call submit to the loop that runs the acquisition, and the
 * replies back. submit queues an item and blocks; the loop takes it in turn() while acquiring or
 * in idle() while stopped, and answers. One mutex guards the queue, the replies, the rates and the
 * closed flag, and one condition variable wakes both sides, hence notify_all and a predicate on
 * each wait. A rate change is left in newRate until takeNewRate collects it.
 */
#include "live/controls.h"

#include "cli.h"

#include <cstdio>
#include <utility>

namespace tamrel::live {
namespace {

constexpr auto kAnswerWait = std::chrono::seconds(2);

// The unit is passed even when the format has no %s for it; printf ignores surplus arguments. Text
// over 95 characters is cut.
std::string formatted(const char *format, double value, const std::string &unit = {})
{
    char text[96];
    std::snprintf(text, sizeof text, format, value, unit.c_str());
    return text;
}

}  // namespace

Reply ControlDesk::submit(const Request &request)
{
    // Shared, because the loop may still hold the item when this call gives up waiting; its late
    // answer then writes to an object that still exists.
    auto item = std::make_shared<Item>();
    item->request = request;
    std::unique_lock lock(mutex);
    // Tested under the lock that shutdown takes to set it, so a request is either refused here or
    // already queued when shutdown answers the queue.
    if (closed)
        return {503, "the tool is ending"};
    // A rate is checked before it is queued, so turn() and idle() accept its value without another
    // test. While no rates are set, every rate is refused.
    if (request.kind == Request::Kind::Rate) {
        if (recordingFiles)
            return {409, "the rate cannot change while a file records"};
        if (!cli::offersRate(rates, request.value))
            return {400, formatted("%g Hz is not a rate this session offers", request.value)};
    }
    queue.push_back(item);
    // Wakes a stopped 'serve' waiting in idle().
    changed.notify_all();
    // Waiting releases the mutex, which lets the loop take and answer the item. The predicate
    // ignores wake-ups meant for other requests.
    if (!changed.wait_for(lock, kAnswerWait, [&] { return item->reply.has_value(); })) {
        // The loop is busy elsewhere (opening the next session, a reconnect):
        // a request the user was told failed must not act later.
        std::erase(queue, item);
        return {504, "the recording did not answer in time"};
    }
    return *item->reply;
}

std::shared_ptr<ControlDesk::Item> ControlDesk::take()
{
    const std::lock_guard lock(mutex);
    if (queue.empty())
        return nullptr;
    auto item = queue.front();
    queue.pop_front();
    return item;
}

// The reply is stored under the mutex because the waiting submit reads it under the same one.
void ControlDesk::answer(Item &item, Reply reply)
{
    {
        const std::lock_guard lock(mutex);
        item.reply = std::move(reply);
    }
    changed.notify_all();
}

Reply ControlDesk::tare(TamrelDaqHandle handle, double seconds)
{
    // From what was recorded, so that nothing is discarded: the values are
    // net of the offset in force, which grows by their mean.
    const std::optional<double> mean = hub.mean(seconds);
    if (!mean)
        return {409, "no value has been recorded yet"};
    TamrelDaqInfo info{};
    if (tamrel_daq_get_info(handle, &info) != TAMREL_DAQ_OK)
        return {500, std::string("cannot read the tare offset: ") + tamrel_daq_last_error()};
    // With an offset of 10 in force and a recorded mean of 0.5, the new offset is 10.5. The hub is
    // told the 0.5, and only once the library has accepted the offset.
    const double offset = info.tare_offset + *mean;
    if (tamrel_daq_set_tare_offset(handle, offset) != TAMREL_DAQ_OK)
        return {500, std::string("cannot set the tare offset: ") + tamrel_daq_last_error()};
    hub.tared(*mean);
    return {200, formatted("tare offset %g %s", offset, info.unit)};
}

// Empties the queue without waiting. It goes on after a stop so that later requests in the same
// pass get their answer too, and nothing sets the result back to Go. Of two rates in one pass, the
// last one stays in newRate.
cli::RunControls::Act ControlDesk::turn(TamrelDaqHandle handle)
{
    Act act = Act::Go;
    while (const auto item = take()) {
        switch (item->request.kind) {
        case Request::Kind::Start:
            answer(*item, {409, "already acquiring"});
            break;
        case Request::Kind::Stop:
            answer(*item, {200, recordingFiles ? "the run ends" : "acquisition stops"});
            act = Act::Stop;
            break;
        case Request::Kind::Tare:
            answer(*item, tare(handle, item->request.value));
            break;
        // The braces release the lock before answer() takes the same mutex. newRate is stored
        // first, so it is in place by the time the user sees the reply.
        case Request::Kind::Rate: {
            const std::lock_guard lock(mutex);
            newRate = item->request.value;
        }
            answer(*item, {200, formatted("acquisition starts again at %g Hz", item->request.value)});
            act = Act::Stop;
            break;
        }
    }
    return act;
}

// Returns on the first start or rate request, since both start acquisition; what is queued behind
// it stays there for turn(). Nothing is returned after a timeout, a shutdown, or when only stop
// and tare requests were refused.
std::optional<Request> ControlDesk::idle(std::chrono::milliseconds wait)
{
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, wait, [&] { return !queue.empty() || closed; });
    }
    while (const auto item = take()) {
        switch (item->request.kind) {
        case Request::Kind::Start:
            answer(*item, {200, "acquisition starts"});
            return item->request;
        case Request::Kind::Rate: {
            const std::lock_guard lock(mutex);
            newRate = item->request.value;
        }
            answer(*item, {200, formatted("acquisition starts at %g Hz", item->request.value)});
            return item->request;
        case Request::Kind::Stop:
        case Request::Kind::Tare:
            answer(*item, {409, "not acquiring"});
            break;
        }
    }
    return std::nullopt;
}

std::optional<double> ControlDesk::takeNewRate()
{
    const std::lock_guard lock(mutex);
    // Reads and clears in one step under the lock, so a requested rate is handed out once.
    return std::exchange(newRate, std::nullopt);
}

void ControlDesk::setRates(std::vector<double> offered)
{
    const std::lock_guard lock(mutex);
    rates = std::move(offered);
}

void ControlDesk::shutdown()
{
    {
        const std::lock_guard lock(mutex);
        closed = true;
        // Each waiting submit holds its own reference, so the reply set here survives the clear
        // below. An item the loop has already taken is no longer in the queue and gets its answer
        // from the loop.
        for (const auto &item : queue)
            item->reply = Reply{503, "the tool is ending"};
        queue.clear();
    }
    changed.notify_all();
}

}  // namespace tamrel::live
