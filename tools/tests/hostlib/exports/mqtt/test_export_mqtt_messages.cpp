// The MQTT export's messages: the state message of a fixed record (exact
// values, units, clock, codes), alarm events on changes, availability,
// Home Assistant discovery, and the bounded queue's order and drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include <json/json.h>

#include "export_test_record.h"
#include "ha_discovery.h"
#include "json_text.h"
#include "meter_clock.h"
#include "mqtt_messages.h"
#include "mqtt_outbox.h"

namespace {

// The four values reach the payloads as meter, bus, slave and data_id, in this order. The topics
// use just the name, as in site/meters/m1/state.
const hostlib::ExportMeter kMeter{"m1", "line1", 3, 11};

// The payloads use both members: "time" repeats the text as it stands, and "epoch" comes from the
// time point, whose 1797626567123 ms are written as 1797626567.123. A fixed time is what lets
// whole payloads be compared as text.
hostlib::WallTime Time()
{
    return {std::chrono::system_clock::time_point(std::chrono::milliseconds(1797626567123LL)),
            "2026-12-18T20:42:47.123+01:00"};
}

// Builds one alarm event in the form Round reads. The valueText is 250.5 on purpose unlike the
// fixed record's voltage of 220.7, so a test can tell which of the two a message carries.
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

using export_test::Events;

TEST(MqttMessages, StateMessageOfAFixedRecordHasTheExactValues)
{
    const auto record = export_test::FixedRecord();
    const std::string payload = hostlib::StatePayload(kMeter, Time(), record, {});
    // The meter's clock is read as local time: its drift depends on the zone.
    const auto drift =
        hostlib::ClockDriftSeconds(hostlib::DecodeExactValues(record.data(), record.size()), Time().at);
    ASSERT_TRUE(drift);
    // The payload is compared as text, since parsing would lose what matters here: 50.00 would
    // equal 50, and the order of the keys would not count. The number of decimals is part of the
    // expected value, as in 2.2615 for the power and 34.52 for the energy.
    EXPECT_EQ(payload,
              "{\"meter\":\"m1\",\"bus\":\"line1\",\"slave\":3,\"data_id\":11,"
              "\"time\":\"2026-12-18T20:42:47.123+01:00\",\"epoch\":1797626567.123,"
              "\"meter_clock\":\"2026-12-18 23:07:59\",\"clock_drift_s\":" + std::to_string(*drift) + ",\"values\":{"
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
    // The text comparison would also accept a malformed payload if the expected text had the same
    // mistake, so the payload must parse as well, and a number in it must read back as a number.
    ASSERT_TRUE(hostlib::ParseJsonText(payload, parsed, error)) << error;
    EXPECT_DOUBLE_EQ(parsed["values"]["current"]["value"].asDouble(), 10.504);
}

TEST(MqttMessages, ClockThatIsNoBcdIsNullAndARecordOfAnotherSizeGivesNothing)
{
    // 0x5A has the low half A, which is above 9 and so no BCD digit. The message is still built,
    // with null for the clock alone.
    const auto record = export_test::RecordOf({{500, 0x5A}});
    EXPECT_NE(hostlib::StatePayload(kMeter, Time(), record, {}).find("\"meter_clock\":null,"), std::string::npos);
    EXPECT_EQ(hostlib::StatePayload(kMeter, Time(), std::vector<unsigned char>(64, 0), {}), "");
    // A fresh object would answer a good record with "online" and the state. With 66 bytes it
    // gives neither, so a record that cannot be decoded does not make the meter available.
    hostlib::MqttMessages messages("p");
    EXPECT_TRUE(messages.Round(kMeter, Time(), std::vector<unsigned char>(66, 0), Json::Value(), {}).empty());
}

TEST(MqttMessages, AlarmStatesInTheStateRetainedPerAlarmAndEventsWhenOneChanges)
{
    hostlib::MqttMessages messages("site/meters");
    const auto record = export_test::FixedRecord();
    struct Step {
        Json::Value events;
        std::vector<std::string> topics; // after the state message
    };
    // First seen: its retained state, and raised if active; standing: nothing; a change: both.
    const std::string u = "site/meters/m1/alarms/U001", i = "site/meters/m1/alarms/I001", ev = "site/meters/m1/alarm";
    // The steps run on one MqttMessages object, and each builds on the alarm states left by the
    // one before, so their order matters. U001 is raised in step one, stands in step two and
    // clears in step three; I001 is first seen inactive, which gives its retained state but no
    // event, and is raised in step four.
    const Step steps[] = {
        {Events({Alarm("U001", true, "当前值250.5高于阈值:250"), Alarm("I001", false)}), {u, ev, i}},
        {Events({Alarm("U001", true, "当前值250.5高于阈值:250"), Alarm("I001", false)}), {}},
        {Events({Alarm("U001", false), Alarm("I001", false)}), {u, ev}},
        {Events({Alarm("U001", false), Alarm("I001", true, "x")}), {i, ev}},
    };
    bool first = true;
    for (const auto& s : steps) {
        const auto out = messages.Round(kMeter, Time(), record, s.events, {});
        std::size_t k = 0;
        if (first) {
            ASSERT_GE(out.size(), 1u);
            EXPECT_EQ(out[0].topic, "site/meters/m1/availability");
            EXPECT_EQ(out[0].payload, "online");
            EXPECT_TRUE(out[0].retain);
            k = 1;
            first = false;
        }
        // The count is exact, so an extra message fails too. With k = 1 in the first round, that
        // is 1 availability, 1 state and 3 alarm messages, 5 in all; the second round gives the
        // state alone.
        ASSERT_EQ(out.size(), k + 1 + s.topics.size());
        EXPECT_EQ(out[k].topic, "site/meters/m1/state");
        EXPECT_TRUE(out[k].retain);
        for (std::size_t n = 0; n < s.topics.size(); ++n) {
            EXPECT_EQ(out[k + 1 + n].topic, s.topics[n]);
            // Events are not retained: a broker hands a retained message to every new subscriber,
            // which would take an old change for one that has just happened. The alarm's own topic
            // is retained, since it tells how things stand.
            EXPECT_EQ(out[k + 1 + n].retain, s.topics[n] != ev) << s.topics[n];
        }
    }
    // This round brings U001 only. I001 is then missing from the state's "alarms" and gets no
    // message, but its last state is kept and still appears in Retained below.
    const auto last = messages.Round(kMeter, Time(), record, Events({Alarm("U001", true, "当前值250.5高于阈值:250")}), {});
    ASSERT_EQ(last.size(), 3u);
    // The value is the record's voltage as the meter gave it, not the plug-in's float text; its alarm text stays.
    EXPECT_NE(last[0].payload.find("\"alarms\":{\"U001\":{\"signal\":\"电压\",\"active\":true,\"level\":2,"
                                   "\"value\":\"220.7\",\"text\":\"当前值250.5高于阈值:250\"}}"),
              std::string::npos)
        << last[0].payload;
    // The same text goes to the alarm's retained topic and to the event topic. Unlike the entry
    // inside the state message, which is keyed by the alarm's id, it has to name the meter, the
    // time and the alarm itself.
    const std::string event = "{\"meter\":\"m1\",\"bus\":\"line1\",\"slave\":3,\"data_id\":11,"
                              "\"time\":\"2026-12-18T20:42:47.123+01:00\",\"epoch\":1797626567.123,\"alarm_id\":\"U001\","
                              "\"signal\":\"电压\",\"active\":true,\"level\":2,\"value\":\"220.7\","
                              "\"text\":\"当前值250.5高于阈值:250\"}";
    EXPECT_EQ(last[1].topic, u);
    EXPECT_EQ(last[1].payload, event);
    EXPECT_EQ(last[2].payload, event);

    // What a connection publishes again: availability, the last state and every alarm's last state.
    const auto retained = messages.Retained("m1");
    // Four messages: availability, state, U001 and I001. The one-time event is not among them, so
    // a reconnect does not report the change again. A meter that had no round, such as m2, has
    // nothing to repeat.
    ASSERT_EQ(retained.size(), 4u);
    EXPECT_EQ(retained[0].payload, "online");
    EXPECT_EQ(retained[1].topic, "site/meters/m1/state");
    EXPECT_EQ(retained[1].payload, last[0].payload);
    EXPECT_EQ(retained[2].topic, u);
    EXPECT_EQ(retained[2].payload, event);
    EXPECT_EQ(retained[3].topic, i);
    for (const auto& m : retained) {
        EXPECT_TRUE(m.retain);
    }
    EXPECT_TRUE(messages.Retained("m2").empty());
}

// The alarm topic holds no level or wildcard that a settings file's id could bring.
TEST(MqttMessages, AlarmTopicsOfOddIds)
{
    // Each of '/', '+' and '#' becomes one '_', so "+#" gives two. Left as it is, '/' would add a
    // topic level, and MQTT does not allow the two wildcards in a topic that is published to.
    EXPECT_EQ(hostlib::AlarmTopic("p", "m1", "a/b+#c"), "p/m1/alarms/a_b__c");
}

TEST(MqttMessages, AvailabilityOnChangesOnly)
{
    hostlib::MqttMessages messages("p");
    auto out = messages.Availability(kMeter, false); // offline before any round
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].topic, "p/m1/availability");
    EXPECT_EQ(out[0].payload, "offline");
    EXPECT_TRUE(messages.Availability(kMeter, false).empty());
    // A round with a good record makes the meter available by itself: its two messages are
    // "online" and the state. Availability(true) right after it therefore has nothing new to say
    // and returns an empty list.
    out = messages.Round(kMeter, Time(), export_test::FixedRecord(), Json::Value(Json::arrayValue), {});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload, "online");
    EXPECT_TRUE(messages.Availability(kMeter, true).empty());
    EXPECT_EQ(messages.Availability(kMeter, false).size(), 1u);
}

