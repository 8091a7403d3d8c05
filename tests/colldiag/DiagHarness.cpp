/*
 * Helpers for the quvexcolldiag tests. runProcess starts a command as a child process, feeds it
 * /dev/null, and collects its stdout and stderr until both close or a timeout passes. readFile,
 * writeFile, listZip and extractZip read files and check archives, using python3's zipfile and the
 * unzip tool. Sandbox runs each command in a private mount namespace: a temporary directory is
 * bound over the configuration location, and optional /etc, /var/log and size-limited destination
 * mounts are added. Sandbox::diag prepends the program path and calls run, which wraps everything
 * in unshare and then calls runProcess. run reads the sandbox's settings on every call, so they
 * must be set before the run they should affect.
 */
#include "DiagHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace colldiagtest {

namespace {

// Prepares the namespace, then runs the command given as arguments. The overlay's layers live
// on a tmpfs of the namespace, so they work whatever file system the test directory is on.
const char* const SANDBOX_SCRIPT = R"SH(
set -e
mount --bind "$QVX_OPT_SRC" "$QVX_OPT_DST"
if [ -n "$QVX_ETC" ]; then
    mount -t tmpfs tmpfs "$QVX_ETC"
    mkdir "$QVX_ETC/upper" "$QVX_ETC/work"
    mount -t overlay overlay \
        -o "lowerdir=/etc,upperdir=$QVX_ETC/upper,workdir=$QVX_ETC/work" /etc 2>/dev/null || exit 97
    rm -f /etc/lsb-release /etc/redhat-release
    if [ "$QVX_LSB" = 1 ]; then echo 'DISTRIB_ID=Test' > /etc/lsb-release; fi
    if [ "$QVX_REDHAT" = 1 ]; then echo 'Test release 1' > /etc/redhat-release; fi
fi
if [ -n "$QVX_VARLOG" ]; then
    mount --bind "$QVX_VARLOG" /var/log
fi
if [ -n "$QVX_DEST_SIZE" ]; then
    mount -t tmpfs -o "size=$QVX_DEST_SIZE" tmpfs "$QVX_DEST"
fi
exec "$@"
)SH";

// Lists the archive's central directory, one entry a line.
const char* const LIST_ZIP_SCRIPT = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print("%s\t%d\t%04d-%02d-%02d %02d:%02d:%02d\t%o\t%d\t%d\t%d\t%d" % (
            i.filename, i.file_size, *i.date_time, i.external_attr >> 16, i.create_system,
            1 if i.is_dir() else 0, i.flag_bits & 1, i.CRC))
)PY";

// Must match the path the program opens its configuration from; Sandbox derives the bind mount
// from it.
constexpr const char* CONF_DIR = "/opt/quvex/conf";

// One read per poll wake-up. A return of 0 is end of file; EINTR and EAGAIN leave the stream open
// for the next poll, and any other error closes it.
void drain(int fd, std::string& into, bool& open) {
    char buffer[65536];
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
        into.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

}  // namespace

const char* diagProgram() {
    return QUVEXCOLLDIAG_PATH;
}

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/quvexcolldiag-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    dir = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

RunResult runProcess(const std::vector<std::string>& command,
                     const std::vector<std::pair<std::string, std::string>>& extraEnv,
                     std::chrono::seconds timeout) {
    RunResult result;
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the executed program; the copies dup2 makes
    // on 1 and 2 do not carry the flag, so they survive exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    // The pointers refer to command's strings, which outlive the fork and exec below.
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // stdin comes from /dev/null, so a program that reads input sees end of file instead of
        // waiting.
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // setenv runs only in the child, so the test process's environment is never changed.
        for (const auto& [name, value] : extraEnv) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execvp(argv[0], argv.data());
        dprintf(STDERR_FILENO, "exec %s: %s\n", argv[0], std::strerror(errno));
        // Exit code 127 follows the shell convention for a command that could not be run; the
        // reason has already been written to the captured stderr.
        _exit(127);
    }
    // The parent must close its write ends, or read would never see end of file after the child
    // exits.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true;
    bool errOpen = true;
    bool timedOut = false;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // A descriptor of -1 makes poll ignore that slot, so a stream that has reached end of file
        // is not polled again.
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                         {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        // revents also reports POLLHUP, in which case drain reads 0 and marks the stream closed.
        if (fds[0].revents != 0) {
            drain(outPipe[0], result.out, outOpen);
        }
        if (fds[1].revents != 0) {
            drain(errPipe[0], result.err, errOpen);
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    // Reaps the child in every case, including after SIGKILL, and retries when interrupted by a
    // signal.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        ADD_FAILURE() << command[0] << " did not end within " << timeout.count() << " s";
        result.exitCode = -1;
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else {
        // Mirrors shell reporting: a child killed by signal 9 gives 128 + 9 = 137; a timeout
        // instead gives -1.
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened yields an empty string without any error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<ZipEntry> listZip(const std::string& zipFile) {
    std::vector<ZipEntry> entries;
    // Requires python3 on PATH; the script receives the archive as sys.argv[1].
    RunResult listed = runProcess({"python3", "-c", LIST_ZIP_SCRIPT, zipFile});
    if (listed.exitCode != 0) {
        ADD_FAILURE() << "python3 cannot read " << zipFile << ": " << listed.err;
        return entries;
    }
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) {
            fields.push_back(field);
        }
        // The script prints 8 tab-separated fields: name, size, date-time, mode, create system,
        // directory flag, encryption flag and CRC.
        if (fields.size() != 8) {
            ADD_FAILURE() << "unexpected listing line: " << line;
            continue;
        }
        ZipEntry entry;
        entry.name = fields[0];
        entry.size = std::stoull(fields[1]);
        entry.dateTime = fields[2];
        // Parsed in base 8 because the script prints the mode with %o.
        entry.mode = static_cast<unsigned>(std::stoul(fields[3], nullptr, 8));
        entry.createSystem = std::stoi(fields[4]);
        entry.isDir = fields[5] == "1";
        entry.encrypted = fields[6] == "1";
        entry.crc = static_cast<std::uint32_t>(std::stoul(fields[7]));
        entries.push_back(entry);
    }
    return entries;
}

std::map<std::string, std::string> extractZip(const std::string& zipFile, const TempDir& scratch) {
    std::map<std::string, std::string> files;
    // The counter is shared by every call in the process, so repeated extractions into one scratch
    // directory land in extracted-1, extracted-2 and so on.
    static int extractions = 0;
    std::string out = scratch / ("extracted-" + std::to_string(++extractions));
    fs::create_directories(out);
    RunResult unzipped = runProcess({"unzip", "-qq", zipFile, "-d", out});
    if (unzipped.exitCode != 0) {
        ADD_FAILURE() << "unzip " << zipFile << " failed: " << unzipped.out << unzipped.err;
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) {
            // Keys are paths relative to the extraction folder, such as "General/uncname.txt";
            // only regular files are collected, so directories do not appear.
            files[fs::relative(entry.path(), out).string()] = readFile(entry.path().string());
        }
    }
    return files;
}

