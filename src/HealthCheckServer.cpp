#include "HealthCheckServer.h"

#include <sys/socket.h>

#include <stdexcept>

#include <log4cplus/loggingmacros.h>
#include <boost/asio/ip/address.hpp>

HealthCheckServer::HealthCheckServer(boost::asio::io_context& io, const std::string& ip, short port)
    : port(port), io(io), acceptor(io), logger(log4cplus::Logger::getInstance("health")) {
    // The port arrives as a short; its bits are the unsigned port number.
    const unsigned short portNumber = static_cast<unsigned short>(this->port);
    LOG4CPLUS_INFO_FMT(logger, "Initializing HealthCheck on port=%i", static_cast<int>(portNumber));

    boost::asio::ip::address address;
    if (ip == "127.0.0.1") {
        // Same choice as the flow intake: the default address means the dual-stack wildcard.
        address = boost::asio::ip::address_v6::any();
    } else {
        boost::system::error_code ec;
        address = boost::asio::ip::make_address_v6(ip, ec);
        if (ec) {
            address = boost::asio::ip::make_address_v4(ip, ec);
        }
        if (ec) {
            LOG4CPLUS_ERROR_FMT(logger, "Invalid IP address %s: %s", ip.c_str(),
                                ec.message().c_str());
            throw std::runtime_error("Invalid IP address");
        }
    }
    const boost::asio::ip::tcp::endpoint endpoint(address, portNumber);

    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        LOG4CPLUS_ERROR_FMT(logger, "TCP acceptor open failure [%d-%s]", ec.value(),
                            ec.message().c_str());
        throw std::runtime_error("Failed to open acceptor");
    }
    // SO_REUSEPORT lets every worker process listen on the same port; the kernel spreads the
    // probes over them.
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0) {
        throw std::runtime_error("Failed to set sockopt");
    }
    acceptor.bind(endpoint, ec);
    if (ec) {
        LOG4CPLUS_ERROR_FMT(logger, "TCP acceptor bind failure [%d-%s]", ec.value(),
                            ec.message().c_str());
        throw std::runtime_error("Failed to bind to endpoint");
    }
    acceptor.listen(1, ec);
    if (ec) {
        LOG4CPLUS_ERROR_FMT(logger, "TCP acceptor listen failure [%d-%s]", ec.value(),
                            ec.message().c_str());
        throw std::runtime_error("Failed to listen");
    }
}

void HealthCheckServer::startAccept() {
    HealthCheckConnectionShared connection = std::make_shared<HealthCheckConnection>(io);
    acceptor.async_accept(connection->socket(),
                          [this, connection](const boost::system::error_code& error) {
                              handleAccept(connection, error);
                          });
}

void HealthCheckServer::handleAccept(HealthCheckConnectionShared connection,
                                     const boost::system::error_code& /*error*/) {
    // A failed accept leaves the socket closed; either way one accept must stay pending.
    if (connection->socket().is_open()) {
        boost::system::error_code ec;
        connection->socket().close(ec);
        if (ec) {
            LOG4CPLUS_ERROR_FMT(logger, "Failed to close socket");
        }
    }
    startAccept();
}
