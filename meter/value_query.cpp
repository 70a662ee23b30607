// The value query. The meter's values go out as the published record and the
// snapshot, so a query only tells why no value is given: no data yet, data
// older than a minute, or a query this meter does not serve.
#include "dds3366d.h"

#include <mutex>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

double dds3366d::Get_Value(unsigned int, const std::string&) const
{
    bool ready;
    boost::posix_time::ptime updated;
    {
        // Round completion writes both under this lock, possibly on another thread.
        std::lock_guard<std::mutex> lock(stampMutex_);
        ready = dataReady_;
        updated = updateTime_;
    }
    if (!ready) {
        throw std::out_of_range("数据未就绪");
    }
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const boost::posix_time::time_duration age = now - updated;
    // An update time that is not a date counts as old; one in the future
    // (clock set back, or plus infinity) does not.
    if (age.is_not_a_date_time() || age >= boost::posix_time::seconds(61)) {
        throw std::out_of_range("数据已超时");
    }
    throw std::out_of_range("不支持变量");
}
