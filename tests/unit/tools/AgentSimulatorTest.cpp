/*
 * Checks the IPFIX message builder, the record writer and the agent simulator against an
 * independent reader of the wire format. Small helpers read big-endian numbers and byte ranges,
 * and walk() parses a whole message: it learns templates from sets with id 2, counts the data
 * records in every other set, and asserts that each set and the message end exactly where their
 * length fields say. The builder and writer tests compare bytes directly. The simulator tests pass
 * generated messages through walk(), handing it templates learned from earlier messages so that
 * data-only messages can be decoded, and compare seeded streams byte for byte.
 */
#include "AgentSimulator.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MessageBuilder.h"

using agentsim::AgentSimulator;
using agentsim::FieldSpec;
using agentsim::Kind;
using agentsim::MessageBuilder;
using agentsim::RecordWriter;
using agentsim::Template;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a big-endian 16-bit value. at() throws std::out_of_range when a length field points past
// the buffer, so an overrun fails the test instead of reading outside the vector.
unsigned be16(const Bytes& b, std::size_t at) {
    return (b.at(at) << 8) | b.at(at + 1);
}

// Joins two 16-bit halves, high half first. The cast widens the value before the 16-bit shift, so
// the high half is kept in an unsigned long.
unsigned long be32(const Bytes& b, std::size_t at) {
    return (static_cast<unsigned long>(be16(b, at)) << 16) | be16(b, at + 2);
}

// Copies n bytes starting at offset at. The caller must keep at + n within b, because iterator
// arithmetic is not range checked.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// A minimal, independent reading of an IPFIX message: learns the templates
// it carries and walks every data set record by record, failing the test
// when a record does not end exactly at its set's end.
struct WalkedMessage {
    // Maps each template id to its field list. It starts with the templates passed in from earlier
    // walks and is updated by every template set found in this message.
    std::map<std::uint16_t, std::vector<FieldSpec>> templates;
    // Counts data records per set id. Two sets with the same id add to one entry, so the number of
    // entries is the number of distinct data template ids.
    std::map<std::uint16_t, std::size_t> recordsPerSet;
    std::size_t records = 0;
};

// known lets a data-only message be decoded with templates learned from an earlier message. A
// template set in this message replaces any entry with the same id.
WalkedMessage walk(const Bytes& m, std::map<std::uint16_t, std::vector<FieldSpec>> known = {}) {
    WalkedMessage out;
    out.templates = std::move(known);
    EXPECT_EQ(be16(m, 0), 10u);
    EXPECT_EQ(be16(m, 2), m.size());
    // Sets start after the 16-byte message header, which holds version, length, export time,
    // sequence number and observation domain.
    std::size_t at = 16;
    while (at < m.size()) {
        const unsigned setId = be16(m, at);
        // A set's length includes its own 4-byte header, so end is measured from the set id, not
        // from the first record.
        const std::size_t end = at + be16(m, at + 2);
        EXPECT_LE(end, m.size());
        std::size_t cur = at + 4;
        // Set id 2 holds template records. Every other id is read as a data set whose id must name
        // a known template.
        if (setId == 2) {
            // Stops when fewer than 4 bytes remain. Anything left over is then caught by the
            // end-of-set check below.
            while (cur + 4 <= end) {
                const auto id = static_cast<std::uint16_t>(be16(m, cur));
                const unsigned count = be16(m, cur + 2);
                cur += 4;
                std::vector<FieldSpec> fields;
                for (unsigned i = 0; i < count; ++i) {
                    FieldSpec f;
                    // Bit 15 of the element id marks an enterprise-specific field. The bit is
                    // masked off the id, and when it is set a 4-byte enterprise number follows, so
                    // the specifier takes 8 bytes instead of 4.
                    f.id = static_cast<std::uint16_t>(be16(m, cur) & 0x7fff);
                    f.length = static_cast<std::uint16_t>(be16(m, cur + 2));
                    f.enterprise = (be16(m, cur) & 0x8000) ? be32(m, cur + 4) : 0;
                    cur += (be16(m, cur) & 0x8000) ? 8 : 4;
                    fields.push_back(f);
                }
                out.templates[id] = fields;
            }
        } else {
            // at() throws for a data set whose template was never seen, which fails the test.
            const auto& fields = out.templates.at(static_cast<std::uint16_t>(setId));
            // Reads whole records until the set ends. A record that runs past the end leaves cur >
            // end, and the check after the loop reports it.
            while (cur < end) {
                for (const auto& f : fields) {
                    std::size_t length = f.length;
                    // A variable-length value is prefixed by one byte below 255, or by 255
                    // followed by a 16-bit length. For example, a 300-byte value is prefixed by
                    // 255, 1, 44.
                    if (length == agentsim::kVariableLength) {
                        length = m.at(cur);
                        cur += 1;
                        if (length == 255) {
                            length = be16(m, cur);
                            cur += 2;
                        }
                    }
                    cur += length;
                }
                ++out.recordsPerSet[static_cast<std::uint16_t>(setId)];
                ++out.records;
            }
        }
        EXPECT_EQ(cur, end) << "set " << setId << " not walked to its end";
        at = end;
    }
    // After the last set, the read position must land exactly on the message size. Trailing bytes
    // too short to form a set would fail here.
    EXPECT_EQ(at, m.size());
    return out;
}

