// quvexcollector as its own process exporting to the project's HEC test endpoint over HTTP
// or HTTPS on loopback; the payloads the endpoint receives are checked event by event.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "AgentSimulator.h"
#include "IPFIXDecoder.h"
#include "filters/FlowFilter.h"
#include "integration/CollectorHarness.h"
#include "support/HecEndpoint.h"
#include "support/RecordingExporter.h"

namespace {

using integration::CollectorFiles;
using integration::TempDir;
using testsupport::HecEndpoint;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Checked twice: it must appear in each request's Authorization header, and it must never appear
// in the collector's output.
constexpr const char TOKEN[] = "it-token-0001";
// Body the endpoint sends back when a test configures its reply with respond().
constexpr const char SUCCESS[] = R"({"text":"Success","code":0})";
// Limit for every waitForExit call after SIGTERM or a fatal start.
constexpr auto EXIT_TIMEOUT = std::chrono::seconds(30);

// Values are inserted without escaping, so url and rootCA must not contain quotes. "hec_root_ca"
// is written only when rootCA is non-empty; the "no root CA" case relies on the key being absent.
// Example: hecSection(url, 4, 600000) gives a section with "hec_batch_size": 4 and
// "hec_batch_timeout": 600000 and no root CA key.
std::string hecSection(const std::string& url, int batchSize, int batchTimeoutMs,
                       const std::string& rootCA = "") {
    std::ostringstream text;
    text << R"({ "type": "hec", "hec_url": ")" << url << R"(", "hec_token": ")" << TOKEN
         << R"(", "hec_sourcetype": "it:st", "hec_index": "it_ix", "hec_batch_size": )" << batchSize
         << R"(, "hec_batch_timeout": )" << batchTimeoutMs;
    if (!rootCA.empty()) {
        text << R"(, "hec_root_ca": ")" << rootCA << '"';
    }
    text << " }";
    return text.str();
}

/// Sourcetype and index suffix of a record type.
std::pair<std::string, std::string> suffixes(tesc::ExportRecordType type) {
    // The default branch covers flow records and any type not listed, so an unmapped type gets the
    // flowdata suffixes.
    switch (type) {
        case tesc::ENDPOINT:
            return {":sysdata:v2", "_sysdata"};
        case tesc::INTERFACE:
            return {":ifdata:v2", "_ifdata"};
        case tesc::OSQUERY:
            return {":osquery:v2", "_osquery"};
        case tesc::PROCESS_INFO:
            return {":processinfodata:v2", "_processinfodata"};
        case tesc::ZARNET_DATA:
            return {":eve:v2", "_eve"};
        default:
            return {":flowdata:v2", "_flowdata"};
    }
}

/// The event the collector must post for one record: an event tree holding sourcetype,
/// index and the record, written compactly by the property-tree JSON writer.
std::string expectedEvent(tesc::ExportRecordType type, const shared_ptree& record) {
    // Keys are added in the order sourcetype, index, event. Events are compared as exact text, so
    // this order must match the collector's.
    boost::property_tree::ptree event;
    event.put("sourcetype", "it:st" + suffixes(type).first);
    event.put("index", "it_ix" + suffixes(type).second);
    event.add_child("event", *record);
    std::ostringstream out;
    // write_json ends its output with a newline even in compact mode; pop_back removes it, leaving
    // one event per string.
    boost::property_tree::write_json(out, event, false);
    std::string text = out.str();
    text.pop_back();
    return text;
}

/// What one simulated agent sends: its templates, then data messages of every kind.
struct Traffic {
    // Sent first, so the decoder knows the template layouts before any data arrives.
    std::vector<Bytes> templates;
    std::vector<Bytes> data;
};

// Builds `rounds` mixed data messages from one simulator, after its template messages.
Traffic makeTraffic(std::uint64_t seed, std::size_t rounds) {
    agentsim::AgentSimulator agent(seed);
    Traffic traffic;
    traffic.templates = agent.templateMessages();
    for (std::size_t i = 0; i < rounds; ++i) {
        traffic.data.push_back(agent.mixedMessage(false));
    }
    return traffic;
}

