#pragma once

#include <chrono>
#include <cstdint>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

/// A record: text keys and text values, top-level children in the order first put.
typedef boost::shared_ptr<boost::property_tree::ptree> shared_ptree;

namespace tesc {

/// The kind of a record; it picks the syslog port, Kafka topic or HEC sourcetype.
enum ExportRecordType : std::int32_t {
    FLOW = 0,
    ENDPOINT = 1,
    INTERFACE = 2,
    OSQUERY = 3,
    PROCESS_INFO = 4,
    ZARNET_DATA = 5,
    FLOW_VARIANT = 6,
};

/// Where every finished record leaves the collector.
///
/// Called from the worker's one event-loop thread. The exporter takes shared
/// ownership of the record and may keep it or add keys to it; it never waits
/// for a remote peer.
class IExporter {
public:
    virtual void exportRecord(ExportRecordType type, shared_ptree record) = 0;
    virtual ~IExporter() = default;
    /// Hands on what the exporter still holds (queued messages, a partial
    /// batch), waiting at most `timeout`. The collector calls it once when it
    /// stops, since worker processes end without destroying their exporter.
    virtual void flushPending(std::chrono::milliseconds timeout) { (void)timeout; }
};

}  // namespace tesc
