// quvexkafkamock: hosts a Kafka cluster (librdkafka's mock cluster) on loopback TCP
// until SIGTERM or SIGINT, or reports how many messages the topics of a cluster hold.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

namespace {

// Bounds each metadata request and each watermark query in countMessages, so a topic with P
// partitions can wait up to (P+1) times this: for 4 partitions, 5 s for metadata plus 4 × 5 s.
constexpr int WATERMARK_TIMEOUT_MS = 5000;

void usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: quvexkafkamock [--brokers N] [--rtt MS] [--topic NAME:PARTITIONS]...\n"
                 "       quvexkafkamock --count BOOTSTRAP TOPIC...\n"
                 "\n"
                 "Without --count: hosts a mock Kafka cluster of N brokers (default 1) on\n"
                 "127.0.0.1, prints its bootstrap address on one line of standard output and\n"
                 "runs until SIGTERM or SIGINT. Topics are created on first use with 4\n"
                 "partitions; --topic creates one beforehand. --rtt delays every broker's\n"
                 "answers by MS milliseconds. Each partition keeps only its latest messages\n"
                 "(about 5 MB), but its offsets keep counting.\n"
                 "\n"
                 "--count: prints \"TOPIC COUNT\" for each topic, the number of messages it has\n"
                 "received (the sum of its partitions' end offsets; 0 for a missing topic),\n"
                 "then \"total COUNT\".\n");
}

/// A producer handle: the mock cluster hangs on one without brokers, the counting queries
/// on one with the cluster's address.
rd_kafka_t* newHandle(const char* bootstrap) {
    // Receives librdkafka's error text from both rd_kafka_conf_set and rd_kafka_new; any failure
    // ends the process with status 1, so callers never get a null handle.
    char error[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // The hosting handle has no brokers of its own to talk to: keep its warning about that
    // off standard error.
    const char* property = bootstrap != nullptr ? "bootstrap.servers" : "log_level";
    const char* value = bootstrap != nullptr ? bootstrap : "4";
    if (rd_kafka_conf_set(conf, property, value, error, sizeof(error)) != RD_KAFKA_CONF_OK) {
        std::fprintf(stderr, "quvexkafkamock: %s\n", error);
        std::exit(1);
    }
    // On success rd_kafka_new takes ownership of conf, so conf is not destroyed here; the caller
    // releases the handle with rd_kafka_destroy.
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof(error));
    if (rk == nullptr) {
        std::fprintf(stderr, "quvexkafkamock: cannot create a client handle: %s\n", error);
        std::exit(1);
    }
    return rk;
}

// Prints a "name count" line for each topic that could be counted, then the sum of those, and
// returns 1 if any topic failed. A failed topic goes to standard error and is left out of the
// total: a=10, b failing and c=5 print "a 10", "c 5", "total 15" and return 1.
int countMessages(const char* bootstrap, const std::vector<std::string>& topics) {
    rd_kafka_t* rk = newHandle(bootstrap);
    long long total = 0;
    int status = 0;
    for (const auto& name : topics) {
        rd_kafka_topic_t* topic = rd_kafka_topic_new(rk, name.c_str(), nullptr);
        const rd_kafka_metadata_t* metadata = nullptr;
        // Passing 0 for all_topics asks only about this topic; if the topic handle could not be
        // made, rd_kafka_last_error supplies the reason instead.
        rd_kafka_resp_err_t err =
            topic == nullptr ? rd_kafka_last_error()
                             : rd_kafka_metadata(rk, 0, topic, &metadata, WATERMARK_TIMEOUT_MS);
        long long count = 0;
        // If the reply holds anything other than exactly one topic, the loop is skipped and the
        // topic is printed with a count of 0.
        if (err == RD_KAFKA_RESP_ERR_NO_ERROR && metadata->topic_cnt == 1) {
            const rd_kafka_metadata_topic_t& info = metadata->topics[0];
            // A topic nobody has produced to does not exist yet: it holds nothing.
            if (info.err != RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) {
                // Any other per-topic error carries into err, which skips the partition loop and
                // fails the topic.
                err = info.err;
            }
            // Stops at the first failed query; that failure then discards the partial count.
            for (int p = 0; err == RD_KAFKA_RESP_ERR_NO_ERROR && p < info.partition_cnt; ++p) {
                int64_t low = 0;
                int64_t high = 0;
                err = rd_kafka_query_watermark_offsets(rk, name.c_str(), info.partitions[p].id,
                                                       &low, &high, WATERMARK_TIMEOUT_MS);
                // Only the high watermark is added, not high minus low, so messages dropped from
                // the front still count: end offsets 7, 0, 3, 2 give 12.
                count += high;
            }
        }
        // Released before the error check so that both the continue path and the printing path
        // free them.
        if (metadata != nullptr) {
            rd_kafka_metadata_destroy(metadata);
        }
        if (topic != nullptr) {
            rd_kafka_topic_destroy(topic);
        }
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::fprintf(stderr, "quvexkafkamock: cannot count topic %s: %s\n", name.c_str(),
                         rd_kafka_err2str(err));
            status = 1;
            continue;
        }
        std::printf("%s %lld\n", name.c_str(), count);
        total += count;
    }
    // Printed even when topics failed or none were given, giving "total 0" for an empty list.
    std::printf("total %lld\n", total);
    rd_kafka_destroy(rk);
    return status;
}

