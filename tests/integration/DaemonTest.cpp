// quvexcollector started without -t: it daemonizes, keeps its pid in the fixed pid file and
// removes that file when it ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CollectorHarness.h"
#include "MessageBuilder.h"
#include "support/ProcessRunner.h"
#include "support/RsyslogPeer.h"

namespace integration {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ProcessRunner;
using testsupport::RsyslogPeer;

constexpr const char PID_DIRECTORY[] = "/var/run/quvex";
constexpr const char PID_FILE[] = "/var/run/quvex/quvexcollector.pid";
constexpr auto WAIT_TIMEOUT = std::chrono::seconds(15);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until `done` holds or the time is up; returns its last value.
template <class Condition>
bool waitUntil(Condition done, std::chrono::milliseconds timeout = WAIT_TIMEOUT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return true;
}

// Fields of /proc/PID/stat after the command name: state is [0], ppid [1], pgrp [2],
// session [3].
std::vector<std::string> statFields(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// A process that still runs (a zombie has ended).
bool alive(pid_t pid) {
    const auto fields = statFields(pid);
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

bool isCollector(pid_t pid) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && exe.filename() == "quvexcollector";
}

// The pid named by the pid file; 0 when there is none.
pid_t pidFromFile() {
    const std::string text = readFile(PID_FILE);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(text));
}

// The pid file's path is fixed: tests that use it take turns, across test processes too.
class PidFileLock {
  public:
    PidFileLock() : fd(::open("/tmp/quvex-pidfile-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd >= 0) {
            ::flock(fd, LOCK_EX);
        }
    }
    ~PidFileLock() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    PidFileLock(const PidFileLock&) = delete;
    PidFileLock& operator=(const PidFileLock&) = delete;

  private:
    int fd;
};

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0) {
            GTEST_SKIP() << "the pid file directory needs root";
        }
        lock = std::make_unique<PidFileLock>();
        const pid_t existing = pidFromFile();
        if (existing > 0 && alive(existing) && isCollector(existing)) {
            GTEST_SKIP() << "a collector with pid " << existing << " runs on this host";
        }
        std::error_code ignored;
        std::filesystem::remove(PID_FILE, ignored);
        createdDirectory = std::filesystem::create_directories(PID_DIRECTORY);

        logFile = dir.file("collector.log");
        dir.write("quvexlog.conf",
                  "log4cplus.rootLogger=INFO, file\n"
                  "log4cplus.appender.file=log4cplus::FileAppender\n"
                  "log4cplus.appender.file.File=" +
                      logFile +
                      "\n"
                      "log4cplus.appender.file.layout=log4cplus::PatternLayout\n"
                      "log4cplus.appender.file.layout.ConversionPattern=%-5p %c - %m%n\n");
    }

    void TearDown() override {
        // A daemon left running by a failed test is not this process's child: end it by pid.
        const pid_t left = daemonPid > 0 ? daemonPid : pidFromFile();
        if (left > 0 && alive(left) && isCollector(left)) {
            ::kill(left, SIGKILL);
            waitUntil([&] { return !alive(left); });
        }
        std::error_code ignored;
        if (createdDirectory) {
            std::filesystem::remove_all(PID_DIRECTORY, ignored);
        }
    }

    // Runs the collector without -t and expects the started process to end at once with 0.
    void startDaemon(const std::string& config) {
        const std::string configFile = dir.write("quvex.conf", config);
        ProcessRunner started({COLLECTOR_PROGRAM, "-c", configFile, "-l", dir.file("quvexlog.conf"),
                               "-f", dir.file("no-filters.conf")},
                              {}, {"QUVEX_UID", "QUVEX_GID"});
        const auto status = started.waitForExit(WAIT_TIMEOUT);
        ASSERT_EQ(0, status) << started.output() << started.errorOutput();
    }

    std::string log() const { return readFile(logFile); }

    TempDir dir;
    std::string logFile;
    std::unique_ptr<PidFileLock> lock;
    bool createdDirectory = false;
    pid_t daemonPid = 0;
};

TEST_F(DaemonTest, DaemonKeepsItsPidInThePidFileRunsDetachedAndRemovesTheFileOnSigterm) {
    RsyslogPeer peer(6);
    const unsigned short port = freeIntakePort();
    ASSERT_NO_FATAL_FAILURE(startDaemon(collectorConfig(port, syslogExporter(peer.ports()))));

    ASSERT_TRUE(waitUntil([&] { return log().find(COLLECTOR_RUNNING) != std::string::npos; }))
        << log();
    const std::string pidText = readFile(PID_FILE);
    EXPECT_EQ(std::string::npos, pidText.find_first_not_of("0123456789")) << pidText;
    daemonPid = pidFromFile();
    ASSERT_GT(daemonPid, 0);
    ASSERT_TRUE(alive(daemonPid));
    ASSERT_TRUE(isCollector(daemonPid));

    // In a session of its own without leading it, so it can never get a controlling terminal.
    const auto fields = statFields(daemonPid);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_NE(std::to_string(daemonPid), fields[3]);
    EXPECT_EQ(fields[2], fields[3]);
    EXPECT_NE(std::to_string(::getsid(0)), fields[3]);
    const std::string fdDirectory = "/proc/" + std::to_string(daemonPid) + "/fd/";
    for (const char* fd : {"0", "1", "2"}) {
        EXPECT_EQ("/dev/null", std::filesystem::read_symlink(fdDirectory + fd).string())
            << "descriptor " << fd;
    }
    EXPECT_EQ("/", std::filesystem::read_symlink("/proc/" + std::to_string(daemonPid) + "/cwd"));
    struct stat status;
    ASSERT_EQ(0, ::stat(PID_FILE, &status));
    EXPECT_EQ(0644u, status.st_mode & 0777u);

    UdpSender(port).send(
        agentsim::MessageBuilder()
            .templateSet({{262, {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}}}})
            .dataSet(
                262,
                {agentsim::RecordWriter().ipv4("10.1.2.3").ipv4("192.0.2.7").u16(1).u16(443).u8(6)})
            .finish());
    EXPECT_EQ(1u, peer.waitForLines(peer.port(0), 1).size()) << log();

    ASSERT_EQ(0, ::kill(daemonPid, SIGTERM));
    EXPECT_TRUE(waitUntil([&] { return !alive(daemonPid); })) << log();
    EXPECT_FALSE(std::filesystem::exists(PID_FILE));
    EXPECT_THAT(log(), HasSubstr("TrelmCollector exiting"));
    EXPECT_THAT(log(), Not(HasSubstr("pidfile")));
}

TEST_F(DaemonTest, PidFileIsRemovedAlsoWhenTheConfigurationCannotBeRead) {
    ASSERT_NO_FATAL_FAILURE(startDaemon("{ \"netflow_collector_port\": "));

    ASSERT_TRUE(waitUntil([&] {
        return log().find("TrelmCollector exiting") != std::string::npos;
    })) << log();
    EXPECT_THAT(log(), HasSubstr("quvex.conf error: " + dir.file("quvex.conf") + "(1): "));
    // Neither "Failed to create pidfile" nor "Failed to remove pidfile": it was written and
    // then removed.
    EXPECT_THAT(log(), Not(HasSubstr("pidfile")));
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(PID_FILE); }));
}

}  // namespace
}  // namespace integration
