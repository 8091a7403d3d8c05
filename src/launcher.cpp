// quvexcollector: reads the command line, sets up logging, gives up root, daemonizes and runs
// the collector in this process or in worker processes that share one port.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "config/ConfigParser.h"
#include "exporters/HECExporter.h"
#include "exporters/IExporter.h"
#include "filters/FlowFilter.h"
#include "filters/FlowFilterParser.h"
#include "trelmcollector.h"

namespace {

constexpr const char PID_FILE[] = "/var/run/quvex/quvexcollector.pid";

struct Options {
    std::string configFile = "/opt/quvex/conf/quvex.conf";
    std::string loggingFile = "/opt/quvex/conf/quvexlog.conf";
    std::string filterFile = "/opt/quvex/conf/quvexfilters.conf";
    bool daemonize = true;
};

// quick_exit runs no stream destructors: what was printed must still reach its file or pipe.
void flushOutput() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

/// Workers share their parent's standard error: one write per line keeps the lines of
/// several workers from interleaving.
void writeErrorLine(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere left to report it.
    }
}

[[noreturn]] void endProcess(int status) {
    std::quick_exit(status);
}

std::string absolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

log4cplus::Logger rootLogger() {
    return log4cplus::Logger::getRoot();
}

bool parseOptions(int argc, char** argv, Options& options) {
    int option;
    while ((option = ::getopt(argc, argv, "c:tl:f:")) != -1) {
        switch (option) {
            case 'c':
                options.configFile = optarg;
                break;
            case 'l':
                options.loggingFile = optarg;
                break;
            case 'f':
                options.filterFile = optarg;
                break;
            case 't':
                options.daemonize = false;
                break;
            default:
                return false;
        }
    }
    return true;
}

void configureLogging(const std::string& propertiesFile) {
    if (::access(propertiesFile.c_str(), F_OK) != 0) {
        log4cplus::BasicConfigurator configurator;
        configurator.configure();
        rootLogger().setLogLevel(log4cplus::INFO_LOG_LEVEL);
        return;
    }
    std::printf("configuring logging props: %s\n", propertiesFile.c_str());
    log4cplus::PropertyConfigurator configurator(propertiesFile,
                                                 log4cplus::Logger::getDefaultHierarchy(), 0);
    configurator.configure();
}

// std::stoi's reading: base 10, leading blanks and a sign allowed, stops at the first
// character that is not a digit.
bool readId(const char* variable, const char* text, int& id) {
    try {
        id = std::stoi(text);
        return true;
    } catch (const std::out_of_range&) {
        std::cout << "Cannot use " << variable << "=" << text << ": the number does not fit an int"
                  << std::endl;
    } catch (const std::invalid_argument&) {
        std::cout << "Cannot use " << variable << "=" << text << ": not a decimal number"
                  << std::endl;
    }
    return false;
}

bool dropRootPrivs() {
    if (::getuid() != 0) {
        return true;
    }
    std::cout << "Attempting to drop root privileges..." << std::endl;
    const char* uidText = std::getenv("QUVEX_UID");
    const char* gidText = std::getenv("QUVEX_GID");
    if (uidText == nullptr) {
        std::cout << "Missing env QUVEX_UID" << std::endl;
        return false;
    }
    if (gidText == nullptr) {
        std::cout << "Missing env QUVEX_GID" << std::endl;
        return false;
    }
    int uid;
    int gid;
    if (!readId("QUVEX_UID", uidText, uid) || !readId("QUVEX_GID", gidText, gid)) {
        return false;
    }
    // The group goes first: once the user id is dropped, the group can no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0) {
        std::printf("setgid: Unable to drop group privileges: %s\n", std::strerror(errno));
        return false;
    }
    if (::setuid(static_cast<uid_t>(uid)) != 0) {
        std::printf("setuid: Unable to drop user privileges: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

void writePidFile() {
    std::ofstream pidFile(PID_FILE, std::ios::out | std::ios::trunc);
    if (!pidFile.is_open()) {
        LOG4CPLUS_ERROR_FMT(rootLogger(), "Failed to create pidfile:%s", PID_FILE);
        return;
    }
    try {
        pidFile.exceptions(std::ios::badbit | std::ios::failbit);
        pidFile << ::getpid();
        pidFile.close();
    } catch (const std::exception& e) {
        ::syslog(LOG_USER | LOG_ERR, "trelmcollector: Exception: %s", e.what());
        std::cerr << "trelmcollector: Exception: " << e.what() << std::endl;
    }
}

// Two forks: the first lets the started process return at once and makes the child a session
// leader; the second leaves a daemon that is not a session leader and so can never acquire a
// controlling terminal.
void daemonize() {
    flushOutput();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::syslog(LOG_USER | LOG_ERR, "First fork failed: %s", std::strerror(errno));
        endProcess(1);
    }
    if (pid > 0) {
        ::_exit(0);
    }
    (void)::setsid();
    if (::chdir("/") != 0) {
        ::syslog(LOG_USER | LOG_ERR, "Chdir failed");
        endProcess(1);
    }
    ::umask(022);
    pid = ::fork();
    if (pid < 0) {
        ::syslog(LOG_USER | LOG_ERR, "Second fork failed: %s", std::strerror(errno));
        endProcess(1);
    }
    if (pid > 0) {
        ::_exit(0);
    }

    // Descriptors 0 to 2 all point at /dev/null, so no later file or socket takes one of
    // their numbers and receives what is still written to standard output or error.
    ::close(0);
    ::close(1);
    ::close(2);
    if (::open("/dev/null", O_RDONLY) != 0 || ::open("/dev/null", O_WRONLY) != 1 ||
        ::open("/dev/null", O_WRONLY) != 2) {
        ::syslog(LOG_USER | LOG_ERR, "Unable to open /dev/null: %s", std::strerror(errno));
        endProcess(1);
    }
    writePidFile();
}

// The whole file as text; failures name the file and the system's reason.
std::string readFileText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(path + ": cannot open file: " + std::strerror(errno));
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(path + ": cannot read file: " + std::strerror(error));
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Parses a JSON file; errors read "file(line): reason" like the property-tree reader's own.
void readJsonFile(const std::string& path, boost::property_tree::ptree& tree) {
    std::istringstream in(readFileText(path));
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::json_parser_error& e) {
        throw std::runtime_error(path + "(" + std::to_string(e.line()) + "): " + e.message());
    }
}

