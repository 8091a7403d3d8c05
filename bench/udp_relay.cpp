// The floor under the syslog load figures: the least work any collector must do
// on this machine for the load script's traffic. It receives each IPFIX message,
// counts the records of its data sets and sends one UDP datagram of LINE_BYTES
// per record to loopback, in sendmmsg batches of 64, without decoding,
// formatting or filtering anything.
// Usage: udp_relay LISTEN_PORT TARGET_PORT PROCESSES RECORD_BYTES LINE_BYTES
// Prints "ready" once every process listens; SIGTERM or SIGINT ends it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Set by the SIGTERM and SIGINT handler; each relay loop checks it between receives.
volatile sig_atomic_t stopRequested = 0;
void requestStop(int) {
    stopRequested = 1;
}

// Every socket binds the same port, which SO_REUSEPORT allows; the kernel then spreads datagrams
// over them. The 100 ms receive timeout makes recv return even without traffic, so a stop request
// is seen. A bind failure exits the program.
int listenSocket(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    timeval tick{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

// Walks the sets after the 16-byte header. For each set with id 256 or more, the body is divided
// by the fixed recordBytes and any remainder is ignored. Template sets add nothing. A set length
// below 4, or one that runs past the message, ends the walk. Example: a 204-byte data set with
// recordBytes 50 counts (204 - 4) / 50 = 4 records.
std::size_t recordsIn(const unsigned char* message, std::size_t length, std::size_t recordBytes) {
    std::size_t records = 0;
    std::size_t cursor = 16;
    while (cursor + 4 <= length) {
        const unsigned setId = message[cursor] << 8 | message[cursor + 1];
        const std::size_t setLength = message[cursor + 2] << 8 | message[cursor + 3];
        if (setLength < 4 || cursor + setLength > length) {
            break;
        }
        if (setId >= 256) {
            records += (setLength - 4) / recordBytes;
        }
        cursor += setLength;
    }
    return records;
}

void relay(int in, unsigned short targetPort, std::size_t recordBytes, std::size_t lineBytes) {
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(targetPort);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every datagram sends this one buffer of lineBytes 'x' characters.
    const std::vector<char> line(lineBytes, 'x');
    constexpr std::size_t kBatch = 64;
    iovec parts[kBatch];
    mmsghdr datagrams[kBatch];
    // All 64 headers share the same line and target, so a batch of any count up to 64 is simply
    // the first count entries.
    for (std::size_t i = 0; i < kBatch; ++i) {
        parts[i] = {const_cast<char*>(line.data()), line.size()};
        datagrams[i] = {};
        datagrams[i].msg_hdr.msg_name = &target;
        datagrams[i].msg_hdr.msg_namelen = sizeof target;
        datagrams[i].msg_hdr.msg_iov = &parts[i];
        datagrams[i].msg_hdr.msg_iovlen = 1;
    }
    // recv cuts off any message longer than this buffer.
    unsigned char message[6400];
    while (!stopRequested) {
        const ssize_t n = recv(in, message, sizeof message, 0);
        // A timeout or an error just loops back to the stop check.
        if (n <= 0) {
            continue;
        }
        std::size_t left = recordsIn(message, static_cast<std::size_t>(n), recordBytes);
        while (left > 0) {
            const std::size_t count = left < kBatch ? left : kBatch;
            // sendmmsg may send fewer datagrams than asked; the rest are sent on the next pass. A
            // failure drops the message's remaining datagrams.
            const int sent = sendmmsg(out, datagrams, static_cast<unsigned>(count), 0);
            if (sent <= 0) {
                break;
            }
            left -= static_cast<std::size_t>(sent);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: %s LISTEN_PORT TARGET_PORT PROCESSES RECORD_BYTES LINE_BYTES\n",
                     argv[0]);
        return 1;
    }
    const auto listenPort = static_cast<unsigned short>(std::atoi(argv[1]));
    const auto targetPort = static_cast<unsigned short>(std::atoi(argv[2]));
    const int processes = std::atoi(argv[3]);
    const auto recordBytes = static_cast<std::size_t>(std::atoi(argv[4]));
    const auto lineBytes = static_cast<std::size_t>(std::atoi(argv[5]));
    if (processes < 1 || recordBytes == 0) {
        std::fprintf(stderr, "PROCESSES and RECORD_BYTES must be positive\n");
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    // The handlers are installed before forking, so the children inherit them.
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    // All sockets are opened in the parent before any fork. Each child inherits them and uses the
    // one at its own index, and the parent keeps socket 0.
    std::vector<int> sockets;
    for (int i = 0; i < processes; ++i) {
        sockets.push_back(listenSocket(listenPort));
    }
    std::vector<pid_t> children;
    for (int i = 1; i < processes; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // A child relays until SIGTERM, then returns from main without printing.
            relay(sockets[i], targetPort, recordBytes, lineBytes);
            return 0;
        }
        children.push_back(child);
    }
    // Printed only after every socket is bound and every child has been started.
    std::printf("ready\n");
    std::fflush(stdout);
    relay(sockets[0], targetPort, recordBytes, lineBytes);
    // Once the parent's own relay ends, it stops each child and waits for it to exit.
    for (pid_t child : children) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    return 0;
}
