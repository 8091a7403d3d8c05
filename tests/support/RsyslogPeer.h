#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

/// A private rsyslogd run in the foreground on loopback: it listens on its own free UDP
/// ports and writes every datagram it receives verbatim ("%rawmsg%"), one line per datagram,
/// to a file per port. Control characters inside a datagram are escaped by rsyslog ("#012").
///
/// The process and its directory are removed by the destructor. The ports are never handed
/// out again in this process, so a sender left over from an earlier test cannot reach a later
/// peer. rsyslogd is killed when the thread that started it ends (so that it never outlives a
/// killed test process): create the peer on the thread that runs the test.
class RsyslogPeer {
  public:
    /// Starts rsyslogd on `portCount` ports of 127.0.0.1, and on the same ports of ::1 when
    /// `withIpv6`, and returns once every input has passed a probe datagram on to its file.
    /// Throws std::runtime_error (with rsyslogd's output) when it cannot get there in time.
    explicit RsyslogPeer(std::size_t portCount, bool withIpv6 = false);
    /// Stops rsyslogd: SIGTERM, a bounded wait, then SIGKILL.
    ~RsyslogPeer();
    RsyslogPeer(const RsyslogPeer&) = delete;
    RsyslogPeer& operator=(const RsyslogPeer&) = delete;

    const std::vector<unsigned short>& ports() const { return listenPorts; }
    unsigned short port(std::size_t index) const { return listenPorts.at(index); }

    /// Lines received so far on `port`, oldest first.
    std::vector<std::string> lines(unsigned short port) const;
    /// Waits until `port` has at least `count` lines or `timeout` has passed, and returns the
    /// lines received by then (fewer than `count` on time-out).
    std::vector<std::string> waitForLines(
        unsigned short port, std::size_t count,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    /// What rsyslogd wrote to its standard output and error.
    std::string output() const;

  private:
    bool start(std::size_t portCount, bool withIpv6, std::string& failure);
    void stop();
    std::string linesFile(unsigned short port) const;
    std::string probesFile(unsigned short port) const;

    std::string directory;
    std::vector<unsigned short> listenPorts;
    pid_t pid = -1;
};

}  // namespace testsupport