Sandbox::Sandbox() {
    // Binds over the deepest part of the configuration path that exists on this machine, and
    // builds the rest of the path inside the bound directory.
    for (const std::string candidate : {"/opt/quvex/conf", "/opt/quvex", "/opt"}) {
        if (fs::is_directory(candidate)) {
            mountPoint = candidate;
            break;
        }
    }
    if (mountPoint.empty()) {
        throw std::runtime_error("no directory to bind over for /opt/quvex/conf");
    }
    mountSource = tmp / "mnt";
    fs::path rest = fs::path(CONF_DIR).lexically_relative(mountPoint);
    // lexically_relative gives "." when the configuration directory itself exists, so the bound
    // directory is used as it is.
    conf = rest == "." ? mountSource : (fs::path(mountSource) / rest).string();
    fs::create_directories(conf);
    destination = tmp / "dest";
    fs::create_directories(destination);
}

void Sandbox::writeConfig(const std::string& json) const {
    writeFile(conf + "/quvexcolldiagconf.json", json);
}

void Sandbox::setReleaseFiles(bool lsbRelease, bool redhatRelease) {
    // Release files can only be changed inside the /etc overlay, so choosing them also turns the
    // overlay on for later runs.
    overlayEtc = true;
    lsb = lsbRelease;
    redhat = redhatRelease;
}

RunResult Sandbox::run(const std::vector<std::string>& command,
                       const std::vector<std::pair<std::string, std::string>>& extraEnv) const {
    // unshare --mount with private propagation keeps the script's mounts out of the host's
    // namespace; the extra "sh" becomes $0, so the command becomes "$@" for the final exec.
    std::vector<std::string> full = {"unshare", "--mount", "--propagation", "private", "--",
                                     "sh",      "-c",      SANDBOX_SCRIPT,  "sh"};
    full.insert(full.end(), command.begin(), command.end());
    std::vector<std::pair<std::string, std::string>> env = {
        {"QVX_OPT_SRC", mountSource}, {"QVX_OPT_DST", mountPoint}, {"QVX_DEST", destination}};
    if (overlayEtc) {
        std::string layers = tmp / "etc-layers";
        fs::create_directories(layers);
        env.push_back({"QVX_ETC", layers});
        env.push_back({"QVX_LSB", lsb ? "1" : "0"});
        env.push_back({"QVX_REDHAT", redhat ? "1" : "0"});
    }
    if (!varLog.empty()) {
        env.push_back({"QVX_VARLOG", varLog});
    }
    if (!destSize.empty()) {
        env.push_back({"QVX_DEST_SIZE", destSize});
    }
    // Appended last, so when a name repeats, for example TZ, the caller's value is set last and
    // reaches the program through the script's exec.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return runProcess(full, env);
}

RunResult Sandbox::diag(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& extraEnv) const {
    std::vector<std::string> command = {diagProgram()};
    command.insert(command.end(), args.begin(), args.end());
    return run(command, extraEnv);
}

std::vector<std::string> Sandbox::destEntries() const {
    std::vector<std::string> names;
    // Names only, in directory_iterator order, which is unspecified, so callers check sizes or
    // single entries rather than order.
    for (const auto& entry : fs::directory_iterator(destination)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Only double quote, backslash and newline are escaped; every other character is copied as it is.
std::string jsonQuote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            default:
                quoted += c;
        }
    }
    quoted += "\"";
    return quoted;
}

std::string stampAt(std::time_t when, long offsetSeconds) {
    // Adding the offset to UTC and formatting with gmtime_r gives the wall clock of a fixed-offset
    // zone without touching TZ: when = 0 with offset 19800 gives "19700101-053000".
    std::time_t shifted = when + offsetSeconds;
    std::tm fields{};
    gmtime_r(&shifted, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &fields);
    return text;
}

}  // namespace colldiagtest
