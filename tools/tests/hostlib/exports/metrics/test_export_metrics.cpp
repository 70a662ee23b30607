// The Prometheus exposition: values of a fixed record in base units (exact),
// meter state and counters, the per-bus histogram, an offline meter's series
// removed, and the text format's escaping.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "export_test_record.h"
#include "exposition_text.h"
#include "meter_clock.h"
#include "metrics_exposition.h"
#include "round_energy.h"
#include "utc_zone.h"

namespace {

// Each test feeds a MetricsExposition the events of a collector run, such as finished and failed
// rounds, requests and line events, then renders it and looks for exact lines of the text format.
// State builds up inside one exposition, so the order of calls decides what a later Render shows.
// This meter is shared by the tests, and its name, bus and data id become the labels of its
// series.
const hostlib::ExportMeter kMeter{"m1", "line1", 3, 11};

// The default instant is the one the tests expect back as 1797626567.123 seconds.
hostlib::WallTime Time(long long ms = 1797626567123LL)
{
    return {std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)), ""};
}

// Matches whole lines only, so a sample ending in "1" is not found inside one ending in "10". The
// first line of the text has no newline before it, hence the second test at position 0.
bool Has(const std::string& text, const std::string& line)
{
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

// Check events of a round in which nothing was checked.
const Json::Value kNone(Json::arrayValue);

TEST(MetricsExposition, ValuesOfAFixedRecordInBaseUnits)
{
    hostlib::MetricsExposition m;
    m.MeterAdded(kMeter);
    m.RoundCompleted(kMeter, Time(), export_test::FixedRecord(), Json::Value(), kNone, {});
    const std::string text = m.Render();
    const std::string l = "{meter=\"m1\",bus=\"line1\",data_id=\"11\"}";
    // Values are compared as text, so digits count: 50.00 keeps its two decimals. Kilo units are
    // scaled by 1000, as in 2.2615 kW to 2261.5. One kWh is 3600000 J, so 1200.05 kWh gives
    // 4320180000 and 34.52 kWh gives 124272000. The reactive power words 0xFFFF and 0xFFFE form a
    // signed -2, which is -0.0002 kvar or -0.2 var.
    const char* const lines[] = {
        "# TYPE dds3366d_voltage_volts gauge",
        "dds3366d_voltage_volts{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 220.7",
        "dds3366d_current_amperes{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 10.504",
        "dds3366d_active_power_watts{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 2261.5",
        "dds3366d_power_factor{meter=\"m1\",bus=\"line1\",data_id=\"11\"} -0.973",
        "dds3366d_frequency_hertz{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 50.00",
        "dds3366d_reactive_power_volt_amperes_reactive{meter=\"m1\",bus=\"line1\",data_id=\"11\"} -0.2",
        "dds3366d_apparent_power_volt_amperes{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 0.7",
        "# TYPE dds3366d_forward_active_energy_joules_total counter",
        "dds3366d_forward_active_energy_joules_total{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 4320180000",
        "dds3366d_reverse_active_energy_joules_total{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 124272000",
        "# TYPE dds3366d_combined_active_energy_joules gauge",
        "dds3366d_combined_active_energy_joules{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 4444452000",
        "dds3366d_comm_address{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 3",
        "dds3366d_baud_parity_info{meter=\"m1\",bus=\"line1\",data_id=\"11\",code=\"0x0140\",text=\"9600bps,无校验\",text_en=\"9600 bps, no parity\"} 1",
        "dds3366d_program_enable_info{meter=\"m1\",bus=\"line1\",data_id=\"11\",code=\"0x5AA5\",text=\"允许\",text_en=\"enabled\"} 1",
        "dds3366d_meter_up{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 1",
        "dds3366d_rounds_total{meter=\"m1\",bus=\"line1\",data_id=\"11\",result=\"completed\"} 1",
        "dds3366d_last_good_round_timestamp_seconds{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 1797626567.123",
    };
    for (const char* line : lines) {
        EXPECT_TRUE(Has(text, line)) << line << "\n---\n" << text;
    }
    // Only the presence of this series is checked, because the meter's clock is local time and its
    // epoch value depends on the zone of the machine.
    EXPECT_NE(text.find("dds3366d_meter_clock_timestamp_seconds" + l + " "), std::string::npos);
}

TEST(MetricsExposition, AnOfflineMetersValuesGoAndComeBackWithItsNextRound)
{
    hostlib::MetricsExposition m;
    // Announcing the meter is enough for its state and counters to appear before any round.
    m.MeterAdded(kMeter);
    // Before its first round: state and counters, no values, up 0.
    std::string text = m.Render();
    EXPECT_TRUE(Has(text, "dds3366d_meter_up{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 0"));
    // Searched without a brace, so not even the family's header may be present. The next check
    // includes the brace and so concerns samples only.
    EXPECT_EQ(text.find("dds3366d_voltage_volts"), std::string::npos);
    EXPECT_EQ(text.find("dds3366d_last_good_round_timestamp_seconds{"), std::string::npos);

    m.RoundCompleted(kMeter, Time(), export_test::FixedRecord(), Json::Value(), kNone, {});
    // Gives one error and two timeouts, the counts expected further down.
    for (int i = 0; i < 3; ++i) {
        m.RoundFailed(kMeter, Time(), i == 0 ? hostlib::RoundEnd::Error : hostlib::RoundEnd::Timeout, "no reply");
    }
    // An interrupted round must leave both the timeout and the error count as they were.
    m.RoundFailed(kMeter, Time(), hostlib::RoundEnd::Interrupted, "stopped");
    m.Retried(kMeter, 1);
    m.Retried(kMeter, 1);
    // Failed rounds alone leave the last values shown (their age is in the last good round).
    EXPECT_NE(m.Render().find("dds3366d_voltage_volts{"), std::string::npos);
    // The false reports the meter as offline. This call, not the failures before it, removes the
    // value series; counters and the time of the last good round stay.
    m.MeterOnline(kMeter, Time(), false);
    text = m.Render();
    EXPECT_EQ(text.find("dds3366d_voltage_volts{"), std::string::npos);
    EXPECT_EQ(text.find("dds3366d_current_amperes{"), std::string::npos);
    EXPECT_TRUE(Has(text, "dds3366d_meter_up{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 0"));
    EXPECT_TRUE(Has(text, "dds3366d_rounds_total{meter=\"m1\",bus=\"line1\",data_id=\"11\",result=\"timeout\"} 2"));
    EXPECT_TRUE(Has(text, "dds3366d_rounds_total{meter=\"m1\",bus=\"line1\",data_id=\"11\",result=\"error\"} 1"));
    EXPECT_TRUE(Has(text, "dds3366d_request_retries_total{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 2"));
    EXPECT_TRUE(Has(text, "dds3366d_last_good_round_timestamp_seconds{meter=\"m1\",bus=\"line1\",data_id=\"11\"} "
                          "1797626567.123"));

    // The completed round alone brings the values and the up state back, with no online call
    // before it. It lies 60 s after the first, and its whole second is still printed with three
    // decimals.
    m.RoundCompleted(kMeter, Time(1797626627000LL), export_test::FixedRecord(), Json::Value(), kNone, {});
    text = m.Render();
    EXPECT_TRUE(Has(text, "dds3366d_voltage_volts{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 220.7"));
    EXPECT_TRUE(Has(text, "dds3366d_meter_up{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 1"));
    EXPECT_TRUE(Has(text, "dds3366d_last_good_round_timestamp_seconds{meter=\"m1\",bus=\"line1\",data_id=\"11\"} "
                          "1797626627.000"));
}

TEST(MetricsExposition, RequestHistogramAndOutcomesPerBus)
{
    hostlib::MetricsExposition m;
    m.RequestDone("b1", 0.02, hostlib::Outcome::Ok);
    m.RequestDone("b1", 0.03, hostlib::Outcome::Ok);
    m.RequestDone("b1", 0.5, hostlib::Outcome::Timeout);   // on a bound: in its bucket
    m.RequestDone("b1", 7.0, hostlib::Outcome::Failed);    // above every bound
    // A second bus shows that the counts are kept apart; its time lies exactly on the lowest
    // bound.
    m.RequestDone("b2", 0.001, hostlib::Outcome::BadFrame);
    const std::string text = m.Render();
    // Buckets are cumulative: 0.02 first counts at 0.025, 0.03 at 0.05 and 0.5 at its own bound.
    // The 7 s request is above 5 and appears only in +Inf, which therefore equals the count of 4.
    // The sum is 0.02 + 0.03 + 0.5 + 7 = 7.55.
    const char* const lines[] = {
        "# TYPE dds3366d_request_duration_seconds histogram",
        "dds3366d_request_duration_seconds_bucket{bus=\"b1\",le=\"0.001\"} 0",
        "dds3366d_request_duration_seconds_bucket{bus=\"b1\",le=\"0.01\"} 0",
        "dds3366d_request_duration_seconds_bucket{bus=\"b1\",le=\"0.025\"} 1",
        "dds3366d_request_duration_seconds_bucket{bus=\"b1\",le=\"0.05\"} 2",
        "dds3366d_request_duration_seconds_bucket{bus=\"b1\",le=\"0.25\"} 2",
        "dds3366d_request_duration_seconds_bucket{bus=\"b1\",le=\"0.5\"} 3",
        "dds3366d_request_duration_seconds_bucket{bus=\"b1\",le=\"5\"} 3",
        "dds3366d_request_duration_seconds_bucket{bus=\"b1\",le=\"+Inf\"} 4",
        "dds3366d_request_duration_seconds_sum{bus=\"b1\"} 7.55",
        "dds3366d_request_duration_seconds_count{bus=\"b1\"} 4",
        "dds3366d_request_duration_seconds_bucket{bus=\"b2\",le=\"0.001\"} 1",
        "dds3366d_requests_total{bus=\"b1\",outcome=\"ok\"} 2",
        "dds3366d_requests_total{bus=\"b1\",outcome=\"timeout\"} 1",
        "dds3366d_requests_total{bus=\"b1\",outcome=\"failed\"} 1",
        "dds3366d_requests_total{bus=\"b2\",outcome=\"bad_frame\"} 1",
    };
    for (const char* line : lines) {
        EXPECT_TRUE(Has(text, line)) << line << "\n---\n" << text;
    }
}

// Line events per bus, and rounds not published and implausible records per meter.
TEST(MetricsExposition, LineEventsAndRoundsNotPublished)
{
    hostlib::MetricsExposition m;
    m.MeterAdded(kMeter);
    m.LineEventSeen("line1", hostlib::LineEventKind::PortLost);
    m.LineEventSeen("line1", hostlib::LineEventKind::PortBack);
    m.LineEventSeen("line1", hostlib::LineEventKind::PortLost);
    // The kNotPublished prefix of the reason is what makes a failed round count as not published.
    m.RoundFailed(kMeter, Time(), hostlib::RoundEnd::Error,
                  std::string(hostlib::kNotPublished) + "slave 3: two devices answer (a second reply 12 ms after the first)");
    // Has no such prefix, so it counts as an error and nothing more.
    m.RoundFailed(kMeter, Time(), hostlib::RoundEnd::Error, "read 2 at 0: bad CRC");
    m.RoundFailed(kMeter, Time(), hostlib::RoundEnd::Error,
                  std::string(hostlib::kNotPublished) + hostlib::kImplausible + "voltage 500.1 V is above 460.0 V");
    const std::string text = m.Render();
    // All three failures are errors, two of them carry the prefix and one of those also
    // kImplausible: 3, 2 and 1. The two-devices event stays at 0 although a reason mentions it,
    // since line events are counted from LineEventSeen. Its series is present even at zero.
    for (const char* line : {
             "dds3366d_line_events_total{bus=\"line1\",event=\"port-lost\"} 2",
             "dds3366d_line_events_total{bus=\"line1\",event=\"port-back\"} 1",
             "dds3366d_line_events_total{bus=\"line1\",event=\"two-devices\"} 0",
             "dds3366d_rounds_not_published_total{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 2",
             "dds3366d_implausible_records_total{meter=\"m1\",bus=\"line1\",data_id=\"11\"} 1",
             "dds3366d_rounds_total{meter=\"m1\",bus=\"line1\",data_id=\"11\",result=\"error\"} 3",
         }) {
        EXPECT_TRUE(Has(text, line)) << line << "\n---\n" << text;
    }
}

TEST(MetricsExposition, OtherFamiliesAreAppended)
{
    hostlib::MetricsExposition m;
    // The callback appends straight to the output and is given the labels its samples must carry.
    // Without a site there are none, so the sample has no braces.
    m.AddFamilies([](std::string& out, const std::string& labels) { hostlib::AppendSample(out, "extra_metric", labels, "1"); });
    EXPECT_TRUE(Has(m.Render(), "extra_metric 1"));
}

// With a site, every sample of every family carries it first, the
// collector's own families, the process's and those of others too.
TEST(MetricsExposition, ASiteLabelsEverySeries)
{
    hostlib::MetricsExposition m("dds3366d", "plant-7");
    m.AddFamilies([](std::string& out, const std::string& labels) { hostlib::AppendSample(out, "extra_metric", labels, "1"); });
    m.MeterAdded(kMeter);
    m.RoundCompleted(kMeter, Time(), export_test::FixedRecord(), Json::Value(), kNone, {});
    m.RequestDone("line1", 0.02, hostlib::Outcome::Ok);
    const std::string text = m.Render();
    std::size_t samples = 0;
    std::size_t at = 0;
    // Walks the text line by line up to the last newline; comment lines and empty lines are not
    // samples.
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        ++samples;
        const auto brace = line.find('{');
        // Must stop the test, as substr would throw on a position of npos.
        ASSERT_NE(brace, std::string::npos) << line;
        // The compared text is 15 characters long and ends at the closing quote, so it fits
        // samples with further labels and those with the site alone.
        EXPECT_EQ(line.substr(brace, 15), "{site=\"plant-7\"") << line;
    }
    // Keeps the loop from passing merely because it met few samples or none.
    EXPECT_GT(samples, 40u);
    EXPECT_TRUE(Has(text, "dds3366d_voltage_volts{site=\"plant-7\",meter=\"m1\",bus=\"line1\",data_id=\"11\"} 220.7"));
    EXPECT_NE(text.find("dds3366d_build_info{site=\"plant-7\",version=\""), std::string::npos);
    // The brace in each name asks for a labelled sample; the loop above has already checked which
    // label comes first.
    for (const char* family : {"process_cpu_seconds_total{", "process_resident_memory_bytes{", "process_open_fds{",
                               "process_start_time_seconds{", "process_max_fds{"}) {
        EXPECT_NE(text.find(family), std::string::npos) << family;
    }
}

