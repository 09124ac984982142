// The page's controls (--allow-control): start, stop, tare and the rate.
// No HTTP thread touches the session: a request is queued, and the
// recording loop acts on it between two reads (or, in 'serve' between
// runs, the loop that waits to start again); the HTTP thread waits a
// bounded time for the answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/hub.h"
#include "run_controls.h"

namespace tamrel::live {

struct Request {
    enum class Kind { Start, Stop, Tare, Rate };
    Kind kind = Kind::Stop;
    double value = 0.0;  // Tare: seconds to average (0: the newest sample); Rate: hertz
};

struct Reply {
    int status = 200;     // an HTTP status
    std::string message;  // one sentence for the page
};

class ControlDesk final : public cli::RunControls {
public:
    // recordingFiles: 'stream --serve', where stop ends the run and the rate
    // is fixed; otherwise 'serve', where stop pauses and the rate may change.
    ControlDesk(Hub &feeds, bool withFiles) : hub(feeds), recordingFiles(withFiles) {}

    // From an HTTP thread: queues the request and waits for its answer.
    Reply submit(const Request &request);

    // On the recording thread, once per turn of its loop.
    Act turn(TamrelDaqHandle handle) override;

    // 'serve' while stopped: answers requests until one starts acquisition
    // again (Start, or Rate with the new rate) or `wait` passes.
    std::optional<Request> idle(std::chrono::milliseconds wait);
    // The rate to start with next time, after a Rate request stopped the run.
    std::optional<double> takeNewRate();
    // The sample rates the session offers, to check a Rate request.
    void setRates(std::vector<double> offered);
    // Answers every request still queued, and every later one, with 503.
    void shutdown();

private:
    struct Item {
        Request request;
        std::optional<Reply> reply;
    };
    std::shared_ptr<Item> take();
    void answer(Item &item, Reply reply);
    Reply tare(TamrelDaqHandle handle, double seconds);

    Hub &hub;
    const bool recordingFiles;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Item>> queue;
    std::vector<double> rates;
    std::optional<double> newRate;
    bool closed = false;
};

}  // namespace tamrel::live