// Returns 1 if the cluster or a requested topic cannot be created; otherwise it returns 0 after a
// stop signal, destroying the cluster before the handle it hangs on.
int hostCluster(int brokers, int rttMs, const std::vector<std::pair<std::string, int>>& topics) {
    // Block the stop signals before librdkafka starts its threads, so that only sigwait
    // below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    rd_kafka_t* rk = newHandle(nullptr);
    // The cluster lives on rk, so every exit below destroys the cluster first and rk second.
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, brokers);
    if (cluster == nullptr) {
        std::fprintf(stderr, "quvexkafkamock: cannot create the mock cluster\n");
        rd_kafka_destroy(rk);
        return 1;
    }
    // Broker ids are numbered from 1.
    for (int broker = 1; rttMs > 0 && broker <= brokers; ++broker) {
        // Skipped entirely when rttMs is 0, leaving the brokers' default timing.
        rd_kafka_mock_broker_set_rtt(cluster, broker, rttMs);
    }
    for (const auto& topic : topics) {
        // Replication factor 1. A failure here, for example a rejected partition count, exits
        // before the bootstrap address is printed, so a reader never sees an address for a
        // half-built cluster.
        const rd_kafka_resp_err_t err =
            rd_kafka_mock_topic_create(cluster, topic.first.c_str(), topic.second, 1);
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::fprintf(stderr, "quvexkafkamock: cannot create topic %s: %s\n",
                         topic.first.c_str(), rd_kafka_err2str(err));
            rd_kafka_mock_cluster_destroy(cluster);
            rd_kafka_destroy(rk);
            return 1;
        }
    }
    // Flushed at once because the process then blocks in sigwait, and a piped standard output
    // would otherwise hold the address back.
    std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
    std::fflush(stdout);

    int signalNumber = 0;
    // The signal number is ignored: SIGTERM and SIGINT both shut down the same way.
    sigwait(&stopSignals, &signalNumber);

    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
    return 0;
}

}  // namespace

// Arguments are read left to right; --count stops parsing at once and treats everything after its
// bootstrap as topic names, so options before it have no effect. An option missing its value, or
// any unknown argument, prints usage to standard error and exits 1.
int main(int argc, char** argv) {
    int brokers = 1;
    int rttMs = 0;
    std::vector<std::pair<std::string, int>> topics;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        // A bare --count with no bootstrap falls through to the usage error.
        if (arg == "--count" && i + 1 < argc) {
            return countMessages(argv[i + 1], std::vector<std::string>(argv + i + 2, argv + argc));
        }
        if (arg == "--brokers" && i + 1 < argc) {
            // atoi gives 0 for non-numeric text, which this check rejects.
            brokers = std::atoi(argv[++i]);
            if (brokers < 1) {
                usage(stderr);
                return 1;
            }
            continue;
        }
        if (arg == "--rtt" && i + 1 < argc) {
            // Non-numeric text also gives 0 here, which is accepted and means no delay.
            rttMs = std::atoi(argv[++i]);
            if (rttMs < 0) {
                usage(stderr);
                return 1;
            }
            continue;
        }
        if (arg == "--topic" && i + 1 < argc) {
            const std::string topicArgument = argv[++i];
            // Splits at the last colon, so "a:b:3" names topic "a:b" with 3 partitions; with no
            // colon the whole argument is the name, since substr up to npos keeps it all, and it
            // gets 4 partitions.
            const auto colon = topicArgument.rfind(':');
            const int partitions =
                colon == std::string::npos ? 4 : std::atoi(topicArgument.c_str() + colon + 1);
            // A colon at position 0 means an empty name; a zero, negative or non-numeric count
            // makes partitions below 1.
            if (colon == 0 || partitions < 1) {
                usage(stderr);
                return 1;
            }
            topics.emplace_back(topicArgument.substr(0, colon), partitions);
            continue;
        }
        usage(stderr);
        return 1;
    }
    return hostCluster(brokers, rttMs, topics);
}
