// quvexcollector run in the foreground (-t) as its own process, fed by the agent simulator over
// UDP and exporting to a real rsyslog.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "AgentSimulator.h"
#include "CollectorHarness.h"
#include "IPFIXDecoder.h"
#include "MessageBuilder.h"
#include "exporters/KVFormatter.h"
#include "filters/FlowFilter.h"
#include "support/ProcessRunner.h"
#include "support/RecordingExporter.h"
#include "support/RsyslogPeer.h"

namespace integration {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::countOccurrences;
using testsupport::ProcessRunner;
using testsupport::RsyslogPeer;

// Upper bound for each waitForExit in this file, whether the collector was signalled or is
// expected to stop by itself during start-up.
constexpr auto EXIT_TIMEOUT = std::chrono::seconds(15);

// Peer ports in the order the exporter section lists them.
enum PortIndex : std::size_t {
    FLOW_PORT,
    ENDPOINT_PORT,
    INTERFACE_PORT,
    OSQUERY_PORT,
    PROCESS_INFO_PORT,
    ZARNET_PORT,
    // Six, the number of peer ports: it sizes the RsyslogPeer and the per-port arrays, and
    // syslogExporter reads at most this many ports, in this same order.
    PORT_COUNT
};

// Maps an exported record's type to the peer port that should receive it; any type not listed
// falls to the flow port, so a new record type would be expected on FLOW_PORT until a case is
// added here.
PortIndex portOf(tesc::ExportRecordType type) {
    switch (type) {
        case tesc::ENDPOINT:
            return ENDPOINT_PORT;
        case tesc::INTERFACE:
            return INTERFACE_PORT;
        case tesc::OSQUERY:
            return OSQUERY_PORT;
        case tesc::PROCESS_INFO:
            return PROCESS_INFO_PORT;
        case tesc::ZARNET_DATA:
            return ZARNET_PORT;
        default:
            return FLOW_PORT;
    }
}

// The message part of a received datagram "<PRI>Mmm dd hh:mm:ss HOST MSG".
std::string messageOf(const std::string& line) {
    // The timestamp after '>' is "Mmm dd hh:mm:ss" (15 characters) plus a blank, so the host name
    // starts at close + 17; for "<134>Nov 15 03:43:21 h m", close is 4 and the host starts at 21.
    const std::size_t close = line.find('>');
    if (close == std::string::npos || line.size() < close + 17) {
        ADD_FAILURE() << "not a syslog datagram: " << line.substr(0, 200);
        return "";
    }
    // The first blank after the host ends it; a line with a host but no blank after it yields an
    // empty message.
    const std::size_t hostEnd = line.find(' ', close + 17);
    return hostEnd == std::string::npos ? "" : line.substr(hostEnd + 1);
}

// rsyslog writes a control character of a datagram as '#' and three octal digits.
std::string asWrittenByRsyslog(const std::string& text) {
    // Only bytes below 0x20 are escaped: a tab becomes "#011" and a newline "#012", and bytes from
    // 0x20 upward, including 0x7F and high bytes, are copied unchanged.
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20) {
            // Room for '#', three octal digits and the terminating NUL; a value below 0x20 never
            // needs more than three octal digits.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "#%03o", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Template 262 with five fields of 4, 4, 2, 2 and 1 bytes, so one record is 13 bytes; flow262 must
// write its values in this order and at these widths.
const agentsim::Template TEMPLATE_262{262, {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}}};

agentsim::RecordWriter flow262(const std::string& sa, const std::string& da, std::uint16_t sp,
                               std::uint16_t dp, std::uint8_t pr) {
    agentsim::RecordWriter r;
    r.ipv4(sa).ipv4(da).u16(sp).u16(dp).u8(pr);
    return r;
}

// Each message carries its template set before the data set, so a collector (or any one worker)
// can decode it without having seen an earlier datagram.
std::vector<std::uint8_t> flowMessage(const std::vector<agentsim::RecordWriter>& records) {
    return agentsim::MessageBuilder().templateSet({TEMPLATE_262}).dataSet(262, records).finish();
}

// Checks the real user id; the root-only cases and the permission set-ups below depend on it.
bool runningAsRoot() {
    return ::getuid() == 0;
}

// Processes whose parent is `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    // Walks /proc and keeps direct children that are not zombies, so workers that have exited but
    // are not yet reaped are not counted.
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Skips entries such as "self" or "sys" whose names are not all digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z") {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

// The value of one "Name:" line of /proc/PID/status, blanks and tabs kept.
std::string procStatusField(pid_t pid, const std::string& name) {
    // Returns everything after the colon, leading tab included: "Uid:\t0\t0\t0\t0" yields
    // "\t0\t0\t0\t0"; a missing field or process yields "".
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 is a prefix test, so "Uid:" does not match a line that merely
        // contains it later.
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

std::string trimmed(const std::string& text) {
    // Strips blanks and tabs from both ends: "\t 1 2 \t" becomes "1 2", and a value of blanks only
    // becomes "".
    const std::size_t begin = text.find_first_not_of(" \t");
    return begin == std::string::npos
               ? ""
               : text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// An IPv4 UDP socket on 127.0.0.1:port that does not share its port.
class PortHolder {
  public:
    explicit PortHolder(unsigned short port) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~PortHolder() { ::close(fd); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool isBound() const { return bound; }

  private:
    int fd;
    bool bound = false;
};

// Both output streams of the process, appended to assertion messages so that a failure shows what
// the collector logged.
std::string describe(ProcessRunner& process) {
    return "stdout:\n" + process.output() + "\nstderr:\n" + process.errorOutput();
}

// Each test gets its own temporary directory, a fresh six-port rsyslog peer and a new intake port;
// files() writes the configuration pointing the exporter at the peer.
class SyslogCollectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        peer = std::make_unique<RsyslogPeer>(PORT_COUNT);
        port = freeIntakePort();
    }

    // An empty `filter` leaves the filter path naming a file that does not exist, which the
    // collector treats as having no filters.
    CollectorFiles files(const std::string& filter = "", const std::string& extra = "") {
        return writeCollectorFiles(dir, collectorConfig(port, syslogExporter(peer->ports()), extra),
                                   filter);
    }

    // Messages that reached the port, once `count` have arrived (fewer on time-out).
    std::vector<std::string> messagesOn(PortIndex index, std::size_t count) {
        // Strips each received line down to its message with messageOf; a time-out returns what
        // arrived so far, which the callers' size checks then report.
        std::vector<std::string> messages;
        for (const auto& line : peer->waitForLines(peer->port(index), count)) {
            messages.push_back(messageOf(line));
        }
        return messages;
    }

    TempDir dir;
    std::unique_ptr<RsyslogPeer> peer;
    unsigned short port = 0;
};

TEST_F(SyslogCollectorTest, EveryRecordTypeReachesItsOwnPortAsItsWholeKeyValueLine) {
    // What each port must receive: the records the decoder makes of the same datagrams,
    // formatted as the exporter formats them; the syslog defaults come after a record's pairs.
    agentsim::AgentSimulator simulator(11);
    // A simulator with the same seed and the same calls gives the same datagrams, which are both
    // decoded here and sent to the collector.
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (agentsim::Kind kind :
         {agentsim::Kind::Flow, agentsim::Kind::Endpoint, agentsim::Kind::Interface,
          agentsim::Kind::Osquery, agentsim::Kind::ProcessInfo, agentsim::Kind::Zarnet}) {
        datagrams.push_back(simulator.message(true, kind, 2));
    }
    auto recorder = boost::make_shared<testsupport::RecordingExporter>();
    // Decoding in-process through a RecordingExporter with an empty filter gives the records the
    // collector should export, without hard-coding their fields.
    auto decoder = std::make_unique<IPFIXDecoder>(recorder, tesc::FlowFilter::Builder().build());
    for (const auto& datagram : datagrams) {
        decoder->HandleReceivedData(reinterpret_cast<const char*>(datagram.data()),
                                    datagram.size());
    }
    tesc::KVFormatter formatter;
    // The exporter is expected to write empty values as '', so the formatter is set the same way
    // before building the expected text.
    formatter.setReplaceEmptyVal("''");
    std::vector<std::string> expected[PORT_COUNT];
    for (const auto& exported : recorder->exported) {
        expected[portOf(exported.type)].push_back(
            asWrittenByRsyslog(formatter.format(exported.record)));
    }
    // Makes sure every port has something to check, so a port that receives nothing cannot pass
    // vacuously.
    for (std::size_t index = 0; index < PORT_COUNT; ++index) {
        ASSERT_FALSE(expected[index].empty()) << "no record for port index " << index;
    }

    auto collector = startCollector(files());
    ASSERT_TRUE(collector);
    UdpSender sender(port);
    for (const auto& datagram : datagrams) {
        sender.send(datagram);
    }

    for (std::size_t index = 0; index < PORT_COUNT; ++index) {
        const auto messages = messagesOn(static_cast<PortIndex>(index), expected[index].size());
        ASSERT_EQ(expected[index].size(), messages.size()) << "port index " << index << "\n"
                                                           << describe(*collector);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // A prefix comparison: the received message starts with the record's pairs and then
            // carries the syslog defaults, which the expected text lacks.
            EXPECT_EQ(0u, messages[i].rfind(expected[index][i], 0))
                << "port index " << index << " line " << i << "\nexpected to start with:\n"
                << expected[index][i] << "\nreceived:\n"
                << messages[i];
        }
    }
}

TEST_F(SyslogCollectorTest, FlowLineIsLocal0InfoWithTheDefaultsAfterTheRecordsOwnPairs) {
    auto collector = startCollector(files());
    ASSERT_TRUE(collector);
    UdpSender(port).send(flowMessage({flow262("10.1.2.3", "192.0.2.7", 50123, 443, 6)}));

    const auto lines = peer->waitForLines(peer->port(FLOW_PORT), 1);
    ASSERT_EQ(1u, lines.size()) << describe(*collector);
    // 134 is facility local0 (16) times 8 plus severity info (6).
    EXPECT_EQ(0u, lines[0].rfind("<134>", 0)) << lines[0];
    EXPECT_EQ(
        R"( fv="vrzFlow_v2" sa="10.1.2.3" da="192.0.2.7" sp="50123" dp="443" pr="6")"
        R"( dh="unknown" liuid="unknown//unknown" liuidp="unknown" pa="unknown" pap="unknown")"
        R"( pn="unknown" ppa="unknown" ppn="unknown")",
        messageOf(lines[0]));
}

TEST_F(SyslogCollectorTest, FilterFileRulesDecideWhichFlowsAreExported) {
    // The second flow matches both the include rule (dp 443) and the exclude rule (sa 10.9.*); the
    // test expects the exclusion to win, and the first flow fails the include rule.
    const std::string filter = R"({ "rules": {
        "include": [ { "dp": 443 } ],
        "exclude": [ { "sa": "10.9.*" } ] } })";
    const CollectorFiles collectorFiles = files(filter);
    auto collector = startCollector(collectorFiles);
    ASSERT_TRUE(collector);
    // The log names the filter file it parsed, which shows the file given with -f was used.
    EXPECT_THAT(collector->output(), HasSubstr("parsing filter config: " + collectorFiles.filter));

    // The one flow that passes comes last: once it has arrived, so would have the others.
    UdpSender(port).send(flowMessage({flow262("10.1.1.1", "192.0.2.1", 1000, 80, 6),
                                      flow262("10.9.0.1", "192.0.2.2", 1001, 443, 6),
                                      flow262("10.1.1.2", "192.0.2.3", 1002, 443, 6)}));
    const auto messages = messagesOn(FLOW_PORT, 1);
    ASSERT_EQ(1u, messages.size()) << describe(*collector);
    EXPECT_THAT(messages[0], HasSubstr(R"( sa="10.1.1.2" da="192.0.2.3")"));
}

