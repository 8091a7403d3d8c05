#include "flowserver.h"

#include <sys/socket.h>

#include <stdexcept>
#include <utility>

#include <log4cplus/loggingmacros.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>

namespace {

using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

boost::asio::ip::address FlowServer::ListenAddress(const std::string& ip,
                                                   const log4cplus::Logger& logger) {
    if (ip == "127.0.0.1") {
        // The default address means "everywhere": the IPv6 wildcard without IPV6_V6ONLY
        // receives IPv4 too on a system with the usual bindv6only=0.
        return boost::asio::ip::address_v6::any();
    }
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address_v6(ip, ec);
    if (ec) {
        address = boost::asio::ip::make_address_v4(ip, ec);
    }
    if (ec) {
        LOG4CPLUS_ERROR_FMT(logger, "Invalid IP address %s: %s", ip.c_str(), ec.message().c_str());
        throw std::runtime_error("Invalid IP address");
    }
    return address;
}

FlowServer::FlowServer(boost::asio::io_context& io, const std::string& ip, short port,
                       boost::shared_ptr<IPFIXDecoder> decoder)
    : logger(log4cplus::Logger::getInstance("FlowServer")),
      decoder(std::move(decoder)),
      io(io),
      strand(this->io),
      socket(this->io) {
    // The port arrives as a short; its bits are the unsigned port number.
    const unsigned short portNumber = static_cast<unsigned short>(port);
    LOG4CPLUS_INFO_FMT(logger, "Initializing FlowServer on port=%i", static_cast<int>(portNumber));

    const boost::asio::ip::udp::endpoint endpoint(ListenAddress(ip, logger), portNumber);

    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
        throw std::runtime_error("Failed to open socket");
    }
    socket.set_option(boost::asio::socket_base::reuse_address(false), ec);
    if (ec) {
        throw std::runtime_error("Failed to set sockopt");
    }
    socket.set_option(ReusePort(true), ec);
    if (ec) {
        throw std::runtime_error("Failed to set sockopt");
    }
    socket.bind(endpoint, ec);
    if (ec) {
        throw std::runtime_error("Failed to bind socket");
    }
    int one = 1;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0) {
        throw std::runtime_error("Failed to set sockopt");
    }

    startReceive();
}

FlowServer::~FlowServer() {
    boost::system::error_code ignored;
    socket.close(ignored);
}

void FlowServer::startReceive() {
    socket.async_receive_from(
        boost::asio::buffer(receiveBuffer, sizeof(receiveBuffer)), senderEndpoint,
        boost::asio::bind_executor(
            strand, [this](const boost::system::error_code& error, std::size_t bytes_transferred) {
                HandleReceiveFrom(error, bytes_transferred);
            }));
}

void FlowServer::HandleReceiveFrom(const boost::system::error_code& error,
                                   std::size_t bytes_transferred) {
    // The decoder copies the message before it returns, so the buffer can be refilled by the
    // next receive; re-arming only after the call keeps decoder calls from overlapping.
    if (!error && bytes_transferred > 0) {
        decoder->HandleReceivedData(receiveBuffer, bytes_transferred);
    }
    startReceive();
}
