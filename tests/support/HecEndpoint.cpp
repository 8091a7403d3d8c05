/*
 * Runs a Python HTTP(S) endpoint as a child process for tests and reads back what it received
 * through files in a private temporary directory. The constructor creates the directory and calls
 * start(), which spawns python3 with its stdout on a pipe and its stderr appended to a file, then
 * waits for a "PORT n" line to learn the listening port. respond() writes the answer settings to
 * the control file; requests() parses the JSON-lines record file, and waitForRequests() and
 * events() build on it. stop() ends the child, and the destructor also deletes the directory.
 * HecTestPki and makeServiceFile prepare certificate files with the openssl command and ownership
 * calls.
 */
#include "support/HecEndpoint.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

// Declared so posix_spawnp can hand the test process's own environment to the child.
extern char** environ;

namespace testsupport {

namespace {

namespace fs = boost::filesystem;

// The variable takes precedence; the fallback comes from the path the compiler recorded in
// __FILE__, so it is fixed at build time and does not depend on the working directory. Three
// parent_path steps go from the file to support, tests, then the root, e.g.
// /src/tests/support/HecEndpoint.cpp gives /src/tools/hecendpoint/hec_endpoint.py.
std::string endpointScript() {
    if (const char* configured = std::getenv("QUVEX_HEC_ENDPOINT")) {
        return configured;
    }
    // This file lives in tests/support of the source tree, next to tools/.
    return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "tools" / "hecendpoint" /
            "hec_endpoint.py")
        .string();
}

std::string makeTempDir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp rewrites the six trailing X's in place through &pattern[0], so afterwards pattern
    // names the directory it created with mode 0700.
    if (mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    return pattern;
}

void runOrThrow(const std::string& command) {
    // All output is discarded; any nonzero status, including a shell that could not run the
    // command, throws with only the command text in the message.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

std::string shellQuoted(const std::string& text) {
    // Keeps a path containing spaces as one word when it is pasted into an openssl command line.
    return "'" + text + "'";
}

/// Reads one "PORT n" line from `fd` within `timeout`; 0 when none arrives.
unsigned short readPortLine(int fd, std::chrono::milliseconds timeout) {
    // Lines that do not parse as "PORT" with a value from 1 to 65535 are dropped and reading goes
    // on, so other stdout output before the port line is skipped. "PORT 8088" gives 8088; "PORT 0"
    // or "PORT 70000" is ignored.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The timeout is at least 1 ms so a remainder that rounds to zero does not turn poll into
        // a busy spin; a poll timeout or error just loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) {
            continue;
        }
        char c;
        const ssize_t n = read(fd, &c, 1);
        // End of file (the child exited or closed stdout) or a read error returns 0 at once
        // instead of waiting out the timeout.
        if (n <= 0) {
            return 0;
        }
        if (c == '\n') {
            unsigned port = 0;
            // sscanf matches only the prefix, so trailing text is accepted: "PORT 8088 ready"
            // still gives 8088.
            if (std::sscanf(line.c_str(), "PORT %u", &port) == 1 && port > 0 && port < 65536) {
                return static_cast<unsigned short>(port);
            }
            line.clear();
        } else {
            line += c;
        }
    }
    return 0;
}

}  // namespace

std::string HecRequest::header(const std::string& name) const {
    // The map is keyed case-sensitively, so lookup is a linear scan; if the same name was recorded
    // in several cases, the first in map order wins.
    for (const auto& h : headers) {
        if (boost::algorithm::iequals(h.first, name)) {
            return h.second;
        }
    }
    return std::string();
}

bool HecRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers) {
        if (boost::algorithm::iequals(h.first, name)) {
            return true;
        }
    }
    return false;
}

// Splits at each "\n\n"; a trailing separator yields no empty last event because the loop stops
// once start reaches the end. "a\n\nb\n\n" gives {"a","b"}, "a\n\n\n\nb" gives {"a","","b"}, and
// an empty body gives nothing.
std::vector<std::string> HecRequest::events() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t end = body.find("\n\n", start);
        if (end == std::string::npos) {
            out.push_back(body.substr(start));
            break;
        }
        out.push_back(body.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// Keys are unencrypted P-256 keys and every certificate is valid for two days. The order is
// required: the CA exists before the server CSR is signed with its key. Any openssl failure throws
// and leaves the partial files in dir.
HecTestPki::HecTestPki(const std::string& dir)
    : caCert(dir + "/ca.crt"),
      serverCert(dir + "/server.crt"),
      serverKey(dir + "/server.key"),
      otherCaCert(dir + "/other-ca.crt") {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string caKey = dir + "/ca.key";
    const std::string otherCaKey = dir + "/other-ca.key";
    const std::string csr = dir + "/server.csr";
    const std::string ext = dir + "/server.ext";
    runOrThrow("openssl req -x509" + ec + " -keyout " + shellQuoted(caKey) + " -out " +
               shellQuoted(caCert) +
               " -days 2 -subj '/CN=quvex test CA' -addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign,cRLSign");
    runOrThrow("openssl req -x509" + ec + " -keyout " + shellQuoted(otherCaKey) + " -out " +
               shellQuoted(otherCaCert) +
               " -days 2 -subj '/CN=unrelated test CA' -addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign,cRLSign");
    {
        std::ofstream out(ext);
        out << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
               "basicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n";
    }
    runOrThrow("openssl req" + ec + " -keyout " + shellQuoted(serverKey) + " -out " +
               shellQuoted(csr) + " -subj /CN=localhost");
    runOrThrow("openssl x509 -req -in " + shellQuoted(csr) + " -CA " + shellQuoted(caCert) +
               " -CAkey " + shellQuoted(caKey) + " -CAcreateserial -days 2 -out " +
               shellQuoted(serverCert) + " -extfile " + shellQuoted(ext));
}

bool canMakeServiceFiles() {
    // Only checks; it changes nothing and is false when not running as root or either lookup
    // fails.
    return geteuid() == 0 && getpwnam("quvex") != nullptr && getgrnam("quvex") != nullptr;
}

void makeServiceFile(const std::string& path, mode_t mode) {
    // Looks the accounts up again and throws when absent, so calling it without
    // canMakeServiceFiles() fails loudly; the errno reported is from whichever of chown or chmod
    // failed first.
    const passwd* user = getpwnam("quvex");
    const group* grp = getgrnam("quvex");
    if (user == nullptr || grp == nullptr) {
        throw std::runtime_error("the quvex account does not exist");
    }
    if (chown(path.c_str(), user->pw_uid, grp->gr_gid) != 0 || chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot set owner and mode of " + path + ": " +
                                 std::strerror(errno));
    }
}

