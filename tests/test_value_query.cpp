// The value query: never a value, only why not (no data, too old, not served).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "support/test_device.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using boost::posix_time::time_duration;

// The message of the std::out_of_range that Get_Value ends with.
std::string QueryMessage(const TestDevice& d, unsigned int index = 0,
                         const std::string& name = std::string())
{
    try {
        d.Get_Value(index, name);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    ADD_FAILURE() << "Get_Value returned or threw another type";
    return std::string();
}

// Sets the update time `age` before now and queries, retrying while the clock's
// second turned during the query so that the age seen is the age set.
std::string QueryAtAge(TestDevice& d, time_duration age)
{
    std::string message;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const ptime now = second_clock::local_time();
        d.updateTime_ = now - age;
        message = QueryMessage(d);
        if (second_clock::local_time() == now) {
            break;
        }
    }
    return message;
}

TEST(ValueQuery, NoDataYet)
{
    TestDevice d;
    EXPECT_EQ(QueryMessage(d), "数据未就绪");
    EXPECT_EQ(QueryMessage(d, 7, "电压"), "数据未就绪");
    d.updateTime_ = second_clock::local_time(); // a time alone is not data
    EXPECT_EQ(QueryMessage(d, 3, "x"), "数据未就绪");
}

TEST(ValueQuery, AgeDecidesBetweenTimedOutAndNotServed)
{
    using boost::posix_time::hours;
    using boost::posix_time::microseconds;
    using boost::posix_time::seconds;
    struct Case {
        const char* name;
        time_duration age;
        const char* message;
    };
    const Case cases[] = {
        {"just now", seconds(0), "不支持变量"},
        {"59 s", seconds(59), "不支持变量"},
        {"60 s", seconds(60), "不支持变量"},
        {"just under 61 s", microseconds(60999999), "不支持变量"},
        {"61 s", seconds(61), "数据已超时"},
        {"an hour", hours(1), "数据已超时"},
        {"in the future", -hours(1), "不支持变量"},
    };
    for (const Case& c : cases) {
        TestDevice d;
        d.dataReady_ = true;
        EXPECT_EQ(QueryAtAge(d, c.age), c.message) << c.name;
    }
}

TEST(ValueQuery, SpecialUpdateTimes)
{
    struct Case {
        const char* name;
        ptime update;
        const char* message;
    };
    const Case cases[] = {
        {"not a date time", ptime(boost::date_time::not_a_date_time), "数据已超时"},
        {"minus infinity", ptime(boost::date_time::neg_infin), "数据已超时"},
        {"plus infinity", ptime(boost::date_time::pos_infin), "不支持变量"},
    };
    for (const Case& c : cases) {
        TestDevice d;
        d.dataReady_ = true;
        d.updateTime_ = c.update;
        EXPECT_EQ(QueryMessage(d), c.message) << c.name;
    }
}

TEST(ValueQuery, ArgumentsAreNotConsulted)
{
    TestDevice d;
    d.dataReady_ = true;
    d.updateTime_ = ptime(boost::date_time::pos_infin);
    EXPECT_EQ(QueryMessage(d, 0, "电压"), QueryMessage(d, 99, "无"));
}

} // namespace

namespace {

// A host whose threshold callback asks the device for a value, as a host may
// while it evaluates an alarm. The callback runs with the device's snapshot
// lock held; the query must still answer.
class QueryingSink : public RecordingSink {
public:
    const TestDevice* device = nullptr;
    std::string answer;

    bool CheckThreshold(SMDVDevice& dev, const std::string& id, const std::string& name,
                        float value, int flag) override
    {
        answer = QueryMessage(*device);
        return RecordingSink::CheckThreshold(dev, id, name, value, flag);
    }
};

TEST(ValueQuery, AnswersFromInsideACheckCallback)
{
    TestDevice d;
    QueryingSink sink;
    sink.device = &d;
    d.SetHostSink(&sink);
    d.aiSignalMap_["电压"] = {"001001001001", "电压"};
    testing::internal::CaptureStdout();
    d.RoundDone();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sink.Of("CheckThreshold").size(), 1u);
    EXPECT_EQ(sink.answer, "不支持变量");
}

} // namespace
