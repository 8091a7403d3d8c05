/*
 * Tests KafkaExporter against a mock Kafka cluster that each test gets for itself. The exporter is
 * set up with init, which takes a bootstrap address and six topic names. exportRecord writes the
 * record as indented JSON and enqueues it on the topic for its type, with the record's "udid" as
 * the message key. flushPending waits, up to a timeout, for queued messages to be delivered. Each
 * test calls these in that order and only then reads the cluster or the captured "exporters" log.
 * The library's delivery-report callback dr_msg_cb is also tested alone, with a logger passed as
 * its opaque argument.
 */
#include "exporters/KafkaExporter.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "support/FreePort.h"
#include "support/KafkaMock.h"
#include "support/LogCapture.h"

namespace {

using boost::property_tree::ptree;
using tesc::ExportRecordType;
using testing::HasSubstr;
using testsupport::KafkaMessage;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A generous upper bound; flushPending should return as soon as everything is delivered, so
// passing tests do not wait this long.
constexpr auto FLUSH_TIMEOUT = std::chrono::seconds(10);

// The brace list builds a ptree::value_type from the key and a leaf tree holding the value as
// data.
shared_ptree makeRecord(const Fields& fields) {
    auto record = boost::make_shared<ptree>();
    for (const auto& field : fields) {
        record->push_back({field.first, ptree(field.second)});
    }
    return record;
}

/// Topic names of one test; the mock cluster is the test's own, the names only keep the
/// six topics apart.
struct Topics {
    std::string flow = "t-flow";
    std::string endpoint = "t-endpoint";
    std::string interface = "t-interface";
    std::string osquery = "t-osquery";
    std::string processInfo = "t-processinfo";
    std::string zarnet = "t-zarnet";
};

// init takes the topics in a fixed order: flow, endpoint, interface, osquery, process info,
// zarnet.
void initExporter(tesc::KafkaExporter& exporter, const std::string& bootstrap,
                  const Topics& topics) {
    exporter.init(bootstrap, topics.flow, topics.endpoint, topics.interface, topics.osquery,
                  topics.processInfo, topics.zarnet);
}

/// Waits until the capture holds a message containing `text`, at most `timeout`.
bool waitForLog(const testsupport::LogCapture& log, const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Polls every 10 ms and returns false once the deadline has passed without the text showing
    // up.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!log.contains(text)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class KafkaExporterTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the log capture exists before the cluster and the
    // exporter start logging, and it is torn down last.
    testsupport::LogCapture log{"exporters"};
    testsupport::KafkaMock cluster;
    Topics topics;
};

TEST_F(KafkaExporterTest, RoutesEachTypeToItsTopicKeyedByUdid) {
    tesc::KafkaExporter exporter;
    initExporter(exporter, cluster.bootstrap(), topics);
    // The expected init line names five of the six topics; zarnet is not part of it.
    EXPECT_TRUE(
        log.contains("Initializing KafkaExporter with server=" + cluster.bootstrap() +
                     " flow=t-flow ep=t-endpoint if=t-interface od=t-osquery pi=t-processinfo"));

    struct Case {
        int type;
        std::string topic;
    };
    // Types 6, 7 and -1 have no topic of their own and are expected on the flow topic, like type
    // 0.
    const std::vector<Case> cases = {
        {0, topics.flow},    {1, topics.endpoint},    {2, topics.interface},
        {3, topics.osquery}, {4, topics.processInfo}, {5, topics.zarnet},
        {6, topics.flow},    {7, topics.flow},        {-1, topics.flow},
    };
    for (const auto& c : cases) {
        // Zarnet records carry no "udid": their key is empty.
        Fields fields{{"n", std::to_string(c.type)}};
        if (c.type != 5) {
            fields.push_back({"udid", "udid-" + std::to_string(c.type)});
        }
        exporter.exportRecord(static_cast<ExportRecordType>(c.type), makeRecord(fields));
    }
    exporter.flushPending(FLUSH_TIMEOUT);

    // Grouping by topic and then by key makes the comparison independent of the order the consumer
    // returned messages in; the "n" field identifies which record arrived.
    std::map<std::string, std::multimap<std::string, std::string>> received;  // topic: key, n
    for (const KafkaMessage& m :
         cluster.consumeAll({topics.flow, topics.endpoint, topics.interface, topics.osquery,
                             topics.processInfo, topics.zarnet})) {
        std::istringstream json(m.payload);
        ptree parsed;
        boost::property_tree::read_json(json, parsed);
        received[m.topic].emplace(m.key, parsed.get<std::string>("n"));
    }
    std::map<std::string, std::multimap<std::string, std::string>> expected;
    for (const auto& c : cases) {
        const std::string n = std::to_string(c.type);
        // Worked example: type -1 gives n "-1" and key "udid--1" on the flow topic; type 5 gives
        // an empty key on the zarnet topic.
        expected[c.topic].emplace(c.type == 5 ? "" : "udid-" + n, n);
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL), std::vector<std::string>{});
}

