/*
 * Starts a test program as a child process and watches it until the owning object is destroyed.
 * The constructor builds the child's environment and argument arrays, forks, and sends the child's
 * standard output and error to files in a fresh temporary directory; output() and waitForOutput
 * read those files back while the child runs. running() is the one place that reaps the child:
 * every wait goes through it, and the first status it sees is cached in exitStatus so later calls
 * never wait on that pid again. The destructor kills whatever is left in the child's process group
 * and removes the directory.
 */
#include "support/ProcessRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Sleep between polls in waitForExit and waitForOutput.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
// How long the destructor waits for a child it has just killed to be reaped.
constexpr auto KILL_TIMEOUT = std::chrono::seconds(5);

// A file that is missing or unreadable yields an empty string, so output read before the child
// opened its files is simply empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Each search resumes just past the previous match, so matches never overlap: "aaaa" holds "aa"
// twice (at 0 and 2), not three times. An empty text returns 0 instead of matching at every
// position.
std::size_t countOccurrences(const std::string& in, const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    std::size_t count = 0;
    for (std::size_t at = in.find(text); at != std::string::npos;
         at = in.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

ProcessRunner::ProcessRunner(std::vector<std::string> argv,
                             std::map<std::string, std::string> environment,
                             std::vector<std::string> unset) {
    if (argv.empty()) {
        throw std::invalid_argument("ProcessRunner: no program");
    }
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
    // passed through data().
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quvex-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    directory = pattern;
    const std::string outFile = directory + "/stdout";
    const std::string errFile = directory + "/stderr";

    // Everything the child needs is prepared before the fork: only async-signal-safe calls
    // may follow it.
    std::set<std::string> replaced(unset.begin(), unset.end());
    // Names given in environment are dropped from the inherited set just like the unset names, so
    // each name appears once: inherited PATH=/bin and HOME=/h, with environment {HOME=/t} and
    // unset {LANG}, give PATH=/bin and HOME=/t.
    for (const auto& entry : environment) {
        replaced.insert(entry.first);
    }
    std::vector<std::string> envText;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // An inherited entry without '=' is compared by its whole text, since find returns npos
        // and substr then takes everything.
        if (replaced.count(text.substr(0, text.find('='))) == 0) {
            envText.push_back(text);
        }
    }
    for (const auto& entry : environment) {
        envText.push_back(entry.first + "=" + entry.second);
    }
    // Pointers are taken only once envText is complete, because growing the vector may move short
    // strings and invalidate earlier data() pointers.
    std::vector<char*> envp;
    for (auto& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    // Recorded before forking so the child can tell whether the parent died before the death
    // signal was armed.
    const pid_t parent = ::getpid();
    childPid = ::fork();
    if (childPid < 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (childPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent has already exited, PR_SET_PDEATHSIG would never fire, so the child exits
        // with 127 instead of running unsupervised.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::setpgid(0, 0);
        // The signal mask survives fork and execve, so it is cleared; resetting SIGINT and SIGTERM
        // to default undoes an inherited ignore, which execve would otherwise keep.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        // A failure to set up any standard stream, or execve returning, ends the child with 127,
        // which reap then records as its exit status.
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) {
            ::_exit(127);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // Also from this side, so that a signal sent to the group right after the constructor
    // returns cannot miss the child.
    ::setpgid(childPid, childPid);
}

ProcessRunner::~ProcessRunner() {
    // A child not yet reaped is killed through its group and by its own pid, then reaped through
    // waitForExit within KILL_TIMEOUT.
    if (childPid > 0 && !exitStatus) {
        ::kill(-childPid, SIGKILL);
        ::kill(childPid, SIGKILL);
        waitForExit(KILL_TIMEOUT);
    }
    if (childPid > 0) {
        // Workers left behind by a killed parent share its group.
        ::kill(-childPid, SIGKILL);
    }
    // Errors are ignored so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

// The status follows the shell convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 =
// 137, anything else 255.
void ProcessRunner::reap(int status) {
    if (WIFEXITED(status)) {
        exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exitStatus = 128 + WTERMSIG(status);
    } else {
        exitStatus = 255;
    }
}

bool ProcessRunner::running() {
    // Once the child is reaped, the cached status answers; waitpid on that pid would no longer
    // find the child.
    if (exitStatus) {
        return false;
    }
    int status;
    if (::waitpid(childPid, &status, WNOHANG) == childPid) {
        reap(status);
        return false;
    }
    return true;
}

void ProcessRunner::sendSignal(int signalNumber) {
    // After reaping, the pid may already belong to another process, so nothing is sent.
    if (!exitStatus) {
        ::kill(childPid, signalNumber);
    }
}

std::optional<int> ProcessRunner::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is checked before the deadline, so even a zero timeout reports a child that has
    // already ended.
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return exitStatus;
}

std::string ProcessRunner::output() const {
    return readFile(directory + "/stdout");
}

std::string ProcessRunner::errorOutput() const {
    return readFile(directory + "/stderr");
}

bool ProcessRunner::waitForOutput(const std::string& text, std::size_t count,
                                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at before the output, so that lines written just before the end still count.
        const bool ended = !running();
        // A count of 0 succeeds on the first pass.
        if (countOccurrences(output(), text) >= count) {
            return true;
        }
        // An ended child whose final output lacks the text returns false at once instead of
        // waiting out the timeout.
        if (ended || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

}  // namespace testsupport
