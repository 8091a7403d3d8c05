/*
 * Tests SyslogExporter, which sends each record as one RFC 3164 UDP datagram to the port for the
 * record's type, all at one numeric IP address. Before formatting, the exporter adds default
 * fields that depend on the record's type, and it changes only its own copy of the record.
 * beginBatch and endBatch can be nested: they hold datagrams until the outermost end, or until the
 * count or byte limit is reached. A record too large for one datagram is dropped with a warning,
 * and each failed send is logged. An RsyslogPeer listening on six ports receives most records,
 * while UdpReceiver shows exactly when each datagram leaves.
 */
#include "exporters/SyslogExporter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>
#include <boost/asio/ip/host_name.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "exporters/UdpSyslogBackend.h"
#include "support/LogCapture.h"
#include "support/RsyslogPeer.h"

namespace {

using tesc::ExportRecordType;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Port indexes of the peer, in the order the exporter takes its ports.
enum PortIndex : std::size_t {
    // The order here must match the order of the port arguments that makeExporter passes to the
    // constructor.
    FLOW_PORT,
    ENDPOINT_PORT,
    INTERFACE_PORT,
    OSQUERY_PORT,
    PROCESS_INFO_PORT,
    ZARNET_PORT,
    // Not a port; the number of ports, used to size the peer and to bound loops.
    PORT_COUNT
};

shared_ptree makeRecord(const Fields& fields) {
    auto record = boost::make_shared<boost::property_tree::ptree>();
    for (const auto& field : fields) {
        record->push_back({field.first, boost::property_tree::ptree(field.second)});
    }
    return record;
}

std::unique_ptr<tesc::SyslogExporter> makeExporter(const std::string& ip,
                                                   const testsupport::RsyslogPeer& peer) {
    return std::make_unique<tesc::SyslogExporter>(
        ip, peer.port(FLOW_PORT), peer.port(ENDPOINT_PORT), peer.port(INTERFACE_PORT),
        peer.port(OSQUERY_PORT), peer.port(PROCESS_INFO_PORT), peer.port(ZARNET_PORT));
}

// One received datagram taken apart along RFC 3164: "<PRI>TIMESTAMP HOST MSG".
struct Datagram {
    std::string priority;
    std::string timeStamp;
    std::string host;
    std::string message;
};

// Traced for "<134>Jan  5 09:03:07 h  n=\"1\"": close is 4, the time stamp is the 15 characters
// from offset 5, and the host starts at offset 21 (close + 17, after one space). The message is
// everything after the space that ends the host, so it keeps the formatter's leading space.
Datagram parse(const std::string& line) {
    Datagram d;
    const auto close = line.find('>');
    // A line too short to hold the priority, time stamp and space is reported as a failure and
    // yields an empty Datagram.
    if (close == std::string::npos || line.size() < close + 17) {
        ADD_FAILURE() << "not a syslog datagram: " << line.substr(0, 200);
        return d;
    }
    d.priority = line.substr(0, close + 1);
    d.timeStamp = line.substr(close + 1, 15);
    const auto hostBegin = close + 17;
    const auto hostEnd = line.find(' ', hostBegin);
    d.host = line.substr(hostBegin, hostEnd - hostBegin);
    d.message = hostEnd == std::string::npos ? "" : line.substr(hostEnd + 1);
    return d;
}

// Messages of the datagrams that reached `port`, once `count` have arrived.
std::vector<std::string> messagesOn(const testsupport::RsyslogPeer& peer, std::size_t index,
                                    std::size_t count) {
    std::vector<std::string> messages;
    for (const auto& line : peer.waitForLines(peer.port(index), count)) {
        messages.push_back(parse(line).message);
    }
    return messages;
}

std::string localTimeStamp(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    // %e pads the day with a space, so the text is always 15 characters, like the time stamp of a
    // syslog header.
    std::strftime(text, sizeof(text), "%b %e %H:%M:%S", &local);
    return text;
}

// Binds a UDP socket to ::1 with port 0; if that works, the IPv6 tests can run on this machine.
bool ipv6LoopbackUsable() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool usable = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return usable;
}

