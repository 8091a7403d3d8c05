/*
 * Runs a private rsyslogd in the foreground as a UDP sink for tests and reads back what it
 * received. The constructor makes a temporary directory and calls start() up to three times;
 * start() picks ports never used before in this process, writes a configuration with one ruleset
 * and one output file per port, forks rsyslogd, and sends probe datagrams until every port and
 * address has passed one through. stop() ends the daemon between failed attempts and from the
 * destructor. lines() and waitForLines() parse the per-port files while rsyslogd keeps appending
 * to them.
 */
#include "support/RsyslogPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/FreePort.h"

namespace testsupport {

namespace {

// Used both in the generated ruleset and in the probes sent, so the filter and the probes always
// agree.
constexpr const char PROBE_PREFIX[] = "quvex-rsyslog-probe ";
// Each attempt uses fresh ports; after three failures the constructor throws.
constexpr int START_ATTEMPTS = 3;
constexpr auto READY_TIMEOUT = std::chrono::seconds(10);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

// Ports handed to any peer of this process. Senders aimed at an earlier peer (a syslog sink
// outlives its test) must never reach a later one, so no port is used twice.
std::mutex usedPortsMutex;
// Every port any peer asked for, including those of failed start attempts; guarded by
// usedPortsMutex.
std::set<unsigned short> usedPorts;

unsigned short unusedUdpPort() {
    std::lock_guard<std::mutex> lock(usedPortsMutex);
    for (;;) {
        // freeUdpPort may return a port handed out before; the loop asks again until insert
        // reports a new one.
        unsigned short port = freeUdpPort();
        if (usedPorts.insert(port).second) {
            return port;
        }
    }
}

// A file rsyslogd has not created yet reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string findRsyslogd() {
    std::vector<std::string> dirs;
    // PATH entries are tried in order with empty entries skipped, then the two sbin directories;
    // the first executable rsyslogd wins.
    if (const char* path = std::getenv("PATH")) {
        std::stringstream entries(path);
        std::string dir;
        while (std::getline(entries, dir, ':')) {
            if (!dir.empty()) {
                dirs.push_back(dir);
            }
        }
    }
    // rsyslogd lives in sbin, which an ordinary user's PATH may lack.
    dirs.push_back("/usr/sbin");
    dirs.push_back("/sbin");
    for (const auto& dir : dirs) {
        std::string candidate = dir + "/rsyslogd";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error("rsyslogd not found (install rsyslog)");
}

// A datagram socket of one address family that sends readiness probes to that family's loopback
// address.
class ProbeSender {
  public:
    explicit ProbeSender(bool ipv6) : family(ipv6 ? AF_INET6 : AF_INET) {
        // SOCK_CLOEXEC keeps the descriptor out of any program exec'd later.
        fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::runtime_error(std::string("probe socket: ") + std::strerror(errno));
        }
    }
    ~ProbeSender() { ::close(fd); }
    ProbeSender(const ProbeSender&) = delete;
    ProbeSender& operator=(const ProbeSender&) = delete;

    void send(unsigned short port, const std::string& text) const {
        sockaddr_storage target{};
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&target);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            in6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        // A probe lost before rsyslogd binds is simply sent again on the next round.
        (void)::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&target),
                       length);
    }

  private:
    int family;
    int fd;
};

}  // namespace

