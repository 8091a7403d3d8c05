#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "MessageBuilder.h"

namespace agentsim {

/// Largest message the simulator builds by default: fits an Ethernet MTU.
constexpr std::size_t kMaxMessageBytes = 1400;

/// Private enterprise number carried by the vrzFlow elements (ids 12332 and
/// up); 32473 is the number reserved for documentation (RFC 5612).
constexpr std::uint32_t kVrzFlowEnterprise = 32473;

/// The kinds of record an endpoint agent sends; each has one template.
enum class Kind { Flow, Endpoint, Interface, Osquery, ProcessInfo, Zarnet, Simple262 };

/// Every kind, in declaration order.
const std::vector<Kind>& allKinds();
/// Command-line name of a kind: "flow", "endpoint", ..., "simple262".
const char* kindName(Kind kind);
/// The kind named by kindName(), if any.
std::optional<Kind> parseKind(const std::string& name);

/// A simulated vrzFlow endpoint agent serving a few endpoints. All content
/// (udids, addresses, names, hashes, JSON, times) is drawn from one random
/// stream seeded at construction, so the same seed and the same calls give
/// the same bytes.
class AgentSimulator {
  public:
    explicit AgentSimulator(std::uint64_t seed, std::size_t endpointCount = 8,
                            std::uint32_t observationDomain = 1);

    /// All templates the agent announces; together they use every element
    /// of the vrzFlow catalogue, and every family from vrzFlow_v1 to v11.
    static const std::vector<Template>& templates();
    /// The template with this id; throws std::out_of_range for an unknown id.
    static const Template& templateById(std::uint16_t id);
    /// Template id used for a kind's data sets.
    static std::uint16_t templateId(Kind kind);

    /// One message holding every template in one template set (a preload file).
    std::vector<std::uint8_t> templateMessage();
    /// Every template spread over as few messages of at most maxBytes as possible.
    std::vector<std::vector<std::uint8_t>> templateMessages(
        std::size_t maxBytes = kMaxMessageBytes);

    /// Records of the kind (or template) that always fit in one message of
    /// kMaxMessageBytes, judged by the largest record the agent can write;
    /// at least 1.
    std::size_t recordsPerMessage(Kind kind, bool withTemplates = false) const;
    std::size_t recordsPerMessage(std::uint16_t templateId, bool withTemplates = false) const;
    /// Largest number of bytes one record of the template can occupy.
    static std::size_t maxRecordBytes(std::uint16_t templateId);

    /// A message with one data set of the kind's template holding `records`
    /// records; 0 records means as many as fit in kMaxMessageBytes.
    std::vector<std::uint8_t> dataMessage(Kind kind, std::size_t records);
    /// As dataMessage(), with the kind's template set first when withTemplates.
    std::vector<std::uint8_t> message(bool withTemplates, Kind kind, std::size_t records);
    /// As message(), for any template of templates().
    std::vector<std::uint8_t> templateDataMessage(std::uint16_t templateId, std::size_t records,
                                                  bool withTemplate = false);
    /// A message with one data set of the template holding as many records as
    /// fit in kMaxMessageBytes, but at most maxRecords (and at least one).
    std::vector<std::uint8_t> fillMessage(std::uint16_t templateId, std::size_t maxRecords,
                                          bool withTemplate = false);
    /// One data set per kind, one record each, as many kinds as fit in
    /// kMaxMessageBytes (at least one) and at most maxRecords, with their
    /// template set first when withTemplates.
    std::vector<std::uint8_t> mixedMessage(bool withTemplates = false,
                                           std::size_t maxRecords = SIZE_MAX);

    /// One data record of the template, drawn from the stream.
    RecordWriter record(std::uint16_t templateId);

    /// Data records in the last message built.
    std::size_t lastRecordCount() const { return lastRecords; }
    /// Data records built so far: the next message's sequence number.
    std::uint32_t sequence() const { return sequenceNumber; }

  private:
    struct Interface {
        std::uint32_t index = 0;
        std::uint8_t type = 0;
        std::string name;
        std::string mac;
        std::vector<std::string> attributes;
    };

    struct Endpoint {
        std::vector<std::uint8_t> udid;
        std::string ipv4;
        std::string ipv6;
        std::string hostName;
        std::string domain;
        std::vector<std::string> users;
        std::string osName;
        std::string osVersion;
        std::string osEdition;
        std::string manufacturer;
        std::string systemType;
        std::string agentVersion;
        std::string serial;
        std::string ampGuid;
        std::string tag;
        std::vector<Interface> interfaces;
    };

    /// Values shared by the fields of one record, drawn once per record.
    struct RecordContext {
        const Endpoint* endpoint = nullptr;
        const Interface* interface = nullptr;
        std::uint32_t startSeconds = 0;
        std::uint32_t endSeconds = 0;
        std::size_t process = 0;
        std::size_t parent = 0;
        std::uint8_t queryParts = 1;
    };

    std::uint64_t next();
    std::size_t below(std::size_t n);
    bool chance(unsigned percent);
    const std::string& pick(const std::vector<std::string>& list);
    std::vector<std::uint8_t> randomBytes(std::size_t n);
    std::string guidText();
    std::string account(const RecordContext& ctx);
    std::string processPath(std::size_t process, const Endpoint& endpoint);
    std::string osqueryJson(const RecordContext& ctx);
    std::string publicIpv4();
    std::string publicIpv6();
    Endpoint makeEndpoint(std::size_t number);
    void writeField(RecordWriter& out, const FieldSpec& field, RecordContext& ctx);
    std::vector<RecordWriter> takeRecords(std::uint16_t templateId, std::size_t records, bool fill,
                                          std::size_t budget);
    std::vector<std::uint8_t> buildDataMessage(std::uint16_t templateId, std::size_t records,
                                               bool fill, bool withTemplate);
    MessageBuilder newMessage();

    std::mt19937_64 rng;
    std::uint32_t observationDomain;
    std::uint32_t sequenceNumber = 0;
    std::uint32_t clock;
    std::uint64_t recordsBuilt = 0;
    std::size_t lastRecords = 0;
    std::vector<Endpoint> endpoints;
    /// SHA-256-sized image hash of every known process, per OS family: the
    /// same image has the same hash on every endpoint.
    std::vector<std::vector<std::vector<std::uint8_t>>> processHashes;
    /// A record drawn but left out of a full message goes first into the next one.
    std::map<std::uint16_t, RecordWriter> pending;
};

}  // namespace agentsim