struct RoutingCase {
    const char* what;
    ExportRecordType type;
    Fields fields;
    PortIndex port;
    std::string message;
};

// The expected lines show that missing defaults are added after the record's own keys, in
// alphabetical key order. Endpoint vsn is osn, an underscore and udid: osn "lin" and udid "42"
// give "lin_42", and neither gives "_". Present keys, even empty ones, are never replaced.
const RoutingCase ROUTING_CASES[] = {
    {"flow lacking every default gets them all, in key order",
     tesc::FLOW,
     {{"sa", "10.0.0.1"}, {"da", "10.0.0.2"}},
     FLOW_PORT,
     R"( sa="10.0.0.1" da="10.0.0.2" dh="unknown" liuid="unknown//unknown" liuidp="unknown")"
     R"( pa="unknown" pap="unknown" pn="unknown" ppa="unknown" ppn="unknown")"},
    {"flow keys that are present keep their value and place, an empty one prints ''",
     tesc::FLOW,
     {{"sa", "10.0.0.1"}, {"pn", ""}, {"dh", "host-7"}, {"ppn", "explorer.exe"}},
     FLOW_PORT,
     R"( sa="10.0.0.1" pn="''" dh="host-7" ppn="explorer.exe" liuid="unknown//unknown")"
     R"( liuidp="unknown" pa="unknown" pap="unknown" ppa="unknown")"},
    {"flow variant reaches the flow port with its own three defaults",
     tesc::FLOW_VARIANT,
     {{"sa", "10.0.0.3"}},
     FLOW_PORT,
     R"( sa="10.0.0.3" dh="unknown" liuid="unknown//unknown" liuidp="unknown")"},
    {"endpoint gets vsn from osn and udid",
     tesc::ENDPOINT,
     {{"udid", "42"}, {"osn", "lin"}},
     ENDPOINT_PORT,
     R"( udid="42" osn="lin" vsn="lin_42")"},
    {"endpoint without osn and udid gets a lone underscore",
     tesc::ENDPOINT,
     {{"hn", "box"}},
     ENDPOINT_PORT,
     R"( hn="box" vsn="_")"},
    {"endpoint keeps a vsn it has, even an empty one",
     tesc::ENDPOINT,
     {{"vsn", ""}, {"osn", "lin"}, {"udid", "42"}},
     ENDPOINT_PORT,
     R"( vsn="''" osn="lin" udid="42")"},
    {"interface gets no defaults",
     tesc::INTERFACE,
     {{"ifn", "eth0"}, {"mtu", ""}},
     INTERFACE_PORT,
     R"( ifn="eth0" mtu="''")"},
    {"osquery gets no defaults",
     tesc::OSQUERY,
     {{"oq", "select 1"}},
     OSQUERY_PORT,
     R"( oq="select 1")"},
    {"process info gets pa, pap and pn",
     tesc::PROCESS_INFO,
     {{"pid", "7"}, {"pap", "C:\\a.exe"}},
     PROCESS_INFO_PORT,
     R"( pid="7" pap="C:\a.exe" pa="unknown" pn="unknown")"},
    {"zarnet gets no defaults", tesc::ZARNET_DATA, {{"zd", "1"}}, ZARNET_PORT, R"( zd="1")"},
};

// Once record by record, once all in one batch: the same lines arrive either way, and the
// caller's records are left as they were.
TEST(SyslogExporterTest, EachRecordArrivesCompletedOnItsTypesPort) {
    // Each round builds a new peer and exporter, so lines from the first round cannot be counted
    // in the second.
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "in one batch" : "record by record");
        testsupport::RsyslogPeer peer(PORT_COUNT);
        auto exporter = makeExporter("127.0.0.1", peer);

        std::map<std::size_t, std::vector<std::string>> expected;
        if (batched) {
            exporter->beginBatch();
        }
        for (const auto& c : ROUTING_CASES) {
            auto record = makeRecord(c.fields);
            // The copy taken before export, compared after it, shows that defaults went into the
            // exporter's own copy and not into the caller's tree.
            const auto original = *record;
            exporter->exportRecord(c.type, record);
            EXPECT_EQ(*record, original) << c.what;
            // Lines expected on each port are kept in send order, which is the order they must
            // arrive in.
            expected[c.port].push_back(c.message);
        }
        if (batched) {
            exporter->endBatch();
        }

        for (std::size_t port = 0; port < PORT_COUNT; ++port) {
            SCOPED_TRACE("port index " + std::to_string(port));
            EXPECT_EQ(messagesOn(peer, port, expected[port].size()), expected[port]);
        }
    }
}

