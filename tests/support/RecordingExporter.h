#pragma once

#include <string>
#include <utility>
#include <vector>

#include "exporters/IExporter.h"

namespace testsupport {

/// An exporter double that keeps every record handed to it, in order, and the
/// batch brackets around them.
class RecordingExporter : public tesc::IExporter {
  public:
    struct Exported {
        tesc::ExportRecordType type;
        shared_ptree record;
        /// Batches open when the record arrived.
        int openBatches;
        /// Batches ended before the record arrived.
        int endedBatches;
    };

    void exportRecord(tesc::ExportRecordType type, shared_ptree record) override {
        exported.push_back({type, std::move(record), openBatches, endedBatches});
    }
    void beginBatch() override { ++openBatches; }
    void endBatch() noexcept override {
        --openBatches;
        ++endedBatches;
    }

    std::vector<Exported> exported;
    int openBatches = 0;
    int endedBatches = 0;
};

/// The top-level children of a record as (key, value) pairs in stored order.
inline std::vector<std::pair<std::string, std::string>> children(const shared_ptree& record) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& child : *record) {
        out.emplace_back(child.first, child.second.data());
    }
    return out;
}

}  // namespace testsupport
