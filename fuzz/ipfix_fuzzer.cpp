// libFuzzer target: arbitrary datagrams into the decoder's transport entry point.
#include <cstddef>
#include <cstdint>

#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <boost/make_shared.hpp>

#include "AgentSimulator.h"
#include "IPFIXDecoder.h"
#include "exporters/IExporter.h"
#include "filters/FlowFilter.h"

namespace {

/// Touches every record so that a bad tree would show up under the sanitizers.
class TouchingExporter : public tesc::IExporter {
  public:
    void exportRecord(tesc::ExportRecordType, shared_ptree record) override {
        for (const auto& child : *record) {
            sink += child.first.size() + child.second.data().size();
        }
    }
    std::size_t sink = 0;
};

bool setUpLogging() {
    // Debug lines are formatted too, into an appender that drops them, so the
    // fuzzer covers the code behind every level check.
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    log4cplus::Logger::getInstance("IPFIXDecoder").setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = setUpLogging();
    (void)ready;
    static boost::shared_ptr<tesc::FlowFilter> filter = tesc::FlowFilter::Builder().build();
    static const std::vector<std::uint8_t> templates =
        agentsim::AgentSimulator(1).templateMessage();
    // A fresh decoder per input, knowing every vrzFlow template, keeps each
    // finding reproducible from its input alone while data sets still decode.
    IPFIXDecoder decoder(boost::make_shared<TouchingExporter>(), filter);
    decoder.HandleReceivedIPFIX(reinterpret_cast<const char*>(templates.data()), templates.size());
    decoder.HandleReceivedData(reinterpret_cast<const char*>(data), size);
    return 0;
}
