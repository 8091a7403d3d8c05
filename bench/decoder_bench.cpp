// Records per second through the decoder with a filter without rules and an
// exporter that discards every record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <log4cplus/logger.h>
#include <boost/make_shared.hpp>

#include "AgentSimulator.h"
#include "IPFIXDecoder.h"
#include "MessageBuilder.h"
#include "filters/FlowFilter.h"

namespace {

class DiscardingExporter : public tesc::IExporter {
  public:
    void exportRecord(tesc::ExportRecordType, shared_ptree) override { ++records; }
    std::uint64_t records = 0;
};

/// Feeds a pool of pre-built messages (templates learned beforehand) and
/// reports records per second.
void runDecoder(benchmark::State& state, const std::vector<std::uint8_t>& templates,
                const std::vector<std::vector<std::uint8_t>>& pool) {
    auto exporter = boost::make_shared<DiscardingExporter>();
    IPFIXDecoder decoder(exporter, tesc::FlowFilter::Builder().build());
    decoder.HandleReceivedData(reinterpret_cast<const char*>(templates.data()), templates.size());
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& message = pool[next];
        decoder.HandleReceivedData(reinterpret_cast<const char*>(message.data()), message.size());
        next = (next + 1) % pool.size();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(exporter->records), benchmark::Counter::kIsRate);
    state.counters["records/msg"] =
        static_cast<double>(exporter->records) / static_cast<double>(state.iterations());
}

std::vector<std::vector<std::uint8_t>> pool(agentsim::AgentSimulator& agent, agentsim::Kind kind) {
    std::vector<std::vector<std::uint8_t>> messages;
    for (int i = 0; i < 64; ++i) {
        messages.push_back(agent.dataMessage(kind, 0));
    }
    return messages;
}

/// (a) Template 262: source and destination address and port, protocol.
void BM_Template262Flow(benchmark::State& state) {
    agentsim::AgentSimulator agent(1);
    runDecoder(state, agent.templateMessage(), pool(agent, agentsim::Kind::Simple262));
}
BENCHMARK(BM_Template262Flow);

/// (b) The wide vrzFlow v11 flow record: process names, paths, hashes, module lists.
void BM_WideV11Flow(benchmark::State& state) {
    agentsim::AgentSimulator agent(2);
    runDecoder(state, agent.templateMessage(), pool(agent, agentsim::Kind::Flow));
}
BENCHMARK(BM_WideV11Flow);

/// (c) An endpoint description record.
void BM_EndpointRecord(benchmark::State& state) {
    agentsim::AgentSimulator agent(3);
    runDecoder(state, agent.templateMessage(), pool(agent, agentsim::Kind::Endpoint));
}
BENCHMARK(BM_EndpointRecord);

}  // namespace

int main(int argc, char** argv) {
    // As the daemon runs without a properties file: INFO, so no debug line is formatted.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::INFO_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
