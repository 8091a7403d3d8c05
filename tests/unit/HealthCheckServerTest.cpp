/*
 * Tests a health-check TCP listener by connecting with a raw socket and expecting the connection
 * to be accepted and then closed without any bytes sent. The fixture owns one io_context shared by
 * every server in a test. startServer picks a free port and retries when the port is taken between
 * choosing and binding. runLoop runs the event loop on its own thread, and TearDown stops and
 * joins it. Servers must be constructed and started before runLoop, because io.run returns once it
 * has no pending work.
 */
#include "HealthCheckServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/FreePort.h"
#include "support/LogCapture.h"

namespace {

using boost::asio::ip::tcp;

/// What a health probe saw: whether it connected, and the result of its first read
/// (0 when the peer closed without sending anything).
struct ProbeResult {
    bool connected = false;
    // Stays -1 until a read is attempted; 0 is the orderly close the tests expect, and 1 would
    // mean the server sent a byte.
    ssize_t read = -1;
    // errno from whichever of socket, connect or read failed; it stays 0 when nothing failed.
    int error = 0;
};

/// Connects to the port as a monitoring system would and waits, at most five seconds,
/// for the first byte or the end of the stream.
ProbeResult probe(const std::string& address, unsigned short port) {
    // Zero-initialised and large enough for either family, so the IPv6 fields the code never sets
    // (flow info, scope id) are zero.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // IPv4 text is tried first; "::1" fails here and falls through to the IPv6 branch.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        // Only numeric addresses are accepted; host names are never resolved.
        throw std::invalid_argument("probe address " + address);
    }

    ProbeResult result;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    // The timeouts make read fail with a timeout errno, rather than hang the test, when a server
    // accepts but neither writes nor closes.
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        result.connected = true;
        char byte = 0;
        // One byte is enough to tell an orderly close (0) from data (1) or an error (-1).
        result.read = ::read(fd, &byte, 1);
        if (result.read < 0) {
            result.error = errno;
        }
    } else {
        result.error = errno;
    }
    ::close(fd);
    return result;
}

/// A TCP port above 32767 (40000 when it is free), free on the dual-stack wildcard.
unsigned short freeHighTcpPort() {
    boost::asio::io_context probeIo;
    // Each port is tried with a fresh acceptor, because a bound acceptor cannot be rebound.
    for (unsigned short port = 40000; port < 41000; ++port) {
        tcp::acceptor probeAcceptor(probeIo, tcp::v6());
        boost::system::error_code ec;
        probeAcceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
        if (!ec) {
            // The acceptor is destroyed on return, which releases the port before the caller binds
            // it.
            return port;
        }
    }
    throw std::runtime_error("no free TCP port between 40000 and 40999");
}

class HealthCheckServerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // stop makes io.run return even though accepts are still pending.
        io.stop();
        // loop is joinable only if runLoop was called.
        if (loop.joinable()) {
            loop.join();
        }
    }

    /// A listening server on a port that was free; a port taken in between is retried.
    std::unique_ptr<HealthCheckServer> startServer(const std::string& ip, unsigned short& port) {
        // port is an out-parameter, so the caller learns which port was actually bound.
        for (int attempt = 0; attempt < 20; ++attempt) {
            port = freeTcpPort();
            try {
                // The constructor takes a short, so ports above 32767 become negative here; the
                // high-port test checks that such a port still binds.
                auto server = std::make_unique<HealthCheckServer>(io, ip, static_cast<short>(port));
                server->startAccept();
                return server;
            } catch (const std::runtime_error& e) {
                // Only a bind failure is retried; any other error, such as an invalid address,
                // propagates at once.
                if (std::string(e.what()) != "Failed to bind to endpoint") {
                    throw;
                }
            }
        }
        throw std::runtime_error("no free TCP port for the health check");
    }

    /// Runs the event loop on its own thread until TearDown; start it after the servers.
    void runLoop() {
        // The lambda captures this; the thread must be joined before the fixture is destroyed.
        loop = std::thread([this] { io.run(); });
    }

    // Declared first so it is destroyed last, after the servers that use it.
    boost::asio::io_context io;
    std::vector<std::unique_ptr<HealthCheckServer>> servers;
    // Destroyed first of the three; a thread that is still joinable at that point would call
    // std::terminate, which is why TearDown joins it.
    std::thread loop;
};

struct ProbeCase {
    const char* name;
    // Address the server is given; connectTo is where the probe connects.
    const char* listen;
    const char* connectTo;
};

class HealthCheckProbeTest : public HealthCheckServerTest,
                             public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(HealthCheckProbeTest, ConnectSucceedsAndPeerClosesWithoutSending) {
    unsigned short port = 0;
    servers.push_back(startServer(GetParam().listen, port));
    runLoop();

    const ProbeResult result = probe(GetParam().connectTo, port);
    EXPECT_TRUE(result.connected) << std::strerror(result.error);
    EXPECT_EQ(result.read, 0) << std::strerror(result.error);
}

