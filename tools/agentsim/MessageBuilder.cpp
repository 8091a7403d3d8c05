/*
 * Serializes IPFIX messages in network byte order. RecordWriter gathers the field bytes of one
 * data record, and MessageBuilder appends template, options template and data sets to a body. Each
 * set is opened by beginSet with a zero length, and endSet patches that length once the contents
 * are written. finish() puts the 16-byte header in front of the body and patches the total length
 * last, so the header counts every set added before the call. Variable-length data gets a 1- or
 * 3-byte length prefix and throws beyond 65535 bytes.
 */
#include "MessageBuilder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace agentsim {

namespace {

// Set ids 2 and 3 are fixed for template and options template sets; data sets use their template
// id instead.
constexpr std::uint16_t kTemplateSetId = 2;
constexpr std::uint16_t kOptionsTemplateSetId = 3;
// High bit of a field id; when it is set, a 4-byte enterprise number follows the specifier.
constexpr std::uint16_t kEnterpriseBit = 0x8000;
// Version 2 + length 2 + export time 4 + sequence 4 + observation domain 4 bytes.
constexpr std::size_t kHeaderLength = 16;

// Most significant byte first: 0x1234 pushes 0x12, then 0x34. put32 and put64 are built from this.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

// Overwrites two bytes already reserved at `at` (by beginSet or finish); it never grows the
// vector. A 70000-byte set would read 65535.
void patch16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t v) {
    // Length fields are 16 bits wide; anything longer cannot be expressed.
    const auto clamped = static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535));
    out[at] = static_cast<std::uint8_t>(clamped >> 8);
    out[at + 1] = static_cast<std::uint8_t>(clamped);
}

// A standard element takes 4 bytes (id, length); an enterprise element takes 8 (id with the high
// bit, length, number).
void putFieldSpec(std::vector<std::uint8_t>& out, const FieldSpec& field) {
    // RFC 7011 section 3.2: the enterprise bit announces the 4-byte number.
    if (field.enterprise != 0) {
        put16(out, static_cast<std::uint16_t>(field.id | kEnterpriseBit));
        put16(out, field.length);
        put32(out, field.enterprise);
    } else {
        // Clearing the bit keeps an id of 0x8000 or above from being read as enterprise-specific
        // with no number after it.
        put16(out, static_cast<std::uint16_t>(field.id & ~kEnterpriseBit));
        put16(out, field.length);
    }
}

// Examples: 254 gives FE; 255 gives FF 00 FF; 300 gives FF 01 2C. Throwing happens before anything
// is appended, so the buffer is unchanged.
void putVarLength(std::vector<std::uint8_t>& out, std::size_t length) {
    // RFC 7011 section 7: one byte below 255, else 255 and a 16-bit length.
    if (length > 65535) {
        throw std::invalid_argument("variable-length field longer than 65535 bytes");
    }
    if (length < 255) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(255);
        put16(out, static_cast<std::uint16_t>(length));
    }
}

// Starts a set and returns the offset of its header, whose length is patched later.
std::size_t beginSet(std::vector<std::uint8_t>& out, std::uint16_t setId) {
    // The offset is taken before the header is written, so the patched length includes the 4
    // header bytes.
    const std::size_t at = out.size();
    put16(out, setId);
    put16(out, 0);
    return at;
}

void endSet(std::vector<std::uint8_t>& out, std::size_t at) {
    // An empty set therefore reads 4.
    patch16(out, at + 2, out.size() - at);
}

}  // namespace

// Each writer appends in call order; nothing checks the bytes against a template, so callers must
// follow its field order.
RecordWriter& RecordWriter::u8(std::uint8_t v) {
    buf.push_back(v);
    return *this;
}

RecordWriter& RecordWriter::u16(std::uint16_t v) {
    put16(buf, v);
    return *this;
}

RecordWriter& RecordWriter::u32(std::uint32_t v) {
    put32(buf, v);
    return *this;
}

RecordWriter& RecordWriter::u64(std::uint64_t v) {
    put64(buf, v);
    return *this;
}

// Two's-complement bits are written as they are: -1 gives FF FF.
RecordWriter& RecordWriter::i16(std::int16_t v) {
    return u16(static_cast<std::uint16_t>(v));
}

RecordWriter& RecordWriter::i64(std::int64_t v) {
    return u64(static_cast<std::uint64_t>(v));
}

RecordWriter& RecordWriter::ipv4(const std::string& dotted) {
    // inet_pton already stores the address in network order, so the bytes are copied without
    // conversion.
    in_addr addr{};
    if (inet_pton(AF_INET, dotted.c_str(), &addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + dotted);
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(&addr.s_addr);
    buf.insert(buf.end(), p, p + 4);
    return *this;
}

RecordWriter& RecordWriter::ipv6(const std::string& text) {
    in6_addr addr{};
    if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) {
        throw std::invalid_argument("not an IPv6 address: " + text);
    }
    buf.insert(buf.end(), addr.s6_addr, addr.s6_addr + 16);
    return *this;
}

