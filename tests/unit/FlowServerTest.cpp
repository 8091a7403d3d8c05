/*
 * Tests the flow server end to end on loopback. Each test starts a server on a port that was free,
 * sends messages built with MessageBuilder over real UDP sockets, and runs the shared io_context
 * until the decoder behind the server has exported the expected number of records. A recording
 * exporter keeps every exported record so tests can check count, order and fields. Parameterised
 * suites cover how much of an oversized datagram reaches the decoder, which addresses the server
 * binds for a given listen text, which address texts it rejects, port sharing between two servers,
 * and ports above the signed 16-bit range.
 */
#include "flowserver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include "IPFIXDecoder.h"
#include "MessageBuilder.h"
#include "exporters/IExporter.h"
#include "filters/FlowFilter.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"

namespace {

using boost::asio::ip::udp;

/// Keeps every record the decoder exports, in order.
class RecordingExporter : public tesc::IExporter {
  public:
    // Appends in arrival order, so an index into records matches the order in which the decoder
    // exported them.
    void exportRecord(tesc::ExportRecordType type, shared_ptree record) override {
        records.emplace_back(type, record);
    }
    std::vector<std::pair<tesc::ExportRecordType, shared_ptree>> records;
};

// Template 262 with five fields whose lengths 4 + 4 + 2 + 2 + 1 add up to the 13 bytes flowRecord
// writes, in the same order.
const agentsim::Template kFlowTemplate{262, {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}}};

/// One 13-byte record of template 262; the source port tells the records apart.
agentsim::RecordWriter flowRecord(std::uint16_t sourcePort) {
    // The values written here come back as sa, da, sp, dp and pr in the exported record; only the
    // source port varies.
    agentsim::RecordWriter r;
    r.ipv4("10.0.0.1").ipv4("10.0.0.2").u16(sourcePort).u16(443).u8(6);
    return r;
}

/// A template set for 262 and one data set per entry of recordsPerSet; source ports count
/// up from 0 over the whole message.
std::vector<std::uint8_t> flowMessage(const std::vector<int>& recordsPerSet) {
    agentsim::MessageBuilder builder;
    builder.templateSet({kFlowTemplate});
    // One counter runs over all sets, so {2, 1} gives source ports 0, 1 and 2, and tests can check
    // that order holds across sets.
    std::uint16_t next = 0;
    for (int count : recordsPerSet) {
        std::vector<agentsim::RecordWriter> records;
        for (int i = 0; i < count; ++i) {
            records.push_back(flowRecord(next++));
        }
        builder.dataSet(kFlowTemplate.id, records);
    }
    return builder.finish();
}

void sendTo(const std::string& address, unsigned short port,
            const std::vector<std::uint8_t>& data) {
    // A fresh socket per call, so each datagram normally leaves from a new ephemeral source port;
    // the port-sharing test relies on that spread.
    boost::asio::io_context clientIo;
    const udp::endpoint target(boost::asio::ip::make_address(address), port);
    udp::socket client(clientIo, target.protocol());
    client.send_to(boost::asio::buffer(data), target);
}

/// A decoder with its own recording exporter and a filter without rules.
struct DecoderUnderTest {
    // Each instance has its own exporter, so two servers in one test can be told apart by whose
    // records grew.
    boost::shared_ptr<RecordingExporter> exporter = boost::make_shared<RecordingExporter>();
    boost::shared_ptr<IPFIXDecoder> decoder =
        boost::make_shared<IPFIXDecoder>(exporter, tesc::FlowFilter::Builder().build());
};

class FlowServerTest : public ::testing::Test {
  protected:
    /// Runs the loop until the predicate holds or five seconds have passed.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The predicate is checked before any loop work, so a condition already met returns true
        // at once.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // run_one_for leaves the context stopped whenever it runs out of work, and a stopped
            // context runs nothing until restart, so it is restarted on the next pass.
            if (io.stopped()) {
                io.restart();
            }
            // The 20 ms slices bring the deadline check round again even while no handler is
            // ready.
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool runUntilRecords(const DecoderUnderTest& target, std::size_t count) {
        return runUntil([&] { return target.exporter->records.size() >= count; });
    }

    /// A server on a port that was free; another process may grab a port between the
    /// lookup and the bind, so a bind failure is retried on a new port.
    std::unique_ptr<FlowServer> startServer(const std::string& ip, DecoderUnderTest& target,
                                            unsigned short& port) {
        // Only the bind failure message is retried, up to 20 times with a new port each time; any
        // other error, such as a bad address, reaches the test unchanged.
        for (int attempt = 0; attempt < 20; ++attempt) {
            port = freeUdpPort();
            try {
                // FlowServer takes a short, so ports above 32767 arrive as negative values; the
                // high-port test covers that case.
                return std::make_unique<FlowServer>(io, ip, static_cast<short>(port),
                                                    target.decoder);
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()) != "Failed to bind socket") {
                    throw;
                }
            }
        }
        throw std::runtime_error("no free UDP port for the flow server");
    }

    boost::asio::io_context io;
    // The decoder that most tests serve; a test that needs a second server creates another
    // DecoderUnderTest.
    DecoderUnderTest main;
};