TEST_F(SyslogCollectorTest, WithoutFilterFileEveryFlowIsExported) {
    auto collector = startCollector(files());
    ASSERT_TRUE(collector);
    // files() without a filter names a file that does not exist, and the collector then logs that
    // no filters are configured.
    EXPECT_THAT(collector->output(), HasSubstr("no filters configured"));
    UdpSender(port).send(flowMessage({flow262("10.1.1.1", "192.0.2.1", 1000, 80, 6),
                                      flow262("10.9.0.1", "192.0.2.2", 1001, 443, 17)}));
    EXPECT_EQ(2u, messagesOn(FLOW_PORT, 2).size()) << describe(*collector);
}

// The health check listens on TCP with the intake's port number; five probes in a row show that
// each connection is accepted and closed, not only the first.
TEST_F(SyslogCollectorTest, HealthPortAcceptsEachProbeAndClosesItWithoutAByte) {
    auto collector = startCollector(files());
    ASSERT_TRUE(collector);
    for (int probe = 0; probe < 5; ++probe) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // With a five-second receive time-out, a collector that never closes the connection makes
        // recv fail with -1 instead of hanging the test.
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
            << "probe " << probe << ": " << std::strerror(errno);
        char byte;
        // End of stream, not a time-out: the collector closed the connection.
        EXPECT_EQ(0, ::recv(fd, &byte, 1, 0)) << "probe " << probe << ": " << std::strerror(errno);
        ::close(fd);
    }
    EXPECT_TRUE(collector->running());
}

