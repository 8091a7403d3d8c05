/*
 * Tests for HECExporter, run against a local collector endpoint and a capture of the "exporters"
 * logger. They cover the payload bytes, how record types map to sourcetype and index, batching by
 * size and by age, HTTP status handling, the queue bound, TLS root CA checks, shutdown flushing
 * and the write callback. Sending happens on a worker thread, so most tests export records and
 * then wait on the endpoint's request list or on a log line. Log lines and exception texts are
 * matched exactly, so their wording is part of what is tested.
 */
#include "exporters/HECExporter.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "support/HecEndpoint.h"
#include "support/LogCapture.h"

namespace tesc {
namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using namespace std::chrono_literals;

// Used with messages(level) to pick out only the warnings or only the errors that were captured.
constexpr int kWarn = log4cplus::WARN_LOG_LEVEL;
constexpr int kError = log4cplus::ERROR_LOG_LEVEL;

// Besides being sent, the token is checked to never show up in any captured log line.
const char* const TOKEN = "tok-123";
// A normal collector reply. Tests that first set a delay or an error use it to put the endpoint
// back to quick success.
const char* const SUCCESS = R"({"text":"Success","code":0})";

// Every field becomes a string leaf, appended in order, and the ptree keeps that order in its
// JSON. For example {{"a","1"},{"b","x"}} is written as {"a":"1","b":"x"}. A repeated key is kept
// as a second child, not merged.
shared_ptree makeRecord(std::initializer_list<std::pair<const char*, std::string>> fields) {
    auto record = boost::make_shared<ptree>();
    for (const auto& field : fields) {
        record->push_back(ptree::value_type(field.first, ptree(field.second)));
    }
    return record;
}

/// The event as the property-tree JSON writer writes an event tree holding the record.
std::string referenceEvent(const std::string& sourcetype, const std::string& index,
                           const ptree& record) {
    // The order of these calls fixes the key order sourcetype, index, event. The exporter's output
    // is compared to this byte for byte.
    ptree event;
    event.put("sourcetype", sourcetype);
    event.put("index", index);
    event.add_child("event", record);
    std::ostringstream out;
    // false asks the writer for compact output with no indentation.
    boost::property_tree::write_json(out, event, false);
    std::string text = out.str();
    text.pop_back();  // the writer's line feed; the payload separates events with two
    return text;
}

// Polls every 10 ms because the worker thread writes these lines. It returns false once the
// deadline passes, so a caller can ASSERT on it instead of hanging.
bool waitForLog(const testsupport::LogCapture& log, const std::string& text,
                std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!log.contains(text)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Each test gets a new endpoint and log capture. The exporter from make() is a local in the test,
// so it is destroyed before these members.
class HECExporterTest : public ::testing::Test {
  protected:
    // The default 60-second timeout keeps partial batches from being sent by age during a test. An
    // empty rootCA means no CA for the http endpoint. "st" and "ix" are the prefixes that each
    // record type extends.
    std::unique_ptr<HECExporter> make(size_t batchSize, int timeoutMs = 60000,
                                      const std::string& rootCA = "") {
        return std::make_unique<HECExporter>(endpoint.url(), TOKEN, "st", "ix", rootCA, batchSize,
                                             timeoutMs);
    }

    testsupport::LogCapture log{"exporters"};
    testsupport::HecEndpoint endpoint;
};

// With batch size 2, the second record fills the batch, so both events go out in one request.
TEST_F(HECExporterTest, PostsCompactEventsWithTheHeaders) {
    auto exporter = make(2);
    exporter->exportRecord(ENDPOINT, makeRecord({{"a", "1"}, {"b", "x/y\"q"}}));
    // An empty ptree has neither a value nor children, so its event is written as "".
    exporter->exportRecord(ZARNET_DATA, boost::make_shared<ptree>());

    // The body shows the writer's escaping of / as \/ and " as \". Each event is followed by two
    // line feeds, including the last one.
    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    const auto request = endpoint.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/services/collector/event");
    EXPECT_EQ(request.body,
              "{\"sourcetype\":\"st:sysdata:v2\",\"index\":\"ix_sysdata\","
              "\"event\":{\"a\":\"1\",\"b\":\"x\\/y\\\"q\"}}\n\n"
              "{\"sourcetype\":\"st:eve:v2\",\"index\":\"ix_eve\",\"event\":\"\"}\n\n");
    EXPECT_EQ(request.header("Authorization"), std::string("Splunk ") + TOKEN);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // There must be no Expect header, and Content-Length must equal the exact body size.
    EXPECT_FALSE(request.hasHeader("Expect"));
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_TRUE(waitForLog(log, "Worker 0 successfully sent batch of 2 records"));
    EXPECT_EQ(log.count(TOKEN), 0u);
}

// Types outside the listed cases (6, 9 and -1 in the table) get the same route as type 0. The
// batch size equals the table size, so all nine events arrive in one request, in the order they
// were exported.
TEST_F(HECExporterTest, EachRecordTypeGetsItsSourcetypeAndIndexSuffix) {
    struct Route {
        int type;
        const char* sourcetype;
        const char* index;
    };
    const Route routes[] = {
        {0, "st:flowdata:v2", "ix_flowdata"},
        {1, "st:sysdata:v2", "ix_sysdata"},
        {2, "st:ifdata:v2", "ix_ifdata"},
        {3, "st:osquery:v2", "ix_osquery"},
        {4, "st:processinfodata:v2", "ix_processinfodata"},
        {5, "st:eve:v2", "ix_eve"},
        {6, "st:flowdata:v2", "ix_flowdata"},
        {9, "st:flowdata:v2", "ix_flowdata"},
        {-1, "st:flowdata:v2", "ix_flowdata"},
    };
    // std::size of the array is 9, so the ninth export fills the batch and sends it.
    auto exporter = make(std::size(routes));
    for (const auto& route : routes) {
        exporter->exportRecord(static_cast<ExportRecordType>(route.type),
                               makeRecord({{"n", std::to_string(route.type)}}));
    }
    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    const auto events = endpoint.events();
    ASSERT_EQ(events.size(), std::size(routes));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(routes[i].type);
        EXPECT_EQ(events[i], std::string("{\"sourcetype\":\"") + routes[i].sourcetype +
                                 "\",\"index\":\"" + routes[i].index + "\",\"event\":{\"n\":\"" +
                                 std::to_string(routes[i].type) + "\"}}");
    }
}

// Each record's event must equal what referenceEvent writes for the same record inside an event
// tree. The batch holds the four records plus the unwritable one, so the fifth export is what
// sends it.
TEST_F(HECExporterTest, RecordsOfEveryShapeAreWrittenAsInsideAnEventTree) {
    std::vector<ptree> records;
    ptree nested;
    // put splits the path on the dot, so this nests b inside a.
    nested.put("a.b", "c");
    // A tab, a two-byte UTF-8 character and a backslash exercise the writer's escaping.
    nested.put("d", "e\t\xc3\xa9\\");
    records.push_back(nested);
    records.push_back(ptree("text only"));
    ptree unnamed;
    // Children with empty keys are written as a JSON array, here ["x","y"].
    unnamed.push_back(ptree::value_type("", ptree("x")));
    unnamed.push_back(ptree::value_type("", ptree("y")));
    records.push_back(unnamed);
    ptree keyWithDot;
    // push_back does not split on dots, so "k.1" stays a single key.
    keyWithDot.push_back(ptree::value_type("k.1", ptree("v")));
    records.push_back(keyWithDot);

    auto exporter = make(records.size() + 1);
    std::vector<std::string> expected;
    for (const auto& record : records) {
        exporter->exportRecord(OSQUERY, boost::make_shared<ptree>(record));
        expected.push_back(referenceEvent("st:osquery:v2", "ix_osquery", record));
    }
    // A record with both a value and fields has no JSON form: it alone is left out.
    auto unwritable = makeRecord({{"f", "1"}});
    // Setting data on a tree that already has a child gives a record with both a value and fields.
    unwritable->data() = "value";
    exporter->exportRecord(OSQUERY, unwritable);

    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    EXPECT_EQ(endpoint.events(), expected);
    // Index 4 is the record's place in the batch. It is logged once, and the other four events of
    // the same batch still go out.
    EXPECT_EQ(log.count("Exception formatting record at index 4: "), 1u);
    EXPECT_EQ(expected[1],
              R"({"sourcetype":"st:osquery:v2","index":"ix_osquery","event":"text only"})");
}

// With batch size 3, nothing is queued until the third record. The "Queued batch" line is checked
// with no wait, so it is written during the exportRecord call that fills the batch.
TEST_F(HECExporterTest, BatchIsQueuedWhenFullAndNotBefore) {
    auto exporter = make(3);
    exporter->exportRecord(FLOW, makeRecord({{"i", "1"}}));
    exporter->exportRecord(FLOW, makeRecord({{"i", "2"}}));
    EXPECT_EQ(log.count("Queued batch"), 0u);

    exporter->exportRecord(FLOW, makeRecord({{"i", "3"}}));
    EXPECT_EQ(log.count("Queued batch of 3 records"), 1u);
    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    EXPECT_EQ(endpoint.requests().at(0).events().size(), 3u);
}

// The endpoint is shared by the three iterations, so `before` offsets into its request list. The
// exporter is a loop local and is destroyed at the end of each iteration.
TEST_F(HECExporterTest, SizeZeroOrTimeoutOfZeroOrLessSendsEveryRecordAlone) {
    const std::pair<size_t, int> settings[] = {{0, 60000}, {100, 0}, {100, -5}};
    for (const auto& setting : settings) {
        SCOPED_TRACE(testing::Message() << setting.first << " " << setting.second);
        const std::size_t before = endpoint.requests().size();
        auto exporter = make(setting.first, setting.second);
        exporter->exportRecord(FLOW, makeRecord({{"i", "1"}}));
        exporter->exportRecord(FLOW, makeRecord({{"i", "2"}}));
        ASSERT_TRUE(endpoint.waitForRequests(before + 2, 15s));
        const auto requests = endpoint.requests();
        EXPECT_EQ(requests[before].events().size(), 1u);
        EXPECT_EQ(requests[before + 1].events().size(), 1u);
    }
}

TEST_F(HECExporterTest, PartialBatchIsSentOnceOldEvenWithoutFurtherRecords) {
    // Neither record fills the 100-record batch. The request can only come from the 300 ms age
    // limit, and no further exportRecord call is made to trigger it.
    auto exporter = make(100, 300);
    const auto start = std::chrono::steady_clock::now();
    exporter->exportRecord(FLOW, makeRecord({{"i", "1"}}));
    exporter->exportRecord(FLOW, makeRecord({{"i", "2"}}));
    EXPECT_EQ(log.count("Queued batch"), 0u);

    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    // At least 300 ms must have passed since before the first record was exported.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(endpoint.requests().at(0).events().size(), 2u);

    // The next batch gets its own deadline.
    exporter->exportRecord(FLOW, makeRecord({{"i", "3"}}));
    // Record 3 starts a new batch whose age is counted from its own start, so it goes out alone.
    ASSERT_TRUE(endpoint.waitForRequests(2, 15s));
    EXPECT_EQ(endpoint.requests().at(1).events().size(), 1u);
}

// One collector reply and the error lines the exporter must log for it.
struct StatusCase {
    int status;
    const char* body;
    std::vector<std::string> errors;  // between "HTTP error" and the worker's failure line
};

TEST_F(HECExporterTest, OnlyStatus200CountsAsSentAndEachErrorIsExplained) {
    // A 150-character value makes the payload longer than 100 characters, so the 'No data' case
    // shows the sample cut to its first 100 characters, followed by "...".
    const std::string value(150, 'x');
    const std::string payload =
        R"({"sourcetype":"st:flowdata:v2","index":"ix_flowdata","event":{"k":")" + value +
        "\"}}\n\n";
    // Any status but 200 is a failure, including 201 and 204. The last case is the 'No data' body
    // with a space after the colon, and it gets the unknown-error line: known 400 bodies are
    // recognized only in the exact form listed above.
    const StatusCase cases[] = {
        {201, R"({"text":"Created"})", {"Unexpected HTTP error code: 201"}},
        {204, "", {"Unexpected HTTP error code: 204"}},
        {500, "oops", {"Unexpected HTTP error code: 500"}},
        {401, R"({"text":"Invalid token","code":4})", {"Authentication failure - Check HEC token"}},
        {403,
         R"({"text":"Forbidden","code":9})",
         {"Authorization failure - Check token permissions"}},
        {400,
         R"({"text":"No data","code":5})",
         {"Splunk reports 'No data' - Check payload format",
          "Payload sample: " + payload.substr(0, 100) + "..."}},
        {400,
         R"({"text":"Invalid data format","code":6})",
         {"Splunk reports 'Invalid data format' - Check JSON structure"}},
        {400,
         R"({"text":"Incorrect index","code":7,"invalid-event-number":0})",
         {"Splunk reports 'Incorrect index' - Check index name"}},
        {400,
         R"({"text":"Data channel is missing","code":10})",
         {"Splunk reports 'Data channel is missing' - Check event structure"}},
        {400,
         R"({"text":"No data","code": 5})",
         {R"(Bad request with unknown error: {"text":"No data","code": 5})"}},
    };
    auto exporter = make(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
        // The reply applies to the requests that follow. Clearing the log leaves only this case's
        // error lines, in the order they were written.
        endpoint.respond(c.status, c.body);
        log.clear();
        exporter->exportRecord(FLOW, makeRecord({{"k", value}}));
        ASSERT_TRUE(waitForLog(log, "Worker 0 failed to send batch of 1 records"));
        std::vector<std::string> expected = {"HTTP error " + std::to_string(c.status) + ": " +
                                             c.body};
        expected.insert(expected.end(), c.errors.begin(), c.errors.end());
        expected.push_back("Worker 0 failed to send batch of 1 records");
        EXPECT_EQ(log.messages(kError), expected);
        EXPECT_EQ(log.count("successfully sent"), 0u);
        // A failed send still posted the full payload, so the expected lines describe a real round
        // trip.
        EXPECT_EQ(endpoint.requests().back().body, payload);
    }