/// The events the collector must post for `messages`, decoded here with the same decoder
/// after `templates`.
std::vector<std::string> expectedEvents(const std::vector<Bytes>& templates,
                                        const std::vector<Bytes>& messages) {
    // The recorder captures, in export order, every record the decoder hands on.
    auto recorder = boost::make_shared<testsupport::RecordingExporter>();
    IPFIXDecoder decoder(recorder, tesc::FlowFilter::Builder().build());
    for (const auto& message : templates) {
        decoder.HandleReceivedData(reinterpret_cast<const char*>(message.data()), message.size());
    }
    // Anything exported while reading templates is discarded, so only records from `messages` are
    // expected.
    recorder->exported.clear();
    for (const auto& message : messages) {
        decoder.HandleReceivedData(reinterpret_cast<const char*>(message.data()), message.size());
    }
    std::vector<std::string> events;
    // Each recorded record becomes the exact text the endpoint's events() is compared against.
    for (const auto& exported : recorder->exported) {
        events.push_back(expectedEvent(exported.type, exported.record));
    }
    return events;
}

// Sends in vector order; callers send templates before data so the collector can decode the data.
void send(const integration::UdpSender& sender, const std::vector<Bytes>& messages) {
    for (const auto& message : messages) {
        sender.send(message);
    }
}

// Used where events can arrive across several requests in no fixed order.
std::vector<std::string> sorted(std::vector<std::string> events) {
    std::sort(events.begin(), events.end());
    return events;
}

/// One collector with an HEC exporter; the files live in the test's temporary directory.
class HecTest : public ::testing::Test {
  protected:
    // Rewrites the config files in `dir` on every call. The result is checked with ASSERT_TRUE, so
    // callers treat a null runner as a failed start.
    std::unique_ptr<testsupport::ProcessRunner> start(const std::string& exporter,
                                                      const std::string& extra = "") {
        files = integration::writeCollectorFiles(
            dir, integration::collectorConfig(port, exporter, extra));
        return integration::startCollector(files);
    }

    /// Waits until the collector's output holds `text` `count` times.
    static bool waitForLog(testsupport::ProcessRunner& collector, const std::string& text,
                           std::size_t count = 1) {
        // Fails after 20 seconds if the text has not appeared `count` times.
        return collector.waitForOutput(text, count, std::chrono::seconds(20));
    }

    TempDir dir;
    CollectorFiles files;
    // Declared before `sender` so that it is initialized first; the sender is built from this
    // port.
    unsigned short port = integration::freeIntakePort();
    integration::UdpSender sender{port};
};

// The batch size equals the expected event count and the batch timeout is 600000 ms, so only a
// full batch can trigger a post, and exactly one request must carry every event in decoding order.
TEST_F(HecTest, FullBatchArrivesAsExactEventsWithTheToken) {
    HecEndpoint endpoint;
    const Traffic traffic = makeTraffic(11, 3);
    const auto expected = expectedEvents(traffic.templates, traffic.data);
    // More than six events, so a single full batch holds records of several kinds.
    ASSERT_GT(expected.size(), 6u);

    auto collector = start(hecSection(endpoint.url(), static_cast<int>(expected.size()), 600000));
    ASSERT_TRUE(collector);
    send(sender, traffic.templates);
    send(sender, traffic.data);

    ASSERT_TRUE(endpoint.waitForRequests(1, 20s)) << collector->output();
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Splunk ") + TOKEN);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].events(), expected);
    // The request body must end with two newline characters.
    EXPECT_EQ(requests[0].body.substr(requests[0].body.size() - 2), "\n\n");
    // The token must never be written to the collector's log.
    EXPECT_EQ(collector->output().find(TOKEN), std::string::npos);

    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0);
}