// A filter without rules when the file does not exist; throws std::runtime_error naming the
// file when it exists but cannot be used.
boost::shared_ptr<tesc::FlowFilter> readFilter(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            throw std::runtime_error(path + ": cannot check file: " + std::strerror(errno));
        }
        LOG4CPLUS_INFO(rootLogger(), "no filters configured");
        return tesc::FlowFilter::Builder().build();
    }
    LOG4CPLUS_INFO_FMT(rootLogger(), "parsing filter config: %s", path.c_str());
    auto document = boost::make_shared<boost::property_tree::ptree>();
    readJsonFile(path, *document);
    tesc::FlowFilterParser parser(document);
    return parser.getFilter();
}

std::unique_ptr<TrelmCollector> makeCollector(const tesc::ConfigParser& config,
                                              boost::shared_ptr<tesc::IExporter> exporter,
                                              boost::shared_ptr<tesc::FlowFilter> filter) {
    auto collector = std::make_unique<TrelmCollector>(
        config.getListenAddress(), config.getListenPort(), config.isDtlsEnabled(),
        config.getDtlsClientTimeout(), config.getServerCertificatePath(), config.getServerKeyPath(),
        config.getServerKeyPassPath(), std::move(exporter), std::move(filter),
        config.isMtlsEnabled(), config.getRootCaPath(), config.isOcspStrict());
    collector->RegisterSignalHandler(config.isDtlsEnabled());
    return collector;
}

[[noreturn]] void runWorker(int index, const tesc::ConfigParser& config,
                            const boost::shared_ptr<tesc::FlowFilter>& filter) {
    LOG4CPLUS_INFO_FMT(rootLogger(), "Child %i starting", index);
    try {
        auto exporter = config.createExporter();
        // Never destroyed: the worker ends with quick_exit.
        TrelmCollector* collector =
            makeCollector(config, exporter, boost::make_shared<tesc::FlowFilter>(*filter))
                .release();
        LOG4CPLUS_INFO(rootLogger(), "TrelmCollector: starting collector...");
        const int result = collector->Start();
        LOG4CPLUS_INFO(rootLogger(), "TrelmCollector: finished running collector");
        endProcess(result);
    } catch (const tesc::HECExporterFatalException& e) {
        LOG4CPLUS_FATAL_FMT(rootLogger(), "Child %i: Critical HECExporter error: %s", index,
                            e.what());
        if (!e.getSolution().empty()) {
            LOG4CPLUS_FATAL_FMT(rootLogger(), "Solution: %s", e.getSolution().c_str());
        }
        writeErrorLine("Child " + std::to_string(index) + " Error: " + e.what());
        endProcess(1);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR_FMT(rootLogger(), "Child %i failed to initialize TrelmCollector: %s", index,
                            e.what());
        writeErrorLine("Child " + std::to_string(index) +
                       " Error: Failed to start TrelmCollector: " + e.what());
        endProcess(1);
    }
}

void handleSignalMP(int signalNumber) {
    // The parent shares the group with its workers: ignore the signal here, then pass it on.
    ::signal(SIGTERM, SIG_IGN);
    ::killpg(::getpgid(::getpid()), signalNumber);
}

// Linux signal() keeps the handler installed and restarts an interrupted wait().
void registerSignalHandlersMP() {
    ::signal(SIGTERM, handleSignalMP);
    ::signal(SIGINT, SIG_IGN);
}

