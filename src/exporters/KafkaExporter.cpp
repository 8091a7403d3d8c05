/*
 * Publishes each record as pretty-printed JSON to the Kafka topic chosen by its type, keyed by its
 * "udid" value, through one librdkafka producer. init must run before exportRecord: it builds the
 * configuration, sets the member logger as the library's opaque so delivery reports and library
 * log lines reach it, and creates one topic object per type. exportRecord only enqueues and serves
 * ready reports without waiting, flushPending waits a bounded time for outstanding deliveries, and
 * the destructor destroys the topic objects before the producer.
 */
#include "exporters/KafkaExporter.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <log4cplus/loggingmacros.h>
#include <boost/property_tree/json_parser.hpp>

namespace tesc {

namespace {

// Size of the buffer into which librdkafka writes the error text of a failed configuration or
// producer creation.
constexpr std::size_t ERROR_BUFFER_SIZE = 512;

/// Hands librdkafka's own diagnostics (broker connections, resolution, configuration
/// warnings) to the exporter's logger. Without it the library writes them to standard
/// error, which a daemon has closed, so a broker list that names no reachable broker
/// would go unreported until messages time out.
void logFromLibrary(const rd_kafka_t* rk, int level, const char* facility, const char* text) {
    // The opaque is the exporter's logger, set in init; with none the line is dropped.
    const void* opaque = rd_kafka_opaque(rk);
    if (opaque == nullptr) {
        return;
    }
    // A copy of the logger handle, so logging needs no further access through the opaque.
    log4cplus::Logger logger = *static_cast<const log4cplus::Logger*>(opaque);
    // librdkafka reports syslog(3) levels: 0 to 3 are errors, 4 warnings, 5 and 6 notices.
    if (level <= 3) {
        LOG4CPLUS_ERROR_FMT(logger, "librdkafka %s: %s", facility, text);
    } else if (level == 4) {
        LOG4CPLUS_WARN_FMT(logger, "librdkafka %s: %s", facility, text);
    } else if (level <= 6) {
        LOG4CPLUS_INFO_FMT(logger, "librdkafka %s: %s", facility, text);
    } else {
        LOG4CPLUS_DEBUG_FMT(logger, "librdkafka %s: %s", facility, text);
    }
}

}  // namespace

// Delivery report callback, run from rd_kafka_poll or rd_kafka_flush on the calling thread; its
// opaque is the logger set in init.
void dr_msg_cb(rd_kafka_t* /*rk*/, const rd_kafka_message_t* message, void* opaque) {
    if (opaque == nullptr) {
        return;
    }
    log4cplus::Logger logger = *static_cast<log4cplus::Logger*>(opaque);
    if (message->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        LOG4CPLUS_ERROR_FMT(logger, "Message delivery failed: %s\n",
                            rd_kafka_err2str(message->err));
    } else {
        LOG4CPLUS_DEBUG_FMT(logger, "Message delivered (%lu bytes, partition %i)\n",
                            static_cast<unsigned long>(message->len),
                            static_cast<int>(message->partition));
    }
}

KafkaExporter::KafkaExporter() : logger(log4cplus::Logger::getInstance("exporters")) {}

KafkaExporter::~KafkaExporter() {
    // Topics that init never created stay null and are skipped.
    for (rd_kafka_topic_t* topic :
         {flowTopic, endpointTopic, interfaceTopic, osqueryTopic, processInfoTopic, zarnetTopic}) {
        if (topic != nullptr) {
            rd_kafka_topic_destroy(topic);
        }
    }
    if (producer != nullptr) {
        rd_kafka_destroy(producer);
    }
}

void KafkaExporter::init(const std::string& bootstrapServer, const std::string& flowTopicName,
                         const std::string& endpointTopicName,
                         const std::string& interfaceTopicName, const std::string& osqueryTopicName,
                         const std::string& processInfoTopicName,
                         const std::string& zarnetTopicName) {
    LOG4CPLUS_INFO_FMT(
        logger, "Initializing KafkaExporter with server=%s flow=%s ep=%s if=%s od=%s pi=%s",
        bootstrapServer.c_str(), flowTopicName.c_str(), endpointTopicName.c_str(),
        interfaceTopicName.c_str(), osqueryTopicName.c_str(), processInfoTopicName.c_str());

    char errorText[ERROR_BUFFER_SIZE];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    if (rd_kafka_conf_set(conf, "bootstrap.servers", bootstrapServer.c_str(), errorText,
                          sizeof(errorText)) != RD_KAFKA_CONF_OK) {
        // No producer owns the configuration yet, so it is destroyed here before throwing.
        rd_kafka_conf_destroy(conf);
        LOG4CPLUS_ERROR_FMT(logger, "Error setting bootstrap server config");
        throw std::runtime_error("Failed to init kafka bootstrap server");
    }
    // The logger's address goes to the library, so the exporter must outlive the producer; the
    // destructor destroys the producer first.
    rd_kafka_conf_set_opaque(conf, &logger);
    rd_kafka_conf_set_dr_msg_cb(conf, dr_msg_cb);
    rd_kafka_conf_set_log_cb(conf, logFromLibrary);

    // On success the producer owns the configuration; on failure it stays ours.
    producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errorText, sizeof(errorText));
    if (producer == nullptr) {
        rd_kafka_conf_destroy(conf);
        LOG4CPLUS_ERROR_FMT(logger, "%% Failed to create new producer: %s\n", errorText);
        throw std::runtime_error("Failed to init kafka producer");
    }

