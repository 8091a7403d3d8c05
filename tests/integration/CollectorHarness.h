#pragma once

// Helpers shared by the integration tests that run the built quvexcollector as a process:
// a temporary directory for its files, a port free for both the UDP intake and the TCP health
// check, a datagram sender, and a start-up that waits until the collector runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ProcessRunner.h"

namespace integration {

/// The programs under test, as built.
inline const std::string COLLECTOR_PROGRAM = QUVEX_COLLECTOR_PATH;
inline const std::string AGENTSIM_PROGRAM = QUVEX_AGENTSIM_PATH;

/// Loopback-only form of the intake address: the IPv4-mapped loopback on an IPv6 socket takes
/// datagrams and connections sent to 127.0.0.1 and nothing from other hosts. (The text
/// "127.0.0.1" itself would bind every interface.)
constexpr const char LOOPBACK_LISTEN_ADDRESS[] = "::ffff:127.0.0.1";

/// Logging to standard output, every line flushed at once so that a test can wait for it.
constexpr const char CONSOLE_LOGGING[] =
    "log4cplus.rootLogger=INFO, console\n"
    "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
    "log4cplus.appender.console.ImmediateFlush=true\n"
    "log4cplus.appender.console.layout=log4cplus::PatternLayout\n"
    "log4cplus.appender.console.layout.ConversionPattern=%-5p %c - %m%n\n";

/// The line a collector logs once its sockets are bound and its loop is about to run.
constexpr const char COLLECTOR_RUNNING[] = "TrelmCollector: starting collector...";

/// A directory under the system's temporary directory, removed with its contents.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quvex-it-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        }
        directory = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return directory; }
    std::string file(const std::string& name) const { return directory + "/" + name; }

    /// Writes `content` to `name` inside the directory and returns the full path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string path = file(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
        return path;
    }
    std::string write(const std::string& name, const std::vector<std::uint8_t>& content) const {
        return write(name, std::string(content.begin(), content.end()));
    }

  private:
    std::string directory;
};

/// A port on which nothing listens for UDP or TCP on loopback a moment ago. The health check
/// takes the TCP port with the number of the UDP intake, so both must be free. Ports handed
/// out once are not handed out again in this process.
inline unsigned short freeIntakePort() {
    static std::set<unsigned short> handedOut;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof(address);
        if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("free port: ") + std::strerror(errno));
        }
        const int tcp = ::socket(AF_INET6, SOCK_STREAM, 0);
        const bool tcpFree =
            tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&address), length) == 0;
        const unsigned short port = ntohs(address.sin6_port);
        ::close(tcp);
        ::close(udp);
        if (tcpFree && handedOut.insert(port).second) {
            return port;
        }
    }
    throw std::runtime_error("no port free for both UDP and TCP");
}

/// Sends datagrams from one socket to 127.0.0.1:port.
class UdpSender {
  public:
    explicit UdpSender(unsigned short port) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (fd < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpSender() { ::close(fd); }
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    void send(const std::vector<std::uint8_t>& datagram) const {
        if (::sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&target), sizeof(target)) < 0) {
            throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
        }
    }

  private:
    int fd;
    sockaddr_in target{};
};

/// The configuration file's text: intake on the loopback address and `port`, the exporter
/// section given as JSON text, and `extra` top-level members (JSON text without braces, may
/// be empty). Workers are off unless `extra` holds a "multiprocess" section.
inline std::string collectorConfig(unsigned short port, const std::string& exporterSection,
                                   const std::string& extra = "") {
    std::ostringstream text;
    text << "{\n"
         << "  \"netflow_collector_ip\": \"" << LOOPBACK_LISTEN_ADDRESS << "\",\n"
         << "  \"netflow_collector_port\": " << port << ",\n";
    if (extra.find("\"multiprocess\"") == std::string::npos) {
        text << "  \"multiprocess\": { \"enabled\": false },\n";
    }
    if (!extra.empty()) {
        text << "  " << extra << ",\n";
    }
    text << "  \"exporter\": " << exporterSection << "\n}\n";
    return text.str();
}

/// An exporter section of type "syslog" sending to 127.0.0.1 on the six ports, in the order
/// flow, endpoint, interface, osquery, process info, Zarnet.
inline std::string syslogExporter(const std::vector<unsigned short>& ports) {
    static const char* const keys[] = {
        "flow_port",        "endpoint_port",        "interface_port",
        "osquerydata_port", "processinfodata_port", "zarnetdata_port"};
    std::ostringstream text;
    text << "{ \"type\": \"syslog\", \"syslog_server\": \"127.0.0.1\"";
    for (std::size_t i = 0; i < 6 && i < ports.size(); ++i) {
        text << ", \"" << keys[i] << "\": " << ports[i];
    }
    text << " }";
    return text.str();
}

/// Files of one collector run and the command line that uses them.
struct CollectorFiles {
    std::string config;
    std::string logging;
    std::string filter;
};

/// Writes the configuration (and the filter file when `filter` is not empty; otherwise the
/// filter path names a file that does not exist) with console logging into `dir`.
inline CollectorFiles writeCollectorFiles(const TempDir& dir, const std::string& config,
                                          const std::string& filter = "") {
    CollectorFiles files;
    files.config = dir.write("quvex.conf", config);
    files.logging = dir.write("quvexlog.conf", CONSOLE_LOGGING);
    files.filter =
        filter.empty() ? dir.file("no-filters.conf") : dir.write("quvexfilters.conf", filter);
    return files;
}

/// Runs `program -t -c ... -l ... -f ...` with the files, as its own process group.
inline std::unique_ptr<testsupport::ProcessRunner> runCollector(
    const CollectorFiles& files, std::map<std::string, std::string> environment = {},
    const std::string& program = COLLECTOR_PROGRAM) {
    // The test's own QUVEX_* settings must not leak in; the root drop is asked for explicitly.
    std::vector<std::string> unset{"QUVEX_UID", "QUVEX_GID"};
    return std::make_unique<testsupport::ProcessRunner>(
        std::vector<std::string>{program, "-t", "-c", files.config, "-l", files.logging, "-f",
                                 files.filter},
        std::move(environment), std::move(unset));
}

/// As runCollector(), then waits until `collectors` collectors are running. Returns null
/// (after recording a test failure with the output) when they do not get there in time.
inline std::unique_ptr<testsupport::ProcessRunner> startCollector(
    const CollectorFiles& files, std::size_t collectors = 1,
    std::map<std::string, std::string> environment = {},
    const std::string& program = COLLECTOR_PROGRAM) {
    auto collector = runCollector(files, std::move(environment), program);
    if (!collector->waitForOutput(COLLECTOR_RUNNING, collectors, std::chrono::seconds(20))) {
        ADD_FAILURE() << "collector did not start\nstdout:\n"
                      << collector->output() << "\nstderr:\n"
                      << collector->errorOutput();
        return nullptr;
    }
    return collector;
}

}  // namespace integration