// A plain UDP socket on a loopback port, to see exactly when datagrams leave: loopback delivers
// a datagram before the sending call returns.
class UdpReceiver {
  public:
    UdpReceiver() {
        // Binding to port 0 lets the system choose a free port, which getsockname then reads back.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A 4 MiB receive buffer holds every datagram of a full batch, including the 30000-byte
        // ones, until take() reads them.
        const int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            ADD_FAILURE() << "cannot bind a loopback UDP socket";
        }
        boundPort = ntohs(addr.sin_port);
    }
    ~UdpReceiver() { ::close(fd); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    unsigned short port() const { return boundPort; }

    /// The messages of every datagram waiting now, oldest first.
    std::vector<std::string> take() {
        std::vector<std::string> messages;
        std::vector<char> buffer(70000);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                return messages;
            }
            messages.push_back(
                parse(std::string(buffer.data(), static_cast<std::size_t>(n))).message);
        }
    }

  private:
    int fd;
    unsigned short boundPort = 0;
};

// Builds the messages expected for records n = from to to - 1, with the formatter's leading space;
// for example, markers(1, 3) gives ` n="1"` and ` n="2"`.
std::vector<std::string> markers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
        out.push_back(" n=\"" + std::to_string(i) + "\"");
    }
    return out;
}

TEST(SyslogExporterTest, BatchHoldsDatagramsUntilItsOutermostEndAndSendsEarlyWhenFull) {
    UdpReceiver receiver;
    const unsigned short p = receiver.port();
    // The same port for all six types sends every record to this one receiver.
    tesc::SyslogExporter exporter("127.0.0.1", p, p, p, p, p, p);
    auto send = [&exporter](int from, int to) {
        for (int i = from; i < to; ++i) {
            exporter.exportRecord(tesc::OSQUERY, makeRecord({{"n", std::to_string(i)}}));
        }
    };

    send(0, 1);
    EXPECT_EQ(receiver.take(), markers(0, 1)) << "outside a batch a record leaves at once";

    exporter.beginBatch();
    // Two begins nest the batch, so the first endBatch only closes the inner level.
    exporter.beginBatch();
    send(1, 4);
    exporter.endBatch();
    EXPECT_TRUE(receiver.take().empty()) << "an inner end sends nothing";
    exporter.endBatch();
    EXPECT_EQ(receiver.take(), markers(1, 4));

    // Sending six records more than the count limit: the first `held` leave as soon as the batch
    // is full, and the other six leave at endBatch.
    const int held = static_cast<int>(tesc::UdpSyslogBackend::MAX_HELD_DATAGRAMS);
    exporter.beginBatch();
    send(0, held + 6);
    EXPECT_EQ(receiver.take(), markers(0, held)) << "a full batch leaves before its end";
    exporter.endBatch();
    EXPECT_EQ(receiver.take(), markers(held, held + 6));

    // Large records leave once the bytes held pass the limit, well before the count does.
    const std::size_t large = 30000;
    // Counts each large record as its value plus 64 bytes for header and key. `fitting` records
    // are still held, and the next one crosses the byte limit.
    const std::size_t fitting = tesc::UdpSyslogBackend::MAX_HELD_BYTES / (large + 64);
    exporter.beginBatch();
    for (std::size_t i = 0; i <= fitting; ++i) {
        // Each record uses a different fill letter ('a' + i), so the later check also proves the
        // datagrams left in order.
        exporter.exportRecord(tesc::INTERFACE, makeRecord({{"v", std::string(large, 'a' + i)}}));
        if (i + 1 == fitting) {
            EXPECT_TRUE(receiver.take().empty()) << fitting << " large records are held";
        }
    }
    const auto sent = receiver.take();
    exporter.endBatch();
    // All fitting + 1 records leave before endBatch, including the one that crossed the limit, and
    // endBatch finds nothing left to send.
    ASSERT_EQ(sent.size(), fitting + 1);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i], " v=\"" + std::string(large, 'a' + i) + "\"");
    }
    EXPECT_TRUE(receiver.take().empty());
}

