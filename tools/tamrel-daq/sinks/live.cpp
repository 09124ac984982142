/*
 * Shows the run on a web page: prepare(), write() and progress() feed the hub, and the server
 * passes it on, with a control desk only when control is allowed. open() binds the socket and
 * starts the server, and belongs before prepare(), which prints the server's URL.
 */
#include "live.h"

#include <cstdio>

#include "cli.h"

namespace tamrel::cli {

LiveSink::LiveSink(bool allowControl, bool besideFiles)
    : recordingFiles(besideFiles),
      hub(allowControl),
      desk(allowControl ? std::make_unique<live::ControlDesk>(hub, besideFiles) : nullptr),
      server(hub, desk.get())
{
}

// The server works on the hub and the desk, so it stops while both still exist.
LiveSink::~LiveSink() { server.stop(); }

bool LiveSink::open(const live::Address &address)
{
    std::string why;
    if (!server.bind(address, why)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
        return false;
    }
    if (!live::isLoopback(address.host))
        std::fprintf(stderr,
                     "%s: warning: the live page listens on %s, not only on this host: anyone who can reach "
                     "that address sees the data\n",
                     kProgram, address.host.c_str());
    server.start();
    return true;
}

bool LiveSink::prepare(const RunInfo &run, std::string &)
{
    hub.setRun(run, recordingFiles);
    if (desk)
        desk->setRates(run.rates);
    // Once the session is set up as asked: a refused setting ends the
    // command without pointing anyone at a page.
    if (!urlShown)
        std::fprintf(stderr, "live page: %s\n", server.url().c_str());
    // A sink prepared again for another run does not repeat the URL.
    urlShown = true;
    return true;
}

bool LiveSink::write(std::span<const TamrelDaqSample> block)
{
    hub.write(block);
    return true;
}

}  // namespace tamrel::cli