// A batch size of 100000 is never reached, so only the 500 ms batch timeout can send the events,
// and the collector must keep running afterwards.
TEST_F(HecTest, PartialBatchLeavesOnceOldWithNoFurtherRecord) {
    HecEndpoint endpoint;
    const Traffic traffic = makeTraffic(12, 1);
    const auto expected = expectedEvents(traffic.templates, traffic.data);

    auto collector = start(hecSection(endpoint.url(), 100000, 500));
    ASSERT_TRUE(collector);
    send(sender, traffic.templates);
    send(sender, traffic.data);

    ASSERT_TRUE(endpoint.waitForRequests(1, 20s)) << collector->output();
    EXPECT_EQ(endpoint.events(), expected);
    EXPECT_TRUE(collector->running());
    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0);
}

TEST_F(HecTest, StopSendsThePartialBatchAndTheQueuedBatches) {
    HecEndpoint endpoint;
    endpoint.respond(200, SUCCESS, 200);
    const Traffic traffic = makeTraffic(13, 2);
    const auto expected = expectedEvents(traffic.templates, traffic.data);
    // A batch size that leaves the last records in a partial batch.
    std::size_t batchSize = 4;
    // Example: 12 expected events. 12 % 4 == 0 moves the size to 5; 12 % 5 == 2, so the batch size
    // stays 5, with two full batches and a partial batch of 2 events.
    while (expected.size() % batchSize == 0) {
        ++batchSize;
    }
    // At least two full batches must be queued before the stop, so that the stop has queued
    // batches to send as well as the partial batch.
    ASSERT_GE(expected.size() / batchSize, 2u);

    auto collector = start(hecSection(endpoint.url(), static_cast<int>(batchSize), 600000));
    ASSERT_TRUE(collector);
    send(sender, traffic.templates);
    send(sender, traffic.data);
    // Waits for one log line per full batch, for example 12 / 5 == 2, so SIGTERM finds them all
    // queued.
    ASSERT_TRUE(waitForLog(*collector, "Queued batch of " + std::to_string(batchSize) + " records",
                           expected.size() / batchSize));

    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0) << collector->output();
    // Every event must still arrive, and nothing may be reported as dropped.
    EXPECT_EQ(sorted(endpoint.events()), sorted(expected));
    EXPECT_EQ(collector->output().find("Dropped"), std::string::npos);
}

// The endpoint's reply is configured with a third argument of 120000. The collector must still
// exit within EXIT_TIMEOUT, and its log must give a dropped count equal to every expected record,
// including those in the request the endpoint already received.
TEST_F(HecTest, SilentCollectorHoldsTheStopOnlyBrieflyAndEveryLostRecordIsCounted) {
    HecEndpoint endpoint;
    endpoint.respond(200, SUCCESS, 120000);
    const Traffic traffic = makeTraffic(14, 2);
    const auto expected = expectedEvents(traffic.templates, traffic.data);

    auto collector = start(hecSection(endpoint.url(), 4, 600000));
    ASSERT_TRUE(collector);
    send(sender, traffic.templates);
    send(sender, traffic.data);
    ASSERT_TRUE(waitForLog(*collector, "Queued batch of 4 records", expected.size() / 4));
    // A first batch must reach the endpoint before SIGTERM is sent.
    ASSERT_TRUE(endpoint.waitForRequests(1, 20s));

    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0) << collector->output();
    EXPECT_NE(collector->output().find("Dropped " + std::to_string(expected.size()) +
                                       " unprocessed records during shutdown"),
              std::string::npos)
        << collector->output();
}