    // A 200 after all those failures is logged as success with no errors, so failures do not leave
    // the exporter broken.
    endpoint.respond(200, SUCCESS);
    log.clear();
    exporter->exportRecord(FLOW, makeRecord({{"k", value}}));
    ASSERT_TRUE(waitForLog(log, "Worker 0 successfully sent batch of 1 records"));
    EXPECT_TRUE(log.messages(kError).empty());
}

// While the endpoint is stopped, the connection fails and that batch is dropped. Once it is back,
// the endpoint receives only the later record, so the failed batch is never retried.
TEST_F(HECExporterTest, UnreachableCollectorLosesOneBatchAndTheNextGoesThroughWhenBack) {
    auto exporter = make(1);
    endpoint.stop();
    exporter->exportRecord(FLOW, makeRecord({{"i", "lost"}}));
    ASSERT_TRUE(waitForLog(log, "Worker 0 failed to send batch of 1 records"));
    EXPECT_TRUE(
        log.contains("curl_easy_perform() failed: Couldn't connect to server (Error Code: 7)"));

    endpoint.start();
    exporter->exportRecord(FLOW, makeRecord({{"i", "kept"}}));
    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    EXPECT_EQ(endpoint.events(),
              std::vector<std::string>{
                  R"({"sourcetype":"st:flowdata:v2","index":"ix_flowdata","event":{"i":"kept"}})"});
}

