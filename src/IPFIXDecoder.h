#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>

#include "exporters/IExporter.h"
#include "filters/FlowFilter.h"

/// Field specifiers of one data template in template order: element id (with
/// its enterprise bit) and field length.
typedef std::vector<boost::tuple<std::uint16_t, std::uint16_t>> IPFIXDataTemplateTupleVector;

/// Turns IPFIX messages of vrzFlow templates into records and hands them to
/// the filter and the exporter, synchronously on the caller's thread.
///
/// One decoder per worker; calls into it must never overlap.
class IPFIXDecoder {
  public:
    /// Largest datagram or DTLS record the transports hand in.
    static constexpr std::size_t MAX_MESSAGE_SIZE = 6400;

    /// Interface attribute names stored under another key.
    static const std::map<std::string, std::string> IFACE_DETAILS_ENTRY_MAP;

    /// Source of the current UTC time for the hex-dump window; tests replace it.
    typedef std::function<boost::posix_time::ptime()> Clock;

    IPFIXDecoder(boost::shared_ptr<tesc::IExporter> exporter,
                 boost::shared_ptr<tesc::FlowFilter> filter, Clock clock = Clock());

    /// Entry point of the transports: copies, checks and walks one message of
    /// at most MAX_MESSAGE_SIZE bytes.
    void HandleReceivedData(const char* data, std::size_t length);

    /// Walks one message of any length that starts with the 16-byte header;
    /// no version check (used for preload files too).
    void HandleReceivedIPFIX(const char* data, std::size_t length);

    /// Decodes the data record at `offset` of the message being walked and
    /// dispatches its records; returns the bytes the record occupied.
    unsigned short GetAndQueueIPFIXData(std::size_t offset, IPFIXDataTemplateTupleVector& fields,
                                        std::size_t setEnd, unsigned short setId);

    /// Logs the bytes as hex at debug level, at most 1000 times an hour.
    void logIPFIXAsHexString(const char* message, const char* data, std::size_t length);

    /// Messages walked to their end (wraps at 2^32).
    std::uint32_t getTotalFlowsReceived() const { return total_flows_received; }

  private:
    struct OptionsField {
        std::uint16_t id;
        std::uint16_t length;
        bool scope;
    };
    typedef std::vector<std::pair<std::uint16_t, IPFIXDataTemplateTupleVector>> TemplateList;
    typedef std::vector<std::pair<std::uint16_t, std::vector<OptionsField>>> OptionsTemplateList;

    /// Templates are kept under one fixed source key: all senders served by a
    /// worker share one template list.
    static constexpr std::uint64_t TEMPLATE_SOURCE_KEY = 0;

    std::size_t learnTemplates(std::size_t cursor, std::size_t setEnd);
    std::size_t learnOptionsTemplates(std::size_t cursor, std::size_t setEnd);
    void reportTooLittleData(std::size_t setLength);
    boost::posix_time::ptime utcNow() const;

    log4cplus::Logger logger;
    char messageBuffer[MAX_MESSAGE_SIZE];
    /// The message being walked: the message buffer or a caller's bytes.
    const std::uint8_t* message = nullptr;
    std::size_t messageLength = 0;

    std::map<std::uint64_t, TemplateList> templates;
    std::map<std::uint64_t, OptionsTemplateList> optionsTemplates;
    std::uint32_t total_flows_received = 0;

    boost::shared_ptr<tesc::IExporter> exporter;
    boost::shared_ptr<tesc::FlowFilter> filter;

    Clock clock;
    boost::posix_time::ptime dumpWindowStart;
    std::int32_t dumpCount = 0;
};
