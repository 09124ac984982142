// The page's controls, in this process: a request reaches a 'serve' that
// waits between runs at once, and one the user was told failed never acts.
#include <gtest/gtest.h>

#include <future>

#include "live/controls.h"

namespace {

using tamrel::cli::RunControls;
using tamrel::live::ControlDesk;
using tamrel::live::Hub;
using tamrel::live::Reply;
using tamrel::live::Request;

TEST(LiveControls, AStoppedServeHearsAStartAtOnce)
{
    Hub hub(true);
    ControlDesk desk(hub, false);
    auto submitted = std::async(std::launch::async, [&] { return desk.submit({Request::Kind::Start, 0.0}); });
    // Long past the page's wait for an answer: the request has to wake it.
    const auto started = desk.idle(std::chrono::seconds(10));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->kind, Request::Kind::Start);
    const Reply reply = submitted.get();
    EXPECT_EQ(reply.status, 200) << reply.message;
}

TEST(LiveControls, ARequestThatTimedOutNeverActs)
{
    Hub hub(true);
    ControlDesk desk(hub, false);
    // The loop is elsewhere (opening the next session, a reconnect).
    const Reply reply = desk.submit({Request::Kind::Stop, 0.0});
    EXPECT_EQ(reply.status, 504) << reply.message;
    // Back in the loop: the page said the stop failed, so the run goes on.
    EXPECT_EQ(desk.turn(nullptr), RunControls::Act::Go);
    EXPECT_FALSE(desk.idle(std::chrono::milliseconds(0)));
}

}  // namespace