// A destination the host refuses to send to: every record is reported, none hangs the caller.
// One exporter for both rounds, since every registered sink takes every record of its type.
TEST(SyslogExporterTest, FailedSendIsLoggedForEachRecordInOrOutOfABatch) {
    tesc::SyslogExporter exporter("255.255.255.255", 5140, 5141, 5142, 5143, 5144, 5145);
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "in one batch" : "record by record");
        // A new capture for each round means each round counts only its own three errors.
        testsupport::LogCapture log("exporters", log4cplus::ERROR_LOG_LEVEL);
        if (batched) {
            exporter.beginBatch();
        }
        for (int i = 0; i < 3; ++i) {
            exporter.exportRecord(tesc::ZARNET_DATA, makeRecord({{"n", std::to_string(i)}}));
        }
        if (batched) {
            exporter.endBatch();
        }
        const auto errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
        ASSERT_EQ(errors.size(), 3u);
        for (const auto& error : errors) {
            // The 6 bytes are the formatted record ` n="0"` alone; the syslog header is not
            // counted.
            EXPECT_THAT(error, ::testing::StartsWith("failed to send syslog record of 6 bytes to "
                                                     "255.255.255.255 port 5145: "));
        }
    }
}

TEST(SyslogExporterTest, LogsItsSettingsAndSendsLocal0InfoPriorityLocalTimeAndHostName) {
    testsupport::RsyslogPeer peer(PORT_COUNT);
    std::unique_ptr<tesc::SyslogExporter> exporter;
    {
        // The capture is scoped so that only the messages logged while the exporter is built are
        // compared.
        testsupport::LogCapture log("exporters", log4cplus::INFO_LOG_LEVEL);
        exporter = makeExporter("127.0.0.1", peer);
        const auto& p = peer.ports();
        const std::vector<std::string> expected{
            "initializing syslog exporter: ip=127.0.0.1 flow_port=" + std::to_string(p[0]) +
            " endpoint_port=" + std::to_string(p[1]) + " interface_port=" + std::to_string(p[2]) +
            " osquerydata_port=" + std::to_string(p[3]) + " processinfodata_port=" +
            std::to_string(p[4]) + " zarnetdata_port=" + std::to_string(p[5]) + " "};
        EXPECT_EQ(log.messages(log4cplus::INFO_LOG_LEVEL), expected);
    }
    const std::string host = boost::asio::ip::host_name();

    // Two records in different seconds: the time stamp must follow the clock, not stay at the
    // first record's second.
    std::vector<std::pair<std::time_t, std::time_t>> windows;
    for (int i = 0; i < 2; ++i) {
        // Before the second record, waits until the wall-clock second changes, so the two records
        // get different time stamps.
        if (i > 0) {
            const std::time_t previous = std::time(nullptr);
            while (std::time(nullptr) == previous) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        const std::time_t before = std::time(nullptr);
        exporter->exportRecord(tesc::OSQUERY, makeRecord({{"n", std::to_string(i)}}));
        // The seconds from before to after the send bound the time stamp, which allows for a
        // second boundary during the call.
        windows.emplace_back(before, std::time(nullptr));
    }

    const auto lines = peer.waitForLines(peer.port(OSQUERY_PORT), 2);
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const Datagram d = parse(lines[i]);
        // In RFC 3164, priority is facility times 8 plus severity: local0 is 16 and info is 6,
        // giving 134.
        EXPECT_EQ(d.priority, "<134>");
        std::vector<std::string> allowed;
        for (std::time_t t = windows[i].first; t <= windows[i].second; ++t) {
            allowed.push_back(localTimeStamp(t));
        }
        EXPECT_THAT(allowed, ::testing::Contains(d.timeStamp));
        EXPECT_EQ(d.host, host);
        EXPECT_EQ(d.message, " n=\"" + std::to_string(i) + "\"");
    }
}