int runWorkers(const tesc::ConfigParser& config,
               const boost::shared_ptr<tesc::FlowFilter>& filter) {
    const int workers = static_cast<int>(config.getNumProcesses());
    for (int i = 0; i < workers; ++i) {
        // Unflushed output would be written again by every child.
        flushOutput();
        const pid_t pid = ::fork();
        if (pid == 0) {
            runWorker(i, config, filter);
        }
        if (pid < 0) {
            LOG4CPLUS_WARN_FMT(rootLogger(), "Failed to fork worker %i: %s", i,
                               std::strerror(errno));
        }
    }
    registerSignalHandlersMP();

    LOG4CPLUS_INFO(rootLogger(), "waiting for children to exit");
    int failed = 0;
    for (;;) {
        int status = 0;
        const pid_t child = ::wait(&status);
        if (child < 0 && errno == EINTR) {
            continue;
        }
        if (child <= 0) {
            break;
        }
        LOG4CPLUS_INFO_FMT(rootLogger(), "child exit %d status : %d", static_cast<int>(child),
                           status);
        if (status != 0) {
            ++failed;
        }
    }
    std::cout << "chld term" << std::endl;
    LOG4CPLUS_INFO(rootLogger(), "children terminated");
    return failed;
}

int runSingle(const tesc::ConfigParser& config, const boost::shared_ptr<tesc::FlowFilter>& filter) {
    try {
        auto exporter = config.createExporter();
        auto collector = makeCollector(config, exporter, filter);
        LOG4CPLUS_INFO(rootLogger(), "TrelmCollector: starting collector...");
        const int result = collector->Start();
        LOG4CPLUS_INFO(rootLogger(), "TrelmCollector: starting collector done");
        collector.reset();
        return result;
    } catch (const tesc::HECExporterFatalException& e) {
        LOG4CPLUS_FATAL_FMT(rootLogger(), "Error: %s", e.what());
        if (!e.getSolution().empty()) {
            LOG4CPLUS_FATAL_FMT(rootLogger(), "Solution: %s", e.getSolution().c_str());
        }
        std::cerr << "Error: " << e.what() << std::endl << "Check logs for details." << std::endl;
        return 1;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR_FMT(rootLogger(), "Failed to initialize TrelmCollector: %s", e.what());
        std::cerr << "Error: Failed to initialize TrelmCollector: " << e.what() << std::endl;
        return 1;
    }
}

// Reads the configuration and the filter file and runs the collector; returns the end status.
int run(const Options& options) {
    boost::property_tree::ptree tree;
    try {
        readJsonFile(options.configFile, tree);
    } catch (const std::exception& e) {
        std::cout << "quvex.conf error: " << e.what() << std::endl;
        LOG4CPLUS_ERROR_FMT(rootLogger(), "quvex.conf error: %s", e.what());
        return 1;
    }
    auto config = std::make_shared<tesc::ConfigParser>(tree);
    LOG4CPLUS_INFO_FMT(rootLogger(), "%s", config->getDescription().c_str());

    boost::shared_ptr<tesc::FlowFilter> filter;
    try {
        filter = readFilter(options.filterFile);
    } catch (const std::exception& e) {
        std::cout << "quvexfilters.conf error: " << e.what() << std::endl;
        LOG4CPLUS_ERROR_FMT(rootLogger(), "quvexfilters.conf error: %s", e.what());
        return 1;
    }

    if (config->isMultiprocessEnabled()) {
        return runWorkers(*config, filter);
    }
    return runSingle(*config, filter);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        TrelmCollector::printVersion();
        return 0;
    }

    auto initializer = std::make_unique<log4cplus::Initializer>();
    std::at_quick_exit(flushOutput);

    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::printf("%s -c <config_file>\n", argv[0]);
        return 1;
    }

    configureLogging(options.loggingFile);
    LOG4CPLUS_INFO(rootLogger(), "Logging configured");

    if (!dropRootPrivs()) {
        std::cout << "WARNING- Failed to drop root permissions. Collect should not be running as "
                     "root"
                  << std::endl;
    }
    if (options.daemonize) {
        // The daemon works from "/": paths given relative to the start directory must still
        // name the same files.
        options.configFile = absolutePath(options.configFile);
        options.filterFile = absolutePath(options.filterFile);
        daemonize();
    }

    const int status = run(options);

    if (options.daemonize && ::unlink(PID_FILE) != 0) {
        LOG4CPLUS_ERROR_FMT(rootLogger(), "Failed to remove pidfile: %s", PID_FILE);
    }
    LOG4CPLUS_INFO(rootLogger(), "TrelmCollector exiting");
    if (options.daemonize) {
        // The logging library's pool threads stayed behind in the started process: its
        // shutdown at exit would wait for them forever. Close the appenders (flushing
        // them) and end without running the static destructors.
        log4cplus::Logger::shutdown();
        initializer.release();
        endProcess(status);
    }
    if (status == 0) {
        return 0;
    }
    endProcess(status);
}
