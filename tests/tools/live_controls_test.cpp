// The page's controls, in this process: a request reaches a 'serve' that
// waits between runs at once, one the user was told failed never acts, and
// a tare follows the values as they read after the one before.
#include <gtest/gtest.h>

#include <future>
#include <vector>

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

// Twice in a row over the same recorded values: the second finds them net
// of the first, and changes nothing.
TEST(LiveControls, ASecondTareOverTheSameValuesChangesNothing)
{
    TamrelDaqHandle handle = nullptr;
    ASSERT_EQ(tamrel_daq_open_simulator(&handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    TamrelDaqInfo before{};
    ASSERT_EQ(tamrel_daq_get_info(handle, &before), TAMREL_DAQ_OK);
    Hub hub(true);
    ControlDesk desk(hub, false);
    std::vector<TamrelDaqSample> block(1000);  // 1 s at 1000 Hz
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i].time_s = static_cast<double>(i) / 1000.0;
        block[i].value = 5.0;
    }
    hub.write(block);
    for (int tare = 0; tare < 2; ++tare) {
        auto reply = std::async(std::launch::async, [&] { return desk.submit({Request::Kind::Tare, 0.5}); });
        // The recording loop's turns, until the request is answered.
        for (int turn = 0; turn < 500 && reply.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
             ++turn)
            desk.turn(handle);
        EXPECT_EQ(reply.get().status, 200) << "tare " << tare;
    }
    TamrelDaqInfo after{};
    ASSERT_EQ(tamrel_daq_get_info(handle, &after), TAMREL_DAQ_OK);
    EXPECT_NEAR(after.tare_offset, before.tare_offset + 5.0, 1e-9);
    tamrel_daq_close(handle);
}

}  // namespace
