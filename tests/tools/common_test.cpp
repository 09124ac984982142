// What the tools share, in this process: numbers, units and nameplates as
// they are given, failure sentences, the serial-port check, atomic files
// and JSON text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "atomic_file.h"
#include "failure.h"
#include "json.h"
#include "numbers.h"
#include "options.h"
#include "sensor.h"
#include "serial_port.h"
#include "tamrel_daq.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel::tools;

// The whole text has to be the number: a space at either end, a unit or a decimal comma refuses
// it. One leading sign is allowed, and 1e999, too large for a double, is refused instead of
// turning into infinity.
TEST(Numbers, TakeFiniteDecimalTextAndNothingElse)
{
    const struct {
        const char *text;
        std::optional<double> value;
    } cases[] = {
        {"2.5", 2.5},   {"-1e3", -1000.0}, {"+4", 4.0},          {".5", 0.5},          {"600", 600.0},
        {"", {}},       {" 1", {}},        {"1 ", {}},           {"0x10", {}},         {"inf", {}},
        {"nan", {}},    {"-inf", {}},      {"1e999", {}},        {"1,5", {}},          {"++1", {}},
        {"+-1", {}},    {"1e", {}},        {"abc", {}},          {"1.5Hz", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing optionals keeps a refusal apart from a parsed zero: an empty value never
        // equals 0.0.
        EXPECT_EQ(parseNumber(c.text), c.value);
    }
    EXPECT_EQ(parseWholeNumber("600"), 600u);
    // The largest 64-bit value passes and the next one up is refused, not wrapped round to 0.
    // Signs are refused too, even the plus that parseNumber accepts.
    EXPECT_EQ(parseWholeNumber("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    for (const char *bad : {"", "18446744073709551616", "-1", "+1", "1.0", "1e3", " 1", "0x1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parseWholeNumber(bad), std::nullopt);
    }
}

TEST(Units, ByCodeOrSymbolOfTheLibrarysTable)
{
    const std::optional<std::uint8_t> n = parseUnit("N");
    // The lines below dereference n, so a missing unit has to end the test here.
    ASSERT_TRUE(n);
    EXPECT_STREQ(tamrel_daq_unit_symbol(*n), "N");
    // Printing the code found by symbol and parsing it back checks both spellings against each
    // other without fixing the code's number in the test.
    EXPECT_EQ(parseUnit(std::to_string(*n)), n);
    EXPECT_EQ(parseUnit("kN").has_value(), true);
    // Codes without a symbol, symbols the table lacks, and other spellings.
    for (const char *bad : {"51", "255", "256", "-1", "4.0", "n", "", "furlong"}) {
        SCOPED_TRACE(bad);
        // 256 would become 0 if it were narrowed to std::uint8_t before the range check, and so
        // pass as a valid code.
        EXPECT_EQ(parseUnit(bad), std::nullopt);
    }
}

TEST(Sensor, ANameplateOrWhichPartIsWrong)
{
    std::string expected;
    const auto good = parseSensor("N,-2.5,500", expected);
    ASSERT_TRUE(good) << expected;
    EXPECT_EQ(good->configured, 1);
    EXPECT_STREQ(tamrel_daq_unit_symbol(good->unit_code), "N");
    EXPECT_EQ(good->sensitivity_mv_per_v, -2.5);
    EXPECT_EQ(good->range, 500.0);
    // Both upper limits are inclusive. The table below steps just past them: 100.5 against 100,
    // and 16777.216 against 16777.215.
    EXPECT_TRUE(parseSensor("N,100,16777.215", expected));

    const struct {
        const char *text;
        const char *expected;
    } bad[] = {
        {"N,2", "UNIT,SENSITIVITY,RANGE, e.g. N,2.0,500"},
        {"N,2,500,", "UNIT,SENSITIVITY,RANGE, e.g. N,2.0,500"},
        {"Q,2,500", "with a unit code 0 to 50"},
        {"N,0,500", "with a non-zero sensitivity"},
        {"N,100.5,500", "with a non-zero sensitivity"},
        {"N,,500", "with a non-zero sensitivity"},
        {"N,2,0", "with a range above 0"},
        {"N,2,16777.216", "with a range above 0"},
        {"N,2,nan", "with a range above 0"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        // Text left from the previous row could satisfy the search below, so each row starts with
        // an empty string.
        expected.clear();
        EXPECT_FALSE(parseSensor(c.text, expected));
        // Only the telling part of the sentence is compared. Fields are counted first: N,2 and
        // N,2,500, have the wrong number of them and get the general form, while N,,500 has three
        // and is blamed on its empty sensitivity.
        EXPECT_NE(expected.find(c.expected), std::string::npos) << expected;
    }
}

TEST(Failure, NamesTheStatusAndKeepsTheLibrarysText)
{
    EXPECT_EQ(statusName(TAMREL_DAQ_ERR_BUSY), "BUSY");
    EXPECT_EQ(statusName(TAMREL_DAQ_ERR_TIMEOUT), "TIMEOUT");
    EXPECT_EQ(statusName(TAMREL_DAQ_ERR_INVALID_STATE), "INVALID_STATE");
    // A status without a name falls back to its number.
    EXPECT_EQ(statusName(-8), "STATUS -8");
    EXPECT_EQ(describeFailure("cannot open /dev/ttyACM0", "no such serial port", TAMREL_DAQ_ERR_BUSY,
                              "无法打开 RX7200 串口"),
              "cannot open /dev/ttyACM0: no such serial port (BUSY; library: 无法打开 RX7200 串口)");
    // With no reason given, the plain reason for the status fills its place, and an empty library
    // text drops the library part from the parentheses.
    EXPECT_EQ(describeFailure("cannot start acquisition", "", TAMREL_DAQ_ERR_TIMEOUT, ""),
              "cannot start acquisition: the instrument did not answer in time (TIMEOUT)");
    // Every status of the interface has a name and a plain reason of its own.
    std::vector<std::string> names;
    // The loop relies on UNKNOWN being the lowest status and INVALID_ARGUMENT the highest; a
    // status added outside that range would go unchecked. The number -8 lies inside it but belongs
    // to no status.
    for (int status = TAMREL_DAQ_ERR_UNKNOWN; status <= TAMREL_DAQ_ERR_INVALID_ARGUMENT; ++status) {
        if (status == -8)
            continue;
        names.push_back(statusName(status));
        EXPECT_FALSE(names.back().starts_with("STATUS")) << status;
        EXPECT_NE(std::string(plainReason(status)), "") << status;
    }
    std::sort(names.begin(), names.end());
    // std::unique only compares neighbours, hence the sort before it. It returns the end iterator
    // exactly when no two names are equal.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// A pseudo-terminal stands for a serial port.
struct Pty {
    // Both ends stay open for the life of the object, so path remains usable until then. The
    // object owns the two descriptors: a copy would close them a second time.
    Pty()
    {
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        path = name;
    }
    ~Pty()
    {
        ::close(slave);
        ::close(master);
    }
    int master = -1;
    int slave = -1;
    std::string path;
};

TEST(SerialPort, TellsWhyAPortCannotBeOpened)
{
    const fs::path folder = fs::temp_directory_path();
    Pty free;
    Pty held;
    // As an open session holds it: the lock, and exclusive mode.
    const int holder = ::open(held.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A flock lock belongs to the open file description, not to the process. A separate open of
    // the same path therefore conflicts with it even here, which lets one process play both
    // programs.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);

    // The second row fails with ENOTDIR, not ENOENT, because /dev/null is no directory, yet it
    // still counts as missing. The NotSerial rows cover a character device that is no terminal, a
    // regular file and a directory.
    const struct {
        std::string path;
        PortProblem problem;
        const char *text;
    } cases[] = {
        {"/dev/tamrel-no-such-port", PortProblem::Missing, "no such serial port"},
        {"/dev/null/ttyACM0", PortProblem::Missing, "no such serial port"},
        {"/dev/null", PortProblem::NotSerial, "not a serial port"},
        {"/etc/passwd", PortProblem::NotSerial, "not a serial port"},
        {folder.string(), PortProblem::NotSerial, "not a serial port"},
        {held.path, PortProblem::InUse, "in use by another program"},
        {free.path, PortProblem::None, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const PortCheck check = checkSerialPort(c.path);
        EXPECT_EQ(check.problem, c.problem) << check.error;
        EXPECT_EQ(describePortProblem(check), c.text);
    }
    // The probe left the holder's lock and the free port's settings alone.
    const int second = ::open(held.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (second >= 0) {  // root passes the exclusive mode, never the lock
        // A failing flock shows that the holder's lock is still in place after the probe.
        EXPECT_NE(::flock(second, LOCK_EX | LOCK_NB), 0);
        ::close(second);
    }
    const int again = ::open(free.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A lock or exclusive mode left behind by the probe would make this open or this lock fail.
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
    ::close(holder);
    // The result is built by hand, so the test needs no port with restricted access and gives the
    // same answer for root.
    EXPECT_EQ(describePortProblem({PortProblem::PermissionDenied, EACCES}),
              "permission denied (add yourself to the dialout group)");
}

class AtomicFiles : public testing::Test {
protected:
    AtomicFiles()
    {
        std::string name = (fs::temp_directory_path() / "tamrel-common-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so name holds the real path only
        // after the call.
        if (!::mkdtemp(name.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        dir = name;
    }
    ~AtomicFiles() override
    {
        std::error_code ignored;
        // The overload with an error code is used because a destructor must not throw.
        fs::remove_all(dir, ignored);
    }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted to make lists
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const char *name) const
    {
        std::ostringstream text;
        // A missing file reads as an empty string, the same as an empty one; files() tells the two
        // apart.
        text << std::ifstream(dir / name).rdbuf();
        return text.str();
    }
    fs::path dir;
};

TEST_F(AtomicFiles, AFileAppearsOnlyWhenCommitted)
{
    // The temporary stream closes at the end of this statement, so the old content is in the file
    // before create runs.
    std::ofstream(dir / "plot.svg") << "old picture";
    {
        // The inner scope runs the destructor without a commit, which has to remove the temporary
        // file and leave the target alone.
        AtomicFile file;
        ASSERT_TRUE(file.create((dir / "plot.svg").string()));
        ASSERT_TRUE(file.write("half"));
        EXPECT_EQ(files().size(), 2u);  // the old picture and the temporary file
        EXPECT_EQ(read("plot.svg"), "old picture");
    }  // never committed
    EXPECT_EQ(files(), (std::vector<std::string>{"plot.svg"}));
    EXPECT_EQ(read("plot.svg"), "old picture");

    AtomicFile file;
    ASSERT_TRUE(file.create((dir / "plot.svg").string()));
    ASSERT_TRUE(file.write("<svg"));
    // commit can take a last piece of text, which is appended to what was written before: <svg and
    // /> give <svg/>.
    ASSERT_TRUE(file.commit("/>"));
    EXPECT_EQ(files(), (std::vector<std::string>{"plot.svg"}));
    EXPECT_EQ(read("plot.svg"), "<svg/>");
    // The mode a new file gets, not mkstemp's owner-only one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can only be read by setting it, hence the two calls above. With a mask of 022 the
    // expected mode is 0644.
    EXPECT_EQ(fs::status(dir / "plot.svg").permissions(), static_cast<fs::perms>(0666 & ~mask));
    // A commit ends the object's work, so a second one fails with EBADF.
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(file.error(), EBADF);

    AtomicFile nowhere;
    // create does not make missing folders; it reports ENOENT.
    EXPECT_FALSE(nowhere.create((dir / "missing" / "plot.svg").string()));
    EXPECT_EQ(nowhere.error(), ENOENT);
}

TEST(Json, EscapesWhatJsonRequiresAndKeepsUtf8)
{
    // The text is a std::string so that a row can hold a zero byte: with the length 5 given, the x
    // after it is kept. Of the last two control bytes, 0x1f must be escaped and 0x7f passes
    // unchanged.
    const struct {
        std::string text;
        const char *json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"无法打开 RX7200 串口（Linux 错误 2）", "\"无法打开 RX7200 串口（Linux 错误 2）\""},
        {"m/s\xC2\xB2 \xF0\x9F\x98\x80", "\"m/s\xC2\xB2 \xF0\x9F\x98\x80\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // form, a surrogate; each byte at fault becomes U+FFFD.
        {"a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"\xE6\x97", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(jsonString(c.text), c.json);
    }
}

TEST(Json, NumbersAsNumbersAndADocumentOfNestedValues)
{
    EXPECT_EQ(jsonNumber(600), "600");
    EXPECT_EQ(jsonNumber(2.5), "2.5");
    EXPECT_EQ(jsonNumber(0.1), "0.1");
    // Negative zero loses its sign.
    EXPECT_EQ(jsonNumber(-0.0), "0");
    EXPECT_EQ(jsonNumber(1e-5), "1e-05");
    EXPECT_EQ(jsonNumber(16777.215), "16777.215");
    // JSON has no notation for infinity or NaN, so both are written as null.
    EXPECT_EQ(jsonNumber(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(jsonNumber(std::numeric_limits<double>::quiet_NaN()), "null");

    JsonWriter json;
    json.beginObject();
    // Each key is followed by exactly one value, here a whole array. The calls chain, and the
    // writer itself places commas, line breaks and two spaces of indent per level.
    json.key("rates").beginArray().number(600).number(2.5).endArray();
    json.key("none").beginArray().endArray();
    json.key("sensor").null();
    json.key("nested").beginObject().key("ok").boolean(true).endObject();
    json.key("empty").beginObject().endObject();
    json.endObject();
    EXPECT_EQ(json.document(), "{\n"
                               "  \"rates\": [\n"
                               "    600,\n"
                               "    2.5\n"
                               "  ],\n"
                               "  \"none\": [],\n"
                               "  \"sensor\": null,\n"
                               "  \"nested\": {\n"
                               "    \"ok\": true\n"
                               "  },\n"
                               "  \"empty\": {}\n"
                               "}\n");
}

TEST(Json, CompactLayoutHasNoSpaceAndStartsAgainWhenCleared)
{
    JsonWriter json(JsonWriter::Layout::Compact);
    for (int round = 0; round < 2; ++round) {
        // clear also runs before the first use, so it has to be harmless on a new writer. Without
        // it the second round would follow the first object's text.
        json.clear();
        json.beginObject();
        json.key("v").beginArray().number(1).number(-2.5).endArray();
        json.key("s").string("a\n\"b\"");
        json.key("o").beginObject().endObject();
        json.endObject();
        // body() is compared here, without the final newline that document() gave above.
        EXPECT_EQ(json.body(), R"({"v":[1,-2.5],"s":"a\n\"b\"","o":{}})");
    }
}

TEST(Options, QuotedValuesStayOnOneLine)
{
    EXPECT_EQ(tamrel::tools::quoted("fast"), "'fast'");
    EXPECT_EQ(tamrel::tools::quoted(""), "''");
    // The newline and the escape character each become one question mark, so a value cannot break
    // the line or steer the terminal.
    EXPECT_EQ(tamrel::tools::quoted("a\nb\x1b"), "'a?b?'");
    // Of 70 characters the first 64 are kept; the three dots come on top of that limit, inside the
    // quotes.
    EXPECT_EQ(tamrel::tools::quoted(std::string(70, 'x')), "'" + std::string(64, 'x') + "...'");
}

}  // namespace