// The endpoint is stopped before the collector starts, so the first batch, sent by the 300 ms
// timeout, fails. The test expects that batch not to reach the endpoint once it is back: only the
// records of the second message may arrive.
TEST_F(HecTest, UnreachableCollectorCostsOneBatchAndTheNextArrivesOnceItIsBack) {
    HecEndpoint endpoint;
    endpoint.stop();
    const Traffic traffic = makeTraffic(15, 2);
    const std::vector<Bytes> first = {traffic.data[0]};
    const std::vector<Bytes> second = {traffic.data[1]};
    const auto expectedFirst = expectedEvents(traffic.templates, first);
    // Decoded after the first message as well, so the decoder holds the same state as the
    // collector's. The tail past expectedFirst.size() is the second message's events; for example,
    // 3 events from the first and 7 in total leave the last 4.
    const auto expectedSecond =
        expectedEvents(traffic.templates, {traffic.data[0], traffic.data[1]});

    auto collector = start(hecSection(endpoint.url(), 100000, 300));
    ASSERT_TRUE(collector);
    send(sender, traffic.templates);
    send(sender, first);
    ASSERT_TRUE(waitForLog(
        *collector, "failed to send batch of " + std::to_string(expectedFirst.size()) + " records"))
        << collector->output();
    // The failure log must include the connection error text.
    EXPECT_NE(collector->output().find("Couldn't connect to server"), std::string::npos);

    endpoint.start();
    send(sender, second);
    ASSERT_TRUE(endpoint.waitForRequests(1, 20s)) << collector->output();
    EXPECT_EQ(endpoint.events(),
              std::vector<std::string>(expectedSecond.begin() + expectedFirst.size(),
                                       expectedSecond.end()));
    EXPECT_TRUE(collector->running());
    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0);
}

// An HTTP URL with a root CA path, even one that does not exist, must only produce a warning. The
// path is not checked, and delivery goes ahead over HTTP.
TEST_F(HecTest, HttpUrlWithRootCaWarnsAndDeliversInClear) {
    HecEndpoint endpoint;
    const Traffic traffic = makeTraffic(16, 1);
    auto collector = start(hecSection(endpoint.url(), 100000, 200, "/nonexistent/ca.pem"));
    ASSERT_TRUE(collector);
    // The warning is expected in the output right after start, before any data is sent.
    EXPECT_NE(collector->output().find(
                  "WARN  exporters - Root CA path provided for HTTP URL - ignoring root CA "
                  "configuration"),
              std::string::npos)
        << collector->output();
    send(sender, traffic.templates);
    send(sender, traffic.data);
    ASSERT_TRUE(endpoint.waitForRequests(1, 20s)) << collector->output();
    EXPECT_EQ(endpoint.events(), expectedEvents(traffic.templates, traffic.data));
    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0);
}

/// An HTTPS endpoint whose certificate a test CA signed; the CA file as the collector
/// demands it (owner and group "quvex", mode 0400).
class HecHttpsTest : public HecTest {
  protected:
    // Skips unless service files can be made. The PKI files live in the test's temporary
    // directory, and the endpoint serves HTTPS with the server certificate and key.
    void SetUp() override {
        if (!testsupport::canMakeServiceFiles()) {
            GTEST_SKIP() << "needs root and the quvex account (scripts/install-deps)";
        }
        pki = std::make_unique<testsupport::HecTestPki>(dir.path());
        testsupport::makeServiceFile(pki->caCert);
        HecEndpoint::Options options;
        options.cert = pki->serverCert;
        options.key = pki->serverKey;
        // Created only after the skip check, so skipped tests never start an endpoint.
        endpoint = std::make_unique<HecEndpoint>(options);
    }

    std::unique_ptr<testsupport::HecTestPki> pki;
    std::unique_ptr<HecEndpoint> endpoint;
};

// The endpoint's certificate must verify against the configured CA file, and the events must match
// exactly.
TEST_F(HecHttpsTest, DeliversOverTlsWithTheRootCa) {
    const Traffic traffic = makeTraffic(17, 1);
    auto collector = start(hecSection(endpoint->url(), 100000, 200, pki->caCert));
    ASSERT_TRUE(collector);
    send(sender, traffic.templates);
    send(sender, traffic.data);
    ASSERT_TRUE(endpoint->waitForRequests(1, 20s)) << collector->output();
    EXPECT_EQ(endpoint->events(), expectedEvents(traffic.templates, traffic.data));
    collector->sendSignal(SIGTERM);
    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 0);
}