TEST_F(HECExporterTest, FullQueueDropsTheOldestBatchWithAWarning) {
    // The 4-second reply delay keeps the first batch in flight while later batches pile up in the
    // queue.
    endpoint.respond(200, SUCCESS, 4000);
    auto exporter = make(2);
    // The bound counts queued records, not batches. After 2,3 and 4,5 are queued there are 4
    // records. Adding 6,7 would make 6, which is over 5, so the oldest queued batch (2,3) is
    // dropped.
    exporter->setMaxQueuedRecords(5);
    int next = 0;
    auto sendBatch = [&] {
        for (int i = 0; i < 2; ++i) {
            exporter->exportRecord(FLOW, makeRecord({{"i", std::to_string(next++)}}));
        }
    };
    sendBatch();  // records 0, 1: in flight
    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    sendBatch();  // 2, 3
    sendBatch();  // 4, 5
    EXPECT_EQ(log.messages(kWarn).size(), 0u);
    sendBatch();  // 6, 7: six queued records would pass the bound of five
    EXPECT_EQ(log.messages(kWarn),
              std::vector<std::string>{"HEC queue limit of 5 records reached - dropped 1 oldest "
                                       "queued batches with 2 records"});
    // Back to quick replies, so the two batches still queued are sent without the delay.
    endpoint.respond(200, SUCCESS);

    ASSERT_TRUE(endpoint.waitForRequests(3, 15s));
    std::vector<std::string> received;
    for (const auto& event : endpoint.events()) {
        // Takes the one character after "i":". This works because every index here is a single
        // digit.
        received.push_back(event.substr(event.find("\"i\":\"") + 5, 1));
    }
    // The in-flight batch and the two newest batches arrive; only 2 and 3 are missing.
    EXPECT_EQ(received, (std::vector<std::string>{"0", "1", "4", "5", "6", "7"}));
}

