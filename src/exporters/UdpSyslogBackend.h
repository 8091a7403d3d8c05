#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <boost/asio/ip/address.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/frontend_requirements.hpp>

namespace tesc {

/// Boost.Log sink back end that sends each formatted record as one RFC 3164 syslog datagram
/// over UDP, "<134>Mmm dd hh:mm:ss host message", whole up to what one datagram can carry.
class UdpSyslogBackend : public boost::log::sinks::basic_formatted_sink_backend<
                             char, boost::log::sinks::synchronized_feeding> {
  public:
    /// Largest UDP payload without IPv6 jumbograms: 65535 minus the IPv4 and UDP headers,
    /// or minus the UDP header alone (the IPv6 payload length leaves out the IPv6 header).
    static constexpr std::size_t MAX_IPV4_PAYLOAD = 65507;
    static constexpr std::size_t MAX_IPV6_PAYLOAD = 65527;

    /// Opens a UDP socket of the target's family; throws boost::system::system_error.
    UdpSyslogBackend(const boost::asio::ip::address& target, unsigned short port);
    ~UdpSyslogBackend();
    UdpSyslogBackend(const UdpSyslogBackend&) = delete;
    UdpSyslogBackend& operator=(const UdpSyslogBackend&) = delete;

    /// Sends one datagram, or holds it while a batch is open; a message that does not fit is
    /// logged and dropped.
    void consume(const boost::log::record_view& rec, const string_type& message);

    /// While a batch is open, datagrams are held and leave together, with as few system calls
    /// as possible, when the outermost batch ends or the held datagrams reach
    /// MAX_HELD_DATAGRAMS or MAX_HELD_BYTES.
    void beginBatch() { ++batchDepth; }
    void endBatch();

    /// Datagrams held at most before they are sent, batch open or not.
    static constexpr std::size_t MAX_HELD_DATAGRAMS = 64;
    /// Bytes held at most before they are sent.
    static constexpr std::size_t MAX_HELD_BYTES = 256 * 1024;

    /// The most bytes one datagram to the target may carry, header included.
    std::size_t maxDatagramSize() const { return maxPayload; }
    /// Length of the "<134>Mmm dd hh:mm:ss host " part that precedes every message.
    std::size_t headerSize() const { return header.size(); }

  private:
    void refreshTimeStamp(std::time_t now);
    void sendDatagram(const std::string& message);
    void sendHeld();
    void reportSendFailure(std::size_t messageSize, int error);

    int fd = -1;
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    std::string targetText;
    std::size_t maxPayload;
    // "<134>" + time stamp + " " + host name + " ": built once; only the time stamp changes.
    std::string header;
    std::time_t headerSecond = -1;
    log4cplus::Logger logger;

    unsigned batchDepth = 0;
    // Held datagrams, header included, one after another; offset and length of each.
    std::string heldBytes;
    std::vector<std::pair<std::size_t, std::size_t>> heldDatagrams;
};

}  // namespace tesc