TEST(SyslogExporterTest, TypeOutsideZeroToSixThrowsAndChangesNothing) {
    testsupport::RsyslogPeer peer(PORT_COUNT);
    auto exporter = makeExporter("127.0.0.1", peer);

    // Type 6 (FLOW_VARIANT) is valid; 7, 8 and -1 must throw before anything is sent or changed.
    for (int type : {7, 8, -1}) {
        SCOPED_TRACE("type " + std::to_string(type));
        auto record = makeRecord({{"sa", "10.0.0.1"}});
        const auto original = *record;
        try {
            exporter->exportRecord(static_cast<ExportRecordType>(type), record);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "bad record type");
        }
        EXPECT_EQ(*record, original);
    }

    // Datagrams from one socket to one port arrive in order: if the marker is the first line,
    // the rejected records were never sent.
    exporter->exportRecord(tesc::FLOW, makeRecord({{"marker", "1"}}));
    const auto flow = messagesOn(peer, FLOW_PORT, 1);
    ASSERT_EQ(flow.size(), 1u);
    // Only the first 11 characters are compared, because flow defaults follow the marker.
    EXPECT_EQ(flow[0].substr(0, 11), R"( marker="1")");
    for (std::size_t port = FLOW_PORT + 1; port < PORT_COUNT; ++port) {
        EXPECT_TRUE(peer.lines(peer.port(port)).empty());
    }
}

