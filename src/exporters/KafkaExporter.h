#pragma once

#include <chrono>
#include <sstream>
#include <string>

#include <librdkafka/rdkafka.h>
#include <log4cplus/logger.h>

#include "exporters/IExporter.h"

namespace tesc {

/// Delivery-report callback of the producer: logs each delivery result through the
/// log4cplus logger that `opaque` points to; does nothing when `opaque` is null.
void dr_msg_cb(rd_kafka_t* rk, const rd_kafka_message_t* message, void* opaque);

/// Produces every record as one indented JSON message to a Kafka cluster, one topic per
/// record type, keyed by the record's "udid".
///
/// exportRecord only hands the message to librdkafka's queue; the library's own threads
/// deliver it, and delivery reports are served by the zero-wait poll after each produce.
class KafkaExporter : public IExporter {
  public:
    KafkaExporter();
    ~KafkaExporter() override;
    KafkaExporter(const KafkaExporter&) = delete;
    KafkaExporter& operator=(const KafkaExporter&) = delete;

    /// Creates the producer for `bootstrapServer` (a comma-separated host:port list) and
    /// the six topic objects. Throws std::runtime_error when the producer cannot be
    /// created. A topic object that cannot be created is logged, and it and the later
    /// ones stay missing: records of their types are then dropped.
    void init(const std::string& bootstrapServer, const std::string& flowTopic,
              const std::string& endpointTopic, const std::string& interfaceTopic,
              const std::string& osqueryTopic, const std::string& processInfoTopic,
              const std::string& zarnetTopic);

    /// Enqueues the record's JSON on its type's topic; types other than 1 to 5 go to the
    /// flow topic. Throws the JSON writer's exception for a record it cannot represent.
    void exportRecord(ExportRecordType type, shared_ptree record) override;

    /// Waits at most `timeout` for the queued messages to be delivered, then logs how
    /// many were not.
    void flushPending(std::chrono::milliseconds timeout) override;

  private:
    rd_kafka_topic_t* topicFor(ExportRecordType type) const;

    rd_kafka_t* producer = nullptr;
    rd_kafka_topic_t* flowTopic = nullptr;
    rd_kafka_topic_t* endpointTopic = nullptr;
    rd_kafka_topic_t* interfaceTopic = nullptr;
    rd_kafka_topic_t* osqueryTopic = nullptr;
    rd_kafka_topic_t* processInfoTopic = nullptr;
    rd_kafka_topic_t* zarnetTopic = nullptr;
    log4cplus::Logger logger;
    /// Reused for every record's JSON: building a stream per record costs more than writing.
    std::ostringstream payloadStream;
};

}  // namespace tesc
