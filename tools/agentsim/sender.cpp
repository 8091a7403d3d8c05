// quvexagentsim: sends simulated vrzFlow IPFIX messages over UDP, or writes
// them to files, at a chosen rate, for a count of records or a duration.

#include <getopt.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentSimulator.h"

namespace {

using agentsim::AgentSimulator;
using agentsim::Kind;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Written only by the signal handler and polled by the send loop; it is atomic so the loop sees
// the handler's store.
std::atomic<bool> stopRequested{false};

void onSignal(int) {
    stopRequested = true;
}

// count and duration are optional because leaving both unset selects a single round of data
// messages.
struct Options {
    std::string host = "127.0.0.1";
    std::string port = "2055";
    std::string kind = "flow";
    std::size_t recordsPerMessage = 0;  // 0: as many as fit in one message
    double rate = 0;                    // records per second; 0: as fast as possible
    std::optional<std::uint64_t> count;
    std::optional<double> duration;
    std::uint64_t seed = 1;
    std::size_t templateEvery = 100;
    std::string writeDir;
    std::string templatesOnly;
    bool quiet = false;
    // Number of UDP sockets used; the directory sink keeps the default of one source.
    std::size_t sources = 1;
};

void usage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: quvexagentsim [options]\n"
        "Sends simulated vrzFlow IPFIX messages of endpoint agents over UDP.\n"
        "\n"
        "  --host ADDR                destination address or name, IPv4 or IPv6 "
        "(default 127.0.0.1)\n"
        "  --port N                   destination UDP port (default 2055)\n"
        "  --kind KIND                flow, endpoint, interface, osquery, processinfo, zarnet,\n"
        "                             simple262, mixed (one record of each kind per message)\n"
        "                             or all (one data message of every template in turn)\n"
        "                             (default flow)\n"
        "  --records-per-message N    records in each data message (default: as many as fit\n"
        "                             in 1400 bytes; for mixed, at most one per kind)\n"
        "  --rate N                   records per second; 0 sends as fast as possible "
        "(default 0)\n"
        "  --count N                  records to send in total\n"
        "  --duration S               seconds to send for; with --count, whichever ends first.\n"
        "                             With neither, one data message is sent (one per template\n"
        "                             for --kind all)\n"
        "  --seed N                   seed of the simulated content (default 1)\n"
        "  --template-every N         resend the templates every N data messages; 0 sends them\n"
        "                             only before the first one (default 100)\n"
        "  --write-dir DIR            write each message to DIR/msg-000001.ipfix, ... instead\n"
        "                             of sending it\n"
        "  --templates-only FILE      write one message holding every template to FILE (a\n"
        "                             preload file) and exit\n"
        "  --sources N                send from N UDP sockets (N source ports, like N agents),\n"
        "                             data messages in turn, templates on every socket\n"
        "  --quiet                    no progress lines on standard error\n"
        "  --help                     this text\n"
        "\n"
        "On finish one summary line goes to standard output.\n");
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "quvexagentsim: %s\n", text.c_str());
    std::exit(1);
}

// Rejects empty text, a leading minus (strtoull would wrap it to a huge value), trailing
// characters such as "12x" and values out of range; base 10 only. On failure the process exits.
std::uint64_t parseUnsigned(const char* option, const char* text) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno == ERANGE) {
        fail(std::string("invalid value for --") + option + ": '" + text + "'");
    }
    return v;
}

// !(v >= 0) also rejects NaN, since every comparison with NaN is false; "inf" is caught by v >
// 1e9.
double parseNonNegative(const char* option, const char* text) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*text == '\0' || *end != '\0' || errno == ERANGE || !(v >= 0) || v > 1e9) {
        fail(std::string("invalid value for --") + option + ": '" + text + "'");
    }
    return v;
}

