/*
 * Exercises TrelmCollector through its constructor, Start, Stop and RegisterSignalHandler, with a
 * CountingExporter that counts exportRecord and flushPending calls. makeCollector fixes every
 * constructor argument except address, port, DTLS flag and exporter, so each test varies only
 * those. The normal-stop tests call Stop before Start and expect Start to return 0 after one
 * flush. The construction tests expect a std::runtime_error with an exact message. The error-path
 * test forks a child into its own process group, feeds it one flow over UDP, and reports each
 * failed check as one bit of the child's exit status.
 */
#include "trelmcollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>
#include <boost/make_shared.hpp>

#include "MessageBuilder.h"
#include "exporters/IExporter.h"
#include "filters/FlowFilter.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"

namespace {

// Loopback only: the text "127.0.0.1" would bind every interface.
constexpr const char LISTEN_ADDRESS[] = "::ffff:127.0.0.1";

/// Counts what it is handed; throws from exportRecord when told to.
class CountingExporter : public tesc::IExporter {
  public:
    // When throwOnExport is true, every exportRecord call throws after counting, which drives the
    // collector into its error path.
    explicit CountingExporter(bool throwOnExport = false) : throwOnExport(throwOnExport) {}
    // The count is raised before the throw, so exported includes the record that failed.
    void exportRecord(tesc::ExportRecordType, shared_ptree) override {
        ++exported;
        if (throwOnExport) {
            throw std::runtime_error("exporter broke");
        }
    }
    // Keeps only the latest timeout, so a test can check the deadline the collector passed on its
    // last flush.
    void flushPending(std::chrono::milliseconds timeout) override {
        ++flushes;
        flushTimeout = timeout;
    }

    bool throwOnExport;
    int exported = 0;
    int flushes = 0;
    std::chrono::milliseconds flushTimeout{0};
};

// Every other constructor argument is fixed: 300, the three file names, a filter from a default
// FlowFilter::Builder, and the trailing false, empty string and false.
std::unique_ptr<TrelmCollector> makeCollector(const std::string& address, unsigned short port,
                                              bool dtls,
                                              boost::shared_ptr<tesc::IExporter> exporter) {
    return std::make_unique<TrelmCollector>(address, port, dtls, 300, "cert.pem", "key.pem",
                                            "pass.pem", std::move(exporter),
                                            tesc::FlowFilter::Builder().build(), false, "", false);
}

// Sends one datagram to the loopback port. It holds a template set for id 262 and one data set
// under that id. The template lists five pairs, and the record writes five values in the same
// order.
void sendFlow(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    agentsim::RecordWriter record;
    record.ipv4("10.0.0.1").ipv4("10.0.0.2").u16(1).u16(2).u8(6);
    const auto message = agentsim::MessageBuilder()
                             .templateSet({{262, {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}}}})
                             .dataSet(262, {record})
                             .finish();
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof(target));
    ::close(fd);
}

// Because the stop comes first, the loop does no work. The test still expects exactly one
// flushPending call, with a 5000 ms timeout, and the stop line in the log.
TEST(TrelmCollectorTest, NormalStopHandsOnWhatTheExporterHoldsOnceWithinFiveSeconds) {
    testsupport::LogCapture log("TrelmCollector");
    auto exporter = boost::make_shared<CountingExporter>();
    auto collector = makeCollector(LISTEN_ADDRESS, freeUdpPort(), false, exporter);
    collector->RegisterSignalHandler(false);
    // A stop before the loop runs makes the loop return at once.
    collector->Stop();
    EXPECT_EQ(0, collector->Start());
    EXPECT_EQ(1, exporter->flushes);
    EXPECT_EQ(std::chrono::milliseconds(5000), exporter->flushTimeout);
    EXPECT_TRUE(log.contains("Stopping collector"));
}

// A null exporter must not change Start's return value on a normal stop.
TEST(TrelmCollectorTest, WithoutExporterANormalStopStillReturnsZero) {
    auto collector = makeCollector(LISTEN_ADDRESS, freeUdpPort(), false, nullptr);
    collector->Stop();
    EXPECT_EQ(0, collector->Start());
}

