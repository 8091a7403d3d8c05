#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

/// A program run as a child process for the length of a test.
///
/// The child gets a process group of its own (a collector signals its whole group), standard
/// input on /dev/null, and standard output and error in files that the test reads while the
/// process runs. The destructor kills the group with SIGKILL if the child still runs and
/// removes the files. The child is also killed when the thread that started it ends, so create
/// the runner on the thread that runs the test.
class ProcessRunner {
  public:
    /// Starts argv[0] (a path, not looked up in PATH) with the test's environment plus
    /// `environment` (replacing variables of the same name) minus the names in `unset`.
    /// Throws std::runtime_error when the process cannot be started.
    explicit ProcessRunner(std::vector<std::string> argv,
                           std::map<std::string, std::string> environment = {},
                           std::vector<std::string> unset = {});
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    pid_t pid() const { return childPid; }

    /// True until the child has been seen to end.
    bool running();
    /// Sends `signalNumber` to the child (not its group).
    void sendSignal(int signalNumber);
    /// Waits at most `timeout` for the child to end. Returns its exit status, or 128 plus the
    /// signal number when a signal ended it; nothing when it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// What the child wrote so far to standard output / standard error.
    std::string output() const;
    std::string errorOutput() const;
    /// Waits at most `timeout` until standard output holds `text` at least `count` times;
    /// false on time-out or when the child ended without writing it.
    bool waitForOutput(const std::string& text, std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void reap(int status);

    std::string directory;
    pid_t childPid = -1;
    std::optional<int> exitStatus;
};

/// Number of non-overlapping occurrences of `text` in `in`.
std::size_t countOccurrences(const std::string& in, const std::string& text);

}  // namespace testsupport
