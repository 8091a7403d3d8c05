#include "trelmcollector.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <log4cplus/loggingmacros.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

namespace {

constexpr const char PRODUCT_NAME[] = "Quvex Flow Collector";
constexpr const char PRODUCT_VERSION[] = "1.0.0.0";
constexpr const char BUILD_KIND[] = "release";

// Closes the descriptor on every way out of the preload read.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }

  private:
    int fd;
};

std::runtime_error preloadError(const std::string& path, const char* step, int error) {
    return std::runtime_error("Cannot " + std::string(step) + " preload file " + path + ": " +
                              std::strerror(error));
}

}  // namespace

std::string get_selfpath() {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length < 0) {
        return ".";
    }
    buffer[length] = '\0';
    std::printf("path=%s\n", buffer);
    std::string path(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return path.substr(0, slash);
}

TrelmCollector::TrelmCollector(const std::string& address, unsigned short port, bool dtls,
                               uint32_t clientTimeout, const std::string& certificatePath,
                               const std::string& keyPath, const std::string& keyPasswordPath,
                               boost::shared_ptr<tesc::IExporter> exporter,
                               boost::shared_ptr<tesc::FlowFilter> filter, bool mtls,
                               const std::string& rootCaPath, bool ocspStrict)
    : logger(log4cplus::Logger::getInstance("TrelmCollector")), dtls(false), io() {
    (void)clientTimeout;
    (void)certificatePath;
    (void)keyPath;
    (void)keyPasswordPath;
    (void)mtls;
    (void)rootCaPath;
    (void)ocspStrict;

    LOG4CPLUS_INFO_FMT(logger, "initializing collector port=%u", static_cast<unsigned>(port));
    this->dtls = dtls;
    this->exporter = exporter;
    decoder = boost::make_shared<IPFIXDecoder>(std::move(exporter), std::move(filter));

    // The servers take the port as a short; its bits are the unsigned port number.
    const short serverPort = static_cast<short>(port);
    if (dtls) {
        // This build has no DTLS intake: refuse to start rather than run a worker that
        // silently receives nothing.
        LOG4CPLUS_ERROR(logger, "DTLS intake is not available in this build");
        throw std::runtime_error("DTLS intake is not available in this build");
    }
    flowServer = boost::make_shared<FlowServer>(io, address, serverPort, decoder);

    // The health check is TCP on the same address and port number as the UDP intake.
    healthCheckServer = std::make_shared<HealthCheckServer>(io, address, serverPort);
    healthCheckServer->startAccept();

    preload();
    LOG4CPLUS_DEBUG(logger, "finished initializing collector");
}

TrelmCollector::~TrelmCollector() {
    LOG4CPLUS_INFO(logger, "Stopped");
    LOG4CPLUS_INFO(logger, "========<<<<<<<==========");
    ::closelog();
    // Everything bound to the event loop goes while the loop still exists.
    signalSet.reset();
    healthCheckServer.reset();
    decoder.reset();
    flowServer.reset();
    exporter.reset();
}

void TrelmCollector::preload() {
    const std::string directory = get_selfpath() + "/preload";
    LOG4CPLUS_DEBUG_FMT(logger, "preload dir: %s", directory.c_str());

    // Absence (or a non-directory) means nothing to preload; any other failure to take the
    // status, such as a missing search permission, throws filesystem_error.
    const boost::filesystem::path path(directory);
    if (!boost::filesystem::is_directory(boost::filesystem::status(path))) {
        return;
    }
    for (boost::filesystem::directory_iterator entry(path), end; entry != end; ++entry) {
        if (boost::filesystem::is_regular_file(boost::filesystem::status(entry->path()))) {
            preloadFile(entry->path().string());
        }
    }
}

void TrelmCollector::preloadFile(const std::string& path) {
    LOG4CPLUS_DEBUG_FMT(logger, "loading preload file %s", path.c_str());

    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        throw preloadError(path, "open", errno);
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) {
        throw preloadError(path, "stat", errno);
    }
    std::vector<char> buffer(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw preloadError(path, "read", errno);
        }
        if (got == 0) {
            // The file shrank since fstat: take what is there.
            buffer.resize(filled);
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    decoder->HandleReceivedIPFIX(buffer.data(), buffer.size());
}

void TrelmCollector::RegisterSignalHandler(bool dtls) {
    if (dtls) {
        throw std::runtime_error("DTLS intake is not available in this build");
    }
    signalSet = boost::make_shared<boost::asio::signal_set>(io, SIGINT, SIGTERM);
    // One wait only: a second signal is taken by the signal set and changes nothing.
    signalSet->async_wait([this](const boost::system::error_code& error, int signalNumber) {
        SignalHandler(error, signalNumber);
    });
}

int TrelmCollector::Start() {
    try {
        boost::system::error_code error;
        io.run(error);
        if (error) {
            throw boost::system::system_error(error);
        }
    } catch (const boost::exception& e) {
        const std::string description = boost::diagnostic_information(e);
        LOG4CPLUS_ERROR_FMT(logger, "Error occured : %s \n Stopping the collector.",
                            description.c_str());
        HandleException();
        return 1;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR_FMT(logger, "Error occured : %s \n Stopping the collector.", e.what());
        HandleException();
        return 1;
    }

    // Workers end with quick_exit and never destroy their exporter: whatever it still
    // queues must leave now.
    if (exporter) {
        try {
            exporter->flushPending(FLUSH_TIMEOUT);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR_FMT(logger, "Failed to hand on pending records: %s", e.what());
            return 1;
        }
    }
    return 0;
}

void TrelmCollector::Stop() {
    LOG4CPLUS_INFO(logger, "Stopping collector");
    io.stop();
}

void TrelmCollector::SignalHandler(const boost::system::error_code& error, int signalNumber) {
    (void)error;
    LOG4CPLUS_INFO_FMT(logger, "SignalHandler with %d", signalNumber);
    Stop();
}

void TrelmCollector::HandleException() {
    Stop();
    if (::killpg(::getpgid(::getpid()), SIGINT) != 0) {
        LOG4CPLUS_WARN(logger, "Failed to signal process group\n");
    }
}

void TrelmCollector::printVersion() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::cout << std::endl;
    std::cout << PRODUCT_NAME << " (version " << PRODUCT_VERSION << " " << BUILD_KIND << ")"
              << std::endl;
    std::cout << "Copyright (c) 2019-" << (local.tm_year + 1900)
              << " The Quvex authors. All rights reserved." << std::endl;
    std::cout << std::endl;
}
