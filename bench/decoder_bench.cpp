// Records per second through the decoder with a filter without rules and an
// exporter that discards every record; and, for the syslog path, through the
// decoder and the syslog exporter to a loopback port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <boost/make_shared.hpp>

#include "AgentSimulator.h"
#include "IPFIXDecoder.h"
#include "MessageBuilder.h"
#include "exporters/SyslogExporter.h"
#include "filters/FlowFilter.h"

namespace {

class DiscardingExporter : public tesc::IExporter {
  public:
    void exportRecord(tesc::ExportRecordType, shared_ptree) override { ++records; }
    std::uint64_t records = 0;
};

/// Counts the records on their way to the exporter it wraps.
class CountingExporter : public tesc::IExporter {
  public:
    explicit CountingExporter(boost::shared_ptr<tesc::IExporter> next) : next(std::move(next)) {}
    void exportRecord(tesc::ExportRecordType type, shared_ptree record) override {
        ++records;
        next->exportRecord(type, std::move(record));
    }
    void beginBatch() override { next->beginBatch(); }
    void endBatch() noexcept override { next->endBatch(); }
    boost::shared_ptr<tesc::IExporter> next;
    std::uint64_t records = 0;
};

/// Feeds a pool of pre-built messages (templates learned beforehand) and
/// reports records per second.
template <typename Exporter>
void runDecoder(benchmark::State& state, const std::vector<std::uint8_t>& templates,
                const std::vector<std::vector<std::uint8_t>>& pool,
                boost::shared_ptr<Exporter> exporter) {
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
    runDecoder(state, agent.templateMessage(), pool(agent, agentsim::Kind::Simple262),
               boost::make_shared<DiscardingExporter>());
}
BENCHMARK(BM_Template262Flow);

/// (b) The wide vrzFlow v11 flow record: process names, paths, hashes, module lists.
void BM_WideV11Flow(benchmark::State& state) {
    agentsim::AgentSimulator agent(2);
    runDecoder(state, agent.templateMessage(), pool(agent, agentsim::Kind::Flow),
               boost::make_shared<DiscardingExporter>());
}
BENCHMARK(BM_WideV11Flow);

/// (c) An endpoint description record.
void BM_EndpointRecord(benchmark::State& state) {
    agentsim::AgentSimulator agent(3);
    runDecoder(state, agent.templateMessage(), pool(agent, agentsim::Kind::Endpoint),
               boost::make_shared<DiscardingExporter>());
}
BENCHMARK(BM_EndpointRecord);

/// (d) Template 262 through the syslog exporter: one datagram per record to a loopback port
/// whose socket reads nothing, so the kernel drops them once its small buffer is full. This
/// is the collector's work per record without a receiver's wake-ups.
void BM_Template262ToSyslog(benchmark::State& state) {
    // One exporter for every run: its sinks stay registered with the logging core, and a
    // second exporter's sinks would take each record too.
    static const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    static boost::shared_ptr<tesc::SyslogExporter> syslog;
    if (!syslog) {
        const int small = 4096;
        ::setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            state.SkipWithError("cannot bind a loopback UDP socket");
            return;
        }
        const unsigned short port = ntohs(addr.sin_port);
        syslog = boost::make_shared<tesc::SyslogExporter>("127.0.0.1", port, port, port, port, port,
                                                          port);
    }
    agentsim::AgentSimulator agent(1);
    runDecoder(state, agent.templateMessage(), pool(agent, agentsim::Kind::Simple262),
               boost::make_shared<CountingExporter>(syslog));
}
BENCHMARK(BM_Template262ToSyslog);

}  // namespace

int main(int argc, char** argv) {
    // As the daemon runs without a properties file: INFO, so no debug line is formatted.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::INFO_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