// Builds the event array of a round with one threshold check. The event is there for an inactive
// alarm too, with active false, which is how a series can return to 0 instead of vanishing.
Json::Value Alarm(const char* id, const char* signal, const char* value, bool active)
{
    Json::Value e;
    e["op"] = "CheckThresholdBool";
    e["level"] = 2;
    e["signalName"] = signal;
    e["alarmId"] = id;
    e["valueText"] = value;
    e["alarmText"] = active ? "当前值220.699997高于阈值:220" : "";
    e["active"] = active;
    Json::Value a(Json::arrayValue);
    a.append(e);
    return a;
}

// An alarm's series is 0 or 1 as its last round checked it, and it goes with
// the meter's values when the meter is offline.
TEST(MetricsExposition, AlarmSeriesFollowTheChecks)
{
    hostlib::MetricsExposition m;
    m.MeterAdded(kMeter);
    // The labels hold the alarm's id, signal and level but neither the value nor the alarm text,
    // so both rounds write to the same series. The numeric level 2 becomes a label text.
    const std::string series =
        "dds3366d_alarm_active{meter=\"m1\",bus=\"line1\",data_id=\"11\",alarm_id=\"V01001\",signal=\"电压\",level=\"2\"}";
    m.RoundCompleted(kMeter, Time(), export_test::FixedRecord(), Json::Value(), Alarm("V01001", "电压", "220.699997", true), {});
    EXPECT_TRUE(Has(m.Render(), series + " 1")) << m.Render();
    m.RoundCompleted(kMeter, Time(), export_test::FixedRecord(), Json::Value(), Alarm("V01001", "电压", "220.699997", false), {});
    EXPECT_TRUE(Has(m.Render(), series + " 0"));
    // Going offline removes the series altogether, which differs from an alarm that is checked and
    // found inactive.
    m.MeterOnline(kMeter, Time(), false);
    EXPECT_EQ(m.Render().find("dds3366d_alarm_active{"), std::string::npos);
}

