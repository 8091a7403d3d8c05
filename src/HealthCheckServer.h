#pragma once

#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

/// One accepted health probe: the socket is closed as soon as the accept completes.
class HealthCheckConnection : public std::enable_shared_from_this<HealthCheckConnection> {
  public:
    explicit HealthCheckConnection(boost::asio::io_context& io) : connectionSocket(io) {}
    virtual ~HealthCheckConnection() = default;

    boost::asio::ip::tcp::socket& socket() { return connectionSocket; }

  private:
    boost::asio::ip::tcp::socket connectionSocket;
};

typedef std::shared_ptr<HealthCheckConnection> HealthCheckConnectionShared;

/// TCP health port: a successful connect is the whole answer; nothing is read or written.
class HealthCheckServer {
  public:
    /// Opens, binds and listens; throws std::runtime_error on failure.
    /// The address "127.0.0.1" binds the IPv6 wildcard, which also takes IPv4 connections.
    HealthCheckServer(boost::asio::io_context& io, const std::string& ip, short port);

    HealthCheckServer(const HealthCheckServer&) = delete;
    HealthCheckServer& operator=(const HealthCheckServer&) = delete;

    /// Arms one asynchronous accept.
    void startAccept();
    /// Closes the accepted connection, if any, and arms the next accept.
    void handleAccept(HealthCheckConnectionShared connection,
                      const boost::system::error_code& error);

  private:
    short port;
    boost::asio::io_context& io;
    boost::asio::ip::tcp::acceptor acceptor;
    log4cplus::Logger logger;
};