RsyslogPeer::RsyslogPeer(std::size_t portCount, bool withIpv6) {
    const auto base = std::filesystem::temp_directory_path() / "quvex-rsyslog-XXXXXX";
    std::string pattern = base.string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    directory = pattern;

    // A port found free can be taken by someone else before rsyslogd binds it: start again
    // on fresh ports then.
    std::string failure;
    // A failed attempt, whether it returned false or threw, leaves failure set and its rsyslogd
    // stopped before the next try; only the last failure reaches the exception.
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        try {
            if (start(portCount, withIpv6, failure)) {
                return;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        stop();
    }
    std::error_code ignored;
    // The directory is removed here because the destructor does not run when a constructor throws.
    std::filesystem::remove_all(directory, ignored);
    throw std::runtime_error("rsyslogd did not get ready: " + failure);
}

RsyslogPeer::~RsyslogPeer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

// The same paths are written into the configuration, so lines() reads exactly the file the ruleset
// writes.
std::string RsyslogPeer::linesFile(unsigned short port) const {
    return directory + "/port-" + std::to_string(port) + ".log";
}

std::string RsyslogPeer::probesFile(unsigned short port) const {
    return directory + "/probe-" + std::to_string(port) + ".log";
}

std::string RsyslogPeer::output() const {
    return readFile(directory + "/rsyslogd.out");
}

bool RsyslogPeer::start(std::size_t portCount, bool withIpv6, std::string& failure) {
    // Cleared so a retry gets only fresh ports; ports of a failed attempt stay in usedPorts and
    // are never handed out again.
    listenPorts.clear();
    for (std::size_t i = 0; i < portCount; ++i) {
        listenPorts.push_back(unusedUdpPort());
    }
    std::vector<std::string> addresses{"127.0.0.1"};
    if (withIpv6) {
        addresses.push_back("::1");
    }

    const std::string workDirectory = directory + "/work";
    // rsyslogd's work directory lies inside the peer's directory, so removing that directory also
    // cleans up after it.
    std::filesystem::create_directories(workDirectory);
    const std::string configFile = directory + "/rsyslog.conf";
    {
        // trunc makes each attempt overwrite the configuration of the one before.
        std::ofstream config(configFile, std::ios::trunc);
        // maxMessageSize must come before the input module is loaded; 64k holds the largest
        // UDP datagram.
        config << "global(workDirectory=\"" << workDirectory << "\" maxMessageSize=\"64k\")\n"
               << "module(load=\"imudp\")\n"
               << "template(name=\"rawLine\" type=\"string\" string=\"%rawmsg%\\n\")\n";
        // For port 5140 this writes a ruleset port_5140 that sends probe lines to probe-5140.log
        // and everything else to port-5140.log, then one imudp input per address bound to that
        // ruleset.
        for (unsigned short port : listenPorts) {
            const std::string ruleset = "port_" + std::to_string(port);
            // Readiness probes go to a file of their own so that the port's lines hold only
            // what the code under test sent.
            config << "ruleset(name=\"" << ruleset << "\") {\n"
                   << "  if $rawmsg startswith \"" << PROBE_PREFIX << "\" then {\n"
                   << "    action(type=\"omfile\" file=\"" << probesFile(port)
                   << "\" template=\"rawLine\")\n"
                   << "    stop\n"
                   << "  }\n"
                   << "  action(type=\"omfile\" file=\"" << linesFile(port)
                   << "\" template=\"rawLine\")\n"
                   << "}\n";
            for (const auto& address : addresses) {
                config << "input(type=\"imudp\" address=\"" << address << "\" port=\"" << port
                       << "\" ruleset=\"" << ruleset << "\")\n";
            }
        }
        // The stream state is checked once after all writes, which catches a failure in any of
        // them.
        if (!config) {
            failure = "cannot write " + configFile;
            return false;
        }
    }

    const std::string program = findRsyslogd();
    const std::string pidFile = directory + "/rsyslogd.pid";
    const std::string outputFile = directory + "/rsyslogd.out";
    // -n keeps rsyslogd in the foreground so the forked pid is the daemon itself and can be waited
    // for; -f selects the generated configuration and -i puts the pid file inside the directory.
    std::vector<std::string> args{program, "-n", "-f", configFile, "-i", pidFile};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Recorded before forking so the child can detect that the parent died before PR_SET_PDEATHSIG
    // was armed.
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
        failure = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. rsyslogd dies with the test
        // process even when that one is killed outright.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // With the parent already gone the death signal would never come, so the child exits
        // instead.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Both standard output and error go to rsyslogd.out, which output() reads and failure
        // messages quote.
        int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) {
            ::_exit(127);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }

    // The probe sockets are created after the fork, so the child does not inherit them.
    ProbeSender ipv4Probe(false);
    std::unique_ptr<ProbeSender> ipv6Probe;
    if (withIpv6) {
        ipv6Probe = std::make_unique<ProbeSender>(true);
    }
    const auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
    for (int round = 0;; ++round) {
        int status;
        // pid is cleared once the daemon is reaped so that stop() does not signal a pid that may
        // have been reused.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            failure = "rsyslogd exited (status " + std::to_string(status) + "): " + output();
            return false;
        }
        const std::string text = output();
        // This message means a port was taken before rsyslogd could bind it; failing at once lets
        // the constructor retry on fresh ports instead of waiting for the deadline.
        if (text.find("Could not create udp listener") != std::string::npos) {
            failure = text;
            return false;
        }

        bool ready = true;
        for (unsigned short port : listenPorts) {
            const std::string probes = readFile(probesFile(port));
            for (const auto& address : addresses) {
                const std::string probe = PROBE_PREFIX + address;
                // Requiring the line break means a probe line still being written does not count.
                if (probes.find(probe + "\n") != std::string::npos) {
                    continue;
                }
                ready = false;
                // Missing probes are resent on rounds 0, 5, 10 and so on, about every 50 ms at the
                // 10 ms poll interval.
                if (round % 5 == 0) {
                    (address == "::1" ? *ipv6Probe : ipv4Probe).send(port, probe);
                }
            }
        }
        // Ready only when one pass found the probe of every address in every port's probe file.
        if (ready) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // READY_TIMEOUT.count() is in seconds, matching the unit in the message.
            failure = "no probe came through within " + std::to_string(READY_TIMEOUT.count()) +
                      " s: " + output();
            return false;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

void RsyslogPeer::stop() {
    // Returns at once when no daemon runs or it was already reaped, which lets both the
    // constructor's retry loop and the destructor call it.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
    // Polls until the daemon is reaped or waitpid fails; after STOP_TIMEOUT it is killed and
    // reaped with a blocking wait.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    pid = -1;
}

std::vector<std::string> RsyslogPeer::lines(unsigned short port) const {
    const std::string text = readFile(linesFile(port));
    std::vector<std::string> result;
    std::size_t begin = 0;
    // A line still being written has no line break yet and is left for the next look.
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        // For the text "a\nb\nc" this yields "a" and "b"; "c" waits for its line break.
        result.push_back(text.substr(begin, end - begin));
    }
    return result;
}

std::vector<std::string> RsyslogPeer::waitForLines(unsigned short port, std::size_t count,
                                                   std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto received = lines(port);
        // Lines are read before the deadline is checked, so the list returned on time-out is the
        // freshest one.
        if (received.size() >= count || std::chrono::steady_clock::now() > deadline) {
            return received;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

}  // namespace testsupport