TEST_F(FlowServerTest, DatagramReachesDecoderAndIsExported) {
    unsigned short port = 0;
    auto server = startServer("127.0.0.1", main, port);

    sendTo("127.0.0.1", port, flowMessage({1}));
    ASSERT_TRUE(runUntilRecords(main, 1));

    ASSERT_EQ(main.exporter->records.size(), 1u);
    EXPECT_EQ(main.exporter->records[0].first, tesc::FLOW);
    const boost::property_tree::ptree& record = *main.exporter->records[0].second;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& child : record) {
        fields.emplace_back(child.first, child.second.data());
    }
    // The expected list also fixes the order of the fields and the leading fv field; sp is 0
    // because flowMessage starts counting source ports at 0.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"fv", "vrzFlow_v2"}, {"sa", "10.0.0.1"}, {"da", "10.0.0.2"},
        {"sp", "0"},          {"dp", "443"},      {"pr", "6"}};
    EXPECT_EQ(fields, expected);
}

struct SizeCase {
    const char* name;
    std::vector<int> recordsPerSet;
    // Asserted before anything is sent, so a change in message layout fails there instead of in
    // the record counts.
    std::size_t datagramSize;
    std::size_t exported;
};

class FlowServerSizeTest : public FlowServerTest, public ::testing::WithParamInterface<SizeCase> {};

// 16-byte header + 28-byte template set, then data sets of 4 + 13 * n bytes: three sets
// of 488 records fill exactly 6400 bytes; a fourth set lies wholly beyond the cut.
TEST_P(FlowServerSizeTest, DecoderSeesTheFirst6400BytesWhole) {
    const SizeCase& c = GetParam();
    const std::vector<std::uint8_t> datagram = flowMessage(c.recordsPerSet);
    ASSERT_EQ(datagram.size(), c.datagramSize);
    unsigned short port = 0;
    auto server = startServer("127.0.0.1", main, port);

    sendTo("127.0.0.1", port, datagram);
    // A marker datagram after it proves the loop has handled the first one completely.
    sendTo("127.0.0.1", port, flowMessage({1}));
    // Exactly c.exported + 1 records: 488 from the first datagram and 1 from the marker, so for
    // Oversized none of the fourth set's 199 records may appear.
    ASSERT_TRUE(runUntilRecords(main, c.exported + 1));

    ASSERT_EQ(main.exporter->records.size(), c.exported + 1);
    // Source ports 0 to 487 in order show that the kept records are the first ones, without gaps.
    for (std::size_t i = 0; i < c.exported; ++i) {
        EXPECT_EQ(main.exporter->records[i].second->get<std::string>("sp"), std::to_string(i));
    }
}