// `times` is how many signals of `signalNumber` are sent back to back.
struct SignalCase {
    const char* name;
    int signalNumber;
    int times;
};

// Test names show the case's name, not its bytes.
void PrintTo(const SignalCase& param, std::ostream* out) {
    *out << param.name;
}

class CollectorSignalTest : public SyslogCollectorTest,
                            public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CollectorSignalTest, SignalStopsTheCollectorWithStatusZero) {
    const SignalCase& param = GetParam();
    auto collector = startCollector(files());
    ASSERT_TRUE(collector);
    // One exported flow proves the receive loop is running before the signal arrives.
    UdpSender(port).send(flowMessage({flow262("10.1.1.1", "192.0.2.1", 1000, 80, 6)}));
    ASSERT_EQ(1u, messagesOn(FLOW_PORT, 1).size()) << describe(*collector);

    for (int i = 0; i < param.times; ++i) {
        collector->sendSignal(param.signalNumber);
    }
    ASSERT_EQ(0, collector->waitForExit(EXIT_TIMEOUT)) << describe(*collector);
    const std::string output = collector->output();
    // Even when SIGTERM is sent twice, the handler line is expected exactly once.
    EXPECT_EQ(1u,
              countOccurrences(output, "SignalHandler with " + std::to_string(param.signalNumber)))
        << output;
    EXPECT_THAT(output, AllOf(HasSubstr("Stopping collector"), HasSubstr("Stopped"),
                              HasSubstr("TrelmCollector exiting")));
}

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Signals, CollectorSignalTest,
                         ::testing::Values(SignalCase{"Sigterm", SIGTERM, 1},
                                           SignalCase{"Sigint", SIGINT, 1},
                                           SignalCase{"SecondSigtermWhileStopping", SIGTERM, 2}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SyslogCollectorTest, ThreeWorkersShareThePortAndSigtermToTheParentEndsThemAll) {
    // startCollector waits for the running line three times, once per worker, before returning.
    auto collector =
        startCollector(files("", R"("multiprocess": { "enabled": true, "numProcesses": 3 })"), 3);
    ASSERT_TRUE(collector);
    const std::string started = collector->output();
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(started, HasSubstr("Child " + std::to_string(i) + " starting"));
    }
    // Counts only direct, non-zombie children of the parent, so all three workers must be alive.
    EXPECT_EQ(3u, childrenOf(collector->pid()).size());

    // Each sender socket is one flow of the kernel's port spreading; every datagram carries
    // its template because each worker learns templates on its own.
    constexpr int SENDERS = 12;
    // Each UdpSender is a new socket with its own source port, giving the kernel twelve flows to
    // spread over the workers.
    for (int i = 0; i < SENDERS; ++i) {
        UdpSender(port).send(
            flowMessage({flow262("10.1.1." + std::to_string(i + 1), "192.0.2.1", 1000, 443, 6)}));
    }
    EXPECT_EQ(static_cast<std::size_t>(SENDERS), messagesOn(FLOW_PORT, SENDERS).size())
        << describe(*collector);

    collector->sendSignal(SIGTERM);
    ASSERT_EQ(0, collector->waitForExit(EXIT_TIMEOUT)) << describe(*collector);
    const std::string output = collector->output();
    // 15 is SIGTERM's number on Linux; three handler lines and three child exits with status 0 are
    // expected.
    EXPECT_EQ(3u, countOccurrences(output, "SignalHandler with 15")) << output;
    EXPECT_EQ(3u, countOccurrences(output, "child exit ")) << output;
    EXPECT_EQ(3u, countOccurrences(output, "status : 0")) << output;
    EXPECT_THAT(output, AllOf(HasSubstr("chld term"), HasSubstr("children terminated")));
    // No worker outlives the parent.
    EXPECT_EQ(-1, ::kill(-collector->pid(), 0));
    EXPECT_EQ(ESRCH, errno);
}

