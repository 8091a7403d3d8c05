/*
 * Formats each record as "<134>" plus a cached time stamp and host name, followed by the message,
 * and sends it to one fixed UDP destination through a socket opened in the constructor. consume
 * either sends at once with sendmsg, joining header and message through two iovecs, or, between
 * beginBatch and the outermost endBatch, copies the whole datagram into heldBytes so that sendHeld
 * can pass all held datagrams to sendmmsg. The header's time stamp is rewritten only when the
 * second changes, and the destructor sends anything still held before closing the socket.
 */
#include "exporters/UdpSyslogBackend.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <log4cplus/loggingmacros.h>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>

namespace tesc {

namespace {

// local0 (16) * 8 + informational (6): every record goes out at this priority.
constexpr const char PRIORITY[] = "<134>";
constexpr std::size_t PRIORITY_LENGTH = sizeof(PRIORITY) - 1;
// "Mmm dd hh:mm:ss", RFC 3164 section 4.1.2: English month, day padded with a space.
constexpr std::size_t TIME_STAMP_LENGTH = 15;

}  // namespace

UdpSyslogBackend::UdpSyslogBackend(const boost::asio::ip::address& address, unsigned short port)
    : logger(log4cplus::Logger::getInstance("exporters")) {
    const boost::asio::ip::udp::endpoint endpoint(address, port);
    // The endpoint's raw socket address is copied once, so every send names the target without
    // rebuilding it; sockaddr_storage is large enough for either family.
    std::memcpy(&target, endpoint.data(), endpoint.size());
    targetLength = static_cast<socklen_t>(endpoint.size());
    targetText = address.to_string() + " port " + std::to_string(port);
    // An IPv4-mapped IPv6 destination leaves the host as IPv4.
    const bool ipv4Path = address.is_v4() || address.to_v6().is_v4_mapped();
    maxPayload = ipv4Path ? MAX_IPV4_PAYLOAD : MAX_IPV6_PAYLOAD;

    // The 64 extra bytes are room for the host name; a longer one only makes the append
    // reallocate.
    header.reserve(PRIORITY_LENGTH + TIME_STAMP_LENGTH + 2 + 64);
    header.append(PRIORITY);
    // The stamp starts as 15 spaces; because headerSecond starts at -1, the first consume always
    // overwrites exactly this span.
    header.append(TIME_STAMP_LENGTH, ' ');
    header.append(" ");
    header.append(boost::asio::ip::host_name());
    header.append(" ");

    // An IPv4-mapped IPv6 address is not is_v4, so it gets an AF_INET6 socket while maxPayload
    // above still uses the IPv4 limit.
    fd = ::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "socket");
    }
}

UdpSyslogBackend::~UdpSyslogBackend() {
    // Held datagrams are sent before the socket closes, so an unfinished batch is not dropped.
    sendHeld();
    ::close(fd);
}

void UdpSyslogBackend::refreshTimeStamp(std::time_t now) {
    static constexpr const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    // Example: 5 January at 09:03:07 gives "Jan  5 09:03:07", exactly 15 characters; the % 100
    // keeps each number to at most two digits, so the text never outgrows TIME_STAMP_LENGTH.
    std::snprintf(stamp, sizeof(stamp), "%s %2d %02d:%02d:%02d", MONTHS[local.tm_mon % 12],
                  local.tm_mday % 100, local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100);
    // Only the stamp's span is replaced, so the header's length never changes and sizes computed
    // from it stay valid.
    header.replace(PRIORITY_LENGTH, TIME_STAMP_LENGTH, stamp, TIME_STAMP_LENGTH);
    headerSecond = now;
}