TEST_F(HECExporterTest, HttpUrlWithRootCaWarnsAndSendsWithoutTls) {
    // The CA path does not exist, yet construction succeeds, because an http URL ignores the root
    // CA.
    auto exporter = make(1, 60000, "/nonexistent/ca.pem");
    EXPECT_TRUE(
        log.contains("Root CA path provided for HTTP URL - ignoring root CA configuration"));
    EXPECT_TRUE(log.contains("HTTP connection configured - root CA validation bypassed"));
    exporter->exportRecord(FLOW, makeRecord({{"i", "1"}}));
    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    EXPECT_TRUE(waitForLog(log, "Worker 0 successfully sent batch of 1 records"));
}

// One TLS setup failure: its inputs and the type, message and solution the thrown exception must
// carry.
struct FatalCase {
    const char* url;
    const char* rootCA;
    HECExporterFatalException::ErrorType type;
    const char* message;
    const char* solution;
};

TEST(HECExporterSetup, UnusableTlsSetupThrowsTheFatalException) {
    const FatalCase cases[] = {
        {"https://127.0.0.1:9/x", "", HECExporterFatalException::MISSING_ROOT_CA,
         "HTTPS URL requires a valid root CA path, but hec_root_ca is empty",
         "Provide valid hec_root_ca parameter in configuration"},
        {"https://127.0.0.1:9/x", "/nonexistent/ca.pem",
         HECExporterFatalException::ROOT_CA_ACCESS_FAILED,
         "Root CA file access validation failed: /nonexistent/ca.pem",
         "Verify root CA file exists and has proper permissions"},
        {"HTTPS://127.0.0.1:9/x", "", HECExporterFatalException::UNSUPPORTED_URL_SCHEME,
         "Unsupported URL scheme: HTTPS://127.0.0.1:9/x",
         "Use http:// or https:// URL scheme for HEC endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // TEST has no fixture, so each case makes its own capture. A new capture per case keeps
        // cases from seeing each other's lines.
        testsupport::LogCapture log("exporters");
        try {
            HECExporter exporter(c.url, TOKEN, "st", "ix", c.rootCA, 1, 1000);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "constructed";
        } catch (const HECExporterFatalException& e) {
            EXPECT_EQ(e.getErrorType(), c.type);
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.getSolution(), c.solution);
        }
        EXPECT_EQ(log.messages(kError),
                  (std::vector<std::string>{
                      std::string("Failed to configure SSL for worker 0: ") + c.message,
                      std::string("Exception during initialization: ") + c.message}));
        EXPECT_FALSE(log.contains("HECExporter initialized successfully!"));
    }
}