// A port above 32767 would print as negative if it passed through a signed 16-bit value; 40000,
// for example, would show as -25536. The log must show the plain number.
TEST(TrelmCollectorTest, PortAboveSignedShortRangeIsLoggedAsItsNumber) {
    testsupport::LogCapture log("TrelmCollector");
    // Linux hands out ephemeral ports from 32768 up.
    const unsigned short port = freeUdpPort();
    // Without a port in this range, the test would prove nothing about signed printing.
    ASSERT_GT(port, 32767);
    auto collector =
        makeCollector(LISTEN_ADDRESS, port, false, boost::make_shared<CountingExporter>());
    EXPECT_TRUE(log.contains("initializing collector port=" + std::to_string(port)));
}

struct ConstructionFailure {
    const char* name;
    const char* address;
    bool dtls;
    const char* error;
};

// Gives gtest the case name to print instead of a raw byte dump of the struct.
void PrintTo(const ConstructionFailure& param, std::ostream* out) {
    *out << param.name;
}

class TrelmCollectorConstructionTest : public ::testing::TestWithParam<ConstructionFailure> {};

// Construction must throw std::runtime_error with exactly the expected what() text. Reaching FAIL
// means the constructor returned normally.
TEST_P(TrelmCollectorConstructionTest, FailureLeavesTheConstructor) {
    const auto& param = GetParam();
    try {
        makeCollector(param.address, freeUdpPort(), param.dtls,
                      boost::make_shared<CountingExporter>());
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(param.error, e.what());
    }
}

// One case passes a host name where only a numeric address is expected; the other asks for DTLS.
INSTANTIATE_TEST_SUITE_P(
    Failures, TrelmCollectorConstructionTest,
    ::testing::Values(ConstructionFailure{"HostName", "localhost", false, "Invalid IP address"},
                      ConstructionFailure{"Dtls", LISTEN_ADDRESS, true,
                                          "DTLS intake is not available in this build"}),
    [](const ::testing::TestParamInfo<ConstructionFailure>& info) {
        // Names each instance after param.name, so the cases appear as HostName and Dtls.
        return std::string(info.param.name);
    });

// Written from a signal handler, so it uses volatile sig_atomic_t.
volatile sig_atomic_t sigintReceived = 0;

void recordSigint(int) {
    sigintReceived = 1;
}

// The collector signals its whole process group: it runs in a child with a group of its own.
TEST(TrelmCollectorTest, ErrorInTheLoopIsLoggedSignalsTheGroupAndReturnsOne) {
    const unsigned short port = freeUdpPort();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, setpgid(0, 0) starts a new process group. A group-wide SIGINT from the
    // collector then reaches only the child, not the test runner.
    if (child == 0) {
        ::setpgid(0, 0);
        int code = 0;
        {
            // The inner block lets the collector and the log capture be destroyed before _exit,
            // which runs no destructors.
            testsupport::LogCapture log("TrelmCollector");
            auto exporter = boost::make_shared<CountingExporter>(true);
            auto collector = makeCollector(LISTEN_ADDRESS, port, false, exporter);
            ::signal(SIGINT, recordSigint);
            // This flow reaches the throwing exporter, and that throw is the loop error under
            // test.
            sendFlow(port);
            const int result = collector->Start();
            // Each failed check sets its own bit of the exit status.
            code |= result == 1 ? 0 : 1;
            code |=
                log.contains("Error occured : exporter broke \n Stopping the collector.") ? 0 : 2;
            code |= log.contains("Stopping collector") ? 0 : 4;
            // On the error path the exporter must not be flushed.
            code |= exporter->flushes == 0 ? 0 : 8;
            code |= sigintReceived ? 0 : 16;
        }
        ::_exit(code);
    }
    int status = 0;
    // Polls with WNOHANG every 10 ms until a 20 second deadline, so a hung child is killed instead
    // of hanging the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // done is still 0 only if the deadline passed without the child exiting.
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the collector did not stop";
    }
    // A child killed by a signal has no exit code to decode, so this check stops the test there.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "bits: 1 Start's result, 2 ERROR line, 4 stop line, 8 "
                                         "flush on error, 16 no SIGINT to the group";
}

}  // namespace
