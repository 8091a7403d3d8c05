/*
 * Runs a TCP health port whose only answer is whether a connection succeeds. The constructor
 * opens, configures, binds and listens in that order and throws at the first failure. startAccept
 * then keeps one asynchronous accept pending on the io_context. Each completion runs handleAccept,
 * which closes the accepted socket at once and arms the next accept.
 */
#include "HealthCheckServer.h"

#include "flowserver.h"

#include <sys/socket.h>

#include <stdexcept>

#include <log4cplus/loggingmacros.h>
#include <boost/asio/ip/address.hpp>

HealthCheckServer::HealthCheckServer(boost::asio::io_context& io, const std::string& ip, short port)
    : port(port), io(io), acceptor(io), logger(log4cplus::Logger::getInstance("health")) {
    // The port arrives as a short; its bits are the unsigned port number.
    const unsigned short portNumber = static_cast<unsigned short>(this->port);
    LOG4CPLUS_INFO_FMT(logger, "Initializing HealthCheck on port=%i", static_cast<int>(portNumber));

    // The listen address comes from FlowServer::ListenAddress, given the configured ip and this
    // logger.
    const boost::asio::ip::tcp::endpoint endpoint(FlowServer::ListenAddress(ip, logger),
                                                  portNumber);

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
    // The option is set before bind so that the bind can share the port. If it fails, the
    // constructor throws without logging.
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0) {
        throw std::runtime_error("Failed to set sockopt");
    }
    acceptor.bind(endpoint, ec);
    if (ec) {
        LOG4CPLUS_ERROR_FMT(logger, "TCP acceptor bind failure [%d-%s]", ec.value(),
                            ec.message().c_str());
        throw std::runtime_error("Failed to bind to endpoint");
    }
    // A backlog of 1 keeps the queue of unaccepted probes short, since each accepted probe is
    // closed at once.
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
    // The next accept is armed from the completion handler on the io_context, so the loop
    // continues without recursion.
    startAccept();
}