TEST_F(SyslogCollectorTest, WorkersThatCannotBindEndTheParentWithTheirCount) {
    // With the port held without sharing, every worker's bind fails.
    PortHolder holder(port);
    ASSERT_TRUE(holder.isBound());
    auto collector =
        runCollector(files("", R"("multiprocess": { "enabled": true, "numProcesses": 3 })"));
    // The parent's exit status is the number of workers that failed, here 3.
    ASSERT_EQ(3, collector->waitForExit(EXIT_TIMEOUT)) << describe(*collector);
    const std::string errors = collector->errorOutput();
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(errors, HasSubstr("Child " + std::to_string(i) +
                                      " Error: Failed to start TrelmCollector: "
                                      "Failed to bind socket"));
    }
    EXPECT_EQ(3u, countOccurrences(collector->output(), "child exit ")) << collector->output();
}

TEST_F(SyslogCollectorTest, WorkerCountZeroEndsAtOnceWithStatusZero) {
    // With zero workers the parent has nothing to wait for and exits at once with status 0, so no
    // child start line appears.
    auto collector =
        runCollector(files("", R"("multiprocess": { "enabled": true, "numProcesses": 0 })"));
    ASSERT_EQ(0, collector->waitForExit(EXIT_TIMEOUT)) << describe(*collector);
    EXPECT_THAT(collector->output(),
                AllOf(HasSubstr("waiting for children to exit"), HasSubstr("chld term"),
                      HasSubstr("children terminated"), Not(HasSubstr("Child 0 starting"))));
}

