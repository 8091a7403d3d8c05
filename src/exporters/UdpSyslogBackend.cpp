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
    std::memcpy(&target, endpoint.data(), endpoint.size());
    targetLength = static_cast<socklen_t>(endpoint.size());
    targetText = address.to_string() + " port " + std::to_string(port);
    // An IPv4-mapped IPv6 destination leaves the host as IPv4.
    const bool ipv4Path = address.is_v4() || address.to_v6().is_v4_mapped();
    maxPayload = ipv4Path ? MAX_IPV4_PAYLOAD : MAX_IPV6_PAYLOAD;

    header.reserve(PRIORITY_LENGTH + TIME_STAMP_LENGTH + 2 + 64);
    header.append(PRIORITY);
    header.append(TIME_STAMP_LENGTH, ' ');
    header.append(" ");
    header.append(boost::asio::ip::host_name());
    header.append(" ");

    fd = ::socket(address.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "socket");
    }
}

UdpSyslogBackend::~UdpSyslogBackend() {
    ::close(fd);
}

void UdpSyslogBackend::refreshTimeStamp(std::time_t now) {
    static constexpr const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[TIME_STAMP_LENGTH + 1];
    std::snprintf(stamp, sizeof(stamp), "%s %2d %02d:%02d:%02d", MONTHS[local.tm_mon % 12],
                  local.tm_mday % 100, local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100);
    header.replace(PRIORITY_LENGTH, TIME_STAMP_LENGTH, stamp, TIME_STAMP_LENGTH);
    headerSecond = now;
}

void UdpSyslogBackend::consume(const boost::log::record_view&, const string_type& message) {
    const std::size_t datagramSize = header.size() + message.size();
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
        sent = ::sendmsg(fd, &datagram, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const std::string reason = std::system_category().message(errno);
        LOG4CPLUS_ERROR_FMT(logger, "failed to send syslog record of %zu bytes to %s: %s",
                            message.size(), targetText.c_str(), reason.c_str());
    }
}

}  // namespace tesc