Options parseOptions(int argc, char** argv) {
    // Values start at 1000 so they cannot clash with a short option character; the empty option
    // string accepts long options only.
    enum {
        kHost = 1000,
        kPort,
        kKind,
        kRecordsPerMessage,
        kRate,
        kCount,
        kDuration,
        kSeed,
        kTemplateEvery,
        kWriteDir,
        kTemplatesOnly,
        kQuiet,
        kSources,
        kHelp
    };
    static const option longOptions[] = {
        {"host", required_argument, nullptr, kHost},
        {"port", required_argument, nullptr, kPort},
        {"kind", required_argument, nullptr, kKind},
        {"records-per-message", required_argument, nullptr, kRecordsPerMessage},
        {"rate", required_argument, nullptr, kRate},
        {"count", required_argument, nullptr, kCount},
        {"duration", required_argument, nullptr, kDuration},
        {"seed", required_argument, nullptr, kSeed},
        {"template-every", required_argument, nullptr, kTemplateEvery},
        {"write-dir", required_argument, nullptr, kWriteDir},
        {"templates-only", required_argument, nullptr, kTemplatesOnly},
        {"quiet", no_argument, nullptr, kQuiet},
        {"sources", required_argument, nullptr, kSources},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };

    Options o;
    // Stops getopt from printing its own message; unknown options and missing arguments reach the
    // default case, which prints one line and the usage.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
            case kHost:
                o.host = optarg;
                break;
            case kPort: {
                const auto port = parseUnsigned("port", optarg);
                if (port == 0 || port > 65535) {
                    fail(std::string("invalid value for --port: '") + optarg + "'");
                }
                // Stored in normalized form, for example "02055" becomes "2055", for the
                // numeric-only lookup in UdpSink.
                o.port = std::to_string(port);
                break;
            }
            case kKind:
                o.kind = optarg;
                // "mixed" and "all" are modes of this program, not Kind values, so they are
                // accepted before parseKind is consulted.
                if (o.kind != "mixed" && o.kind != "all" && !agentsim::parseKind(o.kind)) {
                    fail("unknown kind '" + o.kind + "' (see --help)");
                }
                break;
            case kRecordsPerMessage:
                o.recordsPerMessage = parseUnsigned("records-per-message", optarg);
                if (o.recordsPerMessage == 0 || o.recordsPerMessage > 65535) {
                    fail(std::string("invalid value for --records-per-message: '") + optarg + "'");
                }
                break;
            case kRate:
                o.rate = parseNonNegative("rate", optarg);
                break;
            case kCount:
                o.count = parseUnsigned("count", optarg);
                break;
            case kDuration:
                o.duration = parseNonNegative("duration", optarg);
                break;
            case kSeed:
                o.seed = parseUnsigned("seed", optarg);
                break;
            case kTemplateEvery:
                o.templateEvery = parseUnsigned("template-every", optarg);
                break;
            case kWriteDir:
                o.writeDir = optarg;
                break;
            case kTemplatesOnly:
                o.templatesOnly = optarg;
                break;
            case kQuiet:
                o.quiet = true;
                break;
            case kSources:
                o.sources = parseUnsigned("sources", optarg);
                if (o.sources == 0) {
                    fail("--sources must be at least 1");
                }
                break;
            case kHelp:
                usage(stdout);
                std::exit(0);
            default:
                std::fprintf(stderr, "quvexagentsim: bad option '%s'\n", argv[optind - 1]);
                usage(stderr);
                std::exit(1);
        }
    }
    // No positional arguments are accepted.
    if (optind < argc) {
        std::fprintf(stderr, "quvexagentsim: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        std::exit(1);
    }
    return o;
}

/// Where the messages go: a UDP socket or a directory of files.
class Sink {
  public:
    // The virtual destructor lets the unique_ptr in main destroy a UdpSink, closing its sockets.
    virtual ~Sink() = default;
    /// Delivers one message; on failure returns false with a reason in `error`.
    virtual bool deliver(const Bytes& message, std::string& error) = 0;
    virtual std::string describe() const = 0;
    /// Number of senders the sink can deliver from, and which one delivers next.
    virtual std::size_t sources() const { return 1; }
    // A sink with one sender ignores the index.
    virtual void useSource(std::size_t) {}
};

