/*
 * Decodes IPFIX messages into property trees and hands them to an exporter. HandleReceivedData
 * copies a datagram into messageBuffer and checks its size and version. HandleReceivedIPFIX then
 * walks the sets: template and options template sets update the lists kept under
 * TEMPLATE_SOURCE_KEY, and each record of a data set goes to GetAndQueueIPFIXData. That method
 * reads every field by its template and writes keys into up to five trees that are created on
 * demand. It then exports the trees whose marks were raised, passing flow trees through the
 * FlowFilter first. The templates must arrive before the data sets that use them, because the
 * decoder keeps them between messages.
 */
#include "IPFIXDecoder.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include <log4cplus/loggingmacros.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

using boost::property_tree::ptree;

// Renames interface attribute names after they are lowercased and before they are stored: "state"
// goes into the interface tree as "ist". Any other name keeps its lowercased form.
const std::map<std::string, std::string> IPFIXDecoder::IFACE_DETAILS_ENTRY_MAP = {
    {"state", "ist"},
};

namespace {

// These are fixed sizes from the IPFIX layout. Set id 2 carries templates and set id 3 carries
// options templates. A field id with the enterprise bit set is followed by a 4-byte enterprise
// number in the template. Length 65535 marks a field whose length is given in the record itself.
constexpr std::size_t MESSAGE_HEADER_LENGTH = 16;
constexpr std::size_t SET_HEADER_LENGTH = 4;
constexpr std::uint16_t TEMPLATE_SET_ID = 2;
constexpr std::uint16_t OPTIONS_TEMPLATE_SET_ID = 3;
constexpr std::uint16_t ENTERPRISE_BIT = 0x8000;
constexpr std::uint16_t VARIABLE_LENGTH = 65535;
/// Fixed part of an RFC 6313 basic list: semantic, member id, member length,
/// enterprise number.
constexpr std::size_t BASIC_LIST_HEADER_LENGTH = 9;

// The readers are big-endian; callers must first check that 2, 4 or 8 bytes lie inside the
// message. Example: bytes 0x01 0x06 read as 262.
inline std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

inline std::uint64_t read64(const std::uint8_t* p) {
    return (std::uint64_t(read32(p)) << 32) | read32(p + 4);
}

// Writes two digits per byte, high nibble first, so byte 0xAB gives "AB" or "ab". A length of zero
// gives an empty string.
std::string toHex(const std::uint8_t* p, std::size_t length, bool upper) {
    static const char upperDigits[] = "0123456789ABCDEF";
    static const char lowerDigits[] = "0123456789abcdef";
    const char* digits = upper ? upperDigits : lowerDigits;
    std::string out(length * 2, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0f];
    }
    return out;
}

// Keeps the bytes exactly as sent, including any null bytes, with no decoding.
std::string toText(const std::uint8_t* p, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(p), length);
}

/// Dotted decimal as inet_ntoa writes it, without its static buffer.
std::string ipv4Text(const std::uint8_t* p) {
    char buf[16];
    char* out = buf;
    for (int i = 0; i < 4; ++i) {
        unsigned v = p[i];
        if (v >= 100) {
            *out++ = static_cast<char>('0' + v / 100);
        }
        if (v >= 10) {
            *out++ = static_cast<char>('0' + v / 10 % 10);
        }
        *out++ = static_cast<char>('0' + v % 10);
        if (i < 3) {
            *out++ = '.';
        }
    }
    return std::string(buf, static_cast<std::size_t>(out - buf));
}

std::string ipv6Text(const std::uint8_t* p) {
    char buf[INET6_ADDRSTRLEN];
    // The 16 bytes are formatted by inet_ntop; if it fails, the field is stored as an empty
    // string.
    if (inet_ntop(AF_INET6, p, buf, sizeof buf) == nullptr) {
        return std::string();
    }
    return std::string(buf);
}

/// asctime() of localtime() without its line feed; empty when the seconds
/// cannot be represented as a calendar time.
std::string timeText(std::int64_t seconds) {
    // The reentrant forms avoid the shared static buffers of localtime and asctime. The time is
    // local to the process's time zone, so the same seconds can print differently on different
    // hosts.
    std::time_t t = static_cast<std::time_t>(seconds);
    struct tm local;
    char buf[64];
    if (localtime_r(&t, &local) == nullptr || asctime_r(&local, buf) == nullptr) {
        return std::string();
    }
    std::size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        --n;
    }
    return std::string(buf, n);
}

/// Puts a top-level key without parsing it as a path: a new key goes to the
/// end, an existing one keeps its place and takes the new value.
void putKey(ptree& tree, const ptree::value_type& key, std::string value) {
    // Matches the exact key text, so a dotted name stays one key. If a record has a field twice,
    // the later value replaces the earlier one in its old position. Swapping moves the string in
    // without another copy.
    auto found = tree.find(key.first);
    if (found != tree.not_found()) {
        found->second.data().swap(value);
        return;
    }
    auto it = tree.push_back(key);
    it->second.data().swap(value);
}

// Indices into RecordSlots::slots; SLOT_COUNT sizes the array.
enum Slot { FLOW_SLOT = 0, ENDPOINT_SLOT, INTERFACE_SLOT, OSQUERY_SLOT, ZARNET_SLOT, SLOT_COUNT };

/// The five records one data record may become, created on first use so that
/// a record costs only the trees it writes to.
struct RecordSlots {
    // Each tree stays null until it is first indexed, so slots the record never writes cost
    // nothing.
    shared_ptree slots[SLOT_COUNT];
    // The marks choose what is exported. Each of the first four exports the tree of its own slot.
    // processMark exports the flow tree as PROCESS_INFO. If no mark is raised, the flow tree goes
    // out as FLOW.
    bool endpointMark = false;
    bool interfaceMark = false;
    bool osqueryMark = false;
    bool zarnetMark = false;
    bool processMark = false;

    // Creating the tree on first access means that even a read through this operator leaves an
    // empty tree behind.
    ptree& operator[](Slot s) {
        if (!slots[s]) {
            slots[s] = boost::make_shared<ptree>();
        }
        return *slots[s];
    }
    // Returns a non-null tree in every case, because a slot the record never wrote is created
    // empty first. The slot still holds the same pointer afterwards.
    shared_ptree take(Slot s) {
        (*this)[s];
        return slots[s];
    }
};

/// Template family version ("fv") of a template id, with the slots it is
/// written to and the mark the template raises.
struct FamilyVersion {
    struct Entry {
        Slot slot;
        const char* text;
    };
    // Only the first count entries are meaningful; the rest are value-initialised.
    Entry entries[3];
    int count;
    bool processMark;
    bool zarnetMark;
};