struct FatalCase {
    const char* name;
    /// Prepares the CA file; returns the "hec_root_ca" value.
    std::string (*rootCA)(const testsupport::HecTestPki& pki);
    std::string message;  // empty: "Root CA file access validation failed: " and the path
    // Text expected after "Solution: " in the log.
    const char* solution;
};

// All cases reuse one directory and one CA file; each case rebuilds the CA file before changing
// it. For each case the collector must exit with status 1, print the exact two-line error to
// stderr, log three FATAL lines and post nothing.
TEST_F(HecHttpsTest, UnusableTlsSetupEndsTheProcessWithItsSolution) {
    const FatalCase cases[] = {
        {"no root CA", [](const testsupport::HecTestPki&) { return std::string(); },
         "HTTPS URL requires a valid root CA path, but hec_root_ca is empty",
         "Provide valid hec_root_ca parameter in configuration"},
        {"mode 0444",
         [](const testsupport::HecTestPki& p) {
             // Mode 0444 rather than 0400 must fail the access check.
             testsupport::makeServiceFile(p.caCert, 0444);
             return p.caCert;
         },
         "", "Verify root CA file exists and has proper permissions"},
        {"owner root",
         [](const testsupport::HecTestPki& p) {
             testsupport::makeServiceFile(p.caCert, 0400);
             // Sets the owner to uid 0; a group id of -1 leaves the group unchanged.
             EXPECT_EQ(chown(p.caCert.c_str(), 0, static_cast<gid_t>(-1)), 0);
             return p.caCert;
         },
         "", "Verify root CA file exists and has proper permissions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rootCA = c.rootCA(*pki);
        // Example: an empty message with rootCA "/tmp/x/ca.pem" expects "Root CA file access
        // validation failed: /tmp/x/ca.pem".
        const std::string message =
            c.message.empty() ? "Root CA file access validation failed: " + rootCA : c.message;
        files = integration::writeCollectorFiles(
            dir, integration::collectorConfig(port, hecSection(endpoint->url(), 10, 200, rootCA)));
        auto collector = integration::runCollector(files);

        EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 1);
        EXPECT_EQ(collector->errorOutput(), "Error: " + message + "\nCheck logs for details.\n");
        const std::string log = collector->output();
        EXPECT_NE(log.find("FATAL config - Critical HEC Exporter Error"), std::string::npos) << log;
        EXPECT_NE(log.find("FATAL root - Error: " + message), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("FATAL root - Solution: ") + c.solution), std::string::npos)
            << log;
        EXPECT_EQ(endpoint->requests().size(), 0u);
    }
}

// Two workers each fail on the HTTPS URL with no root CA. The daemon's exit status must equal the
// number of failed workers, 2.
TEST_F(HecHttpsTest, EveryWorkerEndsOnTheFatalErrorAndTheDaemonCountsThem) {
    files = integration::writeCollectorFiles(
        dir,
        integration::collectorConfig(port, hecSection(endpoint->url(), 10, 200),
                                     R"("multiprocess": {"enabled": true, "numProcesses": 2})"));
    auto collector = integration::runCollector(files);

    EXPECT_EQ(collector->waitForExit(EXIT_TIMEOUT), 2);
    const std::string message = "HTTPS URL requires a valid root CA path, but hec_root_ca is empty";
    const std::string errors = collector->errorOutput();
    // The workers are numbered 0 and 1; each must report the error on stderr and in the log.
    for (const char* child : {"0", "1"}) {
        SCOPED_TRACE(child);
        EXPECT_NE(errors.find(std::string("Child ") + child + " Error: " + message + "\n"),
                  std::string::npos)
            << errors;
        EXPECT_NE(collector->output().find(std::string("Child ") + child +
                                           ": Critical HECExporter error: " + message),
                  std::string::npos);
    }
    EXPECT_EQ(
        testsupport::countOccurrences(
            collector->output(), "Solution: Provide valid hec_root_ca parameter in configuration"),
        4u);  // the factory's and the worker's line, in each of the two workers
}

}  // namespace