TEST_F(SyslogCollectorTest, RootIsDroppedToTheUserAndGroupOfTheEnvironment) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root";
    }
    // The unprivileged collector must still read its files.
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
    auto collector = startCollector(files(), 1, {{"QUVEX_UID", "65534"}, {"QUVEX_GID", "65534"}});
    ASSERT_TRUE(collector);
    EXPECT_THAT(collector->output(), AllOf(HasSubstr("Attempting to drop root privileges..."),
                                           Not(HasSubstr("WARNING-"))));
    // The four columns are the real, effective, saved and file-system ids; all must be 65534, so
    // root cannot be regained.
    EXPECT_EQ("\t65534\t65534\t65534\t65534", procStatusField(collector->pid(), "Uid"));
    EXPECT_EQ("\t65534\t65534\t65534\t65534", procStatusField(collector->pid(), "Gid"));
    // An empty Groups line means the supplementary groups were cleared, not kept from root.
    EXPECT_EQ("", trimmed(procStatusField(collector->pid(), "Groups")));

    // A flow still reaches the peer after the drop, so the intake bound before privileges were
    // given up.
    UdpSender(port).send(flowMessage({flow262("10.1.1.1", "192.0.2.1", 1000, 80, 6)}));
    EXPECT_EQ(1u, messagesOn(FLOW_PORT, 1).size()) << describe(*collector);
}

// --- preload -------------------------------------------------------------------------------

// A copy of the collector in its own directory, with a "preload" directory next to it.
class PreloadTest : public SyslogCollectorTest {
  protected:
    // Copies the collector into bin/ next to a preload directory, so that the run uses a program
    // path whose preload directory belongs to this test.
    void SetUp() override {
        SyslogCollectorTest::SetUp();
        binDirectory = dir.file("bin");
        std::filesystem::create_directories(binDirectory + "/preload");
        program = binDirectory + "/quvexcollector";
        std::filesystem::copy_file(COLLECTOR_PROGRAM, program);
    }

    std::string binDirectory;
    std::string program;
};

