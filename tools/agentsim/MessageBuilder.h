#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agentsim {

/// Length that marks a variable-length field (RFC 7011 section 7).
constexpr std::uint16_t kVariableLength = 65535;

/// One field specifier of a template. A non-zero enterprise number sets the
/// enterprise bit and adds the 4-byte number after the specifier.
struct FieldSpec {
    std::uint16_t id = 0;
    std::uint16_t length = 0;
    std::uint32_t enterprise = 0;
};

/// A data template, or an options template when written by optionsTemplateSet().
struct Template {
    std::uint16_t id = 0;
    std::vector<FieldSpec> fields;
};

/// Writes the fields of one data record, in template order, big-endian.
class RecordWriter {
public:
    RecordWriter& u8(std::uint8_t v);
    RecordWriter& u16(std::uint16_t v);
    RecordWriter& u32(std::uint32_t v);
    RecordWriter& u64(std::uint64_t v);
    RecordWriter& i16(std::int16_t v);
    RecordWriter& i64(std::int64_t v);
    /// Dotted-quad text to 4 bytes in network order.
    RecordWriter& ipv4(const std::string& dotted);
    /// IPv6 text to 16 bytes.
    RecordWriter& ipv6(const std::string& text);
    /// Raw bytes of a fixed-length field.
    RecordWriter& bytes(const std::vector<std::uint8_t>& data);
    RecordWriter& bytes(const std::string& data);
    /// A variable-length field: one length byte, or 255 and a 16-bit length
    /// when the data is 255 bytes or longer (RFC 7011 section 7), then the data.
    RecordWriter& varBytes(const std::vector<std::uint8_t>& data);
    RecordWriter& varBytes(const std::string& data);
    /// An RFC 6313 basic list as the contents of a variable-length field.
    /// memberLength 65535 writes each member with its own length prefix.
    RecordWriter& basicList(std::uint16_t memberId, std::uint16_t memberLength,
                            const std::vector<std::string>& members, std::uint8_t semantic = 3,
                            std::uint32_t enterprise = 0);

    const std::vector<std::uint8_t>& data() const { return buf; }

private:
    std::vector<std::uint8_t> buf;
};

/// Assembles one IPFIX message: 16-byte header, then sets in the order added.
/// The header's length field is filled in by finish().
class MessageBuilder {
public:
    explicit MessageBuilder(std::uint32_t exportTime = 0, std::uint32_t sequence = 0,
                            std::uint32_t observationDomain = 1);

    /// One template set (set id 2) holding the given templates.
    MessageBuilder& templateSet(const std::vector<Template>& templates);
    /// One options template set (set id 3); the first scopeCount fields of
    /// each template are scope fields.
    MessageBuilder& optionsTemplateSet(const std::vector<Template>& templates,
                                       std::uint16_t scopeCount);
    /// One data set whose id is the template id, holding the given records.
    MessageBuilder& dataSet(std::uint16_t templateId, const std::vector<RecordWriter>& records);
    /// Appends raw bytes as they are (for hand-made malformed sets).
    MessageBuilder& raw(const std::vector<std::uint8_t>& bytes);

    /// The message bytes with the header's length field set to the total size
    /// (clamped to 65535).
    std::vector<std::uint8_t> finish() const;
    /// Overrides the version word (default 10), for negative tests.
    MessageBuilder& version(std::uint16_t v);

private:
    std::uint16_t versionWord = 10;
    std::uint32_t exportTime;
    std::uint32_t sequence;
    std::uint32_t observationDomain;
    std::vector<std::uint8_t> body;
};

}  // namespace agentsim
