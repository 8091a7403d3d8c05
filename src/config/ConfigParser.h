#pragma once

#include <cstdint>
#include <string>

#include <log4cplus/logger.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "exporters/IExporter.h"

namespace tesc {

/// The collector's settings, read once from the parsed configuration file.
///
/// Missing or malformed values take their defaults; nothing is thrown. The
/// exporter section is kept so that each worker can build its own exporter
/// after the fork.
class ConfigParser {
  public:
    explicit ConfigParser(const boost::property_tree::ptree& config);
    virtual ~ConfigParser() = default;

    /// Four-line summary of port, exporter type and worker count.
    std::string getDescription() const;

    /// Reads `key` from `section`; a missing or unconvertible value is logged at
    /// INFO and replaced by `defaultValue`. Defined for int and std::string.
    template <class T>
    T getParam(const boost::property_tree::ptree& section, const std::string& key,
               T defaultValue) const;
    std::string getParam(const boost::property_tree::ptree& section, const std::string& key,
                         const char* defaultValue) const;

    /// Builds the configured exporter; an empty pointer when none can be built.
    boost::shared_ptr<IExporter> createExporter() const;

    const std::string& getListenAddress() const { return listenAddress; }
    unsigned short getListenPort() const { return listenPort; }
    bool isMultiprocessEnabled() const { return multiprocessEnabled; }
    /// Number of worker processes; 0 when workers are disabled.
    uint32_t getNumProcesses() const { return numProcesses; }
    const std::string& getExporterType() const { return exporterType; }
    const boost::property_tree::ptree& getExporterConfig() const { return exporterConfig; }
    bool isDtlsEnabled() const { return dtlsEnabled; }
    bool isMtlsEnabled() const { return mtlsEnabled; }
    bool isOcspStrict() const { return ocspStrict; }
    const std::string& getRootCaPath() const { return rootCaPath; }
    const std::string& getServerCertificatePath() const { return serverCertificatePath; }
    const std::string& getServerKeyPath() const { return serverKeyPath; }
    const std::string& getServerKeyPassPath() const { return serverKeyPassPath; }
    /// Seconds of silence after which a DTLS peer is dropped.
    uint32_t getDtlsClientTimeout() const { return dtlsClientTimeout; }

  private:
    void readWorkers(const boost::property_tree::ptree& config);
    void resolveExporter(const boost::property_tree::ptree& config);
    void readSecurity(const boost::property_tree::ptree& config);

    /// An integer key that must hold a port number: out-of-range values are
    /// logged at WARN and replaced by `defaultPort`, silently otherwise.
    unsigned short readPort(const boost::property_tree::ptree& section, const std::string& key,
                            unsigned short defaultPort) const;
    /// As readPort, but through getParam so that a missing key is logged.
    unsigned short getPortParam(const boost::property_tree::ptree& section, const std::string& key,
                                unsigned short defaultPort) const;

    boost::shared_ptr<IExporter> createSyslogExporter() const;
    boost::shared_ptr<IExporter> createKafkaExporter() const;
    boost::shared_ptr<IExporter> createHecExporter() const;

    std::string listenAddress;
    unsigned short listenPort = 0;
    bool multiprocessEnabled = false;
    std::string exporterType;
    boost::property_tree::ptree exporterConfig;
    bool dtlsEnabled = false;
    log4cplus::Logger logger;
    bool mtlsEnabled = false;
    bool ocspStrict = false;
    std::string rootCaPath;
    std::string serverCertificatePath;
    std::string serverKeyPath;
    std::string serverKeyPassPath;
    uint32_t numProcesses = 0;
    uint32_t dtlsClientTimeout = 0;
};

template <>
int ConfigParser::getParam<int>(const boost::property_tree::ptree& section, const std::string& key,
                                int defaultValue) const;
template <>
std::string ConfigParser::getParam<std::string>(const boost::property_tree::ptree& section,
                                                const std::string& key,
                                                std::string defaultValue) const;

}  // namespace tesc
