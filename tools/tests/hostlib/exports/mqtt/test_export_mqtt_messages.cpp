// The MQTT export's messages: the state message of a fixed record (exact
// values, units, clock, codes), alarm events on changes, availability,
// Home Assistant discovery, and the bounded queue's order and drops.
#include <gtest/gtest.h>

#include <json/json.h>

#include "export_test_record.h"
#include "ha_discovery.h"
#include "json_text.h"
#include "mqtt_messages.h"
#include "mqtt_outbox.h"

namespace {

const hostlib::ExportMeter kMeter{"m1", "line1", 3, 11};

hostlib::WallTime Time()
{
    return {std::chrono::system_clock::time_point(std::chrono::milliseconds(1797626567123LL)),
            "2026-12-18T20:42:47.123+01:00"};
}

Json::Value Alarm(const char* id, bool active, const char* text = "")
{
    Json::Value e;
    e["op"] = "CheckThresholdBool";
    e["level"] = 2;
    e["signalName"] = "电压";
    e["alarmId"] = id;
    e["valueText"] = "250.5";
    e["alarmText"] = text;
    e["active"] = active;
    e["flag"] = 1;
    return e;
}

Json::Value Events(std::initializer_list<Json::Value> list)
{
    Json::Value a(Json::arrayValue);
    for (const auto& e : list) {
        a.append(e);
    }
    return a;
}

TEST(MqttMessages, StateMessageOfAFixedRecordHasTheExactValues)
{
    const auto record = export_test::FixedRecord();
    const std::string payload = hostlib::StatePayload(kMeter, Time(), record, {});
    EXPECT_EQ(payload,
              "{\"meter\":\"m1\",\"bus\":\"line1\",\"slave\":3,\"data_id\":11,"
              "\"time\":\"2026-12-18T20:42:47.123+01:00\",\"epoch\":1797626567.123,"
              "\"meter_clock\":\"2026-12-18 23:07:59\",\"values\":{"
              "\"combined_active_energy\":{\"value\":1234.57,\"unit\":\"kWh\"},"
              "\"forward_active_energy\":{\"value\":1200.05,\"unit\":\"kWh\"},"
              "\"reverse_active_energy\":{\"value\":34.52,\"unit\":\"kWh\"},"
              "\"voltage\":{\"value\":220.7,\"unit\":\"V\"},"
              "\"current\":{\"value\":10.504,\"unit\":\"A\"},"
              "\"active_power\":{\"value\":2.2615,\"unit\":\"kW\"},"
              "\"power_factor\":{\"value\":-0.973},"
              "\"frequency\":{\"value\":50.00,\"unit\":\"Hz\"},"
              "\"reactive_power\":{\"value\":-0.0002,\"unit\":\"kvar\"},"
              "\"apparent_power\":{\"value\":0.0007,\"unit\":\"kVA\"},"
              "\"comm_address\":{\"value\":3},"
              "\"baud_parity\":{\"code\":320,\"text\":\"9600bps,无校验\",\"text_en\":\"9600 bps, no parity\"},"
              "\"program_enable\":{\"code\":23205,\"text\":\"允许\",\"text_en\":\"enabled\"}},"
              "\"alarms\":{},\"record\":\"" +
                  hostlib::Hex(record) + "\"}");
    Json::Value parsed;
    std::string error;
    ASSERT_TRUE(hostlib::ParseJsonText(payload, parsed, error)) << error;
    EXPECT_DOUBLE_EQ(parsed["values"]["current"]["value"].asDouble(), 10.504);
}

TEST(MqttMessages, ClockThatIsNoBcdIsNullAndARecordOfAnotherSizeGivesNothing)
{
    const auto record = export_test::RecordOf({{500, 0x5A}});
    EXPECT_NE(hostlib::StatePayload(kMeter, Time(), record, {}).find("\"meter_clock\":null,"), std::string::npos);
    EXPECT_EQ(hostlib::StatePayload(kMeter, Time(), std::vector<unsigned char>(64, 0), {}), "");
    hostlib::MqttMessages messages("p");
    EXPECT_TRUE(messages.Round(kMeter, Time(), std::vector<unsigned char>(66, 0), Json::Value()).empty());
}

TEST(MqttMessages, AlarmStatesInTheStateAndEventsWhenOneChanges)
{
    hostlib::MqttMessages messages("site/meters");
    const auto record = export_test::FixedRecord();
    struct Step {
        Json::Value events;
        std::vector<std::string> topics; // after the state message
    };
    // First seen active: raised; standing: nothing; cleared: an event; first seen inactive: nothing.
    const Step steps[] = {
        {Events({Alarm("U001", true, "电压高于阈值:250"), Alarm("I001", false)}), {"site/meters/m1/alarm"}},
        {Events({Alarm("U001", true, "电压高于阈值:250"), Alarm("I001", false)}), {}},
        {Events({Alarm("U001", false), Alarm("I001", false)}), {"site/meters/m1/alarm"}},
        {Events({Alarm("U001", false), Alarm("I001", true, "x")}), {"site/meters/m1/alarm"}},
    };
    bool first = true;
    for (const auto& s : steps) {
        const auto out = messages.Round(kMeter, Time(), record, s.events);
        std::size_t i = 0;
        if (first) {
            ASSERT_GE(out.size(), 1u);
            EXPECT_EQ(out[0].topic, "site/meters/m1/availability");
            EXPECT_EQ(out[0].payload, "online");
            EXPECT_TRUE(out[0].retain);
            i = 1;
            first = false;
        }
        ASSERT_EQ(out.size(), i + 1 + s.topics.size());
        EXPECT_EQ(out[i].topic, "site/meters/m1/state");
        EXPECT_TRUE(out[i].retain);
        for (std::size_t k = 0; k < s.topics.size(); ++k) {
            EXPECT_EQ(out[i + 1 + k].topic, s.topics[k]);
            EXPECT_FALSE(out[i + 1 + k].retain);
        }
    }
    const auto last = messages.Round(kMeter, Time(), record, Events({Alarm("U001", true, "电压高于阈值:250")}));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_NE(last[0].payload.find("\"alarms\":{\"U001\":{\"signal\":\"电压\",\"active\":true,\"level\":2,"
                                   "\"value\":\"250.5\",\"text\":\"电压高于阈值:250\"}}"),
              std::string::npos)
        << last[0].payload;
    EXPECT_EQ(last[1].payload,
              "{\"meter\":\"m1\",\"bus\":\"line1\",\"slave\":3,\"data_id\":11,"
              "\"time\":\"2026-12-18T20:42:47.123+01:00\",\"epoch\":1797626567.123,\"alarm_id\":\"U001\","
              "\"signal\":\"电压\",\"active\":true,\"level\":2,\"value\":\"250.5\",\"text\":\"电压高于阈值:250\"}");
}

TEST(MqttMessages, AvailabilityOnChangesOnly)
{
    hostlib::MqttMessages messages("p");
    auto out = messages.Availability(kMeter, false); // offline before any round
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].topic, "p/m1/availability");
    EXPECT_EQ(out[0].payload, "offline");
    EXPECT_TRUE(messages.Availability(kMeter, false).empty());
    out = messages.Round(kMeter, Time(), export_test::FixedRecord(), Json::Value(Json::arrayValue));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload, "online");
    EXPECT_TRUE(messages.Availability(kMeter, true).empty());
    EXPECT_EQ(messages.Availability(kMeter, false).size(), 1u);
}

