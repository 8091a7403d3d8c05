// Counts UDP datagrams arriving on loopback ports: the receiving end of the
// end-to-end load scripts, cheap enough not to be the bottleneck itself.
// It reads in bursts: after draining its sockets it waits a millisecond before
// it polls again, so under load it wakes about a thousand times a second, not
// once per datagram. On loopback every wake-up of a sleeping receiver is paid
// by the sender's core, which would load the collector with work that a
// syslog server on another host never puts on it.
// Usage: udp_count PORT [PORT...]; prints "PORT COUNT" per port on SIGUSR1 and
// on SIGTERM/SIGINT, which end it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t reportRequested = 0;
void requestStop(int) {
    stopRequested = 1;
}
void requestReport(int) {
    reportRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [PORT...]\n", argv[0]);
        return 1;
    }
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    std::signal(SIGUSR1, requestReport);
    std::vector<pollfd> fds;
    std::vector<unsigned long long> counts(argc - 1, 0);
    for (int i = 1; i < argc; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[i])));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("bind");
            return 1;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    std::printf("ready\n");
    std::fflush(stdout);

    constexpr int kBatch = 64;
    static char buffers[kBatch][2048];
    mmsghdr messages[kBatch];
    iovec iovs[kBatch];
    while (!stopRequested) {
        if (reportRequested) {
            reportRequested = 0;
            for (int i = 1; i < argc; ++i) {
                std::printf("%s %llu\n", argv[i], counts[i - 1]);
            }
            std::fflush(stdout);
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) {
                continue;
            }
            for (;;) {
                for (int k = 0; k < kBatch; ++k) {
                    iovs[k] = {buffers[k], sizeof buffers[k]};
                    messages[k] = {};
                    messages[k].msg_hdr.msg_iov = &iovs[k];
                    messages[k].msg_hdr.msg_iovlen = 1;
                }
                int n = recvmmsg(fds[i].fd, messages, kBatch, 0, nullptr);
                if (n <= 0) {
                    break;
                }
                counts[i] += static_cast<unsigned long long>(n);
            }
        }
        // The sockets hold several megabytes: far more than a millisecond brings.
        usleep(1000);
    }
    for (int i = 1; i < argc; ++i) {
        std::printf("%s %llu\n", argv[i], counts[i - 1]);
    }
    return 0;
}
