// The exports' sections of the collector's configuration: [mqtt] and
// [metrics], their defaults, every key set, and bad values in one line.
#include <gtest/gtest.h>

#include <string>

#include "collector_config_file.h"

namespace {

const std::string kSite = R"([[bus]]
name = "line1"
kind = "rtu"
port = "/dev/ttyUSB0"
[[bus.meter]]
name = "m1"
slave = 1
data_id = 11
)";

// Text that parses gives an empty message, so a value accepted by mistake shows up as a mismatch.
// Only ConfigError is caught: another exception type escapes and fails the test.
std::string ErrorOf(const std::string& text)
{
    try {
        collect::ParseCollectorConfig(text, "site.toml");
    } catch (const collect::ConfigError& e) {
        return e.what();
    }
    return "";
}

TEST(ExportConfig, AbsentSectionsMeanNoExportsAndEmptyOnesTheDefaults)
{
    auto config = collect::ParseCollectorConfig(kSite, "/etc/dds/site.toml");
    EXPECT_FALSE(config.mqtt);
    EXPECT_FALSE(config.metrics);
    // The bare headers are enough to switch both exports on.
    config = collect::ParseCollectorConfig(kSite + "[mqtt]\n[metrics]\n", "/etc/dds/site.toml");
    ASSERT_TRUE(config.mqtt);
    ASSERT_TRUE(config.metrics);
    // Topic prefix and queue limit are compared with the struct's own defaults, so changing them
    // there needs no change here; the addresses and ports are written out and would have to be
    // changed in both places.
    const hostlib::MqttSettings defaults;
    EXPECT_EQ(config.mqtt->host, "127.0.0.1");
    EXPECT_EQ(config.mqtt->port, 1883);
    EXPECT_EQ(config.mqtt->topicPrefix, defaults.topicPrefix);
    EXPECT_EQ(config.mqtt->queueLimit, defaults.queueLimit);
    EXPECT_FALSE(config.mqtt->homeAssistant);
    EXPECT_EQ(config.metrics->host, "127.0.0.1");
    EXPECT_EQ(config.metrics->port, 9366);
    EXPECT_TRUE(config.metrics->page);
}

TEST(ExportConfig, EveryKeyIsRead)
{
    // The folder of the path given as second argument is the base for relative file names:
    // tls/ca.crt becomes /etc/dds/tls/ca.crt, while the absolute certificate path stays as it is.
    const auto config = collect::ParseCollectorConfig(kSite + R"(
[mqtt]
address = "broker.site:8883"
client_id = "site1"
topic_prefix = "site1/meters"
username = "collector"
password = "s3cret"
ca_file = "tls/ca.crt"
cert_file = "/etc/tls/c.crt"
key_file = "tls/c.key"
keepalive_s = 60
queue_limit = 20
reconnect_min_s = 0.5
reconnect_max_s = 30
start_timeout_s = 2
home_assistant = true
discovery_prefix = "ha"
site_topics = true
manufacturer = "Acme Meters"
configuration_url = "https://unit7.lan/"
support_url = "https://integrator.example/help"
[metrics]
address = "[::1]:9100"
threads = 4
timeout_ms = 1000
allowed_hosts = "unit7.lan, Proxy.Site.lan"
page = false
)",
                                                      "/etc/dds/site.toml");
    ASSERT_TRUE(config.mqtt);
    const auto& m = *config.mqtt;
    EXPECT_EQ(m.host, "broker.site");
    EXPECT_EQ(m.port, 8883);
    EXPECT_EQ(m.clientId, "site1");
    EXPECT_EQ(m.topicPrefix, "site1/meters");
    EXPECT_EQ(m.username, "collector");
    EXPECT_EQ(m.password, "s3cret");
    EXPECT_EQ(m.caFile, "/etc/dds/tls/ca.crt"); // beside the file
    EXPECT_EQ(m.certFile, "/etc/tls/c.crt");
    EXPECT_EQ(m.keyFile, "/etc/dds/tls/c.key");
    EXPECT_EQ(m.keepaliveS, 60);
    EXPECT_EQ(m.queueLimit, 20u);
    EXPECT_DOUBLE_EQ(m.reconnectMinS, 0.5);
    EXPECT_DOUBLE_EQ(m.reconnectMaxS, 30);
    EXPECT_DOUBLE_EQ(m.startTimeoutS, 2);
    EXPECT_TRUE(m.homeAssistant);
    EXPECT_EQ(m.discoveryPrefix, "ha");
    EXPECT_TRUE(m.siteTopics);
    EXPECT_EQ(m.manufacturer, "Acme Meters");
    EXPECT_EQ(m.configurationUrl, "https://unit7.lan/");
    EXPECT_EQ(m.supportUrl, "https://integrator.example/help");
    ASSERT_TRUE(config.metrics);
    // The brackets only separate the IPv6 address from the port and are not kept in the host.
    EXPECT_EQ(config.metrics->host, "::1");
    EXPECT_EQ(config.metrics->port, 9100);
    EXPECT_EQ(config.metrics->threads, 4);
    EXPECT_EQ(config.metrics->timeoutMs, 1000);
    // Split at the comma, with the space after it removed and the capitals left alone.
    EXPECT_EQ(config.metrics->allowedHosts, (std::vector<std::string>{"unit7.lan", "Proxy.Site.lan"}));

    // Position decides the owner of a key: site stands before the first table and so is top-level,
    // while the drift limit follows the meter's keys and is read as that meter's.
    const auto site = collect::ParseCollectorConfig("site = \"plant-7\"\n" + kSite + "clock_drift_limit_s = 90\n",
                                                    "/etc/dds/site.toml");
    EXPECT_EQ(site.site, "plant-7");
    EXPECT_DOUBLE_EQ(site.buses.at(0).meters.at(0).clockDriftLimitS, 90);
    EXPECT_FALSE(config.metrics->page);
    // Needs a text of its own, since a password and a password file together are refused.
    const auto fromFile = collect::ParseCollectorConfig(kSite + "[mqtt]\nusername = \"u\"\npassword_file = \"pw\"\n",
                                                        "/etc/dds/site.toml");
    EXPECT_EQ(fromFile.mqtt->passwordFile, "/etc/dds/pw");
}