// The meter's clock (23:07:59 on 2026-12-18, local) against the round's time;
// past the meter's limit, the collector's clock-drift alarm.
TEST(MetricsExposition, ClockDriftAndItsAlarm)
{
    // Pointer and length come from two temporary records; both last until the end of the statement
    // and have the same size.
    const auto values = hostlib::DecodeExactValues(export_test::FixedRecord().data(), export_test::FixedRecord().size());
    const auto clock = hostlib::MeterClockEpoch(values);
    // Checked first because the loop dereferences the clock.
    ASSERT_TRUE(clock);
    hostlib::ExportMeter meter = kMeter;
    meter.clockDriftLimitS = 60;
    // The offset is the meter's clock minus the round's time. Exactly 60 s is still within the
    // limit and 61 s is past it; the sign does not matter, so a clock an hour behind raises the
    // alarm as well.
    for (const auto& [offset, active] : std::vector<std::pair<int, bool>>{{-60, false}, {61, true}, {-3600, true}}) {
        hostlib::MetricsExposition m;
        // The round is placed so that the fixed clock is off by the wanted seconds. The extra 400
        // ms make the exact distance 60.6 s for offset 61 and -60.4 s for -60, yet whole seconds
        // are expected.
        m.RoundCompleted(meter, Time((*clock - offset) * 1000LL + 400), export_test::FixedRecord(), Json::Value(), kNone, {});
        const std::string text = m.Render();
        EXPECT_TRUE(Has(text, "dds3366d_meter_clock_drift_seconds{meter=\"m1\",bus=\"line1\",data_id=\"11\"} " +
                                  std::to_string(offset)))
            << text;
        EXPECT_TRUE(Has(text, std::string("dds3366d_alarm_active{meter=\"m1\",bus=\"line1\",data_id=\"11\",alarm_id=\"clock_drift\","
                                          "signal=\"meter_clock\",level=\"1\"} ") + (active ? "1" : "0")))
            << offset << "\n" << text;
    }
}