// Oversized adds a fourth data set of 4 + 199 * 13 = 2591 bytes, 8991 bytes in all, yet still
// expects only the 488 records of the first 6400 bytes.
INSTANTIATE_TEST_SUITE_P(
    FlowServerSizes, FlowServerSizeTest,
    ::testing::Values(SizeCase{"Exactly6400", {163, 163, 162}, 6400, 488},
                      SizeCase{"Oversized", {163, 163, 162, 199}, 6400 + 4 + 199 * 13, 488}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(FlowServerTest, EmptyDatagramNeverReachesDecoder) {
    // Captures the decoder's warnings and above, so a rejection of a too-short message would show
    // up here.
    testsupport::LogCapture decoderLog("IPFIXDecoder", log4cplus::WARN_LOG_LEVEL);
    unsigned short port = 0;
    auto server = startServer("127.0.0.1", main, port);

    // The empty datagram goes first; the marker after it shows the loop has moved past it.
    sendTo("127.0.0.1", port, {});
    sendTo("127.0.0.1", port, flowMessage({1}));
    ASSERT_TRUE(runUntilRecords(main, 1));

    // Handed to the decoder, an empty datagram would be rejected as too short with a warning.
    EXPECT_TRUE(decoderLog.lines().empty());
    // Only the marker counts as a received flow.
    EXPECT_EQ(main.decoder->getTotalFlowsReceived(), 1u);
}

struct AddressCase {
    const char* name;
    const char* listen;
    // Addresses a client sends to; each must deliver exactly one record.
    std::vector<const char*> reachableVia;
    /// Whether a socket without port sharing can still take 127.0.0.1 on the same port,
    /// i.e. whether the server stayed off the IPv4 loopback address.
    bool ipv4LoopbackStaysFree;
};

class FlowServerAddressTest : public FlowServerTest,
                              public ::testing::WithParamInterface<AddressCase> {};

TEST_P(FlowServerAddressTest, BindsTheChosenAddress) {
    const AddressCase& c = GetParam();
    unsigned short port = 0;
    auto server = startServer(c.listen, main, port);

    for (const char* address : c.reachableVia) {
        sendTo(address, port, flowMessage({1}));
    }
    ASSERT_TRUE(runUntilRecords(main, c.reachableVia.size()));
    EXPECT_EQ(main.exporter->records.size(), c.reachableVia.size());

    boost::asio::io_context probeIo;
    udp::socket probe(probeIo, udp::v4());
    boost::system::error_code ec;
    probe.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    // On mismatch the bind error message shows why the bind failed.
    EXPECT_EQ(!ec, c.ipv4LoopbackStaysFree) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(
    FlowServerAddresses, FlowServerAddressTest,
    ::testing::Values(
        AddressCase{"DefaultIsDualStackWildcard", "127.0.0.1", {"127.0.0.1", "::1"}, false},
        AddressCase{"Ipv6Wildcard", "::", {"::1", "127.0.0.1"}, false},
        AddressCase{"Ipv6Loopback", "::1", {"::1"}, true},
        AddressCase{"Ipv4Wildcard", "0.0.0.0", {"127.0.0.1"}, false},
        AddressCase{"OtherIpv4Literal", "127.0.0.2", {"127.0.0.2"}, true}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

class FlowServerInvalidAddressTest : public FlowServerTest,
                                     public ::testing::WithParamInterface<std::string> {};

TEST_P(FlowServerInvalidAddressTest, ThrowsAndLogsInvalidAddress) {
    const std::string& ip = GetParam();
    testsupport::LogCapture log("FlowServer", log4cplus::INFO_LOG_LEVEL);

    try {
        // The constructor is expected to throw; reaching FAIL means the text was accepted.
        FlowServer server(io, ip, static_cast<short>(freeUdpPort()), main.decoder);
        FAIL() << "address '" << ip << "' was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid IP address");
    }
    // The logged error carries the rejected text followed by the system error text.
    EXPECT_TRUE(
        log.has(log4cplus::ERROR_LOG_LEVEL, "Invalid IP address " + ip + ": Invalid argument"));
}

// Host names, a trailing space, the empty string and malformed literals are all expected to be
// rejected.
INSTANTIATE_TEST_SUITE_P(FlowServerHostNamesAndMalformedText, FlowServerInvalidAddressTest,
                         ::testing::Values("localhost", "127.0.0.1 ", "", "10.1.2", "::1::2"));

TEST_F(FlowServerTest, TwoServersShareOnePortAndBothReceive) {
    DecoderUnderTest second;
    unsigned short port = 0;
    auto first = startServer("127.0.0.1", main, port);
    // The second server binds the same address and port while the first still holds it, which
    // works only when both sockets share the port.
    FlowServer sibling(io, "127.0.0.1", static_cast<short>(port), second.decoder);

    // The kernel picks the receiver by the sender's address and port, so datagrams from
    // many source ports reach both sockets.
    for (int i = 0; i < 64; ++i) {
        sendTo("127.0.0.1", port, flowMessage({1}));
        // Waits for this datagram to reach either server; if it is lost, the wait times out after
        // five seconds and the loop sends the next one.
        if (runUntil([&] {
                return main.exporter->records.size() + second.exporter->records.size() >=
                       static_cast<std::size_t>(i + 1);
            }) &&
            !main.exporter->records.empty() && !second.exporter->records.empty()) {
            break;
        }
    }
    EXPECT_FALSE(main.exporter->records.empty());
    EXPECT_FALSE(second.exporter->records.empty());
}

TEST_F(FlowServerTest, PortHeldWithoutSharingFailsToBind) {
    boost::asio::io_context holderIo;
    // A plain IPv6 wildcard socket without port sharing holds the port; the loop retries ports
    // that another process took first.
    udp::socket holder(holderIo, udp::v6());
    unsigned short port = 0;
    boost::system::error_code ec;
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = freeUdpPort();
        holder.bind(udp::endpoint(udp::v6(), port), ec);
        if (!ec) {
            break;
        }
    }
    ASSERT_FALSE(ec) << ec.message();

    try {
        FlowServer server(io, "127.0.0.1", static_cast<short>(port), main.decoder);
        FAIL() << "bound a port held by another socket";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to bind socket");
    }
}

/// A port above 32767 (40000 when it is free), free on the dual-stack wildcard.
unsigned short freeHighUdpPort() {
    boost::asio::io_context probeIo;
    for (unsigned short port = 40000; port < 41000; ++port) {
        // Each probe socket closes at the end of its iteration, so the port found free is released
        // before it is returned.
        udp::socket probe(probeIo, udp::v6());
        boost::system::error_code ec;
        probe.bind(udp::endpoint(udp::v6(), port), ec);
        if (!ec) {
            return port;
        }
    }
    throw std::runtime_error("no free UDP port between 40000 and 40999");
}

TEST_F(FlowServerTest, PortAboveSignedRangeIsLoggedAndBoundUnsigned) {
    testsupport::LogCapture log("FlowServer", log4cplus::INFO_LOG_LEVEL);
    const unsigned short port = freeHighUdpPort();

    // 40000 cast to short is -25536; the test expects the server to bind and log 40000
    // nonetheless.
    FlowServer server(io, "127.0.0.1", static_cast<short>(port), main.decoder);
    sendTo("127.0.0.1", port, flowMessage({1}));

    EXPECT_TRUE(runUntilRecords(main, 1));
    EXPECT_TRUE(log.has(log4cplus::INFO_LOG_LEVEL,
                        "Initializing FlowServer on port=" + std::to_string(port)));
}

}  // namespace
