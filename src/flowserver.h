#pragma once

#include <cstddef>
#include <string>

#include <log4cplus/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "IPFIXDecoder.h"

/// Receives IPFIX messages as UDP datagrams and hands each one, whole, to the decoder.
///
/// Several worker processes may bind the same address and port (SO_REUSEPORT); the kernel
/// spreads the datagrams over them. Nothing is ever sent back to the endpoints.
class FlowServer {
  public:
    /// Largest datagram handed to the decoder; longer ones are cut by the socket.
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = 6400;

    /// Binds the socket and arms the first receive; throws std::runtime_error on failure.
    /// The address "127.0.0.1" binds the IPv6 wildcard, which also takes IPv4 datagrams.
    FlowServer(boost::asio::io_context& io, const std::string& ip, short port,
               boost::shared_ptr<IPFIXDecoder> decoder);
    ~FlowServer();

    /// The address to bind for the configured text: "127.0.0.1" is the dual-stack IPv6
    /// wildcard, other text is parsed as IPv6, then IPv4. Text that is neither is logged
    /// on `logger` and throws "Invalid IP address". The health check binds the same.
    static boost::asio::ip::address ListenAddress(const std::string& ip,
                                                  const log4cplus::Logger& logger);

    FlowServer(const FlowServer&) = delete;
    FlowServer& operator=(const FlowServer&) = delete;

    /// Completion of one receive: decodes the datagram, then re-arms the receive.
    void HandleReceiveFrom(const boost::system::error_code& error, std::size_t bytes_transferred);

  private:
    void startReceive();

    log4cplus::Logger logger;
    char receiveBuffer[RECEIVE_BUFFER_SIZE];
    boost::shared_ptr<IPFIXDecoder> decoder;
    boost::asio::io_context& io;
    boost::asio::io_context::strand strand;
    boost::asio::ip::udp::socket socket;
    /// Filled by every receive; the decoder is not told who sent a datagram.
    boost::asio::ip::udp::endpoint senderEndpoint;
};