// Maps template-id ranges to the "fv" text written into each slot. Example: 263 falls in 262 to
// 265, so the flow and interface trees get "vrzFlow_v2" and the endpoint tree gets "vrzFlow_v3".
// Template 285 also raises processMark and 289 raises zarnetMark. Ids 286, 287 and anything above
// 291 return a count of 0 and write no "fv".
FamilyVersion familyVersion(unsigned short templateId) {
    if (templateId < 262) {
        return {{{FLOW_SLOT, "vrzFlow_v1"}, {ENDPOINT_SLOT, "vrzFlow_v1"}}, 2, false, false};
    }
    if (templateId <= 265) {
        return {{{FLOW_SLOT, "vrzFlow_v2"},
                 {INTERFACE_SLOT, "vrzFlow_v2"},
                 {ENDPOINT_SLOT, "vrzFlow_v3"}},
                3,
                false,
                false};
    }
    if (templateId <= 268) {
        return {{{FLOW_SLOT, "vrzFlow_v3"}, {INTERFACE_SLOT, "vrzFlow_v3"}}, 2, false, false};
    }
    if (templateId <= 271) {
        return {{{FLOW_SLOT, "vrzFlow_v4"}, {ENDPOINT_SLOT, "vrzFlow_v4"}}, 2, false, false};
    }
    switch (templateId) {
        case 272:
        case 273:
            return {{{FLOW_SLOT, "vrzFlow_v5"}}, 1, false, false};
        case 274:
            return {{{ENDPOINT_SLOT, "vrzFlow_v6"}}, 1, false, false};
        case 275:
            return {{{INTERFACE_SLOT, "vrzFlow_v6"}}, 1, false, false};
        case 276:
        case 277:
            return {{{FLOW_SLOT, "vrzFlow_v6"}}, 1, false, false};
        case 278:
        case 279:
            return {{{FLOW_SLOT, "vrzFlow_v7"}}, 1, false, false};
        case 280:
            return {{{OSQUERY_SLOT, "vrzFlow_v8"}}, 1, false, false};
        case 281:
        case 282:
            return {{{FLOW_SLOT, "vrzFlow_v8"}}, 1, false, false};
        case 283:
        case 284:
            return {{{FLOW_SLOT, "vrzFlow_v9"}}, 1, false, false};
        case 285:
            return {{{FLOW_SLOT, "vrzFlow_v9"}}, 1, true, false};
        case 288:
            return {{{ENDPOINT_SLOT, "vrzFlow_v10"}}, 1, false, false};
        case 289:
            return {{{FLOW_SLOT, "vrzFlow_v11"}}, 1, false, true};
        case 290:
        case 291:
            return {{{FLOW_SLOT, "vrzFlow_v11"}}, 1, false, false};
        default:
            return {{}, 0, false, false};
    }
}

// The "fv" key pair, shared by every family-version write in GetAndQueueIPFIXData.
const ptree::value_type KEY_FV{"fv", ptree()};

}  // namespace

// The clock is optional. dumpWindowStart starts at construction, which opens the first one-hour
// window for hex dumps.
IPFIXDecoder::IPFIXDecoder(boost::shared_ptr<tesc::IExporter> exporter,
                           boost::shared_ptr<tesc::FlowFilter> filter, Clock clock)
    : logger(log4cplus::Logger::getInstance("IPFIXDecoder")),
      exporter(std::move(exporter)),
      filter(std::move(filter)),
      clock(std::move(clock)) {
    dumpWindowStart = utcNow();
}

// A clock passed to the constructor is used in preference to the system clock, which lets the dump
// window be driven without waiting real hours.
boost::posix_time::ptime IPFIXDecoder::utcNow() const {
    if (clock) {
        return clock();
    }
    // second_clock throws "could not convert calendar time to UTC time" itself.
    return boost::posix_time::second_clock::universal_time();
}

// Each rejection is thrown as a string and caught below. That gives exactly one warning per
// rejected datagram, and the datagram is then dropped without being decoded.
void IPFIXDecoder::HandleReceivedData(const char* data, std::size_t length) {
    try {
        // The transports read at most MAX_MESSAGE_SIZE bytes; a longer message
        // cannot be copied whole and is refused rather than cut.
        if (length > MAX_MESSAGE_SIZE) {
            throw std::string("Packet too long (") + std::to_string(length) + ")";
        }
        // The decode then works on this copy, so the caller's buffer only needs to live until the
        // copy is made.
        std::memcpy(messageBuffer, data, length);
        // The minimum is 20 bytes: the 16-byte message header plus at least one 4-byte set header.
        if (length < 20) {
            logIPFIXAsHexString("Packet too short", messageBuffer, length);
            throw std::string("Packet too short (") + std::to_string(length) + ") : ";
        }
        std::uint16_t version = read16(reinterpret_cast<const std::uint8_t*>(messageBuffer));
        // IPFIX carries version 10 in the first two bytes.
        if (version != 10) {
            logIPFIXAsHexString("Data is not IPFIX", messageBuffer, length);
            throw std::string("Not IPFIX but: (") + std::to_string(version) + ")";
        }
    } catch (const std::string& rejection) {
        LOG4CPLUS_WARN_FMT(logger, "WARN: HandleReceivedData error %s", rejection.c_str());
        return;
    }
    // HandleReceivedIPFIX is public too; a direct call skips the length and version checks above.
    HandleReceivedIPFIX(messageBuffer, length);
}

// Logs the whole message length next to the set length that overran it, then requests a hex dump,
// which logIPFIXAsHexString rate-limits.
void IPFIXDecoder::reportTooLittleData(std::size_t setLength) {
    LOG4CPLUS_ERROR_FMT(logger,
                        "HandleReceivedIPFIX too little data received (%zu) for flowsetlen=%d",
                        messageLength, static_cast<int>(setLength));
    logIPFIXAsHexString("HandleReceivedIPFIX too little data received",
                        reinterpret_cast<const char*>(message), messageLength);
}