void UdpSyslogBackend::consume(const boost::log::record_view&, const string_type& message) {
    const std::size_t datagramSize = header.size() + message.size();
    // The header's length is fixed, so this check holds whatever the time: with host name "gw1"
    // the header is 5 + 15 + 1 + 3 + 1 = 25 bytes, and an IPv4 target takes messages of at most
    // 65507 - 25 = 65482 bytes.
    if (datagramSize > maxPayload) {
        LOG4CPLUS_WARN_FMT(logger,
                           "syslog record of %zu bytes not sent to %s: with its %zu-byte header "
                           "it exceeds the %zu bytes one UDP datagram can carry",
                           message.size(), targetText.c_str(), header.size(), maxPayload);
        return;
    }

    // The sink front end serialises calls, so the cached header needs no lock.
    const std::time_t now = std::time(nullptr);
    if (now != headerSecond) {
        refreshTimeStamp(now);
    }

    if (batchDepth == 0) {
        sendDatagram(message);
        return;
    }
    // Offsets are stored instead of pointers because later appends can reallocate heldBytes;
    // sendHeld makes pointers only once nothing more is appended. Example: a 125-byte datagram is
    // held as (0, 125) and the next starts at offset 125.
    heldDatagrams.emplace_back(heldBytes.size(), datagramSize);
    heldBytes.append(header);
    heldBytes.append(message);
    // Sending at 64 datagrams keeps the count within the fixed-size arrays in sendHeld, and the
    // byte limit bounds what a long batch holds in memory.
    if (heldDatagrams.size() >= MAX_HELD_DATAGRAMS || heldBytes.size() >= MAX_HELD_BYTES) {
        sendHeld();
    }
}

void UdpSyslogBackend::endBatch() {
    // The depth check ignores an endBatch without a matching beginBatch, and nested batches send
    // only when the outermost one closes.
    if (batchDepth > 0 && --batchDepth == 0) {
        sendHeld();
    }
}

void UdpSyslogBackend::sendDatagram(const std::string& message) {
    // Header and message leave in one datagram without being joined into one buffer first.
    iovec parts[2];
    parts[0].iov_base = const_cast<char*>(header.data());
    parts[0].iov_len = header.size();
    parts[1].iov_base = const_cast<char*>(message.data());
    parts[1].iov_len = message.size();
    msghdr datagram{};
    datagram.msg_name = &target;
    datagram.msg_namelen = targetLength;
    datagram.msg_iov = parts;
    datagram.msg_iovlen = 2;

    ssize_t sent;
    do {
        // Interrupted sends are retried; MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
        sent = ::sendmsg(fd, &datagram, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        reportSendFailure(message.size(), errno);
    }
}

void UdpSyslogBackend::sendHeld() {
    const std::size_t count = heldDatagrams.size();
    iovec parts[MAX_HELD_DATAGRAMS];
    mmsghdr datagrams[MAX_HELD_DATAGRAMS];
    for (std::size_t i = 0; i < count; ++i) {
        parts[i].iov_base = &heldBytes[heldDatagrams[i].first];
        parts[i].iov_len = heldDatagrams[i].second;
        // Each header is zeroed so no control data or flags are passed; every entry names the same
        // target.
        datagrams[i] = mmsghdr{};
        datagrams[i].msg_hdr.msg_name = &target;
        datagrams[i].msg_hdr.msg_namelen = targetLength;
        datagrams[i].msg_hdr.msg_iov = &parts[i];
        datagrams[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t next = 0;
    while (next < count) {
        const int sent =
            ::sendmmsg(fd, datagrams + next, static_cast<unsigned>(count - next), MSG_NOSIGNAL);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            // The call stops at the first datagram that fails and reports it when it is the
            // first of the call: that one is lost, the rest are tried again.
            reportSendFailure(heldDatagrams[next].second - header.size(), errno);
            // Skipping the failed datagram keeps the loop from retrying it without end.
            ++next;
        }
    }
    // Both are emptied even after failures, so no datagram is sent twice.
    heldDatagrams.clear();
    heldBytes.clear();
}

void UdpSyslogBackend::reportSendFailure(std::size_t messageSize, int error) {
    const std::string reason = std::system_category().message(error);
    LOG4CPLUS_ERROR_FMT(logger, "failed to send syslog record of %zu bytes to %s: %s", messageSize,
                        targetText.c_str(), reason.c_str());
}

}  // namespace tesc