TEST(ExportConfig, BadValuesGetOneLineNamingFileLineAndKey)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[mqtt]\nqos = 2\n", "site.toml:10: [mqtt]: unknown key \"qos\" in [mqtt] (known: address, client_id, "
                              "topic_prefix, username, password, password_file, ca_file, cert_file, key_file, keepalive_s, "
                              "queue_limit, outbox_file, reconnect_min_s, reconnect_max_s, start_timeout_s, home_assistant, "
                              "discovery_prefix, site_topics, manufacturer, configuration_url, support_url)"},
        {"[mqtt]\nqueue_limit = 0\n", "site.toml:10: [mqtt]: key \"queue_limit\": must be 1 to 1000000, not 0"},
        {"[mqtt]\naddress = \"broker\"\n",
         "site.toml:10: [mqtt]: key \"address\": must be HOST:PORT with a port from 1 to 65535, not \"broker\""},
        {"[mqtt]\nhome_assistant = \"yes\"\n",
         "site.toml:10: [mqtt]: key \"home_assistant\": expected true or false, got a string"},
        {"[metrics]\naddress = \"127.0.0.1:0\"\n",
         "site.toml:10: [metrics]: key \"address\": must be HOST:PORT with a port from 1 to 65535, not "
         "\"127.0.0.1:0\""},
        // The message goes to the journal: it never shows the password.
        {"[mqtt]\nusername = \"u\"\npassword = \"s3cr\\u0007et\"\n",
         "site.toml:11: [mqtt]: key \"password\": must not contain control characters"},
        {"[metrics]\nthreads = 0\n", "site.toml:10: [metrics]: key \"threads\": must be 1 to 64, not 0"},
        {"[mqtt]\nhome_assistent = true\n",
         "site.toml:10: [mqtt]: unknown key \"home_assistent\" in [mqtt] (did you mean \"home_assistant\"?)"},
        // Keys that go together, each at its own line.
        {"[mqtt]\npassword = \"pw\"\n",
         "site.toml:10: [mqtt]: key \"password\": a password needs a user name (key \"username\")"},
        {"[mqtt]\npassword_file = \"pw\"\n",
         "site.toml:10: [mqtt]: key \"password_file\": a password needs a user name (key \"username\")"},
        {"[mqtt]\nusername = \"u\"\npassword = \"pw\"\npassword_file = \"pw\"\n",
         "site.toml:12: [mqtt]: key \"password_file\": give the password or its file, not both (key \"password\" "
         "at line 11)"},
        {"[mqtt]\nca_file = \"ca\"\ncert_file = \"c\"\n",
         "site.toml:11: [mqtt]: key \"cert_file\": a client certificate needs its key file (key \"key_file\")"},
        {"[mqtt]\nca_file = \"ca\"\nkey_file = \"k\"\n",
         "site.toml:11: [mqtt]: key \"key_file\": a key needs its certificate (key \"cert_file\")"},
        {"[mqtt]\nkey_file = \"k\"\ncert_file = \"c\"\n",
         "site.toml:11: [mqtt]: key \"cert_file\": a client certificate needs the CA file (TLS) (key \"ca_file\")"},
    };
    for (const auto& c : cases) {
        // The whole message is compared, so a change in the wording or in the list of known keys
        // needs a change here.
        EXPECT_EQ(ErrorOf(kSite + c.text), c.message) << c.text;
    }
    // A top-level key goes before the first table.
    EXPECT_EQ(ErrorOf("mqtt = 1\n" + kSite), "site.toml:1: key \"mqtt\": expected the [mqtt] table, got an integer");
}