// The last closed hour as the round hands it over (MeterEnergy): its energy
// in joules, its marks, missing rounds and end; a round without the energy
// counters leaves it standing.
TEST(MetricsExposition, LastClosedHourOfTheRoundsEnergy)
{
    // The expected hours are cut in UTC, so the zone is set for the whole test and not left to the
    // machine.
    const test_support::UtcZone utc;
    hostlib::MetricsExposition m;
    hostlib::MeterEnergy energy(kMeter.interval); // a round a minute
    // One time and one record go to both sides: the energy tracker handles the round first, as an
    // argument, and its result goes on to the exposition.
    const auto round = [&](long long at, const std::vector<unsigned char>& record) {
        const hostlib::WallTime t = Time(at * 1000);
        m.RoundCompleted(kMeter, t, record, Json::Value(), kNone, energy.Round(t, record));
    };
    const long long start = 1797624000; // 2026-12-18 20:00 UTC
    // The 121 rounds run from 20:00 to 22:00 inclusive. The last one is needed to close the hour
    // from 21:00, whose end is start + 7200.
    for (int i = 0; i <= 120; ++i) { // the forward counter goes up 0.01 kWh a minute
        // Register 3 is the low word of the forward counter in hundredths of a kWh. Sixty steps of
        // 0.01 make 0.60 kWh, or 2160000 J; the reverse counter stays at zero.
        round(start + 60 * i, export_test::RecordOf({{3, static_cast<uint16_t>(100 + i)}}));
    }
    // Left without its closing brace so that each check can add its own label.
    const std::string l = "{meter=\"m1\",bus=\"line1\",data_id=\"11\"";
    const auto expectHour = [&] {
        const std::string text = m.Render();
        EXPECT_TRUE(Has(text, "dds3366d_last_hour_active_energy_joules" + l + ",direction=\"forward\"} 2160000"))
            << text;
        EXPECT_TRUE(Has(text, "dds3366d_last_hour_active_energy_joules" + l + ",direction=\"reverse\"} 0"));
        EXPECT_TRUE(Has(text, "dds3366d_last_hour_energy_mark" + l + ",mark=\"complete\"} 1"));
        EXPECT_TRUE(Has(text, "dds3366d_last_hour_energy_mark" + l + ",mark=\"gap\"} 0"));
        EXPECT_TRUE(Has(text, "dds3366d_last_hour_missing_rounds" + l + "} 0"));
        EXPECT_TRUE(Has(text, "dds3366d_last_hour_end_timestamp_seconds" + l + "} " + std::to_string(start + 7200)));
    };
    expectHour();
    // One minute into the next hour, so the hour that ended at 22:00 must still be shown
    // unchanged.
    round(start + 7260, std::vector<unsigned char>(66, 0));
    expectHour();
}