INSTANTIATE_TEST_SUITE_P(HealthCheckAddresses, HealthCheckProbeTest,
                         ::testing::Values(ProbeCase{"DefaultOverIpv4", "127.0.0.1", "127.0.0.1"},
                                           ProbeCase{"DefaultOverIpv6", "127.0.0.1", "::1"},
                                           ProbeCase{"Ipv6Loopback", "::1", "::1"},
                                           ProbeCase{"Ipv4Wildcard", "0.0.0.0", "127.0.0.1"}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HealthCheckServerTest, ManyProbesInARowAreAllAnswered) {
    unsigned short port = 0;
    servers.push_back(startServer("127.0.0.1", port));
    runLoop();

    // Each completion re-arms the accept; a missed re-arm leaves later probes unanswered.
    for (int i = 0; i < 100; ++i) {
        const ProbeResult result = probe("127.0.0.1", port);
        // ASSERT stops at the first unanswered probe, so its index shows where re-arming failed.
        ASSERT_TRUE(result.connected) << "probe " << i << ": " << std::strerror(result.error);
        ASSERT_EQ(result.read, 0) << "probe " << i << ": " << std::strerror(result.error);
    }
}

TEST_F(HealthCheckServerTest, TwoServersShareOnePort) {
    unsigned short port = 0;
    servers.push_back(startServer("127.0.0.1", port));
    // Expected not to throw, although the first server already listens on this port.
    servers.push_back(
        std::make_unique<HealthCheckServer>(io, "127.0.0.1", static_cast<short>(port)));
    servers.back()->startAccept();
    runLoop();

    for (int i = 0; i < 20; ++i) {
        // Probes go to ::1 even though both servers were given 127.0.0.1.
        const ProbeResult result = probe("::1", port);
        ASSERT_EQ(result.read, 0) << "probe " << i << ": " << std::strerror(result.error);
    }
}

TEST_F(HealthCheckServerTest, PortHeldWithoutSharingFailsToBind) {
    boost::asio::io_context holderIo;
    // The holder sets no reuse option, so its bind claims the port exclusively.
    tcp::acceptor holder(holderIo, tcp::v6());
    unsigned short port = 0;
    boost::system::error_code ec;
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = freeTcpPort();
        holder.bind(tcp::endpoint(tcp::v6(), port), ec);
        if (!ec) {
            break;
        }
    }
    ASSERT_FALSE(ec) << ec.message();
    // Listening makes the port busy for any later bind, not just reserved.
    holder.listen();
    testsupport::LogCapture log("health", log4cplus::INFO_LOG_LEVEL);

    try {
        HealthCheckServer server(io, "127.0.0.1", static_cast<short>(port));
        FAIL() << "bound a port held by another listener";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to bind to endpoint");
    }
    // The expected log line has the form "[<errno>-<strerror text>]" for EADDRINUSE.
    EXPECT_TRUE(log.has(log4cplus::ERROR_LOG_LEVEL, "TCP acceptor bind failure [" +
                                                        std::to_string(EADDRINUSE) + "-" +
                                                        std::strerror(EADDRINUSE) + "]"));
}

class HealthCheckInvalidAddressTest : public HealthCheckServerTest,
                                      public ::testing::WithParamInterface<std::string> {};

TEST_P(HealthCheckInvalidAddressTest, ThrowsAndLogsInvalidAddress) {
    const std::string& ip = GetParam();
    testsupport::LogCapture log("health", log4cplus::INFO_LOG_LEVEL);

    try {
        // Construction must throw before startAccept is ever reached.
        HealthCheckServer server(io, ip, static_cast<short>(freeTcpPort()));
        FAIL() << "address '" << ip << "' was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid IP address");
    }
    // The logged reason ends in the strerror text for EINVAL.
    EXPECT_TRUE(
        log.has(log4cplus::ERROR_LOG_LEVEL, "Invalid IP address " + ip + ": Invalid argument"));
}

INSTANTIATE_TEST_SUITE_P(HealthCheckHostNamesAndMalformedText, HealthCheckInvalidAddressTest,
                         ::testing::Values("localhost", "127.0.0.1 ", "10.1.2"));

TEST_F(HealthCheckServerTest, PortAboveSignedRangeIsLoggedAndBoundUnsigned) {
    testsupport::LogCapture log("health", log4cplus::INFO_LOG_LEVEL);
    // The port is above 32767; for 40000 the signed cast yields -25536, and the log must still
    // show 40000.
    const unsigned short port = freeHighTcpPort();

    servers.push_back(
        std::make_unique<HealthCheckServer>(io, "127.0.0.1", static_cast<short>(port)));
    servers.back()->startAccept();
    runLoop();

    // The expected log line holds the unsigned port number, not its signed cast.
    EXPECT_TRUE(log.has(log4cplus::INFO_LOG_LEVEL,
                        "Initializing HealthCheck on port=" + std::to_string(port)));
    EXPECT_EQ(probe("127.0.0.1", port).read, 0);
}

}  // namespace