TEST_F(PreloadTest, PreloadedTemplatesDecodeDataThatComesWithoutThem) {
    agentsim::AgentSimulator simulator(5);
    // Only the templates go into the preload file; the data sent later carries none.
    dir.write("bin/preload/templates.ipfix", simulator.templateMessage());
    // Entries that are not regular files are passed over.
    std::filesystem::create_directories(binDirectory + "/preload/subdirectory");

    auto collector = startCollector(files(), 1, {}, program);
    ASSERT_TRUE(collector);
    // The log shows the path the collector ran from, which must be the copy.
    EXPECT_THAT(collector->output(), HasSubstr("path=" + program));

    UdpSender sender(port);
    sender.send(simulator.dataMessage(agentsim::Kind::Simple262, 3));
    sender.send(simulator.dataMessage(agentsim::Kind::Endpoint, 1));
    // Three Simple262 records and one endpoint record can only be decoded with the preloaded
    // templates.
    EXPECT_EQ(3u, messagesOn(FLOW_PORT, 3).size()) << describe(*collector);
    EXPECT_EQ(1u, messagesOn(ENDPOINT_PORT, 1).size()) << describe(*collector);
}

TEST_F(PreloadTest, UnreadablePreloadFileStopsTheStartNamingTheFileAndTheReason) {
    agentsim::AgentSimulator simulator(5);
    const std::string preloadFile =
        dir.write("bin/preload/templates.ipfix", simulator.templateMessage());
    // No permission bits: only root can still read the file.
    std::filesystem::permissions(preloadFile, std::filesystem::perms::none);
    std::map<std::string, std::string> environment;
    // Under root, owner and others get read and search on the directory chain so uid 65534 reaches
    // the preload file but cannot read it.
    if (runningAsRoot()) {
        // Root reads any file: run as nobody, which can reach everything but the preload file.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
        std::filesystem::permissions(binDirectory, std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::others_read |
                                                       std::filesystem::perms::others_exec);
        std::filesystem::permissions(binDirectory + "/preload",
                                     std::filesystem::perms::owner_all |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
        environment = {{"QUVEX_UID", "65534"}, {"QUVEX_GID", "65534"}};
    }

    // Not startCollector: the collector must stop during start-up, never reaching the running
    // line.
    auto collector = runCollector(files(), environment, program);
    ASSERT_EQ(1, collector->waitForExit(EXIT_TIMEOUT)) << describe(*collector);
    EXPECT_THAT(collector->errorOutput(),
                HasSubstr("Error: Failed to initialize TrelmCollector: Cannot open preload file " +
                          preloadFile + ": Permission denied"));
}

// --- command line, exit statuses and bad input ---------------------------------------------

struct StartCase {
    // Used as the test's name through PrintTo and the name generator.
    const char* name;
    /// Arguments after the program; the words CONFIG, LOGGING and FILTER stand for the files.
    std::vector<std::string> arguments;
    /// Configuration text (JSON) or nothing to leave the file out.
    std::optional<std::string> config;
    /// Filter file text or nothing to leave the file out.
    std::optional<std::string> filter;
    /// Write the logging properties file.
    bool logging;
    // Added to the child's environment after the inherited QUVEX_UID and QUVEX_GID are removed.
    std::map<std::string, std::string> environment;
    // The exit status the collector must end with.
    int status;
    // Substrings of standard output, with the word DIR replaced by the temporary directory.
    std::vector<std::string> stdoutHas;
    std::vector<std::string> stderrHas;
    // Substrings standard output must not contain, taken as they stand.
    std::vector<std::string> stdoutLacks;
};

void PrintTo(const StartCase& param, std::ostream* out) {
    *out << param.name;
}

// The placeholders are swapped for the test directory's file paths in the test body.
const std::vector<std::string> FOREGROUND_ARGUMENTS{"-t",      "-c", "CONFIG", "-l",
                                                    "LOGGING", "-f", "FILTER"};
// PORT is replaced by a free intake port before the file is written.
const std::string VALID_CONFIG =
    R"({ "multiprocess": { "enabled": false }, "netflow_collector_ip": "::ffff:127.0.0.1",
         "netflow_collector_port": PORT,
         "exporter": { "type": "syslog", "syslog_server": "127.0.0.1" } })";
const std::string WARNING_LINE =
    "WARNING- Failed to drop root permissions. Collect should not be running as root";