TEST(ExpositionText, EscapesLabelValuesAndHelp)
{
    // Quote, backslash and newline are escaped. The byte 0xff is not valid UTF-8 and is replaced
    // by U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(hostlib::Labels({{"a", "x\"y\\z\nw"}, {"b", "\xff"}}), "{a=\"x\\\"y\\\\z\\nw\",b=\"\xef\xbf\xbd\"}");
    EXPECT_EQ(hostlib::Labels({}), "");
    // An added label opens the braces when there are none, and otherwise goes in before the
    // closing one.
    EXPECT_EQ(hostlib::WithLabel("", "le", "1"), "{le=\"1\"}");
    EXPECT_EQ(hostlib::WithLabel("{a=\"1\"}", "le", "+Inf"), "{a=\"1\",le=\"+Inf\"}");
    std::string out;
    // Help text escapes the backslash and the newline but leaves quotes alone, unlike a label
    // value.
    hostlib::AppendFamily(out, "n", "gauge", "a \\ b\nc \"q\"");
    EXPECT_EQ(out, "# HELP n a \\\\ b\\nc \"q\"\n# TYPE n gauge\n");
    EXPECT_EQ(hostlib::NumberText(0.1), "0.1");
    EXPECT_EQ(hostlib::NumberText(1e-5), "1e-05");
    // The text format spells infinity this way, the same as in the last histogram bound.
    EXPECT_EQ(hostlib::NumberText(std::numeric_limits<double>::infinity()), "+Inf");
}

} // namespace
