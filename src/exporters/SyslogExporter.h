#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/shared_ptr.hpp>

#include "exporters/IExporter.h"
#include "exporters/KVFormatter.h"
#include "exporters/UdpSyslogBackend.h"

namespace tesc {

/// Sends every record as one key="value" syslog datagram over UDP to one server, with one
/// destination port per record type.
class SyslogExporter : public IExporter {
  public:
    /// `ip` must be a numeric IPv4 or IPv6 address; anything else throws
    /// boost::system::system_error. The sinks it registers outlive the exporter.
    SyslogExporter(const std::string& ip, unsigned short flowPort, unsigned short endpointPort,
                   unsigned short interfacePort, unsigned short osqueryPort,
                   unsigned short processInfoPort, unsigned short zarnetPort);

    /// Sends the record with the type's missing default values (and "vsn" for endpoint records)
    /// after its own pairs; the record itself is not changed. Throws std::invalid_argument("bad
    /// record type") for a type outside 0 to 6.
    void exportRecord(ExportRecordType type, shared_ptree record) override;

    /// Datagrams of the records exported between the two calls leave together at endBatch().
    void beginBatch() override;
    void endBatch() noexcept override;

    ~SyslogExporter() override = default;

    /// Texts given to keys that a record of the type lacks.
    static const std::map<ExportRecordType, std::map<std::string, std::string>> DEFAULT_VALUE_MAP;

  private:
    void initBuiltinSyslog();

    std::string ip;
    unsigned short flowPort;
    unsigned short endpointPort;
    unsigned short interfacePort;
    unsigned short osqueryPort;
    unsigned short processInfoPort;
    unsigned short zarnetPort;
    KVFormatter formatter;
    log4cplus::Logger logger;

    // Built once: looking a name up and creating an attribute on every record costs a lock and
    // an allocation each.
    std::array<boost::log::attribute_name, FLOW_VARIANT + 1> routeAttributeNames;
    // Each type's default keys with their pairs as the formatter prints them, formatted once.
    struct DefaultPair {
        std::string key;
        std::string text;
    };
    std::array<std::vector<DefaultPair>, FLOW_VARIANT + 1> defaultPairs;
    std::array<std::size_t, FLOW_VARIANT + 1> defaultPairsSize{};
    boost::log::attributes::constant<std::string> routeAttributeValue;
    // Records are exported from one thread, the worker's event loop: the logger needs no lock.
    boost::log::sources::severity_logger<int> severityLogger;
    // This exporter's sinks, flow to Zarnet, for opening and closing batches.
    std::vector<boost::shared_ptr<boost::log::sinks::synchronous_sink<UdpSyslogBackend>>>
        routeSinks;
};

}  // namespace tesc