// The start cases; those that need root are added only when the tests run as root, since the
// privilege drop is only tried then.
std::vector<StartCase> startCases() {
    std::vector<StartCase> cases{
        {"VersionOptionPrintsTheBannerOnly",
         {"-v"},
         std::nullopt,
         std::nullopt,
         false,
         {},
         0,
         {"Quvex Flow Collector (version 1.0.0.0 release)\n", "Copyright"},
         {},
         {"Logging configured"}},
        {"VersionWithAnotherArgumentIsAUsageError",
         {"-v", "-t"},
         std::nullopt,
         std::nullopt,
         false,
         {},
         1,
         {" -c <config_file>\n"},
         {},
         {"(version "}},
        {"UnknownOptionIsAUsageError",
         {"-x"},
         std::nullopt,
         std::nullopt,
         false,
         {},
         1,
         {" -c <config_file>\n"},
         {},
         {"Logging configured"}},
        {"OptionWithoutItsArgumentIsAUsageError",
         {"-t", "-c"},
         std::nullopt,
         std::nullopt,
         false,
         {},
         1,
         {" -c <config_file>\n"},
         {},
         {}},
        {"MissingConfigurationFileIsNamedWithItsReason",
         FOREGROUND_ARGUMENTS,
         std::nullopt,
         std::nullopt,
         true,
         {},
         1,
         {"quvex.conf error: DIR/quvex.conf: cannot open file: No such file or directory"},
         {},
         {COLLECTOR_RUNNING}},
        {"ConfigurationThatIsNotJsonIsNamedWithTheReadersMessage",
         FOREGROUND_ARGUMENTS,
         std::string("{ \"netflow_collector_port\": 2055,\n  oops }"),
         std::nullopt,
         true,
         {},
         1,
         {"quvex.conf error: DIR/quvex.conf(2): "},
         {},
         {COLLECTOR_RUNNING}},
        {"FilterFileThatIsNotJsonStopsTheStart",
         FOREGROUND_ARGUMENTS,
         VALID_CONFIG,
         std::string("{ \"rules\": [ }"),
         true,
         {},
         1,
         {"parsing filter config: DIR/quvexfilters.conf",
          "quvexfilters.conf error: DIR/quvexfilters.conf(1): "},
         {},
         {COLLECTOR_RUNNING}},
        {"DtlsModeIsRefusedInThisBuild",
         FOREGROUND_ARGUMENTS,
         std::string(R"({ "multiprocess": { "enabled": false },
                          "netflow_collector_ip": "::ffff:127.0.0.1", "netflow_collector_port": PORT,
                          "exporter": { "type": "syslog", "syslog_server": "127.0.0.1" },
                          "security": { "dtls_enabled": true } })"),
         std::nullopt,
         true,
         {},
         1,
         {"DTLS intake is not available in this build"},
         {"Error: Failed to initialize TrelmCollector: DTLS intake is not available in this "
          "build"},
         {COLLECTOR_RUNNING}},
        {"WithoutLoggingFileTheConsoleLogsAtInfo",
         FOREGROUND_ARGUMENTS,
         std::nullopt,
         std::nullopt,
         false,
         {},
         1,
         {"INFO - Logging configured", "INFO - TrelmCollector exiting"},
         {},
         {"configuring logging props: "}},
        {"LoggingFileIsAnnouncedAndUsed",
         FOREGROUND_ARGUMENTS,
         std::nullopt,
         std::nullopt,
         true,
         {},
         1,
         {"configuring logging props: DIR/quvexlog.conf\n", "INFO  root - Logging configured"},
         {},
         {}},
    };
    // These cases write no configuration file, so each run ends with status 1 after the privilege
    // messages; only those messages are checked.
    if (runningAsRoot()) {
        cases.push_back({"MissingUidLeavesRootWithAWarning",
                         FOREGROUND_ARGUMENTS,
                         std::nullopt,
                         std::nullopt,
                         true,
                         {},
                         1,
                         {"Attempting to drop root privileges...\nMissing env QUVEX_UID\n" +
                          WARNING_LINE + "\n"},
                         {},
                         {}});
        cases.push_back({"MissingGidLeavesRootWithAWarning",
                         FOREGROUND_ARGUMENTS,
                         std::nullopt,
                         std::nullopt,
                         true,
                         {{"QUVEX_UID", "65534"}},
                         1,
                         {"Missing env QUVEX_GID\n" + WARNING_LINE + "\n"},
                         {},
                         {}});
        cases.push_back({"UidThatIsNotANumberIsNamedAndLeavesRootWithAWarning",
                         FOREGROUND_ARGUMENTS,
                         std::nullopt,
                         std::nullopt,
                         true,
                         {{"QUVEX_UID", "quvex"}, {"QUVEX_GID", "65534"}},
                         1,
                         {"QUVEX_UID=quvex: not a decimal number\n" + WARNING_LINE + "\n"},
                         {},
                         {}});
        // 99999999999 exceeds the largest 32-bit int, 2147483647.
        cases.push_back(
            {"GidTooLargeForAnIntIsNamedAndLeavesRootWithAWarning",
             FOREGROUND_ARGUMENTS,
             std::nullopt,
             std::nullopt,
             true,
             {{"QUVEX_UID", "65534"}, {"QUVEX_GID", "99999999999"}},
             1,
             {"QUVEX_GID=99999999999: the number does not fit an int\n" + WARNING_LINE + "\n"},
             {},
             {}});
    }
    return cases;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again: "DIR/quvex.conf" with "/tmp/quvex-it-abc" gives
    // "/tmp/quvex-it-abc/quvex.conf".
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class CollectorStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(CollectorStartTest, EndsWithItsStatusAndMessages) {
    const StartCase& param = GetParam();
    TempDir dir;
    const std::string port = std::to_string(freeIntakePort());
    const std::string configFile = dir.file("quvex.conf");
    const std::string loggingFile = dir.file("quvexlog.conf");
    const std::string filterFile = dir.file("quvexfilters.conf");
    // A file is written only when the case asks for it; otherwise its path still goes on the
    // command line and names a file that does not exist.
    if (param.config) {
        dir.write("quvex.conf", replaceAll(*param.config, "PORT", port));
    }
    if (param.filter) {
        dir.write("quvexfilters.conf", *param.filter);
    }
    if (param.logging) {
        dir.write("quvexlog.conf", CONSOLE_LOGGING);
    }
    std::vector<std::string> argv{COLLECTOR_PROGRAM};
    for (const auto& argument : param.arguments) {
        argv.push_back(argument == "CONFIG"    ? configFile
                       : argument == "LOGGING" ? loggingFile
                       : argument == "FILTER"  ? filterFile
                                               : argument);
    }

    // The inherited QUVEX_UID and QUVEX_GID are removed, so only the case's own environment can
    // ask for the root drop.
    ProcessRunner collector(argv, param.environment, {"QUVEX_UID", "QUVEX_GID"});
    const auto status = collector.waitForExit(EXIT_TIMEOUT);
    // When the result tests false the collector gets SIGTERM, so that a run that did not end does
    // not outlive the test.
    if (!status) {
        collector.sendSignal(SIGTERM);
    }
    ASSERT_EQ(param.status, status) << describe(collector);
    const std::string output = collector.output();
    const std::string errors = collector.errorOutput();
    for (const auto& text : param.stdoutHas) {
        EXPECT_THAT(output, HasSubstr(replaceAll(text, "DIR", dir.path())));
    }
    for (const auto& text : param.stderrHas) {
        EXPECT_THAT(errors, HasSubstr(replaceAll(text, "DIR", dir.path())));
    }
    for (const auto& text : param.stdoutLacks) {
        EXPECT_THAT(output, Not(HasSubstr(text)));
    }
}

// startCases() runs at registration, so whether the root cases exist is decided before any test
// starts.
INSTANTIATE_TEST_SUITE_P(Cases, CollectorStartTest, ::testing::ValuesIn(startCases()),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(CollectorPortTest, PortHeldByAnotherProgramFailsTheSingleCollectorWithStatusOne) {
    TempDir dir;
    const unsigned short port = freeIntakePort();
    PortHolder holder(port);
    ASSERT_TRUE(holder.isBound());
    // collectorConfig turns workers off, so this is a single collector; the held port makes its
    // bind fail.
    auto collector = runCollector(writeCollectorFiles(
        dir, collectorConfig(port, R"({ "type": "syslog", "syslog_server": "127.0.0.1" })")));
    ASSERT_EQ(1, collector->waitForExit(EXIT_TIMEOUT)) << describe(*collector);
    // The failure is expected both on standard error and in the log on standard output.
    EXPECT_THAT(collector->errorOutput(),
                HasSubstr("Error: Failed to initialize TrelmCollector: Failed to bind socket"));
    EXPECT_THAT(collector->output(),
                HasSubstr("Failed to initialize TrelmCollector: Failed to bind socket"));
}

}  // namespace
}  // namespace integration
