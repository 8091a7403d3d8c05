// quvexcollector as its own process exporting to a mock Kafka cluster hosted by
// quvexkafkamock, over loopback TCP; the topics are read back with a librdkafka consumer.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "AgentSimulator.h"
#include "IPFIXDecoder.h"
#include "filters/FlowFilter.h"
#include "integration/CollectorHarness.h"
#include "support/FreePort.h"
#include "support/KafkaMock.h"
#include "support/RecordingExporter.h"

namespace {

using integration::CollectorFiles;
using integration::TempDir;
using Bytes = std::vector<std::uint8_t>;

/// Brokers that answer this late keep every message queued in the collector for a while
/// after it was produced, so that a stop right after producing finds them still queued.
constexpr auto SLOW_BROKER_RTT = std::chrono::milliseconds(500);
constexpr auto EXIT_TIMEOUT = std::chrono::seconds(20);
constexpr const char ENQUEUED[] = "% Enqueued message (";

/// Topic names differ from the defaults, so that each must come from its own key.
const std::vector<std::pair<std::string, std::string>> TOPIC_KEYS = {
    {"flow_topic", "it-flow"},
    {"endpoint_topic", "it-endpoint"},
    {"interface_topic", "it-interface"},
    {"osquerydata_topic", "it-osquery"},
    {"processinfodata_topic", "it-processinfo"},
    {"zarnetdata_topic", "it-zarnet"},
};

std::string topicOf(tesc::ExportRecordType type) {
    const int index = type >= tesc::ENDPOINT && type <= tesc::ZARNET_DATA ? type : 0;
    return TOPIC_KEYS[static_cast<std::size_t>(index)].second;
}

std::string kafkaSection(const std::string& bootstrap, const std::string& type = "kafka") {
    std::ostringstream text;
    text << "{ \"type\": \"" << type << "\", \"bootstrap_server\": \"" << bootstrap << "\"";
    for (const auto& topic : TOPIC_KEYS) {
        text << ", \"" << topic.first << "\": \"" << topic.second << "\"";
    }
    text << " }";
    return text.str();
}

/// The collector's files, logging the exporter at DEBUG so that a test sees each record it
/// hands to the producer.
CollectorFiles writeFiles(const TempDir& dir, const std::string& config) {
    CollectorFiles files = integration::writeCollectorFiles(dir, config);
    files.logging = dir.write("quvexlog.conf", std::string(integration::CONSOLE_LOGGING) +
                                                   "log4cplus.logger.exporters=DEBUG\n");
    return files;
}

/// One message as the collector must produce it.
struct Produced {
    std::string topic;
    std::string key;
    std::string payload;
    bool operator<(const Produced& other) const {
        return std::tie(topic, key, payload) < std::tie(other.topic, other.key, other.payload);
    }
    bool operator==(const Produced& other) const {
        return topic == other.topic && key == other.key && payload == other.payload;
    }
};

std::ostream& operator<<(std::ostream& out, const Produced& p) {
    return out << p.topic << " key=" << p.key << "\n" << p.payload;
}

/// What the collector must produce for these messages: the records the decoder builds from
/// them, each as the JSON writer's indented text on its type's topic, keyed by "udid".
std::vector<Produced> expectedMessages(const std::vector<Bytes>& messages) {
    auto recorder = boost::make_shared<testsupport::RecordingExporter>();
    IPFIXDecoder decoder(recorder, tesc::FlowFilter::Builder().build());
    for (const auto& message : messages) {
        decoder.HandleReceivedData(reinterpret_cast<const char*>(message.data()), message.size());
    }
    std::vector<Produced> expected;
    for (const auto& exported : recorder->exported) {
        std::ostringstream json;
        boost::property_tree::write_json(json, *exported.record, true);
        expected.push_back(
            {topicOf(exported.type), exported.record->get<std::string>("udid", ""), json.str()});
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

std::vector<Produced> receivedMessages(const testsupport::KafkaMock& cluster) {
    std::vector<std::string> topics;
    for (const auto& topic : TOPIC_KEYS) {
        topics.push_back(topic.second);
    }
    std::vector<Produced> received;
    for (const auto& message : cluster.consumeAll(topics)) {
        received.push_back({message.topic, message.key, message.payload});
    }
    std::sort(received.begin(), received.end());
    return received;
}

/// Templates, then one data message of each kind (simple262 and every vrzFlow record type).
std::vector<Bytes> everyKind(agentsim::AgentSimulator& agent, std::size_t recordsEach) {
    std::vector<Bytes> messages = agent.templateMessages();
    for (const auto kind : agentsim::allKinds()) {
        messages.push_back(agent.dataMessage(kind, recordsEach));
    }
    return messages;
}

/// Templates, then one data message of `records` template-262 flows.
std::vector<Bytes> simpleFlows(agentsim::AgentSimulator& agent, std::size_t records) {
    std::vector<Bytes> messages = agent.templateMessages();
    messages.push_back(agent.dataMessage(agentsim::Kind::Simple262, records));
    return messages;
}

void sendAll(unsigned short port, const std::vector<Bytes>& messages) {
    const integration::UdpSender sender(port);
    for (const auto& message : messages) {
        sender.send(message);
    }
}

std::string describe(testsupport::ProcessRunner& collector) {
    return "stdout:\n" + collector.output() + "\nstderr:\n" + collector.errorOutput();
}

TEST(KafkaExport, EveryRecordReachesItsTopicAsIndentedJsonKeyedByUdid) {
    const testsupport::KafkaMock cluster(SLOW_BROKER_RTT);
    const TempDir dir;
    const unsigned short port = integration::freeIntakePort();
    const auto files =
        writeFiles(dir, integration::collectorConfig(port, kafkaSection(cluster.bootstrap())));
    auto collector = integration::startCollector(files);
    ASSERT_TRUE(collector);

    agentsim::AgentSimulator agent(7);
    const auto messages = everyKind(agent, 3);
    const auto expected = expectedMessages(messages);
    ASSERT_GT(expected.size(), 6u);
    sendAll(port, messages);

    // SIGTERM as soon as the last record was handed to the producer: the brokers have not
    // answered yet, so the stop finds every message still queued.
    ASSERT_TRUE(collector->waitForOutput(ENQUEUED, expected.size())) << describe(*collector);
    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0) << describe(*collector);

    const std::string output = collector->output();
    EXPECT_NE(output.find("Flushing "), std::string::npos) << output;
    EXPECT_NE(output.find("All queued Kafka messages delivered"), std::string::npos) << output;
    EXPECT_EQ(receivedMessages(cluster), expected);
}

TEST(KafkaExport, WorkersStoppedBySigtermDeliverWhatTheyQueued) {
    const testsupport::KafkaMock cluster(SLOW_BROKER_RTT);
    const TempDir dir;
    const unsigned short port = integration::freeIntakePort();
    const auto files = writeFiles(
        dir,
        integration::collectorConfig(port, kafkaSection(cluster.bootstrap()),
                                     R"("multiprocess": { "enabled": true, "numProcesses": 2 })"));
    auto collector = integration::startCollector(files, 2);
    ASSERT_TRUE(collector);

    agentsim::AgentSimulator agent(8);
    std::vector<Bytes> messages = agent.templateMessages();
    for (int i = 0; i < 20; ++i) {
        messages.push_back(agent.dataMessage(agentsim::Kind::Simple262, 0));
    }
    const auto expected = expectedMessages(messages);
    sendAll(port, messages);

    ASSERT_TRUE(collector->waitForOutput(ENQUEUED, expected.size())) << describe(*collector);
    // The daemon passes SIGTERM on to its workers, which end with quick_exit.
    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0) << describe(*collector);

    const std::string output = collector->output();
    EXPECT_NE(output.find("Flushing "), std::string::npos) << output;
    EXPECT_NE(output.find("All queued Kafka messages delivered"), std::string::npos) << output;
    EXPECT_EQ(cluster.messageCount("it-flow"), static_cast<std::int64_t>(expected.size()));
}

struct BrokerFailure {
    const char* name;
    std::string bootstrap;
    /// What librdkafka reports, through the collector's log.
    const char* report;
};

TEST(KafkaExport, BrokerThatCannotBeReachedIsReportedAndStopCountsTheLostRecords) {
    const BrokerFailure cases[] = {
        {"unreachable", "127.0.0.1:" + std::to_string(freeTcpPort()), "Connection refused"},
        {"unparsable", "http://broker:9092", "\"http://broker:9092\" parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const unsigned short port = integration::freeIntakePort();
        const auto files =
            writeFiles(dir, integration::collectorConfig(port, kafkaSection(c.bootstrap)));
        auto collector = integration::startCollector(files);
        ASSERT_TRUE(collector);
        // The producer is created all the same.
        EXPECT_NE(collector->output().find("Kafka exporter created successfully"),
                  std::string::npos);

        agentsim::AgentSimulator agent(9);
        sendAll(port, simpleFlows(agent, 3));
        EXPECT_TRUE(collector->waitForOutput(ENQUEUED, 3)) << describe(*collector);
        EXPECT_TRUE(collector->waitForOutput(c.report)) << describe(*collector);

        collector->sendSignal(SIGTERM);
        EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0) << describe(*collector);
        EXPECT_NE(
            collector->output().find("3 Kafka messages could not be delivered within 5000 ms"),
            std::string::npos)
            << describe(*collector);
    }
}

TEST(KafkaExport, TypeWithCapitalLetterIsUnknownAndNothingIsProduced) {
    const testsupport::KafkaMock cluster;
    const TempDir dir;
    const unsigned short port = integration::freeIntakePort();
    const auto files = writeFiles(
        dir, integration::collectorConfig(port, kafkaSection(cluster.bootstrap(), "Kafka")));
    auto collector = integration::startCollector(files);
    ASSERT_TRUE(collector);
    EXPECT_NE(collector->output().find(
                  "Unknown exporter type: 'Kafka'. Supported types are: kafka, syslog, hec"),
              std::string::npos)
        << describe(*collector);

    agentsim::AgentSimulator agent(10);
    sendAll(port, simpleFlows(agent, 3));
    EXPECT_TRUE(collector->waitForOutput("Exporter is null - cannot export flow record", 3))
        << describe(*collector);
    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0) << describe(*collector);

    EXPECT_EQ(collector->output().find("Initializing KafkaExporter"), std::string::npos);
    EXPECT_EQ(cluster.messageCount("it-flow"), 0);
}

}  // namespace