HecEndpoint::HecEndpoint() : HecEndpoint(Options()) {}

HecEndpoint::HecEndpoint(const Options& options) : options(options) {
    // The paths must be set before start(), which passes them to the child; listenPort starts as
    // options.port and is replaced by the reported port after a successful start.
    dir = makeTempDir("quvex-hec-");
    recordFile = dir + "/requests.jsonl";
    controlFile = dir + "/control.json";
    errorFile = dir + "/stderr.txt";
    listenPort = options.port;
    start();
}

HecEndpoint::~HecEndpoint() {
    // The child is stopped first so it no longer writes into dir while it is removed; the
    // error_code overload keeps removal failures from throwing out of the destructor.
    stop();
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

void HecEndpoint::start() {
    // Calling start() on a running endpoint does nothing.
    if (pid > 0) {
        return;
    }
    int pipeFds[2];
    // With O_CLOEXEC the original pipe ends close at exec, leaving only the dup2 copy on the
    // child's stdout; closing the parent's write end below lets the read see end of file when the
    // child dies.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // After a successful start listenPort holds the reported port, so a restart asks the script
    // for the same port.
    std::vector<std::string> args = {
        "python3",   endpointScript(), "--record", recordFile,
        "--control", controlFile,      "--port",   std::to_string(listenPort)};
    if (!options.cert.empty()) {
        args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
    }
    // argv points into the strings of args, which must stay alive until posix_spawnp returns.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // Append mode keeps the error output of every restart in one file.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t child = -1;
    // rc is an error number, not errno; a script that fails after exec shows up only as a missing
    // port line.
    const int rc = posix_spawnp(&child, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        throw std::runtime_error("cannot start the HEC endpoint: " + std::string(strerror(rc)));
    }
    // pid is set before waiting so stop() can kill a child that never reported its port.
    pid = child;
    const unsigned short port = readPortLine(pipeFds[0], std::chrono::seconds(20));
    close(pipeFds[0]);
    if (port == 0) {
        stop();
        throw std::runtime_error("the HEC endpoint did not start; see " + errorFile);
    }
    listenPort = port;
}

void HecEndpoint::stop() {
    // A stopped or never started endpoint returns at once; the record file is left untouched.
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Checks every 10 ms for up to 5 s; after that SIGKILL and a blocking waitpid reap the child.
    // A waitpid error also ends the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reset so running() reports false and a second stop() does nothing.
    pid = -1;
}

std::string HecEndpoint::url(const std::string& path) const {
    return std::string(options.cert.empty() ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(listenPort) + path;
}

void HecEndpoint::respond(int status, const std::string& body, int delayMs) {
    boost::property_tree::ptree control;
    control.put("status", status);
    control.put("body", body);
    control.put("delay_ms", delayMs);
    std::ostringstream text;
    // property_tree writes every value as a string, so respond(503, "busy") produces
    // {"status":"503","body":"busy","delay_ms":"0"} on one line.
    boost::property_tree::write_json(text, control, false);
    // The endpoint rereads the file when it changes; a rename makes the change whole.
    const std::string temp = controlFile + ".tmp";
    {
        std::ofstream out(temp);
        out << text.str();
    }
    fs::rename(temp, controlFile);
}

// The whole file is reread on every call; a missing file gives an empty vector, absent fields take
// the defaults below, and duplicate header names keep the last value.
std::vector<HecRequest> HecEndpoint::requests() const {
    std::vector<HecRequest> out;
    std::ifstream in(recordFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        std::istringstream stream(line);
        boost::property_tree::ptree entry;
        try {
            boost::property_tree::read_json(stream, entry);
        } catch (const boost::property_tree::json_parser_error&) {
            break;  // a line still being written
        }
        HecRequest request;
        request.method = entry.get<std::string>("method", "");
        request.path = entry.get<std::string>("path", "");
        request.body = entry.get<std::string>("body", "");
        request.status = entry.get<int>("status", 0);
        if (const auto headers = entry.get_child_optional("headers")) {
            for (const auto& h : *headers) {
                request.headers[h.first] = h.second.data();
            }
        }
        out.push_back(std::move(request));
    }
    return out;
}

// The count is checked before the deadline, so a count of 0 returns true at once, and false is
// returned only after a check found too few.
bool HecEndpoint::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (requests().size() >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> HecEndpoint::events() const {
    std::vector<std::string> out;
    // Events keep the order of the recorded requests, then their order within each body.
    for (const auto& request : requests()) {
        for (auto& event : request.events()) {
            out.push_back(std::move(event));
        }
    }
    return out;
}

std::string HecEndpoint::errorLog() const {
    // A missing error file yields an empty string.
    std::ifstream in(errorFile);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testsupport