void IPFIXDecoder::HandleReceivedIPFIX(const char* data, std::size_t length) {
    // The pointer refers to the caller's bytes and is not copied. The later methods read through
    // message, so it is valid only during this call.
    message = reinterpret_cast<const std::uint8_t*>(data);
    messageLength = length;

    LOG4CPLUS_DEBUG_FMT(logger, "HandleReceivedIPFIX: bytes_recvd=%lu totlength=%d",
                        static_cast<unsigned long>(length),
                        length >= 4 ? static_cast<int>(read16(message + 2)) : 0);

    // The message's records leave together once it is walked (one system call for many
    // syslog datagrams, for instance), also when the walk ends early.
    const tesc::ExportBatch batch(exporter.get());

    // The walk is bounded by the received length. The header's own length field is only logged.
    std::size_t cursor = MESSAGE_HEADER_LENGTH;
    // A set header needs 4 bytes; fewer left over (17 to 19 bytes in all, or
    // trailing bytes after the last set) end the message.
    while (cursor + SET_HEADER_LENGTH <= length) {
        const std::size_t setStart = cursor;
        const std::uint16_t setId = read16(message + setStart);
        const std::uint16_t setLength = read16(message + setStart + 2);
        const std::size_t setEnd = setStart + setLength;
        // Example: in a 90-byte message, a set at 16 that claims 100 bytes gives setEnd 116, which
        // is more than 90. The rest of the message is abandoned, but records from earlier sets
        // have already been exported.
        if (setEnd > length) {
            reportTooLittleData(setLength);
            return;
        }
        LOG4CPLUS_DEBUG_FMT(logger, "=================> flowsetid=%d flowsetlen=%d",
                            static_cast<int>(setId), static_cast<int>(setLength));
        cursor = setStart + SET_HEADER_LENGTH;

        // Both learners return where they stopped; any bytes left in the set are skipped below.
        if (setId == TEMPLATE_SET_ID) {
            cursor = learnTemplates(cursor, setEnd);
        } else if (setId == OPTIONS_TEMPLATE_SET_ID) {
            cursor = learnOptionsTemplates(cursor, setEnd);
        } else {
            // Without a template list for TEMPLATE_SOURCE_KEY, the rest of the message is dropped,
            // not just this set.
            auto list = templates.find(TEMPLATE_SOURCE_KEY);
            if (list == templates.end()) {
                LOG4CPLUS_DEBUG_FMT(logger, "no templates for flowset %d", static_cast<int>(setId));
                return;
            }
            IPFIXDataTemplateTupleVector* fields = nullptr;
            // A template id appears at most once in the list, because learnTemplates removes the
            // old entry before appending the new one.
            for (auto& entry : list->second) {
                if (entry.first == setId) {
                    fields = &entry.second;
                    break;
                }
            }
            // An unknown data set id also ends the whole message, with a rate-limited dump of all
            // of it.
            if (fields == nullptr) {
                LOG4CPLUS_DEBUG_FMT(logger, "templateid for flowset %d not found",
                                    static_cast<int>(setId));
                const std::string text =
                    "templateid for flowset " + std::to_string(setId) + " not found";
                logIPFIXAsHexString(text.c_str(), data, length);
                return;
            }
            LOG4CPLUS_DEBUG_FMT(logger, "found flowset %d", static_cast<int>(setId));
            int recordNumber = 0;
            // Records carry no length of their own, so the byte count returned for each record
            // decides where the next one starts.
            while (cursor < setEnd) {
                ++recordNumber;
                LOG4CPLUS_DEBUG_FMT(logger, "flow %d has %lu fields", recordNumber,
                                    static_cast<unsigned long>(fields->size()));
                unsigned short used = GetAndQueueIPFIXData(cursor, *fields, setEnd, setId);
                // A record of no bytes would never advance the walk, and one that
                // ran past the set has been dropped: either way the set is done.
                if (used == 0 || cursor + used > setEnd) {
                    cursor = setEnd;
                    break;
                }
                cursor += used;
            }
        }
        // Padding inside a set (RFC 7011 section 3.3.1) is skipped; a set shorter
        // than its header leaves the cursor just past the header.
        if (cursor < setEnd) {
            cursor = setEnd;
        }
    }

    // Counted once for each message the walk finishes; the early returns above skip this.
    ++total_flows_received;
    if (total_flows_received % 1000 == 0) {
        LOG4CPLUS_DEBUG_FMT(logger, "total_flows_received = %d",
                            static_cast<int>(total_flows_received));
    }
}

// Each template is an id and a field count, then 4 bytes per field (id with enterprise bit, and
// length), plus 4 more for an enterprise number. Re-learning an id compares it with the stored
// entry and logs an error if the size or any (id, length) pair differs, ignoring order. The new
// template then replaces the old one at the end of the list.
std::size_t IPFIXDecoder::learnTemplates(std::size_t cursor, std::size_t setEnd) {
    TemplateList& list = templates[TEMPLATE_SOURCE_KEY];
    while (cursor < setEnd && cursor + 4 <= setEnd) {
        const std::uint16_t templateId = read16(message + cursor);
        const std::uint16_t fieldCount = read16(message + cursor + 2);
        cursor += 4;
        LOG4CPLUS_DEBUG_FMT(logger, "=====> templateid=%d and looking at %d fields",
                            static_cast<int>(templateId), static_cast<int>(fieldCount));
        // Fields that the set cuts short stay (0, 0): id 0 with length 0, which decoding passes
        // over without using any bytes.
        IPFIXDataTemplateTupleVector fields(fieldCount, boost::make_tuple(0, 0));
        for (std::size_t i = 0; i < fieldCount && cursor + 4 <= setEnd; ++i) {
            const std::uint16_t id = read16(message + cursor);
            const std::uint16_t length = read16(message + cursor + 2);
            cursor += 4;
            LOG4CPLUS_DEBUG_FMT(logger, "fieldtype=%d and fieldlen=%d",
                                static_cast<int>(id & ~ENTERPRISE_BIT), static_cast<int>(length));
            fields[i] = boost::make_tuple(id, length);
            // The stored id keeps its enterprise bit. GetAndQueueIPFIXData masks it off, so an
            // enterprise field is decoded by its number alone.
            if ((id & ENTERPRISE_BIT) != 0 && cursor + 4 <= setEnd) {
                cursor += 4;
            }
        }

        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->first != templateId) {
                continue;
            }
            const IPFIXDataTemplateTupleVector& stored = it->second;
            if (stored.size() != fields.size()) {
                LOG4CPLUS_ERROR_FMT(logger, "Template changed for id=%d! : %zu != %zu",
                                    static_cast<int>(templateId), stored.size(), fields.size());
            } else {
                for (const auto& field : stored) {
                    bool found = false;
                    for (const auto& candidate : fields) {
                        if (candidate.get<0>() == field.get<0>() &&
                            candidate.get<1>() == field.get<1>()) {
                            found = true;
                            break;
                        }
                    }
                    if (!found) {
                        LOG4CPLUS_ERROR_FMT(
                            logger, "Template changed for id=%d : field %d not found",
                            static_cast<int>(templateId), static_cast<int>(field.get<0>()));
                    }
                }
            }
            list.erase(it);
            break;
        }
        // Both new and replaced templates are appended at the end of the list.
        list.emplace_back(templateId, std::move(fields));
    }
    return cursor;
}

