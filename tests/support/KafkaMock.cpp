/*
 * Starts the quvexkafkamock program as a forked child, reads the bootstrap address it prints on
 * stdout, and answers test queries about topics with short-lived librdkafka clients. The
 * constructor locates the program, forks and execs it with a pipe as stdout, and waits up to
 * READY_TIMEOUT for the first line; stop(), also run by the destructor, terminates it.
 * messageCount() opens a producer handle to read partition metadata and high watermarks;
 * consumeAll() opens a consumer, assigns every partition of the requested topics from the
 * beginning and reads until each reports its end. Client owns one rd_kafka_t, so each query opens
 * and closes its own connection.
 */
#include "support/KafkaMock.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <librdkafka/rdkafka.h>

namespace testsupport {

namespace {

constexpr auto READY_TIMEOUT = std::chrono::seconds(10);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
// Limit for each metadata and watermark request of messageCount().
constexpr int QUERY_TIMEOUT_MS = 5000;

using Clock = std::chrono::steady_clock;

// Clamped at 0 so a passed deadline gives poll a zero, non-blocking timeout; a negative value
// would make poll wait forever.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

/// A librdkafka client handle of the test, destroyed with the object.
class Client {
  public:
    Client(rd_kafka_type_t type, const std::string& bootstrap) {
        // Shared by all Client objects so each consumer gets a distinct group, e.g. with pid 4242:
        // "quvex-test-4242-0", then "quvex-test-4242-1".
        static std::atomic<int> groups{0};
        char error[512];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        std::vector<std::pair<std::string, std::string>> settings{{"bootstrap.servers", bootstrap}};
        if (type == RD_KAFKA_CONSUMER) {
            // Partitions are assigned by hand, but assigning needs a group; nothing is
            // committed, so every read starts from the offsets asked for.
            settings.emplace_back("group.id", "quvex-test-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(groups++));
            settings.emplace_back("enable.auto.commit", "false");
            // Makes the consumer deliver RD_KAFKA_RESP_ERR__PARTITION_EOF, which consumeAll() uses
            // to mark a partition as fully read.
            settings.emplace_back("enable.partition.eof", "true");
            // An empty partition reports its end only when a fetch comes back empty.
            settings.emplace_back("fetch.wait.max.ms", "10");
        }
        for (const auto& setting : settings) {
            if (rd_kafka_conf_set(conf, setting.first.c_str(), setting.second.c_str(), error,
                                  sizeof(error)) != RD_KAFKA_CONF_OK) {
                rd_kafka_conf_destroy(conf);
                throw std::runtime_error(std::string("kafka client configuration: ") + error);
            }
        }
        // The configuration is destroyed here only on failure; on success the handle takes it
        // over.
        handle = rd_kafka_new(type, conf, error, sizeof(error));
        if (handle == nullptr) {
            rd_kafka_conf_destroy(conf);
            throw std::runtime_error(std::string("kafka client: ") + error);
        }
    }
    ~Client() {
        // A consumer is closed before being destroyed; a producer is destroyed directly.
        if (rd_kafka_type(handle) == RD_KAFKA_CONSUMER) {
            rd_kafka_consumer_close(handle);
        }
        rd_kafka_destroy(handle);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Partition ids of `topic`; empty when it does not exist.
    std::vector<std::int32_t> partitions(const std::string& topic, int timeoutMs) const {
        // The topic handle only limits the metadata request to this one topic and is freed right
        // after it.
        rd_kafka_topic_t* rkt = rd_kafka_topic_new(handle, topic.c_str(), nullptr);
        if (rkt == nullptr) {
            throw std::runtime_error("topic object " + topic + ": " +
                                     rd_kafka_err2str(rd_kafka_last_error()));
        }
        const rd_kafka_metadata_t* metadata = nullptr;
        const rd_kafka_resp_err_t err = rd_kafka_metadata(handle, 0, rkt, &metadata, timeoutMs);
        rd_kafka_topic_destroy(rkt);
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            throw std::runtime_error("metadata of " + topic + ": " + rd_kafka_err2str(err));
        }
        std::vector<std::int32_t> ids;
        rd_kafka_resp_err_t topicError = RD_KAFKA_RESP_ERR_NO_ERROR;
        // Only the entry named like the topic counts; if no entry matches, topicError stays
        // NO_ERROR and the result is empty.
        for (int t = 0; t < metadata->topic_cnt; ++t) {
            const rd_kafka_metadata_topic_t& info = metadata->topics[t];
            if (topic != info.topic) {
                continue;
            }
            topicError = info.err;
            for (int p = 0; p < info.partition_cnt; ++p) {
                ids.push_back(info.partitions[p].id);
            }
        }
        rd_kafka_metadata_destroy(metadata);
        // An unknown topic gives an empty list, which messageCount() turns into 0.
        if (topicError == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) {
            return {};
        }
        if (topicError != RD_KAFKA_RESP_ERR_NO_ERROR) {
            throw std::runtime_error("metadata of " + topic + ": " + rd_kafka_err2str(topicError));
        }
        return ids;
    }

    /// Low and high watermark of one partition.
    std::pair<std::int64_t, std::int64_t> watermarks(const std::string& topic,
                                                     std::int32_t partition, int timeoutMs) const {
        std::int64_t low = 0;
        std::int64_t high = 0;
        const rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(
            handle, topic.c_str(), partition, &low, &high, timeoutMs);
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            throw std::runtime_error("offsets of " + topic + ": " + rd_kafka_err2str(err));
        }
        return {low, high};
    }