TEST_F(KafkaExporterTest, PayloadIsTheIndentedJsonOfTheWholeRecord) {
    tesc::KafkaExporter exporter;
    initExporter(exporter, cluster.bootstrap(), topics);
    auto record = makeRecord({
        {"fv", "3"},
        {"udid", "5E7A"},
        {"pn", "C:\\Program Files\\app \"x\".exe"},
        {"url", "http://h/p"},
        {"ctl", "a\tb\x01"},
        {"name", "caf\xc3\xa9"},
        {"empty", ""},
    });
    // The dotted path creates an "os" child holding two leaves, which the writer prints as a
    // nested object after the flat fields.
    record->put_child("os.family", ptree("linux"));
    record->put_child("os.version", ptree("6.1"));

    exporter.exportRecord(tesc::FLOW, record);
    exporter.flushPending(FLUSH_TIMEOUT);

    const auto messages = cluster.consumeAll(topics.flow);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].key, "5E7A");
    // Values stay strings, quotes and backslashes (and the writer's solidus) are escaped,
    // control characters become \u escapes, other bytes pass as they are.
    EXPECT_EQ(messages[0].payload,
              "{\n"
              "    \"fv\": \"3\",\n"
              "    \"udid\": \"5E7A\",\n"
              "    \"pn\": \"C:\\\\Program Files\\\\app \\\"x\\\".exe\",\n"
              "    \"url\": \"http:\\/\\/h\\/p\",\n"
              "    \"ctl\": \"a\\tb\\u0001\",\n"
              "    \"name\": \"caf\xc3\xa9\",\n"
              "    \"empty\": \"\",\n"
              "    \"os\": {\n"
              "        \"family\": \"linux\",\n"
              "        \"version\": \"6.1\"\n"
              "    }\n"
              "}\n");
    // The byte count in the enqueue log equals the exact payload size, so this also checks that
    // the logged size matches the JSON sent.
    const std::string enqueued = "% Enqueued message (" +
                                 std::to_string(messages[0].payload.size()) +
                                 " bytes) for topic t-flow\n";
    // front() works because the enqueue line is logged before any delivery report can be.
    EXPECT_EQ(log.messages(log4cplus::DEBUG_LOG_LEVEL).front(), enqueued);
    EXPECT_TRUE(log.contains("Message delivered (" + std::to_string(messages[0].payload.size()) +
                             " bytes, partition " + std::to_string(messages[0].partition) + ")\n"));
}

// The JSON writer rejects a root tree that has data, and any node that has both data and children.
// The third record shows that a failed export leaves the exporter able to produce more messages.
TEST_F(KafkaExporterTest, RecordTheJsonWriterRefusesThrowsAndProducesNothing) {
    tesc::KafkaExporter exporter;
    initExporter(exporter, cluster.bootstrap(), topics);
    auto valueAtRoot = boost::make_shared<ptree>("root value");
    auto valueAndChildren = makeRecord({{"udid", "u"}});
    valueAndChildren->put_child("a", ptree("x"));
    valueAndChildren->get_child("a").put("b", "y");

    EXPECT_THROW(exporter.exportRecord(tesc::FLOW, valueAtRoot),
                 boost::property_tree::json_parser_error);
    EXPECT_THROW(exporter.exportRecord(tesc::FLOW, valueAndChildren),
                 boost::property_tree::json_parser_error);
    exporter.exportRecord(tesc::FLOW, makeRecord({{"udid", "after"}}));
    exporter.flushPending(FLUSH_TIMEOUT);

    const auto messages = cluster.consumeAll(topics.flow);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].key, "after");
    EXPECT_EQ(messages[0].payload, "{\n    \"udid\": \"after\"\n}\n");
}

TEST_F(KafkaExporterTest, MissingTopicObjectsDropTheirRecordsWithAnError) {
    // librdkafka refuses topic names longer than 512 bytes: the interface topic and the ones
    // created after it stay missing.
    topics.interface = std::string(600, 'i');
    tesc::KafkaExporter exporter;
    initExporter(exporter, cluster.bootstrap(), topics);
    EXPECT_TRUE(log.contains(
        "% Failed to create topic object: Local: Invalid argument or configuration\n"));

    for (int type = 0; type <= 5; ++type) {
        exporter.exportRecord(static_cast<ExportRecordType>(type),
                              makeRecord({{"udid", "u" + std::to_string(type)}}));
    }
    exporter.flushPending(FLUSH_TIMEOUT);

    EXPECT_EQ(cluster.messageCount(topics.flow), 1);
    EXPECT_EQ(cluster.messageCount(topics.endpoint), 1);
    // Types 2 to 5 map to interface and the topics after it, none of which exist, so nothing
    // arrives on them.
    for (const std::string& topic : {topics.osquery, topics.processInfo, topics.zarnet}) {
        EXPECT_EQ(cluster.messageCount(topic), 0) << topic;
    }
    std::vector<std::string> errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    // Removes the first error, which comes from init; only the per-record drop messages remain to
    // compare.
    errors.erase(errors.begin());  // the topic object failure
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "No Kafka topic for record type 2: record dropped",
                          "No Kafka topic for record type 3: record dropped",
                          "No Kafka topic for record type 4: record dropped",
                          "No Kafka topic for record type 5: record dropped",
                      }));
}

