// tamrel_daq_open's choice of port, with the discovered instruments given
// by the test: a USB serial number names an instrument, a path that
// discovery does not list is still tried, and nothing found is -2.
#include <gtest/gtest.h>

#include <memory>

#include "api/discovery.h"
#include "instrument.h"
#include "pty_server.h"
#include "tamrel_daq.h"

using namespace tamrel;
using namespace tamrel::api;

namespace {

struct OpenedSession {
    ~OpenedSession() { tamrel_daq_close(handle); }
    TamrelDaqHandle handle = nullptr;
};

}  // namespace

TEST(OpenInstrument, ChoosesThePortByPathOrUsbSerial)
{
    auto instrument = std::make_shared<emulator::Instrument>();
    emulator::PtyServer server(instrument);
    const std::vector<rx7200::SerialEndpoint> listed{{"/dev/ttyACM9", "RX7200-OTHER"}, {server.path(), "RX7200-77"}};
    const auto list = [&] { return listed; };

    for (const char *port : {"RX7200-77", server.path().c_str()}) {
        SCOPED_TRACE(port);
        OpenedSession s;
        ASSERT_EQ(openInstrument(list, port, &s.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        TamrelDaqInfo info{};
        ASSERT_EQ(tamrel_daq_get_info(s.handle, &info), TAMREL_DAQ_OK);
        EXPECT_EQ(info.uri, server.path());  // the path, never the serial number
    }
    {
        // Not listed: opened as a path all the same.
        OpenedSession s;
        const auto nothing = [] { return std::vector<rx7200::SerialEndpoint>{}; };
        EXPECT_EQ(openInstrument(nothing, server.path().c_str(), &s.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    }
    {
        // The first listed instrument by default: here one that does not exist.
        OpenedSession s;
        EXPECT_LT(openInstrument(list, nullptr, &s.handle), 0);
        EXPECT_STREQ(tamrel_daq_last_error(), "无法打开 RX7200 串口（Linux 错误 2；请检查设备连接，并关闭占用串口的其他上位机）");
        EXPECT_EQ(s.handle, nullptr);
    }
}

TEST(OpenInstrument, NothingAttachedIsNotFound)
{
    const auto nothing = [] { return std::vector<rx7200::SerialEndpoint>{}; };
    for (const char *port : {static_cast<const char *>(nullptr), ""}) {
        TamrelDaqHandle h = reinterpret_cast<TamrelDaqHandle>(0x1);
        EXPECT_EQ(openInstrument(nothing, port, &h), TAMREL_DAQ_ERR_NOT_FOUND);
        EXPECT_STREQ(tamrel_daq_last_error(), "No TAMREL RX7200 device found on USB");
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(openInstrument(nothing, nullptr, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(), "out_handle must not be NULL");
}
