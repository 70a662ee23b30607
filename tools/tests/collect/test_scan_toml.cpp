// The entries `dds3366d-probe scan --toml` prints, read by the collector's
// own configuration reader: every meter found at the first line setting on
// one bus, the others left as comments (one port carries one bus).
#include <gtest/gtest.h>

#include "collector_config_file.h"
#include "scan_report.h"

namespace {

// The tests build a scan result by hand, print it as TOML and feed that text to the collector's
// own parser, so writer and reader are checked against each other. Wording that the parser drops,
// such as the commented-out meters, is looked for in the raw text.
hostlib::FoundMeter At(int address, tools::Parity parity)
{
    hostlib::FoundMeter m;
    m.address = address;
    m.line.parity = parity;
    m.commAddress = static_cast<uint16_t>(address);
    return m;
}

TEST(ScanToml, TheCollectorReadsTheBusFound)
{
    hostlib::ScanResult r;
    // Meter 9 stands between two meters with the first one's parity, so the choice must go by line
    // setting and not stop at the first mismatch.
    r.meters = {At(1, tools::Parity::None), At(9, tools::Parity::Odd), At(7, tools::Parity::None)};
    hostlib::ScanWhere where;
    where.port = "/dev/serial/by-id/usb-\"odd\\name";
    hostlib::TomlNames names;
    names.bus = "cabinet";
    names.dataIdBase = 500;
    const std::string text = hostlib::ScanToml(r, where, names);
    const collect::CollectorConfig c = collect::ParseCollectorConfig(text, "/site/site.toml");
    ASSERT_EQ(c.buses.size(), 1u) << text;
    const auto& bus = c.buses[0];
    EXPECT_EQ(bus.name, "cabinet");
    // The port holds a quote and a backslash, so it only comes back equal if it was escaped.
    EXPECT_EQ(bus.port, where.port);
    ASSERT_EQ(bus.meters.size(), 2u) << text;
    EXPECT_EQ(bus.meters[0].name, "cabinet-1");
    EXPECT_EQ(bus.meters[0].slave, 1);
    // The data id is the base plus the address: 500 + 1 = 501.
    EXPECT_EQ(bus.meters[0].dataId, 501u);
    EXPECT_EQ(bus.meters[1].name, "cabinet-7");
    EXPECT_EQ(bus.meters[1].dataId, 507u);
    EXPECT_NE(text.find("# These meters answer at 9600 8O1, not at 9600 8N1"), std::string::npos) << text;
    EXPECT_NE(text.find("#   slave = 9\n"), std::string::npos) << text;
}

TEST(ScanToml, StringsAreEscaped)
{
    EXPECT_EQ(hostlib::TomlString("a\"b\\c\x7f\n"), "\"a\\\"b\\\\c\\u007F\\u000a\"");
}

TEST(ScanToml, AGatewayBusHasNoLineSettings)
{
    hostlib::ScanResult r;
    r.meters = {At(3, tools::Parity::None)};
    hostlib::ScanWhere where;
    where.kind = hostlib::LineKind::ModbusTcp;
    where.address = "10.0.0.5:502";
    const collect::CollectorConfig c =
        collect::ParseCollectorConfig(hostlib::ScanToml(r, where, hostlib::TomlNames{}), "/site/site.toml");
    ASSERT_EQ(c.buses.size(), 1u);
    // Has to hold before the address is dereferenced below.
    ASSERT_TRUE(c.buses[0].address.has_value());
    EXPECT_EQ(c.buses[0].address->port, "502");
    ASSERT_EQ(c.buses[0].meters.size(), 1u);
    EXPECT_EQ(c.buses[0].meters[0].name, "line1-3");
    // With default names the base works out as 100, so address 3 gives 103.
    EXPECT_EQ(c.buses[0].meters[0].dataId, 103u);
}

} // namespace
