#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "HealthCheckServer.h"
#include "IPFIXDecoder.h"
#include "exporters/IExporter.h"
#include "filters/FlowFilter.h"
#include "flowserver.h"

/// The directory that holds the running executable, without a trailing slash; "." when
/// /proc/self/exe cannot be read.
std::string get_selfpath();

/// One worker of the daemon: owns the intake, the decoder, the health port and the event
/// loop of its process, runs the loop until it is told to stop and reports how it ended.
class TrelmCollector {
  public:
    /// Longest time a normal stop waits for the exporter to hand on what it still holds.
    static constexpr std::chrono::seconds FLUSH_TIMEOUT{5};

    /// Binds the intake and the health port and feeds the preload files to the decoder.
    /// The DTLS parameters are read only when `dtls` is true. Throws on any failure.
    TrelmCollector(const std::string& address, unsigned short port, bool dtls,
                   uint32_t clientTimeout, const std::string& certificatePath,
                   const std::string& keyPath, const std::string& keyPasswordPath,
                   boost::shared_ptr<tesc::IExporter> exporter,
                   boost::shared_ptr<tesc::FlowFilter> filter, bool mtls,
                   const std::string& rootCaPath, bool ocspStrict);
    ~TrelmCollector();

    TrelmCollector(const TrelmCollector&) = delete;
    TrelmCollector& operator=(const TrelmCollector&) = delete;

    /// SIGINT and SIGTERM stop the loop. Call after construction and before Start().
    void RegisterSignalHandler(bool dtls);
    /// Runs the loop on the calling thread: 0 after a normal stop, 1 when an error ended it.
    int Start();
    /// Makes the running loop end; safe from a completion handler on the loop's thread.
    void Stop();
    void SignalHandler(const boost::system::error_code& error, int signalNumber);
    /// Stops this worker and, through SIGINT to the process group, its siblings.
    void HandleException();

    static void printVersion();

  private:
    void preload();
    void preloadFile(const std::string& path);

    log4cplus::Logger logger;
    bool dtls;
    boost::asio::io_context io;
    boost::shared_ptr<FlowServer> flowServer;
    boost::shared_ptr<IPFIXDecoder> decoder;
    std::shared_ptr<HealthCheckServer> healthCheckServer;
    boost::shared_ptr<boost::asio::signal_set> signalSet;
    /// Kept only to hand on what the exporter still holds when the loop stops: a worker
    /// process ends without destroying its exporter.
    boost::shared_ptr<tesc::IExporter> exporter;
};