// The parser's own reason quotes the character it stopped at: inside a
// secret it would show a piece of the password, so the message names only
// the key and the line.
TEST(ExportConfig, SyntaxErrorsInAPasswordShowNothingOfIt)
{
    const std::string hidden = "site.toml:11: TOML syntax error in the value of key \"password\" (not shown)";
    // Two rows differ in the line: in the multi-line string the bad escape is one line below the
    // key, giving 12, and the dotted keys have no header above them, giving 10. The literal with
    // \x01 is split because a hex escape takes in every hex digit that follows, and the e after it
    // is one.
    const struct {
        const char* text;
        std::string message;
    } cases[] = {
        {"[mqtt]\nusername = \"u\"\npassword = \"s3cr\\qet\"\n", hidden},        // unknown escape
        {"[mqtt]\nusername = \"u\"\npassword = \"s3cr\x01" "et\"\n", hidden},   // a control character
        {"[mqtt]\nusername = \"u\"\npassword = s3cret\n", hidden},               // no quotes
        {"[mqtt]\nusername = \"u\"\npassword = \"s3cret\" x\n", hidden},         // text after the value
        {"[mqtt]\nusername = \"u\"\npassword = \"s3cr\\uZZet\"\n", hidden},      // a bad unicode escape
        {"[mqtt]\nusername = \"u\"\npassword = 's3c\xff" "ret'\n", hidden},       // no UTF-8
        {"[mqtt]\nusername = \"u\"\n\"password\" = \"s3cr\\qet\"\n", hidden},    // a quoted key
        {"[mqtt]\nusername = \"u\"\n  password=\"s3cr\\qet\"\n", hidden},
        {"[mqtt]\nusername = \"u\"\npassword = \"\"\"\ns3cr\\qet\n\"\"\"\n",     // inside a multi-line string
         "site.toml:12: TOML syntax error in the value of key \"password\" (not shown)"},
        {"mqtt.username = \"u\"\nmqtt.password = \"s3cr\\qet\"\n", // a dotted key
         "site.toml:10: TOML syntax error in the value of key \"password\" (not shown)"},
    };
    for (const auto& c : cases) {
        const std::string message = ErrorOf(kSite + c.text);
        EXPECT_EQ(message, c.message) << c.text;
        // Looks for the common start of the sample passwords, so a leak is caught even if the
        // expected texts above are changed to contain it.
        EXPECT_EQ(message.find("s3c"), std::string::npos) << message;
    }
    // Other keys keep the parser's reason and column, before and after a password.
    for (const char* text : {"[mqtt]\nusername = \"u\\q\"\npassword = \"s3cret\"\n",
                             "[mqtt]\npassword = \"\"\"\ns3cret\"\"\"\nusername = \"u\\q\"\n"}) {
        // In the second text the multi-line password is complete before the faulty user name, so
        // the hiding must stop where the secret's value ends.
        const std::string message = ErrorOf(kSite + text);
        EXPECT_NE(message.find(": TOML syntax error: "), std::string::npos) << message;
        // Here the offending character may be quoted, since it comes from the user name.
        EXPECT_NE(message.find("'\\q'"), std::string::npos) << message;
    }
}

} // namespace
