// The live page (stream --serve, serve): the run as it goes, in a web
// browser. The samples and the progress are handed to the page's hub under
// a short lock; the server's own threads send them on. The server keeps
// serving after the run ends, until the sink goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "live/address.h"
#include "live/controls.h"
#include "live/hub.h"
#include "live/server.h"
#include "sink.h"

namespace tamrel::cli {

class LiveSink final : public Sink {
public:
    // recordingFiles: beside file outputs (stream --serve), where the page's
    // stop ends the run and the rate cannot change.
    LiveSink(bool allowControl, bool recordingFiles);
    ~LiveSink() override;

    // Opens the listening socket and starts serving; false after saying why.
    // The page's URL goes to standard error once the session is set up
    // (prepare).
    bool open(const live::Address &address);
    // The desk of the page's controls; null when the page is read-only.
    live::ControlDesk *controls() { return desk.get(); }

    const std::string &name() const override { return title; }
    bool prepare(const RunInfo &run, std::string &why) override;
    // prepare() set the run; nothing the page shows changes with its start.
    bool begin(const RunInfo &) override { return true; }
    bool write(std::span<const TamrelDaqSample> block) override;
    void progress(const Progress &p) override { hub.progress(p); }
    bool end(const RunEnd &) override { return true; }
    void discard() noexcept override {}

private:
    std::string title = "the live page";
    const bool recordingFiles;
    bool urlShown = false;
    live::Hub hub;
    std::unique_ptr<live::ControlDesk> desk;
    live::Server server;
};

}  // namespace tamrel::cli