TEST(MqttMessages, JsonStringsAreEscapedAndValidUtf8)
{
    EXPECT_EQ(hostlib::JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(hostlib::JsonString("电压"), "\"电压\"");
    EXPECT_EQ(hostlib::JsonString("x\xff"), "\"x\xef\xbf\xbd\"");
}

TEST(HomeAssistantDiscovery, OneSensorPerElectricalValue)
{
    hostlib::MqttSettings s;
    s.topicPrefix = "dds";
    const hostlib::ExportMeter meter{"hall.main", "line1", 1, 5};
    const auto out = hostlib::DiscoveryMessages(s, meter);
    ASSERT_EQ(out.size(), 10u);
    for (const auto& m : out) {
        EXPECT_TRUE(m.retain);
        Json::Value v;
        std::string error;
        ASSERT_TRUE(hostlib::ParseJsonText(m.payload, v, error)) << error;
        EXPECT_EQ(v["state_topic"].asString(), "dds/hall.main/state");
        EXPECT_EQ(v["device"]["identifiers"][0].asString(), "dds_hall_main");
    }
    EXPECT_EQ(out[3].topic, "homeassistant/sensor/dds_hall_main/voltage/config");
    Json::Value voltage;
    std::string error;
    ASSERT_TRUE(hostlib::ParseJsonText(out[3].payload, voltage, error));
    EXPECT_EQ(voltage["unique_id"].asString(), "dds_hall_main_voltage");
    EXPECT_EQ(voltage["unit_of_measurement"].asString(), "V");
    EXPECT_EQ(voltage["device_class"].asString(), "voltage");
    EXPECT_EQ(voltage["state_class"].asString(), "measurement");
    EXPECT_EQ(voltage["value_template"].asString(), "{{ value_json['values']['voltage']['value'] }}");
    EXPECT_EQ(voltage["availability"][1]["topic"].asString(), "dds/hall.main/availability");
    Json::Value forward;
    ASSERT_TRUE(hostlib::ParseJsonText(out[1].payload, forward, error));
    EXPECT_EQ(forward["unit_of_measurement"].asString(), "kWh");
    EXPECT_EQ(forward["state_class"].asString(), "total_increasing");
}

hostlib::MqttMessage Msg(int n) { return {"t", std::to_string(n), false}; }

TEST(MqttOutbox, KeepsOrderAndDropsTheOldestWaiting)
{
    hostlib::MqttOutbox box(3);
    for (int n = 1; n <= 5; ++n) {
        box.Push(Msg(n));
    }
    EXPECT_EQ(box.Dropped(), 2u);
    EXPECT_EQ(box.Size(), 3u);
    auto next = box.Peek();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->message.payload, "3");
    ASSERT_TRUE(box.Sent(next->seq, 100));
    // With 3 in flight: a new message is dropped, the in-flight ones stay.
    next = box.Peek();
    ASSERT_TRUE(box.Sent(next->seq, 101));
    next = box.Peek();
    ASSERT_TRUE(box.Sent(next->seq, 102));
    EXPECT_FALSE(box.Peek());
    box.Push(Msg(6));
    EXPECT_EQ(box.Dropped(), 3u);
    // Acknowledged out of order; the connection is lost with 101 in flight.
    EXPECT_TRUE(box.Acknowledged(102));
    EXPECT_FALSE(box.Acknowledged(102));
    EXPECT_FALSE(box.Acknowledged(7)); // not one of the queue's
    box.Push(Msg(7));
    box.ConnectionLost();
    EXPECT_EQ(box.InFlight(), 0u);
    std::vector<std::string> order;
    while (auto n = box.Peek()) {
        order.push_back(n->message.payload);
        ASSERT_TRUE(box.Sent(n->seq, static_cast<int>(order.size())));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"3", "4", "7"}));
    EXPECT_EQ(box.Acknowledgements(), 1u);
}

TEST(MqttOutbox, AMessageDroppedWhileBeingHandedOverIsNotMarked)
{
    hostlib::MqttOutbox box(2);
    box.Push(Msg(1));
    box.Push(Msg(2));
    const auto next = box.Peek();
    box.Push(Msg(3)); // drops 1, which was about to be sent
    EXPECT_FALSE(box.Sent(next->seq, 1));
    EXPECT_EQ(box.Peek()->message.payload, "2");
}

} // namespace