TEST(SyslogExporterTest, Ipv6LoopbackServerReceivesRecords) {
    if (!ipv6LoopbackUsable()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    // The true argument makes the peer listen on IPv6, matching the "::1" address given to the
    // exporter.
    testsupport::RsyslogPeer peer(PORT_COUNT, true);
    auto exporter = makeExporter("::1", peer);

    exporter->exportRecord(tesc::ENDPOINT, makeRecord({{"udid", "7"}, {"osn", "win"}}));
    exporter->exportRecord(tesc::ZARNET_DATA, makeRecord({{"zd", "x"}}));

    EXPECT_EQ(messagesOn(peer, ENDPOINT_PORT, 1),
              std::vector<std::string>{R"( udid="7" osn="win" vsn="win_7")"});
    EXPECT_EQ(messagesOn(peer, ZARNET_PORT, 1), std::vector<std::string>{R"( zd="x")"});
}

TEST(SyslogExporterTest, NonNumericAddressFailsConstruction) {
    // Host names are rejected because they are not numeric, 256 is out of range for an IPv4 octet,
    // "::1::2" has two "::" runs, and the empty string is no address at all.
    for (const char* ip : {"localhost", "example.org", "127.0.0.256", "::1::2", ""}) {
        SCOPED_TRACE(ip);
        try {
            tesc::SyslogExporter exporter(ip, 5001, 5002, 5003, 5004, 5005, 5006);
            ADD_FAILURE() << "constructed";
        } catch (const boost::system::system_error& e) {
            // Only the name of the failing conversion in the error text is checked, not the rest
            // of the message.
            EXPECT_NE(std::string(e.what()).find("make_address"), std::string::npos) << e.what();
        }
    }
}

// Records longer than the 1024 bytes of RFC 3164 leave whole, up to the largest datagram the
// address family can carry; a longer one is logged and not sent.
void checkLongRecords(const char* ip, bool ipv6, std::size_t maxDatagram) {
    testsupport::RsyslogPeer peer(PORT_COUNT, ipv6);
    auto exporter = makeExporter(ip, peer);
    testsupport::LogCapture log("exporters", log4cplus::WARN_LOG_LEVEL);

    // A flow record of several kilobytes, the kind with long paths, arguments and module
    // lists; its defaults come last and must survive too.
    std::string modules;
    for (int i = 0; i < 120; ++i) {
        modules += "C:\\Windows\\System32\\module" + std::to_string(i) + ".dll;";
    }
    const std::string arguments(2500, 'a');
    exporter->exportRecord(tesc::FLOW, makeRecord({{"pap", "C:\\Program Files\\App\\app.exe"},
                                                   {"pa", arguments},
                                                   {"ml", modules},
                                                   {"ph", std::string(64, 'f')}}));
    const std::string longFlow = R"( pap="C:\Program Files\App\app.exe" pa=")" + arguments +
                                 R"(" ml=")" + modules + R"(" ph=")" + std::string(64, 'f') +
                                 R"(" dh="unknown" liuid="unknown//unknown" liuidp="unknown")"
                                 R"( pn="unknown" ppa="unknown" ppn="unknown")";
    // Makes sure the flow message really is far longer than the 1024 bytes of RFC 3164.
    ASSERT_GT(longFlow.size(), 6000u);

    // Datagram = "<134>" + 15-character time stamp + " " + host + " " + message, where the
    // message of a one-key interface record is ` v="` + value + `"`.
    const std::size_t header = 5 + 15 + 1 + boost::asio::ip::host_name().size() + 1;
    // The extra 5 bytes are the four of ` v="` and the closing quote, so `fitting` makes a
    // datagram of exactly maxDatagram bytes and `tooLong` one byte more.
    const std::size_t fittingValue = maxDatagram - header - 5;
    const std::string fitting(fittingValue, 'x');
    const std::string tooLong(fittingValue + 1, 'y');
    exporter->exportRecord(tesc::INTERFACE, makeRecord({{"v", fitting}}));
    exporter->exportRecord(tesc::INTERFACE, makeRecord({{"v", tooLong}}));
    // The marker shows that dropping the oversized record does not stop later records on the same
    // port.
    exporter->exportRecord(tesc::INTERFACE, makeRecord({{"marker", "after"}}));

    EXPECT_EQ(messagesOn(peer, FLOW_PORT, 1), std::vector<std::string>{longFlow});
    const auto interface = messagesOn(peer, INTERFACE_PORT, 2);
    ASSERT_EQ(interface.size(), 2u);
    EXPECT_EQ(interface[0], " v=\"" + fitting + "\"");
    EXPECT_EQ(interface[1], R"( marker="after")");

    // The warning gives the message size without the header: the value plus the 5 bytes around it.
    const std::string tooLongSize = std::to_string(tooLong.size() + 5) + " bytes";
    bool warned = false;
    for (const auto& warning : log.messages(log4cplus::WARN_LOG_LEVEL)) {
        warned = warned || warning.find(tooLongSize) != std::string::npos;
    }
    EXPECT_TRUE(warned) << "no WARN naming the record's " << tooLongSize;
}

TEST(SyslogExporterTest, LongRecordArrivesWholeUpToOneIpv4DatagramAndIsDroppedWithAWarningBeyond) {
    checkLongRecords("127.0.0.1", false, tesc::UdpSyslogBackend::MAX_IPV4_PAYLOAD);
}

TEST(SyslogExporterTest, LongRecordArrivesWholeUpToOneIpv6DatagramAndIsDroppedWithAWarningBeyond) {
    if (!ipv6LoopbackUsable()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    checkLongRecords("::1", true, tesc::UdpSyslogBackend::MAX_IPV6_PAYLOAD);
}

}  // namespace