RecordWriter& RecordWriter::bytes(const std::vector<std::uint8_t>& data) {
    buf.insert(buf.end(), data.begin(), data.end());
    return *this;
}

RecordWriter& RecordWriter::bytes(const std::string& data) {
    buf.insert(buf.end(), data.begin(), data.end());
    return *this;
}

RecordWriter& RecordWriter::varBytes(const std::vector<std::uint8_t>& data) {
    putVarLength(buf, data.size());
    return bytes(data);
}

RecordWriter& RecordWriter::varBytes(const std::string& data) {
    putVarLength(buf, data.size());
    return bytes(data);
}

// The list is built in its own buffer first, so its full size is known for the outer
// variable-length prefix written by varBytes.
RecordWriter& RecordWriter::basicList(std::uint16_t memberId, std::uint16_t memberLength,
                                      const std::vector<std::string>& members,
                                      std::uint8_t semantic, std::uint32_t enterprise) {
    // RFC 6313 section 4.5.3 header. The agents always write the 4-byte
    // enterprise number, so the members start 9 bytes into the list; the
    // enterprise bit of the member id is set when the number is not zero.
    std::vector<std::uint8_t> list;
    list.push_back(semantic);
    put16(list, enterprise != 0 ? static_cast<std::uint16_t>(memberId | kEnterpriseBit)
                                : static_cast<std::uint16_t>(memberId & ~kEnterpriseBit));
    put16(list, memberLength);
    put32(list, enterprise);
    // Variable members each get their own prefix; fixed members must match memberLength exactly,
    // with no padding. Two 4-byte members give 9 + 8 = 17 list bytes, plus 1 prefix byte.
    for (const auto& member : members) {
        if (memberLength == kVariableLength) {
            putVarLength(list, member.size());
        } else if (member.size() != memberLength) {
            throw std::invalid_argument("basic list member of " + std::to_string(member.size()) +
                                        " bytes in a list of " + std::to_string(memberLength) +
                                        "-byte members");
        }
        list.insert(list.end(), member.begin(), member.end());
    }
    return varBytes(list);
}

MessageBuilder::MessageBuilder(std::uint32_t exportTime, std::uint32_t sequence,
                               std::uint32_t observationDomain)
    : exportTime(exportTime), sequence(sequence), observationDomain(observationDomain) {}

// All templates share one set; each record is id, field count, then its specifiers.
MessageBuilder& MessageBuilder::templateSet(const std::vector<Template>& templates) {
    const std::size_t at = beginSet(body, kTemplateSetId);
    for (const auto& t : templates) {
        put16(body, t.id);
        put16(body, static_cast<std::uint16_t>(t.fields.size()));
        for (const auto& field : t.fields) {
            putFieldSpec(body, field);
        }
    }
    endSet(body, at);
    return *this;
}

// Same layout as templateSet, plus a scope count after the field count; one scopeCount applies to
// every template in the set.
MessageBuilder& MessageBuilder::optionsTemplateSet(const std::vector<Template>& templates,
                                                   std::uint16_t scopeCount) {
    const std::size_t at = beginSet(body, kOptionsTemplateSetId);
    for (const auto& t : templates) {
        put16(body, t.id);
        put16(body, static_cast<std::uint16_t>(t.fields.size()));
        put16(body, scopeCount);
        for (const auto& field : t.fields) {
            putFieldSpec(body, field);
        }
    }
    endSet(body, at);
    return *this;
}

// Record bytes are copied as they are, with no padding between or after them.
MessageBuilder& MessageBuilder::dataSet(std::uint16_t templateId,
                                        const std::vector<RecordWriter>& records) {
    const std::size_t at = beginSet(body, templateId);
    for (const auto& record : records) {
        body.insert(body.end(), record.data().begin(), record.data().end());
    }
    endSet(body, at);
    return *this;
}

MessageBuilder& MessageBuilder::raw(const std::vector<std::uint8_t>& bytes) {
    body.insert(body.end(), bytes.begin(), bytes.end());
    return *this;
}

MessageBuilder& MessageBuilder::version(std::uint16_t v) {
    versionWord = v;
    return *this;
}

// Builds a new vector on each call and leaves the builder unchanged, so it may be called again
// after more sets are added.
std::vector<std::uint8_t> MessageBuilder::finish() const {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderLength + body.size());
    put16(out, versionWord);
    // Placeholder for the total length, patched once the body is in place.
    put16(out, 0);
    put32(out, exportTime);
    put32(out, sequence);
    put32(out, observationDomain);
    out.insert(out.end(), body.begin(), body.end());
    // The length includes the header: a message with no sets reads 16.
    patch16(out, 2, out.size());
    return out;
}

}  // namespace agentsim
