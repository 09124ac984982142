/*
 * Checks what a source gets from the DataSource base class when it overrides nothing beyond the
 * required calls. The tests call the base class through BareSource and look at the answer, at the
 * exception type and text, or at how often the channels were listed. The last test uses a source
 * that overrides one form of calibrationSource, to see where the other form leads.
 */
#include "core/data_source.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/throws.h"

namespace tamrel {
namespace {

using test::throwsExactly;

// Implements only what every source must; everything else is the base class.
class BareSource final : public DataSource {
public:
    std::vector<ChannelDescriptor> channelList;
    // Mutable because channels() is const but must still count its calls, which shows whether a
    // lookup went through the list.
    mutable int channelCalls = 0;

    std::vector<ChannelDescriptor> channels() const override
    {
        ++channelCalls;
        return channelList;
    }
    void configure(const std::string &, const InputSettings &) override {}
    void start() override {}
    BlockList read() override { return {}; }
    void stop() override {}
};

ChannelDescriptor channel(std::string id, bool derived)
{
    ChannelDescriptor c;
    c.id = std::move(id);
    c.derived = derived;
    return c;
}

TEST(DataSourceDefaults, OffersNoOptionalFeature)
{
    BareSource source;
    EXPECT_FALSE(source.supportsTeds());
    EXPECT_FALSE(source.tedsPresent());
    EXPECT_FALSE(source.supportsPortableCalibration());
    EXPECT_FALSE(source.portableCalibration().has_value());
    EXPECT_TRUE(source.recallCalibration().empty());
    EXPECT_FALSE(source.supportsExcitationPreheat());

    // Switching the feature on is accepted without an exception yet has no effect, so the getter
    // still says false.
    EXPECT_NO_THROW(source.setExcitationPreheat(true));
    EXPECT_FALSE(source.excitationPreheatEnabled());
}

// std::invalid_argument derives from std::logic_error, so the type matters: an operation the
// source does not offer is a logic_error, while a refused channel id in the tests below is an
// invalid_argument.
TEST(DataSourceDefaults, RefusesUnofferedOperationsAsLogicErrorWithTheirText)
{
    struct Case {
        const char *operation;
        std::function<void(DataSource &)> call;
        const char *text;
    };
    const Case cases[] = {
        {"configureMeasurementType",
         [](DataSource &s) { s.configureMeasurementType("ch", MeasurementType::Iepe, 10.0); },
         "This channel does not support switching input modes"},
        {"configureBridgeExcitation", [](DataSource &s) { s.configureBridgeExcitation("ch", 5.0); },
         "此通道不支持切换桥路激励电压"},
        {"configureSensor", [](DataSource &s) { s.configureSensor("ch", BridgeSensorSettings{}, 42u); },
         "该设备不支持桥式传感器参数设置"},
        {"saveCalibration", [](DataSource &s) { s.saveCalibration({{0, 0}, {100, 10}}, 1); },
         "该设备未提供标定写入接口"},
        {"readStoredCalibration", [](DataSource &s) { s.readStoredCalibration(); },
         "此数据源不支持读取设备标定表"},
        {"readTeds", [](DataSource &s) { s.readTeds(); }, "此数据源不支持读取 TEDS 电子铭牌"},
        {"savePortableCalibration", [](DataSource &s) { s.savePortableCalibration({}); },
         "跨电脑标定需要升级采集器固件至 0.17.13；当前设备的旧点表保持不变"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        BareSource source;
        EXPECT_TRUE(throwsExactly<std::logic_error>([&] { c.call(source); }, c.text));
    }
}

TEST(CalibrationSource, EmptyIdMeansThisSourceWithoutListingChannels)
{
    BareSource source;
    // The const reference selects the const overload and source itself the mutable one; both must
    // give the same object.
    const DataSource &constSource = source;
    EXPECT_EQ(&constSource.calibrationSource(""), &source);
    EXPECT_EQ(&source.calibrationSource(""), &source);
    EXPECT_EQ(source.channelCalls, 0);
}

TEST(CalibrationSource, AcceptsOnlyPhysicalChannelsOfThisSource)
{
    BareSource source;
    source.channelList = {channel("dev/ch1", false), channel("dev/ch1/voltage", true)};
    const DataSource &constSource = source;

    EXPECT_EQ(&constSource.calibrationSource("dev/ch1"), &source);
    EXPECT_EQ(&source.calibrationSource("dev/ch1"), &source);

    // One derived channel, one unknown id, and one that is only the beginning of a known id, so a
    // prefix match would wrongly accept it.
    for (const char *id : {"dev/ch1/voltage", "dev/ch2", "dev/ch"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { constSource.calibrationSource(id); },
                                                         "请选择物理输入通道执行标定操作"));
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { source.calibrationSource(id); },
                                                         "请选择物理输入通道执行标定操作"));
    }
}

// A source that delegates calibration to another one only overrides the const
// form; the mutable form must reach the same target.
TEST(CalibrationSource, MutableFormForwardsToTheConstOverride)
{
    // Overriding one overload hides the other in this class; the using declaration brings the
    // mutable form of the base back into view.
    class Delegating final : public DataSource {
    public:
        explicit Delegating(DataSource &to) : target(to) {}
        std::vector<ChannelDescriptor> channels() const override { return {}; }
        using DataSource::calibrationSource;
        const DataSource &calibrationSource(const std::string &) const override { return target; }
        void configure(const std::string &, const InputSettings &) override {}
        void start() override {}
        BlockList read() override { return {}; }
        void stop() override {}

    private:
        DataSource &target;
    };

    BareSource target;
    Delegating source(target);
    // A non-const base reference picks the mutable overload, which Delegating does not override.
    // Its channels() is empty, so the id would be refused if the base looked it up instead of
    // calling the const override.
    DataSource &base = source;
    EXPECT_EQ(&base.calibrationSource("anything"), &target);
}

}  // namespace
}  // namespace tamrel
