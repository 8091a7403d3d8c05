#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

/// One message read back from a topic.
struct KafkaMessage {
    std::string topic;
    std::int32_t partition = 0;
    std::int64_t offset = 0;
    /// False for a message produced without a key; an empty key is a key.
    bool hasKey = false;
    std::string key;
    std::string payload;
};

/// A Kafka cluster for tests: librdkafka's mock cluster hosted by the quvexkafkamock
/// program on 127.0.0.1, reached over TCP by producers in this or any other process.
///
/// Topics are created on first use with 4 partitions. The program is found through the
/// QUVEX_KAFKAMOCK environment variable, else beside the test binary's build tree
/// (tools/kafkamock/quvexkafkamock). It is killed when the thread that started it ends:
/// create the mock on the thread that runs the test.
class KafkaMock {
  public:
    /// Starts the cluster, whose brokers delay every answer by `rtt`; throws
    /// std::runtime_error when it does not come up in time.
    explicit KafkaMock(std::chrono::milliseconds rtt = std::chrono::milliseconds(0));
    /// SIGTERM, a bounded wait, then SIGKILL.
    ~KafkaMock();
    KafkaMock(const KafkaMock&) = delete;
    KafkaMock& operator=(const KafkaMock&) = delete;

    /// The "host:port" list to give producers and consumers.
    const std::string& bootstrap() const { return bootstrapServers; }

    /// Every message of `topics`, read from the beginning of each partition to its end, in
    /// topic, partition and offset order; topics that do not exist give nothing. Meant for
    /// topics that no one writes to any more. Waits at most `timeout`; throws
    /// std::runtime_error when the topics cannot be read in time.
    std::vector<KafkaMessage> consumeAll(
        const std::vector<std::string>& topics,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::vector<KafkaMessage> consumeAll(
        const std::string& topic,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    /// Messages `topic` has received so far (its partitions' end offsets); 0 for a topic
    /// that does not exist.
    std::int64_t messageCount(const std::string& topic) const;

    /// Path of the quvexkafkamock program.
    static std::string program();

  private:
    void stop();

    std::string bootstrapServers;
    pid_t pid = -1;
};

}  // namespace testsupport