TEST(MessageBuilderTest, HeaderSetsAndSpecifiersFollowTheWireLayout) {
    // Template 300 pairs a 4-byte field with an enterprise variable-length field, so its template
    // record is 4 + 4 + 8 = 16 bytes.
    const Template t{300, {{8, 4}, {12340, agentsim::kVariableLength, 32473}}};
    RecordWriter r1;
    r1.ipv4("10.0.0.1").varBytes(std::string("curl"));
    RecordWriter r2;
    r2.ipv4("192.168.1.254").varBytes(std::string());

    const Bytes m =
        MessageBuilder(0x01020304, 77, 9).templateSet({t}).dataSet(300, {r1, r2}).finish();

    // 16 header bytes, then a template set of 4 + 4 + 4 + 8 = 20, then a data set of 4 plus record
    // one (4 address bytes + 1 prefix + 4 text bytes = 9) and record two (4 + 1 empty prefix = 5).
    ASSERT_EQ(m.size(), 16u + (4 + 4 + 4 + 8) + (4 + 9 + 5));
    EXPECT_EQ(be16(m, 0), 10u);
    EXPECT_EQ(be16(m, 2), m.size());
    EXPECT_EQ(be32(m, 4), 0x01020304ul);
    EXPECT_EQ(be32(m, 8), 77ul);
    EXPECT_EQ(be32(m, 12), 9ul);
    // Template set: id 2, its length, template 300 with two fields.
    EXPECT_EQ(slice(m, 16, 12), (Bytes{0, 2, 0, 20, 0x01, 0x2c, 0, 2, 0, 8, 0, 4}));
    // Enterprise field: bit 15 set on the id, then the 4-byte number.
    EXPECT_EQ(slice(m, 28, 8), (Bytes{0xb0, 0x34, 0xff, 0xff, 0, 0, 0x7e, 0xd9}));
    // Data set: id 300, length 18, the records back to back.
    EXPECT_EQ(slice(m, 36, 18),
              (Bytes{0x01, 0x2c, 0, 18, 10, 0, 0, 1, 4, 'c', 'u', 'r', 'l', 192, 168, 1, 254, 0}));
}

// The second argument is the scope field count. It is written after the field count of the options
// template record, here 1 scope field out of 2.
TEST(MessageBuilderTest, OptionsTemplateSetCarriesTheScopeCount) {
    const Bytes m = MessageBuilder().optionsTemplateSet({{400, {{149, 4}, {41, 8}}}}, 1).finish();
    EXPECT_EQ(slice(m, 16, 18),
              (Bytes{0, 3, 0, 18, 0x01, 0x90, 0, 2, 0, 1, 0, 149, 0, 4, 0, 41, 0, 8}));
}

TEST(MessageBuilderTest, VersionOverrideAndRawBytesAreWrittenAsGiven) {
    // version() replaces the header's version and raw() appends bytes unchanged. The length is
    // still computed, 16 + 4 = 20, even though the raw bytes do not form a well-formed set.
    const Bytes m = MessageBuilder().version(9).raw({0, 2, 0, 3}).finish();
    EXPECT_EQ(m.size(), 20u);
    EXPECT_EQ(be16(m, 0), 9u);
    EXPECT_EQ(be16(m, 2), 20u);
    EXPECT_EQ(slice(m, 16, 4), (Bytes{0, 2, 0, 3}));
}