TEST(MqttMessages, JsonStringsAreEscapedAndValidUtf8)
{
    EXPECT_EQ(hostlib::JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(hostlib::JsonString("电压"), "\"电压\"");
    // The byte 0xFF occurs nowhere in valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD,
    // and the rest of the string is kept, so one bad byte does not make the whole payload
    // unreadable.
    EXPECT_EQ(hostlib::JsonString("x\xff"), "\"x\xef\xbf\xbd\"");
}

// Home Assistant's MQTT discovery as its documentation has it (the MQTT
// sensor and binary sensor pages, the sensor device classes and their units,
// the state classes the Energy dashboard reads), as a table every payload is
// checked against.
struct KeyRule {
    const char* key;
    Json::ValueType type;
};
// Keys the payloads may carry, with their types; those of `required` must be there.
const KeyRule kEntityKeys[] = {
    {"name", Json::stringValue},           {"unique_id", Json::stringValue},
    {"default_entity_id", Json::stringValue}, {"state_topic", Json::stringValue},
    {"value_template", Json::stringValue},  {"unit_of_measurement", Json::stringValue},
    {"device_class", Json::stringValue},    {"state_class", Json::stringValue},
    {"entity_category", Json::stringValue}, {"json_attributes_topic", Json::stringValue},
    {"availability", Json::arrayValue},     {"availability_mode", Json::stringValue},
    {"device", Json::objectValue},          {"origin", Json::objectValue},
};
const char* const kRequired[] = {"name", "unique_id", "default_entity_id", "state_topic", "availability",
                                 "availability_mode", "device", "origin"};
const KeyRule kDeviceKeys[] = {
    {"identifiers", Json::arrayValue}, {"name", Json::stringValue},       {"manufacturer", Json::stringValue},
    {"model", Json::stringValue},      {"sw_version", Json::stringValue}, {"configuration_url", Json::stringValue},
};
const KeyRule kOriginKeys[] = {
    {"name", Json::stringValue}, {"sw_version", Json::stringValue}, {"support_url", Json::stringValue}};

// Sensor device classes: the units each takes ("" for none) and the state classes.
struct ClassRule {
    const char* deviceClass;
    std::vector<std::string> units;
    std::vector<std::string> stateClasses; // "" for none
};
// The "" entries match a missing member, because the test reads unit and state class with "" as
// the default: a power factor may come without a unit, and a timestamp must have neither. Apparent
// power has no kVA here, so the meter's kVA has to be converted; 0.0007 kVA is shown as 0.7 VA.
const ClassRule kSensorClasses[] = {
    {"energy", {"Wh", "kWh", "MWh", "GWh", "J", "kJ", "MJ", "GJ"}, {"total", "total_increasing"}},
    {"power", {"mW", "W", "kW", "MW", "GW", "TW"}, {"measurement"}},
    {"reactive_power", {"var", "kvar"}, {"measurement"}},
    {"apparent_power", {"mVA", "VA"}, {"measurement"}},
    {"voltage", {"V", "mV", "µV", "kV", "MV"}, {"measurement"}},
    {"current", {"A", "mA"}, {"measurement"}},
    {"frequency", {"Hz", "kHz", "MHz", "GHz"}, {"measurement"}},
    {"power_factor", {"", "%"}, {"measurement"}},
    {"duration", {"d", "h", "min", "s", "ms"}, {"measurement", "total", "total_increasing"}},
    {"timestamp", {""}, {""}},
};

bool Among(const std::vector<std::string>& list, const std::string& v)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Walks the payload's members, not the rules, so an unknown or misspelt key fails, while a missing
// one goes unnoticed; kRequired covers that for the entity. The ASSERT leaves this function only,
// and the caller goes on with its own checks.
void CheckKeys(const Json::Value& v, const KeyRule* rules, std::size_t n, const std::string& where)
{
    for (const auto& name : v.getMemberNames()) {
        const KeyRule* rule = nullptr;
        for (std::size_t i = 0; i < n; ++i) {
            if (name == rules[i].key) {
                rule = &rules[i];
            }
        }
        ASSERT_NE(rule, nullptr) << where << ": key " << name << " is not one we check";
        EXPECT_EQ(v[name].type(), rule->type) << where << ": " << name;
    }
}

// The cast is needed because std::isalnum is undefined for negative values, and the bytes of
// non-ASCII text are negative where char is signed. An empty level is refused as well.
bool TopicLevel(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

TEST(HomeAssistantDiscovery, EveryPayloadFollowsTheDocumentedSchema)
{
    hostlib::MqttSettings s;
    s.topicPrefix = "dds/plant-7";
    s.manufacturer = "Acme";
    s.configurationUrl = "http://unit7.lan:9366/";
    s.supportUrl = "https://integrator.example/help";
    // The space in the name and the '/' in the prefix show three spellings of one meter: the state
    // topic keeps "dds/plant-7/Main Incomer", the discovery node id has
    // "dds_plant-7_Main_Incomer", and the entity id, which allows neither capitals nor '-', has
    // "dds_plant_7_main_incomer".
    const hostlib::ExportMeter meter{"Main Incomer", "line1", 1, 5};
    hostlib::AlarmState voltage;
    voltage.alarmId = "V01001";
    voltage.signal = "电压";
    hostlib::AlarmState drift;
    drift.alarmId = "clock_drift";
    drift.signal = "meter_clock";
    const auto out = hostlib::DiscoveryMessages(s, meter, {voltage, drift});
    ASSERT_EQ(out.size(), 14u); // 10 values, 2 diagnostic sensors, 2 alarms
    std::set<std::string> uniqueIds, entityIds;
    // Keyed by the object id without the component, so a sensor and an alarm of the same id would
    // overwrite each other. The "alarm_" prefix keeps them apart: clock_drift is the sensor,
    // alarm_clock_drift the alarm.
    std::map<std::string, Json::Value> byObject;
    for (const auto& m : out) {
        SCOPED_TRACE(m.topic);
        EXPECT_TRUE(m.retain);
        // <discovery prefix>/<component>/<node id>/<object id>/config
        std::vector<std::string> levels;
        // Splits the topic at each '/'. For the last level find gives npos, which min cuts to the
        // size, and the next start lies past the end and stops the loop. With "a/b" the starts are
        // 0, 2 and 4. The <= makes a trailing '/' count as an empty level, which then fails the
        // count of five.
        for (std::size_t at = 0, next; at <= m.topic.size(); at = next + 1) {
            next = std::min(m.topic.find('/', at), m.topic.size());
            levels.push_back(m.topic.substr(at, next - at));
        }
        ASSERT_EQ(levels.size(), 5u);
        EXPECT_EQ(levels[0], "homeassistant");
        ASSERT_TRUE(levels[1] == "sensor" || levels[1] == "binary_sensor");
        EXPECT_EQ(levels[2], "dds_plant-7_Main_Incomer");
        EXPECT_TRUE(TopicLevel(levels[3]));
        EXPECT_EQ(levels[4], "config");
        Json::Value v;
        std::string error;
        ASSERT_TRUE(hostlib::ParseJsonText(m.payload, v, error)) << error;
        CheckKeys(v, kEntityKeys, std::size(kEntityKeys), "entity");
        for (const char* key : kRequired) {
            EXPECT_TRUE(v.isMember(key)) << key;
        }
        EXPECT_FALSE(v.isMember("object_id")); // deprecated, gone in 2026.4
        // default_entity_id: the entity id, <component>.<lower-case letters, digits, '_'>.
        const std::string entity = v["default_entity_id"].asString();
        EXPECT_EQ(entity.rfind(levels[1] + ".", 0), 0u) << entity;
        const std::string object = entity.substr(levels[1].size() + 1);
        EXPECT_TRUE(!object.empty() && std::all_of(object.begin(), object.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) << entity;
        // insert gives false in .second for an id already in the set, so two entities sharing an
        // id fail here. Home Assistant would refuse the second of them.
        EXPECT_TRUE(uniqueIds.insert(v["unique_id"].asString()).second);
        EXPECT_TRUE(entityIds.insert(entity).second);
        // Available while the collector and the meter both are.
        ASSERT_EQ(v["availability"].size(), 2u);
        EXPECT_EQ(v["availability"][0]["topic"].asString(), "dds/plant-7/status");
        EXPECT_EQ(v["availability"][1]["topic"].asString(), "dds/plant-7/Main Incomer/availability");
        EXPECT_EQ(v["availability_mode"].asString(), "all");
        CheckKeys(v["device"], kDeviceKeys, std::size(kDeviceKeys), "device");
        EXPECT_EQ(v["device"]["identifiers"][0].asString(), "dds_plant-7_Main_Incomer");
        EXPECT_EQ(v["device"]["name"].asString(), "Main Incomer");
        EXPECT_EQ(v["device"]["manufacturer"].asString(), "Acme");
        EXPECT_EQ(v["device"]["model"].asString(), "DDS3366D");
        EXPECT_FALSE(v["device"]["sw_version"].asString().empty());
        EXPECT_EQ(v["device"]["configuration_url"].asString(), "http://unit7.lan:9366/");
        CheckKeys(v["origin"], kOriginKeys, std::size(kOriginKeys), "origin");
        EXPECT_EQ(v["origin"]["name"].asString(), "dds3366d-collect");
        EXPECT_EQ(v["origin"]["sw_version"].asString(), v["device"]["sw_version"].asString());
        EXPECT_EQ(v["origin"]["support_url"].asString(), "https://integrator.example/help");
        if (v.isMember("entity_category")) {
            EXPECT_EQ(v["entity_category"].asString(), "diagnostic");
        }
        if (levels[1] == "binary_sensor") {
            EXPECT_EQ(v["device_class"].asString(), "problem");
            EXPECT_FALSE(v.isMember("unit_of_measurement"));
            EXPECT_FALSE(v.isMember("state_class"));
            EXPECT_EQ(v["state_topic"].asString().rfind("dds/plant-7/Main Incomer/alarms/", 0), 0u);
            // The alarm's message holds more than on or off: with the same topic for the
            // attributes, its level, value and text are shown with the entity.
            EXPECT_EQ(v["json_attributes_topic"], v["state_topic"]);
        } else {
            EXPECT_EQ(v["state_topic"].asString(), "dds/plant-7/Main Incomer/state");
            // A sensor without a device class reads as "", which no rule has, so it fails at the
            // ASSERT below. A new sensor needs a class from the table, or the table a new row.
            const std::string cls = v.get("device_class", "").asString();
            const ClassRule* rule = nullptr;
            for (const auto& r : kSensorClasses) {
                if (cls == r.deviceClass) {
                    rule = &r;
                }
            }
            ASSERT_NE(rule, nullptr) << "device class " << cls;
            EXPECT_TRUE(Among(rule->units, v.get("unit_of_measurement", "").asString())) << cls;
            EXPECT_TRUE(Among(rule->stateClasses, v.get("state_class", "").asString())) << cls;
        }
        byObject[levels[3]] = v;
    }
    // The Energy dashboard: the meter's counters in kWh, growing only.
    for (const char* counter : {"forward_active_energy", "reverse_active_energy"}) {
        // With total_increasing, Home Assistant takes a falling value for a meter that started
        // again from zero, which suits a counter that only grows.
        EXPECT_EQ(byObject[counter]["state_class"].asString(), "total_increasing");
        EXPECT_EQ(byObject[counter]["unit_of_measurement"].asString(), "kWh");
    }
    EXPECT_EQ(byObject["voltage"]["default_entity_id"].asString(), "sensor.dds_plant_7_main_incomer_voltage");
    EXPECT_EQ(byObject["voltage"]["value_template"].asString(), "{{ value_json['values']['voltage']['value'] }}");
    // kvar and kVA shown as var and VA, to the meter's decimals.
    EXPECT_EQ(byObject["reactive_power"]["value_template"].asString(),
              "{{ (value_json['values']['reactive_power']['value'] * 1000) | round(1) }}");
    EXPECT_EQ(byObject["last_good_round"]["device_class"].asString(), "timestamp");
    EXPECT_EQ(byObject["clock_drift"]["unit_of_measurement"].asString(), "s");
    EXPECT_EQ(byObject["alarm_V01001"]["name"].asString(), "Voltage alarm V01001");
    // ON and OFF are what a binary sensor expects by default, while the message carries a JSON
    // boolean, so the template has to translate it.
    EXPECT_EQ(byObject["alarm_V01001"]["value_template"].asString(), "{{ 'ON' if value_json['active'] else 'OFF' }}");
    EXPECT_EQ(byObject["alarm_clock_drift"]["name"].asString(), "Meter clock alarm clock_drift");

    // Without a page for others or a support address, the links are left out.
    const auto bare = hostlib::DiscoveryMessages(hostlib::MqttSettings(), meter);
    Json::Value v;
    std::string error;
    ASSERT_TRUE(hostlib::ParseJsonText(bare.at(0).payload, v, error));
    EXPECT_FALSE(v["device"].isMember("configuration_url"));
    EXPECT_FALSE(v["origin"].isMember("support_url"));
}

// Every message has the same topic, and the number in the payload tells them apart. The queue
// tests thereby also show that messages on one topic do not replace each other.
hostlib::MqttMessage Msg(int n) { return {"t", std::to_string(n), false}; }

TEST(MqttOutbox, KeepsOrderAndDropsTheOldestWaiting)
{
    // Room for three: pushing 4 drops 1 and pushing 5 drops 2, which leaves 3, 4 and 5. Peek shows
    // the oldest waiting message without taking it; Sent then marks it as in flight under the
    // given packet id, and it keeps its place until acknowledged.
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
    // Nothing is waiting that could make room, and a message in flight may still be acknowledged,
    // so the newcomer 6 is the one dropped.
    box.Push(Msg(6));
    EXPECT_EQ(box.Dropped(), 3u);
    // Acknowledged out of order; the connection is lost with 101 in flight.
    EXPECT_TRUE(box.Acknowledged(102));
    EXPECT_FALSE(box.Acknowledged(102));
    EXPECT_FALSE(box.Acknowledged(7)); // not one of the queue's
    // The acknowledgement of 102 removed message 5, so 7 fits beside 3 and 4, which are still in
    // flight, and nothing is dropped.
    box.Push(Msg(7));
    // Puts 3 and 4 back to waiting in their old places, ahead of the newer 7, so they go out again
    // first.
    box.ConnectionLost();
    EXPECT_EQ(box.InFlight(), 0u);
    std::vector<std::string> order;
    // Each message has to be marked as sent, or Peek would return the same one for ever; a failed
    // Sent ends the test instead. The packet ids start again at 1.
    while (auto n = box.Peek()) {
        order.push_back(n->message.payload);
        ASSERT_TRUE(box.Sent(n->seq, static_cast<int>(order.size())));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"3", "4", "7"}));
    // Only the first acknowledgement of 102 counts; its repeat and the unknown id 7 do not. All
    // three messages are in flight by now, and Holds still finds their topic.
    EXPECT_EQ(box.Acknowledgements(), 1u);
    EXPECT_TRUE(box.Holds("t"));
    EXPECT_FALSE(box.Holds("u"));
}

TEST(MqttOutbox, AMessageDroppedWhileBeingHandedOverIsNotMarked)
{
    // The sender peeks, hands the message over and only then calls Sent, and a push may come in
    // between. Sent goes by the sequence number, not by the position: otherwise message 2, now the
    // oldest, would be marked as sent without having been.
    hostlib::MqttOutbox box(2);
    box.Push(Msg(1));
    box.Push(Msg(2));
    const auto next = box.Peek();
    box.Push(Msg(3)); // drops 1, which was about to be sent
    EXPECT_FALSE(box.Sent(next->seq, 1));
    EXPECT_EQ(box.Peek()->message.payload, "2");
}

} // namespace