class UdpSink : public Sink {
  public:
    // Only the first resolved address is used, and every socket is opened in that address's
    // family.
    UdpSink(const std::string& host, const std::string& port, std::size_t sourceCount) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0 || found == nullptr) {
            fail("cannot resolve host '" + host + "': " + gai_strerror(rc));
        }
        // sockaddr_storage is large enough for either family, so ai_addrlen bytes always fit.
        std::memcpy(&target, found->ai_addr, found->ai_addrlen);
        targetLength = found->ai_addrlen;
        const int family = found->ai_family;
        freeaddrinfo(found);
        // The sockets are not bound, so the kernel gives each its own ephemeral source port on the
        // first send.
        for (std::size_t i = 0; i < sourceCount; ++i) {
            const int socketFd = socket(family, SOCK_DGRAM, 0);
            if (socketFd < 0) {
                fail(std::string("cannot open a UDP socket: ") + std::strerror(errno));
            }
            // A larger send buffer absorbs bursts at high rates; the kernel caps it.
            const int size = 4 << 20;
            // The result is not checked; if the call fails, the socket keeps its default buffer
            // size.
            setsockopt(socketFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            fds.push_back(socketFd);
        }
        // Source 0 sends until useSource picks another.
        fd = fds.front();
        description = host + " port " + port;
    }
    ~UdpSink() override {
        for (int socketFd : fds) {
            close(socketFd);
        }
    }

    std::size_t sources() const override { return fds.size(); }
    // The modulo lets the caller pass a running counter: with 3 sockets, data message 7 goes out
    // on socket 1.
    void useSource(std::size_t index) override { fd = fds[index % fds.size()]; }

    bool deliver(const Bytes& message, std::string& error) override {
        // ENOBUFS means the local queue is full for a moment: wait briefly and retry.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const ssize_t n = sendto(fd, message.data(), message.size(), 0,
                                     reinterpret_cast<const sockaddr*>(&target), targetLength);
            // A datagram is sent whole or not at all, so any other count is treated as a failure.
            if (n == static_cast<ssize_t>(message.size())) {
                return true;
            }
            if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            error = n < 0 ? std::strerror(errno) : "short send";
            return false;
        }
        error = "send buffer stayed full";
        return false;
    }

    std::string describe() const override { return description; }

  private:
    std::vector<int> fds;
    int fd = -1;
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    std::string description;
};

class DirectorySink : public Sink {
  public:
    explicit DirectorySink(const std::string& dir) : dir(dir) {
        // Only the last path component is created; an existing directory is reused.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            fail("cannot create directory '" + dir + "': " + std::strerror(errno));
        }
    }

    bool deliver(const Bytes& message, std::string& error) override {
        char name[32];
        // Numbering starts at 1 (msg-000001.ipfix); past 999999 the number simply grows wider,
        // which the 32-byte buffer still holds.
        std::snprintf(name, sizeof name, "msg-%06zu.ipfix", ++written);
        const std::string path = dir + "/" + name;
        // trunc replaces a file with the same number left by an earlier run.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(message.data()),
                  static_cast<std::streamsize>(message.size()));
        out.close();
        // The state is checked after close so that a failure while flushing is reported too.
        if (!out) {
            error = "cannot write '" + path + "'";
            return false;
        }
        return true;
    }

    std::string describe() const override { return "directory " + dir; }

  private:
    std::string dir;
    std::size_t written = 0;
};

// records 0 marks a slot that has not been built yet.
struct DataMessage {
    Bytes bytes;
    std::size_t records = 0;
};

/// Builds the data messages of one --kind in turn. At most kPoolSize distinct
/// messages are built; after that they are sent again, so that building does
/// not limit the sending rate.
class MessageSource {
  public:
    // For "mixed" templateIds stays empty, and that emptiness is what makes build() call
    // mixedMessage.
    MessageSource(const Options& o, AgentSimulator& sim) : options(o), sim(sim) {
        if (o.kind == "all") {
            for (const auto& t : AgentSimulator::templates()) {
                templateIds.push_back(t.id);
            }
        } else if (o.kind != "mixed") {
            // The dereference relies on parseOptions having already rejected unknown kind names.
            templateIds.push_back(AgentSimulator::templateId(*agentsim::parseKind(o.kind)));
        }
    }