// Empty URL, empty token and a non-http scheme each throw std::invalid_argument and log exactly
// one error line, whose wording differs from the exception text.
TEST(HECExporterSetup, ConstructorRejectsMissingOrSchemelessSettings) {
    struct Case {
        const char* url;
        const char* token;
        const char* error;
        const char* logged;
    };
    const Case cases[] = {
        {"", TOKEN, "HECExporter URL cannot be empty", "HECExporter constructed with empty URL"},
        {"http://h", "", "HECExporter token cannot be empty",
         "HECExporter initialization failed: Token cannot be empty"},
        {"ftp://h", TOKEN, "HECExporter URL must start with http:// or https://",
         "HECExporter initialization failed: URL must start with http:// or https://. Provided "
         "URL: ftp://h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testsupport::LogCapture log("exporters");
        try {
            HECExporter exporter(c.url, c.token, "st", "ix", "", 1, 1000);
            ADD_FAILURE() << "constructed";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(log.messages(kError), std::vector<std::string>{c.logged});
    }
}

// Threads count against the process limit of their user, which root ignores: a child
// that has become "quvex" with a limit of zero cannot start the transport thread.
TEST(HECExporterSetup, NoTransportThreadMeansNoExporter) {
    // Skipped unless the process can create service files and the account exists.
    if (!testsupport::canMakeServiceFiles()) {
        GTEST_SKIP() << "needs root and the quvex account (scripts/install-deps)";
    }
    const passwd* account = getpwnam("quvex");
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;

    // The fork keeps the change of identity and the process limit inside the child; the parent
    // test process is unaffected.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Child exit codes: 10 means the setup calls failed, 11 means the exporter was built, 12
        // means a different runtime_error, and 0 is the expected failure.
        int code = 10;
        const rlimit none{0, 0};
        // setgid comes first because once setuid drops root, changing the group is no longer
        // allowed.
        if (setgid(gid) == 0 && setuid(uid) == 0 && setrlimit(RLIMIT_NPROC, &none) == 0) {
            try {
                HECExporter exporter("http://127.0.0.1:9/x", TOKEN, "st", "ix", "", 1, 1000);
                code = 11;
            } catch (const std::runtime_error& e) {
                code = std::string(e.what()) == "No HEC transport thread could be started" ? 0 : 12;
            }
        }
        // _exit ends the child without running destructors or exit handlers copied from the parent
        // test process.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here rather than being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/// An HTTPS endpoint with a certificate from a test CA, and that CA as a service file.
class HECExporterHttpsTest : public ::testing::Test {
  protected:
    // Each test gets its own temporary directory for the test PKI. Both CA certificates are made
    // service files so either can be given as hec_root_ca, and the endpoint serves with the server
    // certificate and key.
    void SetUp() override {
        if (!testsupport::canMakeServiceFiles()) {
            GTEST_SKIP() << "needs root and the quvex account (scripts/install-deps)";
        }
        dir = fs::temp_directory_path() / fs::unique_path("quvex-hec-pki-%%%%-%%%%");
        fs::create_directories(dir);
        pki = std::make_unique<testsupport::HecTestPki>(dir.string());
        testsupport::makeServiceFile(pki->caCert);
        testsupport::makeServiceFile(pki->otherCaCert);
        testsupport::HecEndpoint::Options options;
        options.cert = pki->serverCert;
        options.key = pki->serverKey;
        endpoint = std::make_unique<testsupport::HecEndpoint>(options);
    }
    void TearDown() override {
        // The endpoint is stopped before the directory holding its certificate and key is removed.
        // The error_code overload keeps a failed removal from throwing in TearDown.
        endpoint.reset();
        boost::system::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::unique_ptr<HECExporter> make(const std::string& rootCA) {
        // Batch size 1 sends every record in its own request right away.
        return std::make_unique<HECExporter>(endpoint->url(), TOKEN, "st", "ix", rootCA, 1, 60000);
    }

    testsupport::LogCapture log{"exporters"};
    fs::path dir;
    std::unique_ptr<testsupport::HecTestPki> pki;
    std::unique_ptr<testsupport::HecEndpoint> endpoint;
};

TEST_F(HECExporterHttpsTest, SendsOverTlsTrustingOnlyTheRootCa) {
    auto exporter = make(pki->caCert);
    exporter->exportRecord(FLOW, makeRecord({{"i", "1"}}));
    ASSERT_TRUE(endpoint->waitForRequests(1, 15s)) << endpoint->errorLog();
    EXPECT_EQ(endpoint->requests().at(0).header("Authorization"), std::string("Splunk ") + TOKEN);
    EXPECT_TRUE(waitForLog(log, "Worker 0 successfully sent batch of 1 records"));

    // A CA that did not sign the endpoint's certificate: no request gets through.
    auto untrusting = make(pki->otherCaCert);
    untrusting->exportRecord(FLOW, makeRecord({{"i", "2"}}));
    ASSERT_TRUE(waitForLog(log, "Worker 0 failed to send batch of 1 records"));
    EXPECT_TRUE(log.contains("(Error Code: 60)"));
    EXPECT_EQ(endpoint->requests().size(), 1u);
}

TEST_F(HECExporterHttpsTest, RootCaIsCheckedAgainBeforeEveryRequest) {
    auto exporter = make(pki->caCert);
    // Changing the mode after construction makes the check fail only at send time, which shows the
    // file is checked again for each request. Mode 0644 is refused here and 0400 is accepted
    // below.
    ASSERT_EQ(chmod(pki->caCert.c_str(), 0644), 0);
    exporter->exportRecord(FLOW, makeRecord({{"i", "refused"}}));
    ASSERT_TRUE(waitForLog(log, "Worker 0 failed to send batch of 1 records"));
    EXPECT_TRUE(
        log.contains("Failed to configure SSL for request: Root CA file access validation "
                     "failed: " +
                     pki->caCert));

    ASSERT_EQ(chmod(pki->caCert.c_str(), 0400), 0);
    exporter->exportRecord(FLOW, makeRecord({{"i", "sent"}}));
    ASSERT_TRUE(endpoint->waitForRequests(1, 15s)) << endpoint->errorLog();
    // Only the second record arrives, so the refused record is dropped and not retried.
    EXPECT_EQ(endpoint->requests().size(), 1u);
    EXPECT_NE(endpoint->requests().at(0).body.find("\"sent\""), std::string::npos);
}

TEST_F(HECExporterHttpsTest, RootCaOfTheWrongModeOrOwnerIsFatal) {
    // makeServiceFile recreates the file each time, so the two cases do not stack. Giving the file
    // to uid 0 (the group is left as it is by -1) or setting mode 0440 both make the constructor
    // throw ROOT_CA_ACCESS_FAILED.
    for (const bool wrongOwner : {false, true}) {
        SCOPED_TRACE(wrongOwner);
        testsupport::makeServiceFile(pki->caCert);
        if (wrongOwner) {
            ASSERT_EQ(chown(pki->caCert.c_str(), 0, static_cast<gid_t>(-1)), 0);
        } else {
            ASSERT_EQ(chmod(pki->caCert.c_str(), 0440), 0);
        }
        try {
            make(pki->caCert);
            ADD_FAILURE() << "constructed";
        } catch (const HECExporterFatalException& e) {
            EXPECT_EQ(e.getErrorType(), HECExporterFatalException::ROOT_CA_ACCESS_FAILED);
        }
    }
}

// Five records with batch size 2 make two full batches and a partial of one. flushPending also
// sends the partial, giving 3 requests and 5 events. A 200 ms reply delay fits well within 10 s.
TEST_F(HECExporterTest, FlushPendingSendsThePartialAndTheQueuedBatches) {
    endpoint.respond(200, SUCCESS, 200);
    auto exporter = make(2);
    for (int i = 0; i < 5; ++i) {
        exporter->exportRecord(FLOW, makeRecord({{"i", std::to_string(i)}}));
    }
    exporter->flushPending(10s);

    EXPECT_EQ(endpoint.events().size(), 5u);
    EXPECT_EQ(endpoint.requests().size(), 3u);
    EXPECT_TRUE(log.contains("All queued HEC records sent"));
    EXPECT_FALSE(log.contains("Dropped"));
}

TEST_F(HECExporterTest, FlushPendingGivesUpOnASilentCollectorAndCountsEveryDroppedRecord) {
    // A 30-second reply delay holds records 0 and 1 in flight. Records 2 and 3 fill a queued
    // batch, and 4 stays in the partial batch.
    endpoint.respond(200, SUCCESS, 30000);
    auto exporter = make(2);
    exporter->exportRecord(FLOW, makeRecord({{"i", "0"}}));
    exporter->exportRecord(FLOW, makeRecord({{"i", "1"}}));
    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    for (int i = 2; i < 5; ++i) {  // one queued batch and one partial record
        exporter->exportRecord(FLOW, makeRecord({{"i", std::to_string(i)}}));
    }

    const auto start = std::chrono::steady_clock::now();
    // After the 300 ms grace period the in-flight request is aborted. Dropped are 2 in flight, 2
    // queued and 1 partial, so 5 records.
    exporter->flushPending(300ms);
    // Bounded by the grace period and the abort, not by the 30-second request time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(log.messages(kWarn),
              std::vector<std::string>{"Dropped 5 unprocessed records during shutdown"});
    EXPECT_TRUE(log.contains("(Error Code: 42)"));
}

TEST_F(HECExporterTest, DestructorCountsTheBatchAndTheQueuedRecordsItDrops) {
    // Batch size 40 and a 3-second delay: the first 40 are in flight, 40 more fill a queued batch,
    // and 37 sit in the unfinished batch.
    endpoint.respond(200, SUCCESS, 3000);
    auto exporter = make(40);
    auto exportMany = [&](int count) {
        for (int i = 0; i < count; ++i) {
            exporter->exportRecord(FLOW, makeRecord({{"i", std::to_string(i)}}));
        }
    };
    exportMany(40);  // in flight
    ASSERT_TRUE(endpoint.waitForRequests(1, 15s)) << endpoint.errorLog();
    exportMany(40);  // queued
    exportMany(37);  // the current batch
    // The in-flight batch still completes and is logged as sent. The queued 40 plus the partial 37
    // are counted as dropped, which is 77, and the endpoint sees only one request.
    exporter.reset();

    EXPECT_EQ(log.messages(kWarn),
              std::vector<std::string>{"Dropped 77 unprocessed records during shutdown"});
    EXPECT_TRUE(log.contains("Worker 0 successfully sent batch of 40 records"));
    EXPECT_EQ(endpoint.requests().size(), 1u);
}

// The callback appends size times nmemb bytes and returns that count: 1*3 and 3*1 both append
// "bcd". A null data pointer, a null target or a zero size returns 0 and leaves the body as it
// was.
TEST(HECWriteCallback, AppendsTheBodyAndRefusesNothingToAppendTo) {
    std::string body = "a";
    char data[] = "bcd";
    EXPECT_EQ(WriteCallback(data, 1, 3, &body), 3u);
    EXPECT_EQ(WriteCallback(data, 3, 1, &body), 3u);
    EXPECT_EQ(body, "abcdbcd");
    EXPECT_EQ(WriteCallback(nullptr, 1, 3, &body), 0u);
    EXPECT_EQ(WriteCallback(data, 1, 3, nullptr), 0u);
    EXPECT_EQ(WriteCallback(data, 0, 3, &body), 0u);
    EXPECT_EQ(body, "abcdbcd");
}

}  // namespace
}  // namespace tesc
