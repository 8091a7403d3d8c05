#include "exporters/SyslogExporter.h"

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <log4cplus/loggingmacros.h>
#include <boost/asio/ip/address.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/expressions/predicates/has_attr.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

namespace tesc {

namespace {

// The sink attribute of each record type, indexed by type; type 6 shares the flow sink.
constexpr const char* ROUTE_ATTRIBUTES[FLOW_VARIANT + 1] = {
    "Flow", "Endpoint", "NetInterface", "OsqueryData", "ProcessInfoData", "ZarnetData", "Flow"};

// Severity of every pushed record. The back end maps no severities, so it does not reach the
// datagram's priority.
constexpr int RECORD_SEVERITY = 3;

// Attaches a thread-scoped attribute for the length of one push, also when the push throws.
class ThreadAttributeScope {
  public:
    ThreadAttributeScope(const boost::log::attribute_name& name, const boost::log::attribute& value)
        : core(boost::log::core::get()) {
        auto added = core->add_thread_attribute(name, value);
        attached = added.second;
        position = added.first;
    }
    ~ThreadAttributeScope() {
        if (attached) {
            core->remove_thread_attribute(position);
        }
    }
    ThreadAttributeScope(const ThreadAttributeScope&) = delete;
    ThreadAttributeScope& operator=(const ThreadAttributeScope&) = delete;

  private:
    boost::log::core_ptr core;
    boost::log::attribute_set::iterator position;
    bool attached = false;
};

}  // namespace

const std::map<ExportRecordType, std::map<std::string, std::string>>
    SyslogExporter::DEFAULT_VALUE_MAP = {
        {FLOW,
         {{"liuid", "unknown//unknown"},
          {"liuidp", "unknown"},
          {"pn", "unknown"},
          {"pa", "unknown"},
          {"ppn", "unknown"},
          {"ppa", "unknown"},
          {"pap", "unknown"},
          {"dh", "unknown"}}},
        {FLOW_VARIANT, {{"liuid", "unknown//unknown"}, {"liuidp", "unknown"}, {"dh", "unknown"}}},
        {PROCESS_INFO, {{"pn", "unknown"}, {"pa", "unknown"}, {"pap", "unknown"}}},
};

SyslogExporter::SyslogExporter(const std::string& ip, unsigned short flowPort,
                               unsigned short endpointPort, unsigned short interfacePort,
                               unsigned short osqueryPort, unsigned short processInfoPort,
                               unsigned short zarnetPort)
    : ip(ip),
      flowPort(flowPort),
      endpointPort(endpointPort),
      interfacePort(interfacePort),
      osqueryPort(osqueryPort),
      processInfoPort(processInfoPort),
      zarnetPort(zarnetPort),
      logger(log4cplus::Logger::getInstance("exporters")),
      routeAttributeValue(std::string("1")) {
    LOG4CPLUS_INFO_FMT(logger,
                       "initializing syslog exporter: ip=%s flow_port=%d endpoint_port=%d "
                       "interface_port=%d osquerydata_port=%d processinfodata_port=%d "
                       "zarnetdata_port=%d ",
                       this->ip.c_str(), flowPort, endpointPort, interfacePort, osqueryPort,
                       processInfoPort, zarnetPort);
    for (std::size_t type = 0; type < routeAttributeNames.size(); ++type) {
        routeAttributeNames[type] = boost::log::attribute_name(ROUTE_ATTRIBUTES[type]);
    }
    initBuiltinSyslog();
    formatter.setReplaceEmptyVal("''");
    for (const auto& typeDefaults : DEFAULT_VALUE_MAP) {
        // exportRecord marks the defaults a record has in a 32-bit mask.
        assert(typeDefaults.second.size() <= 32);
        // The map's own order is ascending byte order, which fixes the order of added pairs.
        for (const auto& keyDefault : typeDefaults.second) {
            DefaultPair pair{keyDefault.first, std::string()};
            formatter.appendPair(pair.text, keyDefault.first, keyDefault.second);
            defaultPairsSize[typeDefaults.first] += pair.text.size();
            defaultPairs[typeDefaults.first].push_back(std::move(pair));
        }
    }
}

void SyslogExporter::initBuiltinSyslog() {
    namespace sinks = boost::log::sinks;
    namespace expr = boost::log::expressions;
    typedef sinks::synchronous_sink<UdpSyslogBackend> SyslogSink;

    boost::system::error_code error;
    boost::asio::ip::address address = boost::asio::ip::make_address_v6(ip, error);
    if (error) {
        address = boost::asio::ip::make_address_v4(ip, error);
    }
    if (error) {
        throw boost::system::system_error(error, "make_address");
    }

    // Sinks in type order, flow to Zarnet; type 6 records reach the flow sink.
    const unsigned short ports[] = {flowPort,    endpointPort,    interfacePort,
                                    osqueryPort, processInfoPort, zarnetPort};
    // Every back end is built before the first sink is registered, so a failure leaves the
    // logging core as it was.
    std::vector<boost::shared_ptr<SyslogSink>> syslogSinks;
    for (std::size_t type = 0; type < sizeof(ports) / sizeof(ports[0]); ++type) {
        auto sink = boost::make_shared<SyslogSink>(
            boost::make_shared<UdpSyslogBackend>(address, ports[type]));
        sink->set_filter(expr::has_attr<std::string>(ROUTE_ATTRIBUTES[type]));
        syslogSinks.push_back(std::move(sink));
    }
    for (const auto& sink : syslogSinks) {
        boost::log::core::get()->add_sink(sink);
    }
    routeSinks = std::move(syslogSinks);
}

void SyslogExporter::beginBatch() {
    for (const auto& sink : routeSinks) {
        sink->locked_backend()->beginBatch();
    }
}

void SyslogExporter::endBatch() noexcept {
    for (const auto& sink : routeSinks) {
        sink->locked_backend()->endBatch();
    }
}

void SyslogExporter::exportRecord(ExportRecordType type, shared_ptree record) {
    if (type < FLOW || type > FLOW_VARIANT) {
        throw std::invalid_argument("bad record type");
    }

    // Missing keys are appended to the formatted line as the formatter would print them had
    // they been put at the end of the record; the record itself is left as it is, which spares
    // allocating a node per key on every flow record.
    std::string line = formatter.format(record, defaultPairsSize[type]);
    const auto& pairs = defaultPairs[type];
    if (!pairs.empty()) {
        // One pass over the record's keys marks the defaults it has; records are small and
        // their keys short, which makes this cheaper than a lookup per default.
        std::uint32_t present = 0;
        for (const auto& child : *record) {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (child.first == pairs[i].key) {
                    present |= 1u << i;
                }
            }
        }
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (!(present & (1u << i))) {
                line += pairs[i].text;
            }
        }
    }
    if (type == ENDPOINT && record->find("vsn") == record->not_found()) {
        const std::string osn = record->get<std::string>("osn", "");
        const std::string udid = record->get<std::string>("udid", "");
        formatter.appendPair(line, "vsn", osn + "_" + udid);
    }

    ThreadAttributeScope route(routeAttributeNames[type], routeAttributeValue);
    // The finished line becomes the record's message as it is; streaming it in would set up
    // a formatting stream and copy it once more.
    boost::log::record logRecord =
        severityLogger.open_record(boost::log::keywords::severity = RECORD_SEVERITY);
    if (logRecord) {
        logRecord.attribute_values().insert(
            boost::log::expressions::tag::message::get_name(),
            boost::log::attributes::make_attribute_value(std::move(line)));
        severityLogger.push_record(std::move(logRecord));
    }
}

}  // namespace tesc
