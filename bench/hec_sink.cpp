// A minimal HTTP/1.1 endpoint for the HEC load script: answers every POST with
// 200 and the HEC success body over keep-alive connections, and counts the
// events received (each event ends with two line feeds). Prints "PORT n" when
// listening and "events N requests M" on SIGUSR1 and on SIGTERM/SIGINT.
// Usage: hec_sink [PORT]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// These flags are set only by the signal handlers and checked once per loop pass. A stop or a
// report therefore takes effect within the 100 ms poll timeout.
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t reportRequested = 0;
void requestStop(int) {
    stopRequested = 1;
}
void requestReport(int) {
    reportRequested = 1;
}

// One client connection. The socket is set to -1 once closed so the sweep drops it. in holds the
// bytes read but not yet answered: part of a request, or several whole ones.
struct Connection {
    int fd;
    std::string in;
};

// 27 is the byte count of the JSON body; the write uses sizeof kReply - 1 to leave out the
// terminating null.
const char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
    "{\"text\":\"Success\",\"code\":0}";
}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    std::signal(SIGUSR1, requestReport);
    std::signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Without an argument the port is 0, so the kernel picks a free one and getsockname reports
    // it.
    addr.sin_port = htons(static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len)) {
        std::perror("listen");
        return 1;
    }
    std::printf("PORT %u\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    unsigned long long events = 0, requests = 0;
    std::vector<Connection> connections;
    // One 1 MiB read buffer serves every connection. Each read is appended to that connection's
    // own string at once, so nothing stays in the buffer between reads.
    std::vector<char> buffer(1 << 20);
    while (!stopRequested) {
        if (reportRequested) {
            reportRequested = 0;
            std::printf("events %llu requests %llu\n", events, requests);
            std::fflush(stdout);
        }
        // The list is rebuilt on each pass, so fds[i] matches connections[i - 1] for every i from
        // 1.
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const auto& c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            // Only one connection is accepted per pass. Others still waiting keep the listener
            // readable and are taken on later passes.
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0)
                connections.push_back({fd, {}});
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Connection& c = connections[i - 1];
            ssize_t n = read(c.fd, buffer.data(), buffer.size());
            // A read of 0 (the peer closed) or an error closes the connection. POLLHUP and POLLERR
            // lead here too, so such sockets are closed rather than kept in the poll list.
            if (n <= 0) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.in.append(buffer.data(), static_cast<std::size_t>(n));
            // Answer every complete request in the buffer.
            for (;;) {
                std::size_t headerEnd = c.in.find("\r\n\r\n");
                if (headerEnd == std::string::npos)
                    break;
                std::size_t bodyLength = 0;
                // The header must begin before headerEnd. strtoul starts 15 bytes in, the length
                // of "Content-Length:", and skips the blank after it.
                std::size_t cl = c.in.find("Content-Length:");
                if (cl == std::string::npos || cl > headerEnd)
                    cl = c.in.find("content-length:");
                if (cl != std::string::npos && cl < headerEnd) {
                    bodyLength = std::strtoul(c.in.c_str() + cl + 15, nullptr, 10);
                }
                // Example: headers ending at 100 with Content-Length 50 need 154 bytes (100 + 4 +
                // 50). With fewer, the request waits for the next read.
                if (c.in.size() < headerEnd + 4 + bodyLength)
                    break;
                const char* body = c.in.data() + headerEnd + 4;
                // Each "\n\n" pair is counted once. The ++k skips the second line feed, so
                // "\n\n\n" counts one event.
                for (std::size_t k = 0; k + 1 < bodyLength; ++k) {
                    if (body[k] == '\n' && body[k + 1] == '\n') {
                        ++events;
                        ++k;
                    }
                }
                ++requests;
                // If a write fails, with SIGPIPE ignored, answering stops for this buffer; the
                // next read finds the closed socket.
                if (write(c.fd, kReply, sizeof kReply - 1) < 0)
                    break;
                c.in.erase(0, headerEnd + 4 + bodyLength);
            }
        }
        // Closed connections are swept after all reads, so the fds indices stay valid for the
        // whole pass.
        std::vector<Connection> open;
        for (auto& c : connections)
            if (c.fd >= 0)
                open.push_back(std::move(c));
        connections.swap(open);
    }
    std::printf("events %llu requests %llu\n", events, requests);
    return 0;
}
