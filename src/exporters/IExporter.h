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
    /// Bracket the records of one received message. Between the two calls an
    /// exporter may hold records and hand them on together at endBatch(), on
    /// the calling thread; outside a bracket each record is handed on at once.
    /// Brackets may nest; only the outermost endBatch() hands records on.
    virtual void beginBatch() {}
    virtual void endBatch() noexcept {}
};

/// Brackets one message's records for the lifetime of the object, so the
/// records are handed on also when decoding the message throws.
class ExportBatch {
  public:
    explicit ExportBatch(IExporter* exporter) : exporter(exporter) {
        if (exporter) {
            exporter->beginBatch();
        }
    }
    ~ExportBatch() {
        if (exporter) {
            exporter->endBatch();
        }
    }
    ExportBatch(const ExportBatch&) = delete;
    ExportBatch& operator=(const ExportBatch&) = delete;

  private:
    IExporter* exporter;
};

}  // namespace tesc