// Uses the same layout with a scope-field count after the field count, and marks the first
// scopeCount fields as scope. An earlier entry with the same id is replaced without comparison.
// HandleReceivedIPFIX looks data sets up in templates only.
std::size_t IPFIXDecoder::learnOptionsTemplates(std::size_t cursor, std::size_t setEnd) {
    OptionsTemplateList& list = optionsTemplates[TEMPLATE_SOURCE_KEY];
    while (cursor < setEnd && cursor + 6 <= setEnd) {
        const std::uint16_t templateId = read16(message + cursor);
        const std::uint16_t fieldCount = read16(message + cursor + 2);
        const std::uint16_t scopeCount = read16(message + cursor + 4);
        cursor += 6;
        LOG4CPLUS_DEBUG_FMT(logger,
                            "=====> templateid=%d and looking at %d fields (%d scope fields)",
                            static_cast<int>(templateId), static_cast<int>(fieldCount),
                            static_cast<int>(scopeCount));
        std::vector<OptionsField> fields(fieldCount, OptionsField{0, 0, false});
        for (std::size_t i = 0; i < fieldCount && cursor + 4 <= setEnd; ++i) {
            const std::uint16_t id = read16(message + cursor);
            const std::uint16_t length = read16(message + cursor + 2);
            cursor += 4;
            LOG4CPLUS_DEBUG_FMT(logger, "fieldtype=%d and fieldlen=%d",
                                static_cast<int>(id & ~ENTERPRISE_BIT), static_cast<int>(length));
            fields[i] = OptionsField{id, length, i < scopeCount};
            if ((id & ENTERPRISE_BIT) != 0 && cursor + 4 <= setEnd) {
                cursor += 4;
            }
        }
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->first == templateId) {
                list.erase(it);
                break;
            }
        }
        list.emplace_back(templateId, std::move(fields));
    }
    return cursor;
}

// Allows at most 1000 dumps per one-hour window. The call that finds the hour has passed starts a
// new window and is itself dropped. A call counts against the limit even when text or data is null
// or debug output is off. Example: the 1001st call in a window finds dumpCount at 1000 and
// returns.
void IPFIXDecoder::logIPFIXAsHexString(const char* text, const char* data, std::size_t length) {
    const boost::posix_time::ptime now = utcNow();
    if (now - dumpWindowStart >= boost::posix_time::seconds(3600)) {
        dumpWindowStart = now;
        dumpCount = 0;
        return;
    }
    if (dumpCount > 999) {
        return;
    }
    ++dumpCount;
    if (text == nullptr || data == nullptr) {
        return;
    }
    if (logger.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) {
        // The hex text, twice the message length, is built only when debug output is enabled.
        const std::string hex = toHex(reinterpret_cast<const std::uint8_t*>(data), length, false);
        LOG4CPLUS_DEBUG_FMT(logger, "%s : %s", text, hex.c_str());
    }
}

namespace {

/// Splits "DOMAIN\\user" (or "-") into the pair keys of "liuid" and "pa".
void putSplit(ptree& slot, const ptree::value_type& mainKey, const ptree::value_type& firstKey,
              const ptree::value_type& secondKey, std::string text) {
    if (text == "-") {
        putKey(slot, mainKey, text);
        putKey(slot, firstKey, text);
        putKey(slot, secondKey, std::move(text));
        return;
    }
    const std::size_t backslash = text.find('\\');
    if (backslash == std::string::npos) {
        putKey(slot, mainKey, std::move(text));
        return;
    }
    std::string first = text.substr(0, backslash);
    std::string second = text.substr(backslash + 1);
    putKey(slot, mainKey, std::move(text));
    putKey(slot, firstKey, std::move(first));
    putKey(slot, secondKey, std::move(second));
}

/// Walks the members of an RFC 6313 basic list held in a field. A member that
/// would run past the field ends the list; the members before it are kept.
template <typename Visit>
void forEachListMember(const log4cplus::Logger& logger, const std::uint8_t* field,
                       std::size_t length, Visit visit) {
    // The header is byte 0 for the semantic, bytes 1 and 2 for the member id, 3 and 4 for the
    // member length, and 5 to 8 for the enterprise number. A field shorter than this has no
    // members.
    if (length < BASIC_LIST_HEADER_LENGTH) {
        return;
    }
    LOG4CPLUS_DEBUG_FMT(logger, "semantic='%d'", static_cast<int>(field[0]));
    LOG4CPLUS_DEBUG_FMT(logger, "id='%d'", static_cast<int>(read16(field + 1)));
    const std::uint16_t memberLength = read16(field + 3);
    LOG4CPLUS_DEBUG_FMT(logger, "length='%d'", static_cast<int>(memberLength));
    LOG4CPLUS_DEBUG_FMT(logger, "Enterprise Number='%d'", static_cast<int>(read32(field + 5)));

    std::size_t offset = BASIC_LIST_HEADER_LENGTH;
    while (offset < length) {
        std::size_t size = memberLength;
        // Variable-length members carry their own prefix: one byte, or 255 followed by two bytes.
        // Example: a prefix 03 before "abc" gives a 3-byte member and moves the offset on by 4.
        if (memberLength == VARIABLE_LENGTH) {
            std::size_t prefix = 1;
            size = field[offset];
            if (size == 255) {
                if (offset + 3 > length) {
                    return;
                }
                size = read16(field + offset + 1);
                prefix = 3;
                LOG4CPLUS_DEBUG_FMT(logger, "Variable length is %zu", size);
            } else {
                LOG4CPLUS_DEBUG_FMT(logger, "Length is %zu", size);
            }
            offset += prefix;
        } else if (memberLength == 0) {
            // Members of no bytes would never advance the walk.
            return;
        }
        // The size check comes after the prefix, so a member cut off by the end of the field is
        // not visited.
        if (offset + size > length) {
            return;
        }
        visit(field + offset, size);
        offset += size;
    }
}

/// Joins the members of a list field, each rendered by `render`.
template <typename Render>
std::string joinList(const log4cplus::Logger& logger, const std::uint8_t* field, std::size_t length,
                     const char* separator, const char* debugFormat, Render render) {
    // Members are joined in list order with no trailing separator. Example: members "a" and "b"
    // joined with " " give "a b". An empty list gives an empty string.
    std::string joined;
    bool first = true;
    forEachListMember(logger, field, length, [&](const std::uint8_t* member, std::size_t size) {
        std::string text = render(member, size);
        LOG4CPLUS_DEBUG_FMT(logger, debugFormat, text.c_str());
        if (!first) {
            joined += separator;
        }
        first = false;
        joined += text;
    });
    return joined;
}

}  // namespace