    /// Data messages that make one round: one per template for "all", else one.
    std::size_t roundSize() const { return templateIds.empty() ? 1 : templateIds.size(); }

    /// The next message, holding at most `limit` records.
    DataMessage& next(std::uint64_t limit) {
        // A pooled message is reused unless it is unbuilt or holds more records than remain. With
        // --count 100 and 30-record messages, the fourth request has limit 10 and is rebuilt with
        // at most 10 records.
        DataMessage& pooled = slot();
        if (pooled.records == 0 || pooled.records > limit) {
            build(pooled, limit);
        }
        return pooled;
    }

  private:
    // After 1024 messages the slots come round again and their bytes repeat; only the sequence
    // number changes on each send.
    static constexpr std::size_t kPoolSize = 1024;

    DataMessage& slot() {
        // position advances here, before build() runs, which is why build() uses position - 1.
        const std::size_t index = position++ % kPoolSize;
        if (index >= pool.size()) {
            pool.resize(index + 1);
        }
        return pool[index];
    }

    void build(DataMessage& m, std::uint64_t limit) {
        // Narrows the 64-bit limit to size_t; a limit above SIZE_MAX becomes SIZE_MAX.
        const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
        if (templateIds.empty()) {
            m.bytes =
                sim.mixedMessage(false, options.recordsPerMessage != 0
                                            ? std::min<std::size_t>(options.recordsPerMessage, cap)
                                            : cap);
        } else {
            // position - 1 is the index of the message being built, so successive builds with
            // "all" step through the template ids in turn.
            const std::uint16_t id = templateIds[(position - 1) % templateIds.size()];
            m.bytes = options.recordsPerMessage != 0
                          ? sim.templateDataMessage(
                                id, std::min<std::size_t>(options.recordsPerMessage, cap))
                          : sim.fillMessage(id, cap);
        }
        // Taken from the simulator because fillMessage and mixedMessage choose the record count
        // themselves.
        m.records = sim.lastRecordCount();
    }

    const Options& options;
    AgentSimulator& sim;
    std::vector<std::uint16_t> templateIds;
    std::vector<DataMessage> pool;
    std::size_t position = 0;
};

// Bytes 8 to 11 are the header's sequence field. They are rewritten on every send because pooled
// and template messages are resent. 2^32 + 5 records already sent gives 5.
void patchSequence(Bytes& message, std::uint64_t sequence) {
    // RFC 7011 section 3.1: data records sent before this message, modulo 2^32.
    const auto v = static_cast<std::uint32_t>(sequence);
    message[8] = static_cast<std::uint8_t>(v >> 24);
    message[9] = static_cast<std::uint8_t>(v >> 16);
    message[10] = static_cast<std::uint8_t>(v >> 8);
    message[11] = static_cast<std::uint8_t>(v);
}