// A 70000-byte record pushes both the message length and the data set length past 16 bits. Both
// fields read 65535 instead of wrapping, while the buffer still holds all 70020 bytes.
TEST(MessageBuilderTest, LengthFieldIsClampedForOversizedMessages) {
    RecordWriter big;
    big.bytes(Bytes(70000, 0xab));
    const Bytes m = MessageBuilder().dataSet(300, {big}).finish();
    EXPECT_EQ(m.size(), 16u + 4 + 70000);
    EXPECT_EQ(be16(m, 2), 65535u);
    EXPECT_EQ(be16(m, 18), 65535u);
}

// Lengths up to 254 take a one-byte prefix. From 255 on, the prefix is 255 followed by the length
// in 16 bits, so 256 becomes 255, 1, 0.
TEST(RecordWriterTest, VariableLengthPrefixIsOneOrThreeBytes) {
    struct Case {
        std::size_t length;
        Bytes prefix;
    };
    const Case cases[] = {
        {0, {0}},           {1, {1}},
        {254, {254}},       {255, {255, 0, 255}},
        {256, {255, 1, 0}}, {65535, {255, 255, 255}},
    };
    for (const auto& c : cases) {
        RecordWriter r;
        r.varBytes(std::string(c.length, 'x'));
        ASSERT_EQ(r.data().size(), c.prefix.size() + c.length) << c.length;
        EXPECT_EQ(slice(r.data(), 0, c.prefix.size()), c.prefix) << c.length;
        // For an empty value the last byte is the prefix itself. Otherwise it is the final 'x' of
        // the data.
        EXPECT_EQ(r.data().back(), c.length == 0 ? c.prefix.back() : 'x');
    }
    RecordWriter tooLong;
    // 65536 does not fit in the 16-bit length, so varBytes throws std::invalid_argument instead of
    // writing a truncated prefix.
    EXPECT_THROW(tooLong.varBytes(Bytes(65536, 0)), std::invalid_argument);
}

TEST(RecordWriterTest, NumbersAndAddressesAreBigEndian) {
    RecordWriter r;
    // i16(-2) and i64(-1) are written in two's complement: 0xff 0xfe, then eight 0xff bytes.
    r.u8(0xfe).u16(0x1234).u32(0x89abcdef).u64(0x0102030405060708).i16(-2).i64(-1);
    r.ipv4("1.2.3.4").ipv6("2001:db8::1");
    const Bytes expected = {0xfe, 0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 1,    2,    3,    4,    5,
                            6,    7,    8,    0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 1,    2,    3,    4,    0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    1};
    EXPECT_EQ(r.data(), expected);
    // A dotted quad with only three parts is rejected, and so is IPv4 text passed to ipv6().
    EXPECT_THROW(r.ipv4("10.0.0"), std::invalid_argument);
    EXPECT_THROW(r.ipv6("10.0.0.1"), std::invalid_argument);
}

TEST(RecordWriterTest, BasicListHasNineByteHeaderAndPrefixedMembers) {
    RecordWriter r;
    // The list is the data of a variable-length field. Its one-byte prefix of 21 covers the 9-byte
    // header plus two members, each a 1-byte length and 5 name bytes.
    r.basicList(12340, agentsim::kVariableLength, {"a.dll", "b.dll"}, 3, 32473);
    const Bytes expected = {9 + 6 + 6,  // the list is the data of a variable-length field
                            3,         0xb0, 0x34, 0xff, 0xff, 0,   0, 0x7e, 0xd9,  //
                            5,         'a',  '.',  'd',  'l',  'l',                 //
                            5,         'b',  '.',  'd',  'l',  'l'};
    EXPECT_EQ(r.data(), expected);

    RecordWriter fixed;
    // Members of fixed length 2 carry no per-member prefix. The list length of 13 is 9 header
    // bytes plus two 2-byte members, and with no enterprise the enterprise number is four zero
    // bytes.
    fixed.basicList(12341, 2, {"\x0a\xff", "\x01\x02"}, 4);
    EXPECT_EQ(fixed.data(), (Bytes{13, 4, 0x30, 0x35, 0, 2, 0, 0, 0, 0, 0x0a, 0xff, 1, 2}));

    RecordWriter empty;
    empty.basicList(12352, agentsim::kVariableLength, {});
    // An empty list still takes 10 bytes: a one-byte prefix holding 9, followed by the 9-byte
    // header.
    EXPECT_EQ(empty.data().size(), 10u);
    EXPECT_EQ(empty.data().front(), 9);

    RecordWriter wrongWidth;
    // A member whose size differs from the fixed member length (5 bytes against 32) is refused
    // rather than padded.
    EXPECT_THROW(wrongWidth.basicList(12341, 32, {"short"}), std::invalid_argument);
}