TEST_F(KafkaExporterTest, FlushDeliversEverythingQueued) {
    tesc::KafkaExporter exporter;
    initExporter(exporter, cluster.bootstrap(), topics);
    // A queue of several thousand messages checks that one flushPending waits for all of them, not
    // just the first batch.
    constexpr int RECORDS = 5000;
    for (int i = 0; i < RECORDS; ++i) {
        exporter.exportRecord(tesc::FLOW, makeRecord({{"udid", "u"}, {"i", std::to_string(i)}}));
    }

    exporter.flushPending(FLUSH_TIMEOUT);

    EXPECT_TRUE(log.contains("All queued Kafka messages delivered"));
    EXPECT_EQ(cluster.messageCount(topics.flow), RECORDS);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL), std::vector<std::string>{});
}

TEST(KafkaExporterUnreachable, ProducerIsCreatedAndFlushReportsWhatWasNotDelivered) {
    testsupport::LogCapture log("exporters");
    // Nothing listens on this local port, so the client's connection attempts are refused.
    const std::string bootstrap = "127.0.0.1:" + std::to_string(freeTcpPort());
    tesc::KafkaExporter exporter;
    initExporter(exporter, bootstrap, Topics());

    for (int i = 0; i < 3; ++i) {
        exporter.exportRecord(tesc::ENDPOINT, makeRecord({{"udid", "u"}}));
    }
    // Enqueueing still succeeds with no broker reachable, because messages wait in the producer's
    // local queue.
    EXPECT_EQ(log.count("% Enqueued message"), 3u);
    // The library's own report of the refused connection reaches the exporter's logger.
    EXPECT_TRUE(waitForLog(log, "Connection refused"));

    // The short timeout makes flushPending give up, and its error reports how many of the three
    // messages are still undelivered.
    exporter.flushPending(std::chrono::milliseconds(200));
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL).back(),
              "3 Kafka messages could not be delivered within 200 ms");
}

TEST(KafkaExporterUnparsable, BrokerListThatNamesNoBrokerIsReported) {
    testsupport::LogCapture log("exporters");
    tesc::KafkaExporter exporter;

    // init accepts a broker list the client cannot parse; the problem shows up only as a warning
    // and a later error in the log.
    EXPECT_NO_THROW(initExporter(exporter, "http://broker:9092", Topics()));
    exporter.exportRecord(tesc::FLOW, makeRecord({{"udid", "u"}}));

    EXPECT_TRUE(waitForLog(log, "No brokers configured"));
    const auto warnings = log.messages(log4cplus::WARN_LOG_LEVEL);
    ASSERT_FALSE(warnings.empty());
    // Checks only that the warning names the address that failed to parse.
    EXPECT_THAT(warnings.front(), HasSubstr("\"http://broker:9092\" parse error"));
    exporter.flushPending(std::chrono::milliseconds(100));
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL).back(),
              "1 Kafka messages could not be delivered within 100 ms");
}

TEST(KafkaDeliveryReport, LogsThroughTheLoggerItIsGiven) {
    testsupport::LogCapture log("exporters.dr-test");
    log4cplus::Logger logger = log4cplus::Logger::getInstance("exporters.dr-test");
    // The zero-initialised message has err equal to no error, so the first two calls take the
    // success path.
    rd_kafka_message_t message{};
    message.len = 42;
    message.partition = 3;

    // With a null opaque argument the callback has no logger and logs nothing.
    tesc::dr_msg_cb(nullptr, &message, nullptr);
    EXPECT_TRUE(log.lines().empty());

    tesc::dr_msg_cb(nullptr, &message, &logger);
    // Setting err switches the callback to its failure path, which logs the library's text for the
    // error code.
    message.err = RD_KAFKA_RESP_ERR__MSG_TIMED_OUT;
    tesc::dr_msg_cb(nullptr, &message, &logger);

    EXPECT_EQ(log.messages(log4cplus::DEBUG_LOG_LEVEL),
              std::vector<std::string>{"Message delivered (42 bytes, partition 3)\n"});
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL),
              std::vector<std::string>{"Message delivery failed: Local: Message timed out\n"});
}

}  // namespace