// Walks the template's fields over the record at offset and returns the bytes used. If any field
// would pass setEnd, the record is dropped without export and the method returns setEnd - offset +
// 1. That is one byte more than the set holds, so the caller's check ends the set. The largest
// value, 65532, fits in unsigned short.
unsigned short IPFIXDecoder::GetAndQueueIPFIXData(std::size_t offset,
                                                  IPFIXDataTemplateTupleVector& fields,
                                                  std::size_t setEnd, unsigned short setId) {
    // Each key is copied from a ready-made (key, empty tree) pair: one
    // allocation less per key than building the pair anew.
    static const ptree::value_type KEY_PR{"pr", ptree()}, KEY_SP{"sp", ptree()},
        KEY_SA{"sa", ptree()}, KEY_DP{"dp", ptree()}, KEY_DA{"da", ptree()},
        KEY_SA6{"sa6", ptree()}, KEY_DA6{"da6", ptree()}, KEY_FD{"fd", ptree()},
        KEY_FSS{"fss", ptree()}, KEY_FST{"fst", ptree()}, KEY_QT{"qt", ptree()},
        KEY_FES{"fes", ptree()}, KEY_FET{"fet", ptree()}, KEY_CTM{"ctm", ptree()},
        KEY_VSN{"vsn", ptree()}, KEY_HM{"hm", ptree()}, KEY_HH{"hh", ptree()},
        KEY_HT{"ht", ptree()}, KEY_UDID{"udid", ptree()}, KEY_LIUID{"liuid", ptree()},
        KEY_LIUIDA{"liuida", ptree()}, KEY_LIUIDP{"liuidp", ptree()}, KEY_OSN{"osn", ptree()},
        KEY_OSV{"osv", ptree()}, KEY_SM{"sm", ptree()}, KEY_ST{"st", ptree()},
        KEY_PA{"pa", ptree()}, KEY_PAA{"paa", ptree()}, KEY_PAP{"pap", ptree()},
        KEY_PPA{"ppa", ptree()}, KEY_PN{"pn", ptree()}, KEY_PH{"ph", ptree()},
        KEY_PPN{"ppn", ptree()}, KEY_PPH{"pph", ptree()}, KEY_DS{"ds", ptree()},
        KEY_DH{"dh", ptree()}, KEY_IBC{"ibc", ptree()}, KEY_OBC{"obc", ptree()},
        KEY_OSE{"ose", ptree()}, KEY_MNL{"mnl", ptree()}, KEY_MHL{"mhl", ptree()},
        KEY_IID{"iid", ptree()}, KEY_II{"ii", ptree()}, KEY_IT{"it", ptree()},
        KEY_IN{"in", ptree()}, KEY_IM{"im", ptree()}, KEY_LIUAT{"liuat", ptree()},
        KEY_PUAT{"puat", ptree()}, KEY_PPUAT{"ppuat", ptree()}, KEY_AGV{"agv", ptree()},
        KEY_PID{"pid", ptree()}, KEY_PPID{"ppid", ptree()}, KEY_PPATH{"ppath", ptree()},
        KEY_PPPATH{"pppath", ptree()}, KEY_PARG{"parg", ptree()}, KEY_PPARG{"pparg", ptree()},
        KEY_FSMS{"fsms", ptree()}, KEY_FEMS{"fems", ptree()}, KEY_ALIUL{"aliul", ptree()},
        KEY_PIL{"pil", ptree()}, KEY_PPIL{"ppil", ptree()}, KEY_FSG{"fsg", ptree()},
        KEY_AMPGUID{"ampguid", ptree()}, KEY_QID{"qid", ptree()}, KEY_QJR{"qjr", ptree()},
        KEY_QPI{"qpi", ptree()}, KEY_QPN{"qpn", ptree()}, KEY_QV{"qv", ptree()},
        KEY_PUID{"puid", ptree()}, KEY_PPUID{"ppuid", ptree()}, KEY_CPPUID{"cppuid", ptree()},
        KEY_PCT{"pct", ptree()}, KEY_EPTAG{"eptag", ptree()}, KEY_EVEUUID{"eveuuid", ptree()},
        KEY_EVEFDC{"evefdc", ptree()};

    // A new RecordSlots is made for each record, so no key or mark carries over to the next
    // record.
    RecordSlots record;
    std::size_t cursor = offset;
    // Counts prefix bytes and field bytes alike, so at the end it equals cursor - offset.
    std::size_t recordLength = 0;
    // The level is checked once per record, so the debug-only formatting below costs a single bool
    // test per field.
    const bool debug = logger.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL);

    for (std::size_t fieldIndex = 0; fieldIndex < fields.size(); ++fieldIndex) {
        const std::uint16_t id = fields[fieldIndex].get<0>() & ~ENTERPRISE_BIT;
        std::size_t length = fields[fieldIndex].get<1>();
        std::size_t start = cursor;

        if (length == VARIABLE_LENGTH) {
            // A variable-length field needs at least its prefix byte inside the set.
            if (cursor >= setEnd) {
                LOG4CPLUS_ERROR_FMT(logger, "offset %zu jumps out of data range %zu", cursor,
                                    setEnd);
                return static_cast<unsigned short>(setEnd - offset + 1);
            }
            if (debug) {
                LOG4CPLUS_DEBUG_FMT(logger, "field %d has len %zu and first data byte %X",
                                    static_cast<int>(id), length,
                                    static_cast<unsigned>(message[cursor]));
            }
            // Example: a first byte of 0x05 means 5 bytes starting right after it. The bytes 0xFF
            // 0x01 0x2C mean 300 bytes starting 3 bytes on.
            length = message[cursor];
            if (length < 255) {
                start = cursor + 1;
                recordLength += 1;
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, "got custom len %zu", length);
                }
            } else {
                if (cursor + 3 > setEnd) {
                    LOG4CPLUS_ERROR_FMT(logger, "offset %zu jumps out of data range %zu",
                                        cursor + 1, setEnd);
                    return static_cast<unsigned short>(setEnd - offset + 1);
                }
                length = read16(message + cursor + 1);
                start = cursor + 3;
                recordLength += 3;
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, "got2 custom len %zu", length);
                }
            }
        } else if (debug) {
            LOG4CPLUS_DEBUG_FMT(logger, "field %d has len %zu", static_cast<int>(id), length);
        }

        // This check covers fixed and variable fields alike: any field whose bytes reach past the
        // set drops the whole record.
        if (start + length > setEnd) {
            LOG4CPLUS_ERROR_FMT(logger, "offset %zu jumps out of data range %zu", start, setEnd);
            return static_cast<unsigned short>(setEnd - offset + 1);
        }
        if (debug) {
            LOG4CPLUS_DEBUG_FMT(logger, "field:%d len:%zu", static_cast<int>(id), length);
        }

        // "fv" is put before every field; once, before the first, gives the same record.
        if (fieldIndex == 0) {
            // The template's marks come first; the fields below may raise more.
            const FamilyVersion version = familyVersion(setId);
            for (int i = 0; i < version.count; ++i) {
                putKey(record[version.entries[i].slot], KEY_FV, version.entries[i].text);
            }
            record.processMark = version.processMark;
            record.zarnetMark = version.zarnetMark;
        }

        const std::uint8_t* p = message + start;
        switch (id) {
            case 4: {
                if (length < 1)
                    break;
                // The single byte is stored as a decimal number, for example 6 as "6".
                putKey(record[FLOW_SLOT], KEY_PR, std::to_string(p[0]));
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "pr=%d", static_cast<int>(p[0]));
                break;
            }
            case 7:
            case 11: {
                if (length < 2)
                    break;
                // The port is stored as an unsigned decimal, so 0xFFFF gives "65535".
                const std::uint16_t port = read16(p);
                putKey(record[FLOW_SLOT], id == 7 ? KEY_SP : KEY_DP, std::to_string(port));
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, id == 7 ? "sp=%d" : "dp=%d",
                                        static_cast<int>(port));
                }
                break;
            }
            case 8:
            case 12: {
                if (length < 4)
                    break;
                std::string text = ipv4Text(p);
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, id == 8 ? "source ip=%s" : "dest ip=%s",
                                        text.c_str());
                }
                putKey(record[FLOW_SLOT], id == 8 ? KEY_SA : KEY_DA, std::move(text));
                break;
            }
            case 27:
            case 28: {
                if (length < 16)
                    break;
                putKey(record[FLOW_SLOT], id == 27 ? KEY_SA6 : KEY_DA6, ipv6Text(p));
                break;
            }
            case 61: {
                if (length < 1)
                    break;
                putKey(record[FLOW_SLOT], KEY_FD, std::to_string(p[0]));
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "fd=%d", static_cast<int>(p[0]));
                break;
            }
            case 150:
            case 151: {
                std::int64_t seconds;
                if (length == 4) {
                    // The seconds may be 4 or 8 bytes; any other length stores nothing.
                    seconds = read32(p);
                } else if (length == 8) {
                    seconds = static_cast<std::int64_t>(read64(p));
                } else {
                    break;
                }
                // Field order matters here. If an earlier field has already raised osqueryMark, id
                // 150 goes to the osquery tree as "qt". Otherwise the flow tree gets both the
                // number and its local-time text. Example: 0 gives "0" plus the asctime text of
                // the epoch.
                if (id == 150 && record.osqueryMark) {
                    putKey(record[OSQUERY_SLOT], KEY_QT, std::to_string(seconds));
                } else {
                    ptree& flow = record[FLOW_SLOT];
                    putKey(flow, id == 150 ? KEY_FSS : KEY_FES, std::to_string(seconds));
                    putKey(flow, id == 150 ? KEY_FST : KEY_FET, timeText(seconds));
                }
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, id == 150 ? "fss=%zu" : "fes=%zu",
                                        static_cast<std::size_t>(seconds));
                }
                break;
            }
            case 323: {
                if (length < 8)
                    break;
                const std::int64_t ms = static_cast<std::int64_t>(read64(p));
                // The target depends on earlier fields. If an endpoint text field came before this
                // one, "ctm" goes to the endpoint tree; otherwise it goes to the interface tree.
                putKey(record[record.endpointMark ? ENDPOINT_SLOT : INTERFACE_SLOT], KEY_CTM,
                       std::to_string(ms));
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "ctm=%zu", static_cast<std::size_t>(ms));
                break;
            }
            // Endpoint texts: an empty field stores nothing and raises no mark.
            case 350:
            case 12334:
            case 12335:
            case 12336:
            case 12337:
            case 12364: {
                if (length == 0)
                    break;
                const ptree::value_type* key;
                const char* format;
                // The inner switch only picks the key and the debug format; its default branch
                // serves 12364.
                switch (id) {
                    case 350:
                        key = &KEY_VSN;
                        format = "vsn='%s'";
                        break;
                    case 12334:
                        key = &KEY_OSN;
                        format = "osn='%s'";
                        break;
                    case 12335:
                        key = &KEY_OSV;
                        format = "osv='%s'";
                        break;
                    case 12336:
                        key = &KEY_SM;
                        format = "sm='%s'";
                        break;
                    case 12337:
                        key = &KEY_ST;
                        format = "st='%s'";
                        break;
                    default:
                        key = &KEY_AGV;
                        format = "agv='%s'";
                        break;
                }
                std::string text = toText(p, length);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, format, text.c_str());
                putKey(record[ENDPOINT_SLOT], *key, std::move(text));
                record.endpointMark = true;
                break;
            }
            // Endpoint texts stored even when empty.
            case 12351:
            case 12377:
            case 12387: {
                // Even a zero-length field stores an empty value and raises endpointMark, so it
                // alone makes the record export an endpoint tree.
                std::string text = toText(p, length);
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger,
                                        id == 12351   ? "ose=%s"
                                        : id == 12377 ? "ampguid='%s'"
                                                      : "eptag = '%s'",
                                        text.c_str());
                }
                putKey(record[ENDPOINT_SLOT],
                       id == 12351   ? KEY_OSE
                       : id == 12377 ? KEY_AMPGUID
                                     : KEY_EPTAG,
                       std::move(text));
                record.endpointMark = true;
                break;
            }
            // Flow texts.
            case 459:
            case 460:
            case 461:
            case 12339:
            case 12340:
            case 12342:
            case 12344:
            case 12345: {
                const ptree::value_type* key;
                const char* format;
                // The default branch serves 12345. These keys are stored even when empty and raise
                // no mark.
                switch (id) {
                    case 459:
                        key = &KEY_HM;
                        format = "hm='%s'";
                        break;
                    case 460:
                        key = &KEY_HH;
                        format = "hh='%s'";
                        break;
                    case 461:
                        key = &KEY_HT;
                        format = "ht='%s'";
                        break;
                    case 12339:
                        key = &KEY_PPA;
                        format = "ppa='%s'";
                        break;
                    case 12340:
                        key = &KEY_PN;
                        format = "pn='%s'";
                        break;
                    case 12342:
                        key = &KEY_PPN;
                        format = "ppn='%s'";
                        break;
                    case 12344:
                        key = &KEY_DS;
                        format = "ds='%s'";
                        break;
                    default:
                        key = &KEY_DH;
                        format = "dh='%s'";
                        break;
                }
                std::string text = toText(p, length);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, format, text.c_str());
                putKey(record[FLOW_SLOT], *key, std::move(text));
                break;
            }
            // Flow texts: an empty field stores nothing.
            case 12367:
            case 12368:
            case 12369:
            case 12370: {
                if (length == 0)
                    break;
                const ptree::value_type* key;
                const char* format;
                // The default branch serves 12370.
                switch (id) {
                    case 12367:
                        key = &KEY_PPATH;
                        format = "ppath='%s'";
                        break;
                    case 12368:
                        key = &KEY_PPPATH;
                        format = "pppath='%s'";
                        break;
                    case 12369:
                        key = &KEY_PARG;
                        format = "parg='%s'";
                        break;
                    default:
                        key = &KEY_PPARG;
                        format = "pparg='%s'";
                        break;
                }
                std::string text = toText(p, length);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, format, text.c_str());
                putKey(record[FLOW_SLOT], *key, std::move(text));
                break;
            }
            // Flow hex values.
            case 12341:
            case 12343:
            case 12383:
            case 12384:
            case 12385: {
                const ptree::value_type* key;
                const char* format;
                switch (id) {
                    case 12341:
                        key = &KEY_PH;
                        format = "ph='%s'";
                        break;
                    case 12343:
                        key = &KEY_PPH;
                        format = "pph='%s'";
                        break;
                    case 12383:
                        key = &KEY_PUID;
                        format = "puid = '%s'";
                        break;
                    case 12384:
                        key = &KEY_PPUID;
                        format = "ppuid = '%s'";
                        break;
                    default:
                        key = &KEY_CPPUID;
                        format = "cppuid = '%s'";
                        break;
                }
                // Uppercase hex, two digits per byte; a zero-length field stores an empty value.
                std::string text = toHex(p, length, true);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, format, text.c_str());
                putKey(record[FLOW_SLOT], *key, std::move(text));
                break;
            }
            case 12332: {
                std::string text = toHex(p, length, true);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "udid='%s'", text.c_str());
                // The same text goes to four trees. Each is exported only if its own mark is
                // raised by another field, or, for the flow tree, if no mark is raised at all.
                putKey(record[FLOW_SLOT], KEY_UDID, text);
                putKey(record[ENDPOINT_SLOT], KEY_UDID, text);
                putKey(record[INTERFACE_SLOT], KEY_UDID, text);
                putKey(record[OSQUERY_SLOT], KEY_UDID, std::move(text));
                break;
            }
            case 12333:
            case 12338: {
                std::string text = toText(p, length);
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, id == 12333 ? "liuid='%s'" : "pa='%s'",
                                        text.c_str());
                }
                if (id == 12333) {
                    // Both fields split the same way; only the three keys differ.
                    putSplit(record[FLOW_SLOT], KEY_LIUID, KEY_LIUIDA, KEY_LIUIDP, std::move(text));
                } else {
                    putSplit(record[FLOW_SLOT], KEY_PA, KEY_PAA, KEY_PAP, std::move(text));
                }
                break;
            }
            // Unsigned 64-bit flow counters.
            case 12346:
            case 12347: {
                if (length < 8)
                    break;
                const std::uint64_t value = read64(p);
                // The value is unsigned, so all 0xFF bytes give "18446744073709551615".
                putKey(record[FLOW_SLOT], id == 12346 ? KEY_IBC : KEY_OBC, std::to_string(value));
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, id == 12346 ? "ibc=%zu" : "obc=%zu",
                                        static_cast<std::size_t>(value));
                }
                break;
            }
            // Signed 64-bit flow values.
            case 12371:
            case 12372:
            case 12386: {
                if (length < 8)
                    break;
                // The unsigned read is reinterpreted as signed, so all 0xFF bytes give "-1".
                const std::int64_t value = static_cast<std::int64_t>(read64(p));
                const ptree::value_type& key = id == 12371   ? KEY_FSMS
                                               : id == 12372 ? KEY_FEMS
                                                             : KEY_PCT;
                putKey(record[FLOW_SLOT], key, std::to_string(value));
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger,
                                        id == 12371   ? "fsms=%zu"
                                        : id == 12372 ? "fems=%zu"
                                                      : "pct = %zu",
                                        static_cast<std::size_t>(value));
                }
                break;
            }
            case 12352: {
                // The members are joined with spaces; 12353 below hex-encodes each member instead
                // of copying its text.
                std::string joined = joinList(logger, p, length, " ", "Module Name %s", toText);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "mnl='%s'", joined.c_str());
                putKey(record[FLOW_SLOT], KEY_MNL, std::move(joined));
                break;
            }
            case 12353: {
                std::string joined = joinList(
                    logger, p, length, " ", "Module Hash %s",
                    [](const std::uint8_t* m, std::size_t n) { return toHex(m, n, true); });
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "mhl='%s'", joined.c_str());
                putKey(record[FLOW_SLOT], KEY_MHL, std::move(joined));
                break;
            }
            case 12373: {
                // User names are joined with semicolons rather than spaces.
                std::string joined =
                    joinList(logger, p, length, ";", "Logged-in user Name %s", toText);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "liul='%s'", joined.c_str());
                putKey(record[FLOW_SLOT], KEY_ALIUL, std::move(joined));
                break;
            }
            case 12355: {
                if (length < 4)
                    break;
                const std::uint32_t value = read32(p);
                std::string text = std::to_string(value);
                // Written to both the flow and interface trees without raising a mark.
                putKey(record[FLOW_SLOT], KEY_IID, text);
                putKey(record[INTERFACE_SLOT], KEY_IID, std::move(text));
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "iid=%u", value);
                break;
            }
            case 12356: {
                if (length < 4)
                    break;
                const std::uint32_t value = read32(p);
                putKey(record[INTERFACE_SLOT], KEY_II, std::to_string(value));
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "ii=%u", value);
                break;
            }
            case 12357: {
                if (length < 1)
                    break;
                putKey(record[INTERFACE_SLOT], KEY_IT, std::to_string(p[0]));
                // Raises interfaceMark, so the record exports its interface tree.
                record.interfaceMark = true;
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "it=%d", static_cast<int>(p[0]));
                break;
            }
            case 12358:
            case 12360: {
                std::string text = toText(p, length);
                if (debug && id == 12358)
                    LOG4CPLUS_DEBUG_FMT(logger, "in=%s", text.c_str());
                putKey(record[INTERFACE_SLOT], id == 12358 ? KEY_IN : KEY_IM, std::move(text));
                // Raises interfaceMark even for an empty field, for both the "in" and "im" keys.
                record.interfaceMark = true;
                break;
            }
            case 12359: {
                // A field of exactly the 9-byte list header holds no members.
                if (length <= BASIC_LIST_HEADER_LENGTH)
                    break;
                forEachListMember(
                    logger, p, length, [&](const std::uint8_t* member, std::size_t size) {
                        std::string text = toText(member, size);
                        if (debug)
                            LOG4CPLUS_DEBUG_FMT(logger, "Attribute Name %s", text.c_str());
                        // A member without "=" is skipped. Example: "State=up" is lowercased to
                        // "state", renamed to "ist" and stored with the value "up".
                        const std::size_t equals = text.find('=');
                        if (equals == std::string::npos) {
                            return;
                        }
                        std::string name = text.substr(0, equals);
                        // Names are paths: an empty name, or an empty step in one
                        // ("a.", ".a", "a..b"), names no key of the record.
                        if (name.empty() || name.front() == '.' || name.back() == '.' ||
                            name.find("..") != std::string::npos) {
                            return;
                        }
                        // Names are lowercased before the map lookup, so "STATE" and "state" both
                        // become "ist". Names not in the map stay lowercased.
                        for (char& c : name) {
                            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        }
                        auto mapped = IFACE_DETAILS_ENTRY_MAP.find(name);
                        if (mapped != IFACE_DETAILS_ENTRY_MAP.end()) {
                            name = mapped->second;
                        }
                        // Attribute names are paths: "ipv4.addr" nests "addr" under "ipv4".
                        record[INTERFACE_SLOT].put(ptree::path_type(name, '.'),
                                                   text.substr(equals + 1));
                        // Only an attribute that was stored raises the mark. An interface list
                        // whose members are all skipped exports nothing.
                        record.interfaceMark = true;
                    });
                break;
            }
            // Unsigned 16-bit flow values.
            case 12361:
            case 12362:
            case 12363: {
                if (length < 2)
                    break;
                const ptree::value_type& key = id == 12361   ? KEY_LIUAT
                                               : id == 12362 ? KEY_PUAT
                                                             : KEY_PPUAT;
                // Stored unsigned, so 0xFFFF gives "65535".
                putKey(record[FLOW_SLOT], key, std::to_string(read16(p)));
                break;
            }
            case 12365:
            case 12366: {
                if (length < 4)
                    break;
                const std::uint32_t value = read32(p);
                putKey(record[FLOW_SLOT], id == 12365 ? KEY_PID : KEY_PPID, std::to_string(value));
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, id == 12365 ? "pid=%u" : "ppid=%u", value);
                break;
            }
            case 12374:
            case 12375: {
                if (length < 2)
                    break;
                // The 16 bits are read as signed, so 0xFFFF gives "-1".
                const std::int16_t value = static_cast<std::int16_t>(read16(p));
                putKey(record[FLOW_SLOT], id == 12374 ? KEY_PIL : KEY_PPIL, std::to_string(value));
                break;
            }
            case 12376: {
                if (length < 1)
                    break;
                putKey(record[FLOW_SLOT], KEY_FSG, std::to_string(p[0]));
                break;
            }
            case 12378: {
                if (length < 8)
                    break;
                const std::uint64_t value = read64(p);
                putKey(record[OSQUERY_SLOT], KEY_QID, std::to_string(value));
                // Raising osqueryMark here sends any later field 150 to the osquery tree as "qt".
                record.osqueryMark = true;
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, "qid='%llu'",
                                        static_cast<unsigned long long>(value));
                }
                break;
            }
            case 12379:
            case 12382: {
                std::string text = toText(p, length);
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, id == 12379 ? "qjr='%s'" : "qv='%s'", text.c_str());
                }
                putKey(record[OSQUERY_SLOT], id == 12379 ? KEY_QJR : KEY_QV, std::move(text));
                record.osqueryMark = true;
                break;
            }
            case 12380:
            case 12381: {
                if (length < 1)
                    break;
                putKey(record[OSQUERY_SLOT], id == 12380 ? KEY_QPI : KEY_QPN, std::to_string(p[0]));
                record.osqueryMark = true;
                if (debug) {
                    LOG4CPLUS_DEBUG_FMT(logger, id == 12380 ? "qpi='%d" : "qpn='%d'",
                                        static_cast<int>(p[0]));
                }
                break;
            }
            case 12388: {
                std::string text = toHex(p, length, true);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "eveuuid='%s'", text.c_str());
                putKey(record[FLOW_SLOT], KEY_EVEUUID, text);
                // Copied into both the flow and zarnet trees without raising a mark; 12389 below
                // raises zarnetMark.
                putKey(record[ZARNET_SLOT], KEY_EVEUUID, std::move(text));
                break;
            }
            case 12389: {
                std::string text = toHex(p, length, true);
                if (debug)
                    LOG4CPLUS_DEBUG_FMT(logger, "evefdc=%s", text.c_str());
                putKey(record[ZARNET_SLOT], KEY_EVEFDC, std::move(text));
                record.zarnetMark = true;
                break;
            }
            default:
                // Not catalogued (0 to 3, 12348 to 12350, 12354 and all others):
                // only moves the cursor.
                break;
        }

        if (debug) {
            LOG4CPLUS_DEBUG_FMT(logger, "Adding %zu to offset", length);
        }
        // The cursor moves past the field by its length whether or not the case stored anything.
        // Uncatalogued fields and fields too short for their case are skipped this way.
        cursor = start + length;
        recordLength += length;
    }

    // With no exporter the byte count is still returned, so the walk through the set goes on.
    if (!exporter) {
        LOG4CPLUS_ERROR(logger, "Exporter is null - cannot export flow record");
        return static_cast<unsigned short>(recordLength);
    }
    // One data record can lead to several exports, in the order endpoint, interface, osquery,
    // zarnet, then process or flow. Only the flow tree goes through the filter.
    if (record.endpointMark) {
        exporter->exportRecord(tesc::ENDPOINT, record.take(ENDPOINT_SLOT));
    }
    if (record.interfaceMark) {
        exporter->exportRecord(tesc::INTERFACE, record.take(INTERFACE_SLOT));
    }
    if (record.osqueryMark) {
        exporter->exportRecord(tesc::OSQUERY, record.take(OSQUERY_SLOT));
    }
    if (record.zarnetMark) {
        exporter->exportRecord(tesc::ZARNET_DATA, record.take(ZARNET_SLOT));
    }
    if (record.processMark) {
        shared_ptree flow = record.take(FLOW_SLOT);
        if (filter->isFlowAllowed(flow)) {
            exporter->exportRecord(tesc::PROCESS_INFO, flow);
        }
    }
    // FLOW is exported only when no mark was raised. When another mark is raised and processMark
    // is not, the flow tree is not exported. Example: template 289 raises zarnetMark.
    if (!record.endpointMark && !record.interfaceMark && !record.osqueryMark &&
        !record.zarnetMark && !record.processMark) {
        shared_ptree flow = record.take(FLOW_SLOT);
        if (filter->isFlowAllowed(flow)) {
            exporter->exportRecord(tesc::FLOW, flow);
        }
    }
    return static_cast<unsigned short>(recordLength);
}