const std::set<std::uint16_t>& catalogue() {
    static const std::set<std::uint16_t> ids = [] {
        std::set<std::uint16_t> s = {4,   7,   8,   11,  12,  27,  28, 61,
                                     150, 151, 323, 350, 459, 460, 461};
        for (std::uint16_t id = 12332; id <= 12389; ++id) {
            if (id < 12348 || id == 12351 || id == 12352 || id == 12353 || id >= 12355) {
                s.insert(id);
            }
        }
        return s;
    }();
    return ids;
}

// Every template id must be unique. Each field must carry a nonzero enterprise number exactly when
// its id is 12332 or above, and every catalogue id must appear in at least one template.
TEST(AgentSimulatorTest, TemplatesCoverTheCatalogueEveryFamilyAndEveryKind) {
    std::set<std::uint16_t> seen;
    std::set<std::uint16_t> ids;
    for (const auto& t : AgentSimulator::templates()) {
        EXPECT_TRUE(ids.insert(t.id).second) << "duplicate template " << t.id;
        for (const auto& f : t.fields) {
            seen.insert(f.id);
            EXPECT_EQ(f.enterprise != 0, f.id >= 12332) << f.id;
        }
    }
    for (const auto id : catalogue()) {
        EXPECT_TRUE(seen.count(id)) << "element " << id << " is in no template";
    }

    // One template id of each family vrzFlow_v1 .. vrzFlow_v11.
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> families = {
        {256, 261}, {262, 265}, {263, 268}, {269, 271}, {272, 273}, {274, 277},
        {278, 279}, {280, 282}, {283, 285}, {288, 288}, {289, 291}};
    for (std::size_t v = 0; v < families.size(); ++v) {
        const auto [low, high] = families[v];
        // lower_bound(low) differs from upper_bound(high) only when at least one template id lies
        // in [low, high]. The range check therefore proves each family has a template without
        // naming which one.
        EXPECT_NE(ids.lower_bound(low), ids.upper_bound(high)) << "no vrzFlow_v" << v + 1;
    }

    const std::map<Kind, std::uint16_t> expected = {{Kind::Flow, 290},        {Kind::Endpoint, 288},
                                                    {Kind::Interface, 275},   {Kind::Osquery, 280},
                                                    {Kind::ProcessInfo, 285}, {Kind::Zarnet, 289},
                                                    {Kind::Simple262, 262}};
    for (const auto& [kind, id] : expected) {
        EXPECT_EQ(AgentSimulator::templateId(kind), id) << agentsim::kindName(kind);
        // The name round trip catches two kinds sharing a name, because parseKind returns the
        // first match.
        EXPECT_EQ(agentsim::parseKind(agentsim::kindName(kind)), kind);
    }
    const auto& simple = AgentSimulator::templateById(262).fields;
    ASSERT_EQ(simple.size(), 5u);
    // Template 262's field order is part of the check, not only its set of ids.
    EXPECT_EQ((std::vector<std::uint16_t>{simple[0].id, simple[1].id, simple[2].id, simple[3].id,
                                          simple[4].id}),
              (std::vector<std::uint16_t>{8, 12, 7, 11, 4}));
}

