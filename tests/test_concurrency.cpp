// One device used from several host threads at once: one thread completes
// poll rounds while others fetch the snapshot (801, 803), query values and
// reload the settings. Built into the unit suite so that the ThreadSanitizer
// build runs it; every loop is bounded in count and every wait in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "host_sink.h"
#include "register_map.h"
#include "support/capture_stdout.h"
#include "support/mode_settings.h"
#include "support/round_driver.h"
#include "support/temp_work_dir.h"
#include "support/test_device.h"

namespace {

constexpr int kRounds = 150;          // rounds completed by the poll thread
constexpr int kMaxCalls = 4000;       // calls per other thread, at most
constexpr int kReloads = 40;          // settings reloads
// The limit covers one RunBounded call as a whole, not each worker in it.
constexpr auto kDeadline = std::chrono::seconds(120);

// A host that may be called from several threads: it copies every record it
// is handed, as a real host does, and counts them.
class CountingSink : public HostSink {
public:
    std::atomic<int> published{0};
    std::atomic<int> stored{0};

    // Returns true even when Copy turns the record down, so a wrong record doesn't change what the
    // device is told; it shows later as a count below the number of rounds.
    bool SendSP(SMDVDevice&, int, const unsigned char* data, unsigned int length, bool) override
    {
        if (Copy(data, length)) {
            ++published;
        }
        return true;
    }
    bool SaveDeviceHistory(SMDVDevice&, const unsigned char* data, unsigned int length) override
    {
        if (Copy(data, length)) {
            ++stored;
        }
        return true;
    }

private:
    // Accepts a record only if it has 65 bytes and carries the test's data id. The pointer and
    // length are tested before the memcpy, because the local array has room for exactly 65 bytes.
    static bool Copy(const unsigned char* data, unsigned int length)
    {
        if (data == nullptr || length != 65) {
            return false;
        }
        unsigned char record[65];
        std::memcpy(record, data, sizeof record);
        return record[0] == 42; // the data id set by the test
    }
};

// The signal 电压 stands in both sections under different codes. Its code in [AI], 0110020010, is
// the signal_id that the signal command test sends, so the two have to change together.
const char* const kIni =
    "[AI]\n"
    "电压=0110020010,电压\n"
    "电流=0110030010,电流\n"
    "有功功率=0110040010,有功功率\n"
    "频率=0110050010,频率\n"
    "[ALARM]\n"
    "电压=0110020011,过压\n";

// The names a whole snapshot must have: one per entry of the register map plus the update time.
// The test compares the snapshot's member count with the size of this list, so a signal listed
// twice in the map would break that comparison, as a JSON object holds a name once.
std::vector<std::string> SnapshotNames()
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        names.emplace_back(dds::kRegisterMap[i].signal);
    }
    names.emplace_back(dds::kUpdateTimeSignal);
    return names;
}

// What a worker found wrong; the first failure of each kind is kept.
struct Findings {
    // Guards items while workers run. The tests read items without it, after RunBounded has joined
    // the threads.
    std::mutex m;
    std::vector<std::string> items;
    void Add(const std::string& what)
    {
        std::lock_guard<std::mutex> g(m);
        // Stops at 20 entries, repeats included, so a check that fails in thousands of calls
        // doesn't flood the test report.
        if (items.size() < 20) {
            items.push_back(what);
        }
    }
};

