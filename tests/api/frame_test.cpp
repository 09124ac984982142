/*
 * Checks how the C interface turns C++ exceptions into status codes and error texts kept per
 * thread. classifyException maps an exception to a code, guarded runs a callable and stores the
 * text of what it throws, and fail stores a text directly; tamrel_daq_last_error reads back what
 * the last two left for the calling thread. Since calls on one thread share that text, a check of
 * it has to come before the next call that clears it. The constant queries and the bounded string
 * copy copyStr are checked as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/frame.h"
#include "tamrel_daq.h"

using namespace tamrel::api;

namespace {

// Has no std::exception base, so a handler for std::exception does not catch it and guarded has no
// what() to store.
struct NotStandard {};

TEST(ClassifyException, TypeFirstThenTextRules)
{
    struct Case {
        const char *what;
        std::exception_ptr error;
        int32_t expected;
    };
    const Case cases[] = {
        {"runtime with 超时", std::make_exception_ptr(std::runtime_error("读取超时")), TAMREL_DAQ_ERR_TIMEOUT},
        {"runtime with timeout", std::make_exception_ptr(std::runtime_error("read timeout")), TAMREL_DAQ_ERR_TIMEOUT},
        {"runtime with Timeout", std::make_exception_ptr(std::runtime_error("Timeout")), TAMREL_DAQ_ERR_TIMEOUT},
        {"runtime with 占用", std::make_exception_ptr(std::runtime_error("串口被占用")), TAMREL_DAQ_ERR_BUSY},
        {"runtime with busy", std::make_exception_ptr(std::runtime_error("port busy")), TAMREL_DAQ_ERR_BUSY},
        {"runtime with Busy", std::make_exception_ptr(std::runtime_error("Busy")), TAMREL_DAQ_ERR_BUSY},
        {"both words: time-out wins", std::make_exception_ptr(std::runtime_error("写入超时，端口可能被占用")),
         TAMREL_DAQ_ERR_TIMEOUT},
        {"neither word", std::make_exception_ptr(std::runtime_error("protocol error")), TAMREL_DAQ_ERR_FAILED},
        {"matching is case-sensitive", std::make_exception_ptr(std::runtime_error("TIMEOUT BUSY")),
         TAMREL_DAQ_ERR_FAILED},
        {"out_of_range is a logic error", std::make_exception_ptr(std::out_of_range("timeout")),
         TAMREL_DAQ_ERR_INVALID_STATE},
        {"length_error is a logic error", std::make_exception_ptr(std::length_error("busy")),
         TAMREL_DAQ_ERR_INVALID_STATE},
        {"invalid_argument beats its text", std::make_exception_ptr(std::invalid_argument("timeout")),
         TAMREL_DAQ_ERR_INVALID_ARGUMENT},
        {"plain logic_error", std::make_exception_ptr(std::logic_error("refused")), TAMREL_DAQ_ERR_INVALID_STATE},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), TAMREL_DAQ_ERR_FAILED},
    };
    for (const Case &c : cases) {
        try {
            // Rethrowing and catching by reference preserves the dynamic type:
            // out_of_range("timeout") still arrives as a logic error and gives INVALID_STATE,
            // although its text alone would mean a time-out.
            std::rethrow_exception(c.error);
        } catch (const std::exception &e) {
            EXPECT_EQ(classifyException(e), c.expected) << c.what;
        }
    }
}

TEST(Guarded, StoresTheMessageAndNeverLetsAnExceptionEscape)
{
    EXPECT_EQ(guarded([]() -> int32_t { throw std::runtime_error("设备超时"); }), TAMREL_DAQ_ERR_TIMEOUT);
    EXPECT_STREQ(tamrel_daq_last_error(), "设备超时");
    // With no what() to read, the second argument becomes the stored text.
    EXPECT_EQ(guarded([]() -> int32_t { throw NotStandard{}; }, "Unknown error during RX7200 discovery"),
              TAMREL_DAQ_ERR_UNKNOWN);
    EXPECT_STREQ(tamrel_daq_last_error(), "Unknown error during RX7200 discovery");
}

TEST(LastError, IsPerThreadAndClearedByTheNextCall)
{
    fail(TAMREL_DAQ_ERR_FAILED, "main thread failure");
    // Starts as a non-empty text, so that an empty result proves the thread really read its own,
    // still empty, message.
    std::string seenByOtherThread = "unset";
    std::string otherAfterItsFailure;
    std::thread other([&] {
        seenByOtherThread = tamrel_daq_last_error();  // a fresh thread starts with ""
        fail(TAMREL_DAQ_ERR_TIMEOUT, "other thread failure");
        otherAfterItsFailure = tamrel_daq_last_error();
    });
    other.join();
    EXPECT_EQ(seenByOtherThread, "");
    EXPECT_EQ(otherAfterItsFailure, "other thread failure");
    EXPECT_STREQ(tamrel_daq_last_error(), "main thread failure");

    // The constant queries and close leave it alone; any other call clears it.
    tamrel_daq_sdk_version();
    tamrel_daq_abi_version();
    tamrel_daq_unit_symbol(4);
    tamrel_daq_close(nullptr);
    EXPECT_STREQ(tamrel_daq_last_error(), "main thread failure");
    uint32_t count = 0;
    double rates[15];
    ASSERT_EQ(tamrel_daq_supported_rates(rates, 15, &count), TAMREL_DAQ_OK);
    EXPECT_STREQ(tamrel_daq_last_error(), "");
}

TEST(ConstantQueries, VersionsAndUnitSymbols)
{
    EXPECT_STREQ(tamrel_daq_sdk_version(), "1.0.1");
    EXPECT_EQ(tamrel_daq_abi_version(), 1);
    EXPECT_STREQ(tamrel_daq_unit_symbol(0), "K");
    EXPECT_STREQ(tamrel_daq_unit_symbol(4), "N");
    EXPECT_STREQ(tamrel_daq_unit_symbol(50), "mN");
    // Software-only units never come from the interface's table.
    EXPECT_STREQ(tamrel_daq_unit_symbol(51), "");
    EXPECT_STREQ(tamrel_daq_unit_symbol(255), "");
}

TEST(CopyStr, CutsToTheBufferAndAlwaysTerminates)
{
    char buffer[6];
    // Filled with non-zero bytes, so a missing terminator is not hidden by zeros that happen to be
    // there.
    std::memset(buffer, 'x', sizeof buffer);
    copyStr(buffer, sizeof buffer, "abcdefgh");
    EXPECT_STREQ(buffer, "abcde");
    // Size 1 has room for the terminator only.
    copyStr(buffer, 1, "abc");
    EXPECT_STREQ(buffer, "");
    copyStr(nullptr, 10, "abc");  // no effect, no crash
    // The bytes behind index 0 still hold "bcde" from the first copy, so without a new terminator
    // this would read "abcde".
    copyStr(buffer, sizeof buffer, "ab");
    EXPECT_STREQ(buffer, "ab");
}

}  // namespace
