#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

unsigned short freePort(int type) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by any child process started while it
    // is open.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the kernel picks an unused ephemeral port
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved before close, because close may overwrite it and the message would then
        // report the wrong error.
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind to a free port: ") + std::strerror(err));
    }
    ::close(fd);
    // sin_port is in network byte order, so ntohs converts it before returning.
    return ntohs(addr.sin_port);
}

}  // namespace

unsigned short freeUdpPort() {
    return freePort(SOCK_DGRAM);
}

unsigned short freeTcpPort() {
    return freePort(SOCK_STREAM);
}