// Runs the workers and waits for all of them, at most kDeadline; a worker
// still running then means a deadlock, which ends the process.
void RunBounded(std::vector<std::function<void()>> workers)
{
    // The threads use these locals by reference, so the function may return only after the joins.
    std::mutex m;
    std::condition_variable cv;
    std::size_t finished = 0;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> ready{0};
    // Fixed before the first thread starts. Workers spin on this constant because the threads
    // vector is still growing while early workers run, and reading its size from them would be a
    // data race.
    const std::size_t count = workers.size();
    for (auto& w : workers) {
        // w is captured by copy, so each thread calls its own function object. Two entries made
        // from the same lambda therefore share only what that lambda captured by reference.
        threads.emplace_back([&, w] {
            // Start together, so that the calls really overlap.
            ++ready;
            // The wait for the others is bounded too: if a thread is slow to start, the ones
            // already running go ahead after 10 seconds with less overlap instead of spinning on.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (ready < count && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            // An exception that leaves w() ends the process through std::terminate, so a worker
            // has to catch whatever it wants reported as a finding.
            w();
            std::lock_guard<std::mutex> g(m);
            ++finished;
            cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(m);
    // The predicate is tested under the lock, and finished changes under the same lock, so a
    // worker that ends before this wait begins is still counted.
    if (!cv.wait_for(lock, kDeadline, [&] { return finished == threads.size(); })) {
        std::fprintf(stderr, "concurrency: workers still running after %lld s (deadlock)\n",
                     static_cast<long long>(kDeadline.count()));
        // A stuck thread can't be joined, and returning would destroy locals it still uses. _Exit
        // leaves at once without running destructors; the message went to stderr, which is
        // unbuffered by default, so it isn't lost.
        std::_Exit(3);
    }
    lock.unlock();
    for (auto& t : threads) {
        t.join();
    }
}

enum class Reload { Mode1, Mode5, Alternate };

struct ConcurrencyCase {
    const char* name;
    Reload reload;
};

// A device with data id 42 and a counting host, in a working directory
// whose ./ini/ holds the mode 1 settings file.
struct SharedDevice {
    // The settings file is written here because InitSetting is called later, in the test body. dir
    // is the first member and so is destroyed last: the working directory outlives the device.
    SharedDevice()
    {
        dir.Write("ini/dds3366d.ini", kIni);
        d.SetHostSink(&host);
        // Must equal the id that CountingSink::Copy looks for in byte 0; with another id both
        // counters would stay at 0.
        d.SetDataId(42);
    }

    TempWorkDir dir;
    TestDevice d;
    CountingSink host;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ConcurrencyCase& c, std::ostream* os) { *os << c.name; }

class Concurrency : public testing::TestWithParam<ConcurrencyCase> {};

TEST_P(Concurrency, RoundsBesideSnapshotQueriesAndReloads)
{
    const ConcurrencyCase& c = GetParam();
    SharedDevice shared;
    TestDevice& d = shared.d;
    CountingSink& host = shared.host;
    const Json::Value mode1 = SettingsOfMode(1);
    const Json::Value mode5 = SettingsOfMode(5);
    const std::vector<std::string> names = SnapshotNames();

    // Workers read this flag before their call and judge the answer by that earlier value. Read
    // afterwards, it could already be true for an answer made before the first round, and the
    // check would fail without cause.
    std::atomic<bool> roundSeen{false};
    std::atomic<bool> pollDone{false};
    std::atomic<int> roundsCompleted{0};
    std::atomic<int> snapshotsChecked{0};
    Findings bad;

    // Picks the settings for reload i. Alternate gives mode 1 for even i and mode 5 for odd i, so
    // the setup call with 0 loads mode 1 and the first reload, with 1, already switches to mode 5.
    // The references point to constants that the threads only read.
    auto settingsFor = [&](int i) -> const Json::Value& {
        switch (c.reload) {
        case Reload::Mode1: return mode1;
        case Reload::Mode5: return mode5;
        case Reload::Alternate: return i % 2 == 0 ? mode1 : mode5;
        }
        return mode1;
    };

    const std::string out = CaptureStdout([&] {
        // Done before the threads start, so no worker meets a device without settings.
        d.InitSetting(settingsFor(0));

        auto poller = [&] {
            for (int r = 0; r < kRounds; ++r) {
                RoundReply reply;
                // The step of 37 changes the voltage from round to round: r = 0 gives 1900, r = 18
                // gives 2566, and r = 19 wraps to 1903, since 703 % 700 is 3.
                reply.voltageRaw = static_cast<uint16_t>(1900 + (r * 37) % 700); // 190 .. 259.9 V
                reply.fill = static_cast<uint16_t>(r);
                if (CompleteRound(d, reply) == 0) {
                    ++roundsCompleted;
                } else {
                    bad.Add("a round did not complete");
                }
                // Set even if the round failed. That failure is already a finding, and the
                // readers' checks that follow may then add more.
                roundSeen = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            pollDone = true;
        };

        auto snapshotText = [&] {
            std::vector<char> buf(4096);
            for (int i = 0; i < kMaxCalls && !pollDone; ++i) {
                const bool afterRound = roundSeen;
                int len = -1;
                const int rc = d.DeviceIoControl(801, nullptr, 0, buf.data(),
                                                 static_cast<int>(buf.size()), len);
                // The length is checked before it is used to build a string from the buffer; a
                // negative or too large value would read outside buf.
                if (rc != 0 || len <= 0 || len > static_cast<int>(buf.size())) {
                    bad.Add("801 failed: rc " + std::to_string(rc) + " len " + std::to_string(len));
                    continue;
                }
                Json::Value v;
                Json::Reader reader;
                if (!reader.parse(std::string(buf.data(), static_cast<std::size_t>(len)), v)) {
                    bad.Add("801 text is no JSON: " + std::string(buf.data(), len));
                    continue;
                }
                // Before the first round the text has only to be valid JSON, because the snapshot
                // may still be null.
                if (!afterRound) {
                    continue;
                }
                if (!v.isObject() || v.size() != names.size()) {
                    bad.Add("801 snapshot has " + std::to_string(v.size()) + " members");
                    continue;
                }
                for (const std::string& n : names) {
                    if (!v.isMember(n)) {
                        bad.Add("801 snapshot lacks " + n);
                    }
                }
                // Recorded as a test property and not asserted: how many snapshots fit between two
                // rounds depends on the scheduler.
                ++snapshotsChecked;
            }
        };

        auto snapshotAddress = [&] {
            for (int i = 0; i < kMaxCalls && !pollDone; ++i) {
                const bool afterRound = roundSeen;
                Json::Value* p = nullptr;
                int len = -1;
                const int rc = d.DeviceIoControl(803, nullptr, 0, &p, sizeof p, len);
                if (rc != 0 || len != static_cast<int>(sizeof p) || p != &d.jsonData_) {
                    bad.Add("803 did not hand out the snapshot");
                    continue;
                }
                // The host reads the live object under the device's lock.
                std::lock_guard<std::mutex> g(d.jsonMutex_);
                // p is the device's own object and not a copy, so other threads may be rebuilding
                // it; even this type check needs the lock.
                if (afterRound && !p->isObject()) {
                    bad.Add("803 snapshot is no object after a round");
                }
            }
        };

        auto valueQuery = [&] {
            for (int i = 0; i < kMaxCalls && !pollDone; ++i) {
                const bool afterRound = roundSeen;
                try {
                    // The expected outcome is an exception in every case, so a normal return is a
                    // finding. Before the first round two messages are accepted, afterwards only
                    // 不支持变量.
                    d.Get_Value(0, "电压");
                    bad.Add("Get_Value returned a value");
                } catch (const std::out_of_range& e) {
                    const std::string what = e.what();
                    const bool ok = afterRound ? what == "不支持变量"
                                               : (what == "不支持变量" || what == "数据未就绪");
                    if (!ok) {
                        bad.Add("Get_Value: " + what);
                    }
                }
            }
        };

        auto reloader = [&] {
            for (int i = 1; i <= kReloads && !pollDone; ++i) {
                try {
                    d.InitSetting(settingsFor(i));
                } catch (const std::exception& e) {
                    // Turned into a finding here, since an exception leaving the thread would end
                    // the whole process.
                    bad.Add(std::string("InitSetting threw: ") + e.what());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };

        // snapshotText is listed twice so that two 801 calls can overlap; its buffer is local to
        // the call, so the two copies don't share it.
        RunBounded({poller, snapshotText, snapshotText, snapshotAddress, valueQuery, reloader});
    });

    for (const std::string& f : bad.items) {
        ADD_FAILURE() << f;
    }
    // Exact counts: a reload must neither drop a round nor cause one to be published or stored
    // twice.
    EXPECT_EQ(roundsCompleted.load(), kRounds);
    EXPECT_EQ(host.published.load(), kRounds);
    EXPECT_EQ(host.stored.load(), kRounds);
    EXPECT_NE(out.find("rvSize is 0"), std::string::npos);
    // The snapshot after the last round is whole, whatever ran beside it.
    std::vector<char> buf(4096);
    int len = 0;
    ASSERT_EQ(CaptureStdout([&] {
                  // This ASSERT leaves only the lambda. The outer one uses rfind with position 0,
                  // which yields 0 only if the captured text begins with the given words.
                  ASSERT_EQ(d.DeviceIoControl(801, nullptr, 0, buf.data(),
                                              static_cast<int>(buf.size()), len),
                            0);
              }).rfind("dds3366d::DeviceIoControl 801", 0),
              0u);
    Json::Value last;
    ASSERT_TRUE(Json::Reader().parse(std::string(buf.data(), len), last));
    EXPECT_EQ(last.size(), names.size());
    RecordProperty("snapshots_checked", snapshotsChecked.load());
}

INSTANTIATE_TEST_SUITE_P(Modes, Concurrency,
                         testing::Values(ConcurrencyCase{"mode1", Reload::Mode1},
                                         ConcurrencyCase{"mode5", Reload::Mode5},
                                         ConcurrencyCase{"alternating", Reload::Alternate}),
                         [](const testing::TestParamInfo<ConcurrencyCase>& i) {
                             // These names become part of the test name, so they must be unique
                             // and free of spaces and dashes.
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

// A signal command (320) reads the mode to tell whether its text is JSON,
// while a reload on another thread switches the mode between 1 and 5.
TEST(ConcurrencySignalCommand, BesideReloadsThatChangeTheMode)
{
    SharedDevice shared;
    TestDevice& d = shared.d;
    const Json::Value settings[] = {SettingsOfMode(1), SettingsOfMode(5)};
    const std::string command = R"({"signal_id":"0110020010"})";
    std::atomic<bool> reloadsDone{false};
    Findings bad;

    CaptureStdout([&] {
        d.InitSetting(settings[0]);
        auto reloader = [&] {
            // Runs 200 reloads without a pause. Index i % 2 begins with mode 5, since mode 1 is
            // already loaded, and then switches the mode each time.
            for (int i = 1; i <= kReloads * 5; ++i) {
                d.InitSetting(settings[i % 2]);
            }
            reloadsDone = true;
        };
        auto commander = [&] {
            for (int i = 0; i < kMaxCalls && !reloadsDone; ++i) {
                int len = 0;
                // The command has a text signal_id, which is acceptable in either mode, so a
                // nonzero result can't be put down to the moment at which the mode changed.
                if (d.DeviceIoControl(320, command.data(), static_cast<int>(command.size()), nullptr,
                                      0, len) != 0) {
                    bad.Add("a valid signal command was refused");
                }
            }
        };
        RunBounded({reloader, commander});
    });

    for (const std::string& f : bad.items) {
        ADD_FAILURE() << f;
    }
}

} // namespace

namespace {

// Cache restores on one thread while other threads query values and fetch
// the snapshot: the restore takes the record and the flag under the same
// lock as the readers.
TEST(ConcurrencyCacheRestore, BesideValueQueriesAndSnapshots)
{
    constexpr int kRestores = 150;
    SharedDevice shared;
    TestDevice& d = shared.d;
    CountingSink& host = shared.host;
    std::atomic<bool> restored{false};
    std::atomic<bool> restoresDone{false};
    std::atomic<int> taken{0};
    Findings bad;

    CaptureStdout([&] {
        d.InitSetting(SettingsOfMode(1));

        auto restorer = [&] {
            for (int r = 0; r < kRestores; ++r) {
                // The record is zero apart from the id and the voltage, which goes to offset 16 in
                // native byte order.
                unsigned char record[65] = {};
                record[0] = 42; // the device's data id
                const uint16_t voltage = static_cast<uint16_t>(1900 + (r * 37) % 700);
                std::memcpy(record + 16, &voltage, sizeof voltage);
                if (d.LoadFromCache(record, sizeof record)) {
                    ++taken;
                } else {
                    bad.Add("a whole record was refused");
                }
                // Set after LoadFromCache has returned, so a query that sees it true began after
                // one complete restore and gets the stricter check.
                restored = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            restoresDone = true;
        };

        auto valueQuery = [&] {
            for (int i = 0; i < kMaxCalls && !restoresDone; ++i) {
                const bool afterRestore = restored;
                try {
                    d.Get_Value(0, "电压");
                    bad.Add("Get_Value returned a value");
                } catch (const std::out_of_range& e) {
                    const std::string what = e.what();
                    // During the first restore the flag is set before the
                    // round stamps the time: the data then counts as old.
                    const bool ok = what == "不支持变量" ||
                                    (!afterRestore && (what == "数据未就绪" || what == "数据已超时"));
                    if (!ok) {
                        bad.Add("Get_Value: " + what);
                    }
                }
            }
        };

        auto snapshotText = [&] {
            std::vector<char> buf(4096);
            for (int i = 0; i < kMaxCalls && !restoresDone; ++i) {
                int len = -1;
                if (d.DeviceIoControl(801, nullptr, 0, buf.data(), static_cast<int>(buf.size()),
                                      len) != 0) {
                    bad.Add("801 failed");
                }
            }
        };

        RunBounded({restorer, valueQuery, valueQuery, snapshotText});
    });

    for (const std::string& f : bad.items) {
        ADD_FAILURE() << f;
    }
    // Each accepted record must reach the host exactly once by both routes, just like a polled
    // round.
    EXPECT_EQ(taken.load(), kRestores);
    EXPECT_EQ(host.published.load(), kRestores);
    EXPECT_EQ(host.stored.load(), kRestores);
}

} // namespace