    // Left public so consumeAll() can call librdkafka on it directly.
    rd_kafka_t* handle = nullptr;
};

std::string findProgram() {
    // The variable wins and is not checked; otherwise the running binary's directory and up to
    // three of its ancestors are searched for an executable tools/kafkamock/quvexkafkamock.
    if (const char* path = std::getenv("QUVEX_KAFKAMOCK")) {
        return path;
    }
    char self[PATH_MAX];
    // readlink does not terminate the buffer, so the returned length is used to build the string.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        throw std::runtime_error("readlink /proc/self/exe failed");
    }
    // Test binaries live somewhere below the build directory; the tool in its tools/ part.
    std::filesystem::path dir = std::filesystem::path(std::string(self, length)).parent_path();
    for (int up = 0; up < 4 && !dir.empty(); ++up, dir = dir.parent_path()) {
        const auto candidate = dir / "tools" / "kafkamock" / "quvexkafkamock";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    throw std::runtime_error(
        "quvexkafkamock not found (build the quvexkafkamock target or set QUVEX_KAFKAMOCK)");
}

}  // namespace

std::string KafkaMock::program() {
    return findProgram();
}

// The child's stdout is the pipe; O_CLOEXEC closes the original ends at exec, leaving only the
// dup2 copy on fd 1.
KafkaMock::KafkaMock(std::chrono::milliseconds rtt) {
    const std::string path = findProgram();
    const std::string rttText = std::to_string(rtt.count());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // Taken before fork so the child can tell whether the parent died before the death signal was
    // armed.
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The cluster dies with the test
        // process even when that one is killed outright.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent already exited, the child was reparented and would never receive the death
        // signal, so it quits; a failed execl also exits with 127, and the parent then sees end of
        // file.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // fork keeps the parent's blocked signals across exec; clearing the mask lets stop()'s
        // SIGTERM reach the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(out[1], 1);
        ::execl(path.c_str(), path.c_str(), "--rtt", rttText.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);

    // The program prints its bootstrap address on one line once the brokers listen.
    std::string line;
    // Reads in chunks until a newline arrives; a read interrupted by a signal is retried, while
    // end of file, an error or the deadline ends the wait.
    const auto deadline = Clock::now() + READY_TIMEOUT;
    while (line.find('\n') == std::string::npos) {
        pollfd readable{out[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, remainingMs(deadline));
        char buffer[256];
        const ssize_t got = ready > 0 ? ::read(out[0], buffer, sizeof(buffer)) : 0;
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            ::close(out[0]);
            // Kills the child, because the destructor does not run when the constructor throws.
            stop();
            throw std::runtime_error("quvexkafkamock did not report its address within " +
                                     std::to_string(READY_TIMEOUT.count()) + " s");
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // Only the text before the first newline is kept; anything the program printed after it is
    // discarded.
    bootstrapServers = line.substr(0, line.find('\n'));
}

KafkaMock::~KafkaMock() {
    stop();
}

void KafkaMock::stop() {
    // Stops the child the same way as the HEC endpoint: SIGTERM, checks every POLL_INTERVAL until
    // STOP_TIMEOUT, then SIGKILL and a blocking reap; the exit status is ignored.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + STOP_TIMEOUT;
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    pid = -1;
}

// Sums the high watermarks, e.g. 3, 0, 2 and 1 over four partitions give 6; a missing topic gives
// 0 and any query failure throws.
std::int64_t KafkaMock::messageCount(const std::string& topic) const {
    const Client client(RD_KAFKA_PRODUCER, bootstrapServers);
    std::int64_t count = 0;
    for (std::int32_t partition : client.partitions(topic, QUERY_TIMEOUT_MS)) {
        count += client.watermarks(topic, partition, QUERY_TIMEOUT_MS).second;
    }
    return count;
}

std::vector<KafkaMessage> KafkaMock::consumeAll(const std::string& topic,
                                                std::chrono::milliseconds timeout) const {
    return consumeAll(std::vector<std::string>{topic}, timeout);
}

std::vector<KafkaMessage> KafkaMock::consumeAll(const std::vector<std::string>& topics,
                                                std::chrono::milliseconds timeout) const {
    // One deadline covers the metadata request, the assignment and all reading.
    const auto deadline = Clock::now() + timeout;
    const Client client(RD_KAFKA_CONSUMER, bootstrapServers);

    // One metadata request for the whole cluster: each round trip may be slowed on purpose.
    const rd_kafka_metadata_t* metadata = nullptr;
    const rd_kafka_resp_err_t err =
        rd_kafka_metadata(client.handle, 1, nullptr, &metadata, remainingMs(deadline));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error(std::string("cluster metadata: ") + rd_kafka_err2str(err));
    }
    // 8 is only the initial capacity; the list grows for more partitions.
    rd_kafka_topic_partition_list_t* assignment = rd_kafka_topic_partition_list_new(8);
    std::set<std::pair<std::string, std::int32_t>> open;
    // Topics absent from the cluster metadata are skipped, so they contribute no partitions.
    for (int t = 0; t < metadata->topic_cnt; ++t) {
        const rd_kafka_metadata_topic_t& info = metadata->topics[t];
        if (std::find(topics.begin(), topics.end(), info.topic) == topics.end()) {
            continue;
        }
        for (int p = 0; p < info.partition_cnt; ++p) {
            rd_kafka_topic_partition_list_add(assignment, info.topic, info.partitions[p].id)
                ->offset = RD_KAFKA_OFFSET_BEGINNING;
            open.emplace(info.topic, info.partitions[p].id);
        }
    }
    rd_kafka_metadata_destroy(metadata);

    std::vector<KafkaMessage> messages;
    const rd_kafka_resp_err_t assigned =
        open.empty() ? RD_KAFKA_RESP_ERR_NO_ERROR : rd_kafka_assign(client.handle, assignment);
    rd_kafka_topic_partition_list_destroy(assignment);
    if (assigned != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error(std::string("assign: ") + rd_kafka_err2str(assigned));
    }

    // Each partition reports its end once the consumer has read up to it.
    while (!open.empty()) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("reading the topics timed out after " +
                                     std::to_string(messages.size()) + " messages");
        }
        // The 100 ms poll bounds how late the deadline check can run.
        rd_kafka_message_t* message = rd_kafka_consumer_poll(client.handle, 100);
        if (message == nullptr) {
            continue;
        }
        const std::string topic =
            message->rkt != nullptr ? rd_kafka_topic_name(message->rkt) : std::string();
        if (message->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
            open.erase({topic, message->partition});
        } else if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            // The error text is copied before the message is destroyed, since the exception is
            // thrown after that.
            const std::string error = rd_kafka_message_errstr(message);
            rd_kafka_message_destroy(message);
            throw std::runtime_error("reading " + topic + ": " + error);
        } else {
            KafkaMessage m;
            m.topic = topic;
            m.partition = message->partition;
            m.offset = message->offset;
            // A null key pointer means no key; a non-null pointer with length 0 is an empty key.
            m.hasKey = message->key != nullptr;
            if (m.hasKey) {
                m.key.assign(static_cast<const char*>(message->key), message->key_len);
            }
            m.payload.assign(static_cast<const char*>(message->payload), message->len);
            messages.push_back(std::move(m));
        }
        rd_kafka_message_destroy(message);
    }
    // Messages arrive interleaved across partitions, so they are ordered by topic, then partition,
    // then offset.
    std::sort(messages.begin(), messages.end(), [](const KafkaMessage& a, const KafkaMessage& b) {
        return std::tie(a.topic, a.partition, a.offset) < std::tie(b.topic, b.partition, b.offset);
    });
    return messages;
}

}  // namespace testsupport