TEST(AgentSimulatorTest, MessagesMatchTheirTemplatesAndStayWithinTheSizeLimit) {
    AgentSimulator sim(3);
    std::map<std::uint16_t, std::vector<FieldSpec>> known;
    // templateMessages splits the templates over several messages under the size limit. Merging
    // their walks must recover every template, and templateMessage alone must carry all of them.
    for (const auto& m : sim.templateMessages()) {
        EXPECT_LE(m.size(), agentsim::kMaxMessageBytes);
        const auto w = walk(m);
        known.insert(w.templates.begin(), w.templates.end());
    }
    EXPECT_EQ(known.size(), AgentSimulator::templates().size());
    EXPECT_EQ(walk(sim.templateMessage()).templates.size(), AgentSimulator::templates().size());

    // Tracks the sequence number the simulator should write next. Each header carries the number
    // of data records in earlier messages, so the test adds each message's record count after
    // checking it.
    std::uint32_t sequence = 0;
    for (int round = 0; round < 20; ++round) {
        for (const auto kind : agentsim::allKinds()) {
            // The worst-case count assumes every variable field at its maximum length, so real
            // records are smaller. A message that holds this many records together with its
            // template must still fit.
            const std::size_t worstCase = sim.recordsPerMessage(kind, true);
            const Bytes fixed = sim.message(true, kind, worstCase);
            EXPECT_LE(fixed.size(), agentsim::kMaxMessageBytes) << agentsim::kindName(kind);
            EXPECT_EQ(walk(fixed).records, worstCase);
            EXPECT_EQ(be32(fixed, 8), sequence);
            sequence += static_cast<std::uint32_t>(worstCase);

            // 0 records asks for a fill message. The number that fit is not known in advance and
            // is read back from lastRecordCount().
            const Bytes filled = sim.dataMessage(kind, 0);
            EXPECT_LE(filled.size(), agentsim::kMaxMessageBytes) << agentsim::kindName(kind);
            const auto w = walk(filled, known);
            EXPECT_EQ(w.records, sim.lastRecordCount());
            // A data message holds a single set, so the first entry of recordsPerSet is the only
            // one and must be the kind's template.
            EXPECT_EQ(w.recordsPerSet.begin()->first, AgentSimulator::templateId(kind));
            sequence += static_cast<std::uint32_t>(w.records);
        }
        // A mixed message holds one record per kind, each in its own set, so the set count equals
        // the record count. At least 5 of the 7 kinds must fit under the limit.
        const Bytes mixed = sim.mixedMessage(true);
        EXPECT_LE(mixed.size(), agentsim::kMaxMessageBytes);
        const auto w = walk(mixed);
        EXPECT_EQ(w.records, sim.lastRecordCount());
        EXPECT_EQ(w.recordsPerSet.size(), w.records);
        EXPECT_GE(w.records, 5u);
        sequence += static_cast<std::uint32_t>(w.records);
    }
    EXPECT_EQ(sim.sequence(), sequence);

    // With a cap of 7, filling stops at the cap instead of at the size limit.
    const Bytes capped = sim.fillMessage(262, 7);
    EXPECT_EQ(walk(capped, known).records, 7u);
}

// Runs a fixed sequence of calls covering every kind of message. Randomness comes only from the
// seed and the clock moves only per record, so the same seed must reproduce every byte.
std::vector<Bytes> stream(std::uint64_t seed) {
    AgentSimulator sim(seed);
    std::vector<Bytes> out{sim.templateMessage()};
    for (const auto kind : agentsim::allKinds()) {
        out.push_back(sim.dataMessage(kind, 0));
        out.push_back(sim.message(true, kind, 2));
    }
    for (const auto& t : AgentSimulator::templates()) {
        out.push_back(sim.templateDataMessage(t.id, 1));
    }
    out.push_back(sim.mixedMessage());
    return out;
}

TEST(AgentSimulatorTest, SameSeedGivesSameBytesAndOtherSeedsDiffer) {
    const auto a = stream(42);
    EXPECT_EQ(stream(42), a);
    const auto b = stream(43);
    ASSERT_EQ(a.size(), b.size());
    // The first message carries only templates, which are built without the generator. Every later
    // message must differ between seeds 42 and 43.
    EXPECT_EQ(a.front(), b.front()) << "templates do not depend on the seed";
    for (std::size_t i = 1; i < a.size(); ++i) {
        EXPECT_NE(a[i], b[i]) << "message " << i;
    }
}

}  // namespace