    const std::pair<rd_kafka_topic_t**, const std::string*> topics[] = {
        {&flowTopic, &flowTopicName},
        {&endpointTopic, &endpointTopicName},
        {&interfaceTopic, &interfaceTopicName},
        {&osqueryTopic, &osqueryTopicName},
        {&processInfoTopic, &processInfoTopicName},
        {&zarnetTopic, &zarnetTopicName},
    };
    // Creation stops at the first topic that fails and returns without throwing; that topic and
    // the ones after it stay null, and exportRecord drops records meant for them with an error
    // line.
    for (const auto& topic : topics) {
        *topic.first = rd_kafka_topic_new(producer, topic.second->c_str(), nullptr);
        if (*topic.first == nullptr) {
            LOG4CPLUS_ERROR_FMT(logger, "%% Failed to create topic object: %s\n",
                                rd_kafka_err2str(rd_kafka_last_error()));
            return;
        }
    }
}

rd_kafka_topic_t* KafkaExporter::topicFor(ExportRecordType type) const {
    switch (type) {
        case ENDPOINT:
            return endpointTopic;
        case INTERFACE:
            return interfaceTopic;
        case OSQUERY:
            return osqueryTopic;
        case PROCESS_INFO:
            return processInfoTopic;
        case ZARNET_DATA:
            return zarnetTopic;
        // FLOW, FLOW_VARIANT and any other value go to the flow topic.
        default:
            return flowTopic;
    }
}

void KafkaExporter::exportRecord(ExportRecordType type, shared_ptree record) {
    rd_kafka_topic_t* topic = topicFor(type);
    if (topic == nullptr) {
        LOG4CPLUS_ERROR_FMT(logger, "No Kafka topic for record type %d: record dropped",
                            static_cast<int>(type));
        return;
    }

    // The stream is reused between records: str empties it and clear resets error flags left by an
    // earlier failed write.
    payloadStream.str(std::string());
    payloadStream.clear();
    boost::property_tree::write_json(payloadStream, *record, true);
    const std::string payload = payloadStream.str();

    // "udid" holds no path separator, so the top-level lookup is the whole lookup.
    static const std::string EMPTY_KEY;
    const auto udid = record->find("udid");
    // A record without "udid" is produced with an empty key.
    const std::string& key = udid == record->not_found() ? EMPTY_KEY : udid->second.data();

    // RD_KAFKA_MSG_F_COPY has librdkafka copy the payload, so the local string may go when this
    // method returns; the logger is also passed as the message's opaque.
    if (rd_kafka_produce(topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                         const_cast<char*>(payload.data()), payload.size(), key.data(), key.size(),
                         &logger) == -1) {
        LOG4CPLUS_ERROR_FMT(logger, "%% Failed to produce to topic %s: %s\n",
                            rd_kafka_topic_name(topic), rd_kafka_err2str(rd_kafka_last_error()));
    } else {
        LOG4CPLUS_DEBUG_FMT(logger, "%% Enqueued message (%zd bytes) for topic %s\n",
                            static_cast<ssize_t>(payload.size()), rd_kafka_topic_name(topic));
    }

    // A zero-timeout poll serves delivery reports that are already in, so they are logged as
    // records flow instead of piling up.
    rd_kafka_poll(producer, 0);
}

void KafkaExporter::flushPending(std::chrono::milliseconds timeout) {
    if (producer == nullptr) {
        return;
    }
    // Delivery reports wait for a poll, and the queue length counts them until then: serve
    // those that are in so that only messages still on their way are counted.
    rd_kafka_poll(producer, 0);
    const int queued = rd_kafka_outq_len(producer);
    if (queued == 0) {
        return;
    }
    // A negative timeout becomes 0, and the value is capped at INT_MAX because rd_kafka_flush
    // takes an int; 5000 ms stays 5000.
    const long long timeoutMs = std::max<long long>(0, timeout.count());
    LOG4CPLUS_INFO_FMT(logger, "Flushing %d queued Kafka messages (waiting at most %lld ms)",
                       queued, timeoutMs);
    // Flushing also serves the delivery reports, so failures are logged one by one here.
    rd_kafka_flush(producer, static_cast<int>(std::min<long long>(timeoutMs, INT_MAX)));
    // Whatever is still queued after the flush counts as undelivered.
    const int undelivered = rd_kafka_outq_len(producer);
    if (undelivered > 0) {
        LOG4CPLUS_ERROR_FMT(logger, "%d Kafka messages could not be delivered within %lld ms",
                            undelivered, timeoutMs);
    } else {
        LOG4CPLUS_INFO_FMT(logger, "All queued Kafka messages delivered");
    }
}

}  // namespace tesc