// Writes the file and returns without opening a sink or installing signal handlers.
int writeTemplatesOnly(const Options& o) {
    AgentSimulator sim(o.seed);
    const Bytes message = sim.templateMessage();
    std::ofstream out(o.templatesOnly, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(message.data()),
              static_cast<std::streamsize>(message.size()));
    out.close();
    if (!out) {
        fail("cannot write '" + o.templatesOnly + "'");
    }
    if (!o.quiet) {
        std::fprintf(stderr, "quvexagentsim: wrote %zu templates (%zu bytes) to %s\n",
                     AgentSimulator::templates().size(), message.size(), o.templatesOnly.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    if (!o.templatesOnly.empty()) {
        return writeTemplatesOnly(o);
    }

    std::unique_ptr<Sink> sink;
    if (!o.writeDir.empty()) {
        // --write-dir takes precedence, and --host, --port and --sources are then ignored.
        sink = std::make_unique<DirectorySink>(o.writeDir);
    } else {
        sink = std::make_unique<UdpSink>(o.host, o.port, o.sources);
    }
    // Installed after the sink exists; a signal before this point has its default effect.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    AgentSimulator sim(o.seed);
    MessageSource source(o, sim);
    // Built once and resent whenever templates are due; send() patches their sequence field each
    // time.
    std::vector<Bytes> templateMessages = sim.templateMessages();

    // Without a count or a duration: one round of data messages.
    const bool oneRound = !o.count && !o.duration;
    // With no --count the limit is UINT64_MAX, so the count check never ends the loop.
    const std::uint64_t recordLimit = o.count ? *o.count : UINT64_MAX;

    if (!o.quiet) {
        std::fprintf(stderr, "quvexagentsim: kind %s to %s, seed %llu, rate %s\n", o.kind.c_str(),
                     sink->describe().c_str(), static_cast<unsigned long long>(o.seed),
                     o.rate > 0 ? (std::to_string(o.rate) + " records/s").c_str() : "unlimited");
    }

    std::uint64_t messages = 0;
    std::uint64_t records = 0;
    std::uint64_t dataMessages = 0;
    std::string error;
    const auto start = Clock::now();
    // With no --duration the deadline is the largest time point, so the deadline checks never end
    // the loop.
    const auto deadline = o.duration ? start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*o.duration))
                                     : Clock::time_point::max();
    // Sleeping only when ahead by more than this sends in small bursts, which
    // keeps high rates accurate despite the coarse granularity of sleeps.
    const auto slack = std::chrono::microseconds(200);

    // The sequence is the number of data records sent before this message; template messages carry
    // it unchanged because they add no records.
    auto send = [&](Bytes& message) {
        patchSequence(message, records);
        if (!sink->deliver(message, error)) {
            std::fprintf(stderr, "quvexagentsim: cannot send to %s: %s\n", sink->describe().c_str(),
                         error.c_str());
            std::exit(1);
        }
        ++messages;
    };

    // The loop ends on a signal, on reaching the count, after one round, when the next message
    // would be due after the deadline, or when the deadline has passed.
    while (!stopRequested && records < recordLimit) {
        if (oneRound && dataMessages >= source.roundSize()) {
            break;
        }
        if (o.rate > 0) {
            // A message is due when the records already sent would take that long at the rate: at
            // 1000 records/s with 2500 sent it is due 2.5 s after start. A whole message then goes
            // at once, so the rate holds on average.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(records / o.rate));
            // Stops now rather than sleeping until a due time past the deadline.
            if (due > deadline) {
                break;
            }
            // Sleep in short steps so that a signal stops a slow sender promptly.
            while (!stopRequested && due - Clock::now() > slack) {
                std::this_thread::sleep_until(
                    std::min(due, Clock::now() + std::chrono::milliseconds(100)));
            }
            if (stopRequested) {
                break;
            }
        }
        if (Clock::now() >= deadline) {
            break;
        }
        // Templates go before the first data message and again every templateEvery.
        if (dataMessages == 0 || (o.templateEvery != 0 && dataMessages % o.templateEvery == 0)) {
            // Every source announces the templates: each may reach another worker.
            for (std::size_t i = 0; i < sink->sources(); ++i) {
                // The templates are sent on each socket in turn.
                sink->useSource(i);
                for (auto& t : templateMessages) {
                    send(t);
                }
            }
        }
        // Data messages rotate over the sockets; the directory sink ignores the index.
        sink->useSource(dataMessages);
        // The limit is at least 1 here, since the loop condition keeps records below recordLimit.
        DataMessage& data = source.next(recordLimit - records);
        send(data.bytes);
        // Counted after sending, so the next message's sequence includes these records.
        records += data.records;
        ++dataMessages;
    }

    // The summary always goes to standard output, even with --quiet; the rate reads 0 if no time
    // has elapsed.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("messages=%llu records=%llu seconds=%.3f records_per_second=%.0f\n",
                static_cast<unsigned long long>(messages), static_cast<unsigned long long>(records),
                seconds, seconds > 0 ? records / seconds : 0.0);
    return 0;
}
