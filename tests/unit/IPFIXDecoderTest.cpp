/*
 * Tests IPFIX decoding by feeding byte messages, built with MessageBuilder and RecordWriter, to
 * HandleReceivedData. Each test then checks what the decoder hands to a RecordingExporter: the
 * export type, the key order and the values. It also checks the log lines captured by LogCapture
 * and the per-message counter returned by getTotalFlowsReceived. SetUp builds a decoder with a
 * filter that has no rules. Tests that need an exclude rule or a fixed clock replace it through
 * makeDecoder, and the replacement keeps the same exporter. Templates persist across feeds to one
 * decoder, so one message can teach a template and a later one use it. A static initializer fixes
 * TZ to UTC so that time texts do not depend on the host.
 */
#include "IPFIXDecoder.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "AgentSimulator.h"
#include "MessageBuilder.h"
#include "filters/FlowFilterRule.h"
#include "support/LogCapture.h"
#include "support/RecordingExporter.h"

using agentsim::FieldSpec;
using agentsim::MessageBuilder;
using agentsim::RecordWriter;
using agentsim::Template;
using ::testing::ElementsAre;
using ::testing::Pair;
using testsupport::children;
using testsupport::LogCapture;
using testsupport::RecordingExporter;

namespace {

// Ordered pairs, so a comparison checks key order as well as the values.
typedef std::vector<std::pair<std::string, std::string>> KeyValues;

// Each pair is {element, length}; the record is 4+4+2+2+1 = 13 bytes, and the tests show the keys
// sa, da, sp, dp and pr.
const Template kTemplate262{262, {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {4, 1}}};

RecordWriter flow262(const std::string& sa, const std::string& da, std::uint16_t sp,
                     std::uint16_t dp, std::uint8_t pr) {
    RecordWriter r;
    // Values are written in the order of kTemplate262's fields, which the decoder relies on to
    // place them.
    r.ipv4(sa).ipv4(da).u16(sp).u16(dp).u8(pr);
    return r;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
        // Each int is narrowed modulo 256, so the lists must hold byte values.
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

class IPFIXDecoderTest : public ::testing::Test {
  protected:
    void SetUp() override { decoder = makeDecoder(tesc::FlowFilter::Builder().build()); }

    // Decoders made here share the fixture's exporter, so their exports accumulate unless the test
    // clears them.
    std::unique_ptr<IPFIXDecoder> makeDecoder(boost::shared_ptr<tesc::FlowFilter> filter,
                                              IPFIXDecoder::Clock clock = IPFIXDecoder::Clock()) {
        return std::unique_ptr<IPFIXDecoder>(new IPFIXDecoder(exporter, filter, clock));
    }

    void feed(const std::vector<std::uint8_t>& message) {
        decoder->HandleReceivedData(reinterpret_cast<const char*>(message.data()), message.size());
    }

    /// Learns one template and decodes one record of it in the same message.
    void decodeOne(const Template& t, const RecordWriter& record) {
        // The template set precedes the data set, so the template is already known when the data
        // set is reached.
        feed(MessageBuilder().templateSet({t}).dataSet(t.id, {record}).finish());
    }

    boost::shared_ptr<RecordingExporter> exporter = boost::make_shared<RecordingExporter>();
    std::unique_ptr<IPFIXDecoder> decoder;
};

// --- intake and message walk -------------------------------------------------

TEST_F(IPFIXDecoderTest, RejectsShortAndNonIpfixDatagramsWithoutCounting) {
    LogCapture log("IPFIXDecoder");
    // Nineteen bytes is one short of the 20-byte minimum; byte 1 holds 10, the IPFIX version, so
    // only the length check fails.
    std::vector<std::uint8_t> shortOne(19, 0);
    shortOne[1] = 10;
    feed(shortOne);
    // Long enough, but the version field says 9.
    std::vector<std::uint8_t> notIpfix = MessageBuilder().version(9).templateSet({}).finish();
    feed(notIpfix);

    // Each rejection also writes a second line, matched by prefix below.
    EXPECT_THAT(log.messages(log4cplus::WARN_LOG_LEVEL),
                ElementsAre("WARN: HandleReceivedData error Packet too short (19) : ",
                            "WARN: HandleReceivedData error Not IPFIX but: (9)"));
    EXPECT_EQ(1u, log.count("Packet too short : "));
    EXPECT_EQ(1u, log.count("Data is not IPFIX : 0009"));
    // Rejected datagrams never reach the walk, so the counter stays 0.
    EXPECT_EQ(0u, decoder->getTotalFlowsReceived());
}

TEST_F(IPFIXDecoderTest, CountsMinimalMessages) {
    // 20 bytes: header and one empty template set.
    std::vector<std::uint8_t> twenty = MessageBuilder().templateSet({}).finish();
    // A 16-byte header plus a 4-byte set header gives 20, exactly the minimum.
    ASSERT_EQ(20u, twenty.size());
    feed(twenty);
    // The counter counts whole messages walked, not records.
    EXPECT_EQ(1u, decoder->getTotalFlowsReceived());

    // A bare header reaching the walk directly (as a preload file would).
    std::vector<std::uint8_t> header = MessageBuilder().finish();
    ASSERT_EQ(16u, header.size());
    // HandleReceivedIPFIX skips the 20-byte check that HandleReceivedData applies, so a 16-byte
    // header is walked and counted.
    decoder->HandleReceivedIPFIX(reinterpret_cast<const char*>(header.data()), header.size());
    EXPECT_EQ(2u, decoder->getTotalFlowsReceived());
    EXPECT_TRUE(exporter->exported.empty());
}

TEST_F(IPFIXDecoderTest, DecodesTemplate262FlowsInOrderAndAdvancesByRecordLength) {
    feed(MessageBuilder()
             .templateSet({kTemplate262})
             .dataSet(262, {flow262("10.0.0.1", "10.0.0.2", 1234, 443, 6),
                            flow262("192.168.1.254", "8.8.8.8", 65535, 53, 17)})
             .finish());

    // Records come out in set order, the second one starting 13 bytes after the first.
    ASSERT_EQ(2u, exporter->exported.size());
    EXPECT_EQ(tesc::FLOW, exporter->exported[0].type);
    EXPECT_THAT(
        children(exporter->exported[0].record),
        ElementsAre(Pair("fv", "vrzFlow_v2"), Pair("sa", "10.0.0.1"), Pair("da", "10.0.0.2"),
                    Pair("sp", "1234"), Pair("dp", "443"), Pair("pr", "6")));
    EXPECT_THAT(
        children(exporter->exported[1].record),
        ElementsAre(Pair("fv", "vrzFlow_v2"), Pair("sa", "192.168.1.254"), Pair("da", "8.8.8.8"),
                    Pair("sp", "65535"), Pair("dp", "53"), Pair("pr", "17")));
    // Two records, but only one message, so the counter is 1.
    EXPECT_EQ(1u, decoder->getTotalFlowsReceived());
}

TEST_F(IPFIXDecoderTest, WalksByBytesReceivedWhateverTheHeaderLengthSays) {
    std::vector<std::uint8_t> message = MessageBuilder()
                                            .templateSet({kTemplate262})
                                            .dataSet(262, {flow262("1.2.3.4", "5.6.7.8", 1, 2, 6)})
                                            .finish();
    // The big-endian length field now says 20, yet the data set beyond it is still decoded.
    message[2] = 0;
    message[3] = 20;
    feed(message);
    EXPECT_EQ(1u, exporter->exported.size());
}

TEST_F(IPFIXDecoderTest, TemplatesLearnedInOneMessageServeLaterMessages) {
    feed(MessageBuilder().templateSet({kTemplate262}).finish());
    feed(MessageBuilder().dataSet(262, {flow262("1.2.3.4", "5.6.7.8", 1, 2, 6)}).finish());
    EXPECT_EQ(1u, exporter->exported.size());
}

TEST_F(IPFIXDecoderTest, DataBeforeAnyTemplateDropsTheRestOfTheMessage) {
    LogCapture log("IPFIXDecoder");
    feed(MessageBuilder()
             .dataSet(262, {flow262("1.2.3.4", "5.6.7.8", 1, 2, 6)})
             .templateSet({kTemplate262})
             .finish());
    // With no templates at all, the walk stops at the data set, so the template set after it is
    // never learned and the message is not counted.
    EXPECT_TRUE(log.contains("no templates for flowset 262"));
    EXPECT_EQ(0u, decoder->getTotalFlowsReceived());

    // Templates learned before the unknown data set stay learned.
    Template other{300, {{4, 1}}};
    log.clear();
    // The template set comes first and is learned; the unknown set 301 then stops the walk before
    // the 262 data set.
    feed(MessageBuilder()
             .templateSet({kTemplate262})
             .dataSet(301, {RecordWriter().u8(1)})
             .dataSet(262, {flow262("1.2.3.4", "5.6.7.8", 1, 2, 6)})
             .finish());
    // Once some templates exist, an unknown id gives a different message than when there are none.
    EXPECT_TRUE(log.contains("templateid for flowset 301 not found"));
    EXPECT_TRUE(exporter->exported.empty());
    EXPECT_EQ(0u, decoder->getTotalFlowsReceived());
    // Template 262 is still known from the aborted message.
    feed(MessageBuilder().dataSet(262, {flow262("1.2.3.4", "5.6.7.8", 1, 2, 6)}).finish());
    EXPECT_EQ(1u, exporter->exported.size());
}

TEST_F(IPFIXDecoderTest, SetRunningPastTheMessageKeepsEarlierSetsAndIsNotCounted) {
    LogCapture log("IPFIXDecoder");
    // The raw bytes announce set 262 with length 64 but carry one byte, so the walk stops there.
    std::vector<std::uint8_t> message = MessageBuilder()
                                            .templateSet({kTemplate262})
                                            .dataSet(262, {flow262("1.2.3.4", "5.6.7.8", 1, 2, 6)})
                                            .raw(bytes({0x01, 0x06, 0x00, 0x40, 0xaa}))
                                            .finish();
    feed(message);
    // The data set before the overrunning set was already exported.
    EXPECT_EQ(1u, exporter->exported.size());
    EXPECT_TRUE(log.contains("HandleReceivedIPFIX too little data received (" +
                             std::to_string(message.size()) + ") for flowsetlen=64"));
    // A message whose walk ends on an overrun is not counted.
    EXPECT_EQ(0u, decoder->getTotalFlowsReceived());
}

TEST_F(IPFIXDecoderTest, EachMessagesRecordsFormOneExportBatchAlsoWhenItsWalkEndsEarly) {
    feed(MessageBuilder()
             .templateSet({kTemplate262})
             .dataSet(262, {flow262("10.0.0.1", "10.0.0.2", 1, 2, 6),
                            flow262("10.0.0.3", "10.0.0.4", 1, 2, 6)})
             .finish());
    // A set running past the message ends the walk after the first data set.
    feed(MessageBuilder()
             .dataSet(262, {flow262("10.0.0.5", "10.0.0.6", 1, 2, 6)})
             .raw(bytes({0x01, 0x06, 0x00, 0x40, 0xaa}))
             .finish());

    // The RecordingExporter notes, at each export, how many batches were open and how many had
    // ended.
    ASSERT_EQ(3u, exporter->exported.size());
    // Records 0 and 1 come from the first message's batch; record 2 comes after that batch ended.
    const int endedBefore[] = {0, 0, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(1, exporter->exported[i].openBatches);
        EXPECT_EQ(endedBefore[i], exporter->exported[i].endedBatches);
    }
    // The second batch is closed too, although its walk ended early.
    EXPECT_EQ(0, exporter->openBatches);
    EXPECT_EQ(2, exporter->endedBatches);
}

TEST_F(IPFIXDecoderTest, RecordRunningPastItsSetIsDroppedAndTheMessageGoesOn) {
    LogCapture log("IPFIXDecoder");
    feed(MessageBuilder().templateSet({kTemplate262}).finish());
    // Data set of 4 + 12 bytes: the fifth field (protocol) would end one byte past the set.
    std::vector<std::uint8_t> truncated =
        bytes({0x01, 0x06, 0x00, 16, 10, 0, 0, 1, 10, 0, 0, 2, 0x04, 0xd2, 0x01, 0xbb});
    feed(MessageBuilder()
             .raw(truncated)
             .dataSet(262, {flow262("1.2.3.4", "5.6.7.8", 1, 2, 6)})
             .finish());
    EXPECT_TRUE(log.contains("offset 32 jumps out of data range 32"));
    // Only the truncated record is dropped; the data set after it still decodes.
    ASSERT_EQ(1u, exporter->exported.size());
    EXPECT_EQ("1.2.3.4", exporter->exported[0].record->get<std::string>("sa"));
    // One count for the template message and one for this message, which is counted despite the
    // dropped record.
    EXPECT_EQ(2u, decoder->getTotalFlowsReceived());
}

TEST_F(IPFIXDecoderTest, TemplateOfNoBytesEndsItsSetWithoutLooping) {
    Template empty{270, {}};
    Template zeroLength{271, {{4, 0}}};
    // Both zero-length templates meet data sets of 4 bytes; a record that consumes no bytes must
    // still end its set.
    feed(MessageBuilder()
             .templateSet({empty, zeroLength, kTemplate262})
             .dataSet(270, {RecordWriter().u32(0)})
             .dataSet(271, {RecordWriter().u32(0)})
             .dataSet(262, {flow262("1.2.3.4", "5.6.7.8", 1, 2, 6)})
             .finish());
    // Each empty template yields one (empty-field) flow record, then its set ends.
    ASSERT_EQ(3u, exporter->exported.size());
    // Template 270 has no fields, so its record holds no keys, not even "fv".
    EXPECT_TRUE(exporter->exported[0].record->empty());
    EXPECT_THAT(children(exporter->exported[1].record), ElementsAre(Pair("fv", "vrzFlow_v4")));
    EXPECT_EQ("1.2.3.4", exporter->exported[2].record->get<std::string>("sa"));
}

TEST_F(IPFIXDecoderTest, ResentTemplateReplacesTheOldOneAndReportsChanges) {
    LogCapture log("IPFIXDecoder");
    feed(MessageBuilder().templateSet({kTemplate262}).finish());
    // Resending an identical template logs no error.
    feed(MessageBuilder().templateSet({kTemplate262}).finish());
    EXPECT_TRUE(log.messages(log4cplus::ERROR_LOG_LEVEL).empty());

    Template sameCountOtherField{262, {{8, 4}, {12, 4}, {7, 2}, {11, 2}, {61, 1}}};
    feed(MessageBuilder().templateSet({sameCountOtherField}).finish());
    // Same field count, but element 4 is absent from the new template.
    EXPECT_THAT(log.messages(log4cplus::ERROR_LOG_LEVEL),
                ElementsAre("Template changed for id=262 : field 4 not found"));

    log.clear();
    Template shorter{262, {{8, 4}, {12, 4}, {7, 2}, {11, 2}}};
    feed(MessageBuilder().templateSet({shorter}).finish());
    // The field counts differ: 5 in the stored template and 4 in the new one.
    EXPECT_THAT(log.messages(log4cplus::ERROR_LOG_LEVEL),
                ElementsAre("Template changed for id=262! : 5 != 4"));

    feed(MessageBuilder()
             .dataSet(262, {RecordWriter().ipv4("1.1.1.1").ipv4("2.2.2.2").u16(3).u16(4)})
             .finish());
    // The data is decoded with the replacement template, so the record has four fields and no
    // "pr".
    ASSERT_EQ(1u, exporter->exported.size());
    EXPECT_FALSE(exporter->exported[0].record->count("pr"));
    EXPECT_EQ("4", exporter->exported[0].record->get<std::string>("dp"));
}

TEST_F(IPFIXDecoderTest, ShortTemplateRecordsKeepUnfilledEntriesEmpty) {
    // Announces 5 fields but holds 3 specifiers; the last one claims an
    // enterprise number that the set does not hold.
    std::vector<std::uint8_t> set = bytes({0x00, 0x02, 0x00, 20,   // set header
                                           0x01, 0x06, 0x00, 5,    // template 262, 5 fields
                                           0x00, 8,    0x00, 4,    // sa
                                           0x00, 12,   0x00, 4,    // da
                                           0x80, 4,    0x00, 1});  // pr, enterprise bit set
    feed(MessageBuilder().raw(set).finish());
    feed(MessageBuilder()
             .dataSet(262, {RecordWriter().ipv4("1.1.1.1").ipv4("2.2.2.2").u8(6)})
             .finish());
    ASSERT_EQ(1u, exporter->exported.size());
    // The entry with the enterprise bit still maps to "pr", so it is matched on element 4 once the
    // bit is ignored.
    EXPECT_THAT(children(exporter->exported[0].record),
                ElementsAre(Pair("fv", "vrzFlow_v2"), Pair("sa", "1.1.1.1"), Pair("da", "2.2.2.2"),
                            Pair("pr", "6")));
}

TEST_F(IPFIXDecoderTest, EnterpriseSpecifiersAreSkippedAndMatchedOnTheLowBits) {
    // The spec's third value gives the first field an enterprise number; the decoder steps over it
    // and still maps element 12340 to "pn".
    Template t{272, {{12340, agentsim::kVariableLength, 9}, {4, 1}}};
    decodeOne(t, RecordWriter().varBytes("sshd").u8(6));
    ASSERT_EQ(1u, exporter->exported.size());
    EXPECT_THAT(children(exporter->exported[0].record),
                ElementsAre(Pair("fv", "vrzFlow_v5"), Pair("pn", "sshd"), Pair("pr", "6")));
}

TEST_F(IPFIXDecoderTest, DataSetOfAnOptionsTemplateIsNotDecoded) {
    LogCapture log("IPFIXDecoder");
    feed(MessageBuilder().templateSet({kTemplate262}).finish());
    // An options template with scope count 1 is not kept for decoding, so the data set for 400 is
    // reported as unknown.
    feed(MessageBuilder().optionsTemplateSet({Template{400, {{4, 1}, {7, 2}}}}, 1).finish());
    feed(MessageBuilder().dataSet(400, {RecordWriter().u8(1).u16(2)}).finish());
    EXPECT_TRUE(log.contains("templateid for flowset 400 not found"));
    EXPECT_TRUE(exporter->exported.empty());
    // Two counted messages: the template message and the options template message; the third stops
    // at an unknown set.
    EXPECT_EQ(2u, decoder->getTotalFlowsReceived());
}

TEST_F(IPFIXDecoderTest, FilterRefusalDropsTheFlowSilently) {
    // Excludes records whose "dp" is 443.
    auto rule = tesc::FlowFilterRule::Builder().add("dp", 443).build();
    decoder = makeDecoder(tesc::FlowFilter::Builder().addExcludeRule(rule).build());
    feed(MessageBuilder()
             .templateSet({kTemplate262})
             .dataSet(262, {flow262("10.0.0.1", "10.0.0.2", 1234, 443, 6),
                            flow262("10.0.0.1", "10.0.0.2", 1234, 80, 6)})
             .finish());
    ASSERT_EQ(1u, exporter->exported.size());
    // The excluded record leaves no log line and no export.
    EXPECT_EQ("80", exporter->exported[0].record->get<std::string>("dp"));
}

TEST_F(IPFIXDecoderTest, WithoutExporterEachRecordIsReportedAndTheWalkGoesOn) {
    LogCapture log("IPFIXDecoder");
    IPFIXDecoder orphan(nullptr, tesc::FlowFilter::Builder().build());
    std::vector<std::uint8_t> message = MessageBuilder()
                                            .templateSet({kTemplate262})
                                            .dataSet(262, {flow262("1.1.1.1", "2.2.2.2", 1, 2, 6),
                                                           flow262("1.1.1.1", "2.2.2.2", 1, 2, 6)})
                                            .finish();
    orphan.HandleReceivedData(reinterpret_cast<const char*>(message.data()), message.size());
    // Each record is reported on its own, and the walk goes on.
    EXPECT_EQ(2u, log.count("Exporter is null - cannot export flow record"));
    EXPECT_EQ(1u, orphan.getTotalFlowsReceived());
}

TEST_F(IPFIXDecoderTest, HexDumpsAreLimitedPerHourlyWindow) {
    using namespace boost::posix_time;
    ptime now(boost::gregorian::date(2026, 1, 1), hours(0));
    // The lambda captures now by reference, so advancing now moves the decoder's clock.
    decoder = makeDecoder(tesc::FlowFilter::Builder().build(), [&now] { return now; });
    LogCapture log("IPFIXDecoder");
    const char data[] = {0x0a, static_cast<char>(0xff)};
    for (int i = 0; i < 1001; ++i) {
        decoder->logIPFIXAsHexString("dump", data, sizeof data);
    }
    // 1001 dumps in one window; only the first 1000 are logged.
    EXPECT_EQ(1000u, log.count("dump : 0aff"));

    // Moves the clock exactly one hour on.
    now += seconds(3600);
    log.clear();
    decoder->logIPFIXAsHexString("dump", data, sizeof data);
    // The first dump after the hour is still suppressed; not even the prefix is logged.
    EXPECT_EQ(0u, log.count("dump : "));
    decoder->logIPFIXAsHexString("dump", data, sizeof data);
    // The next dump in the new window is logged.
    EXPECT_EQ(1u, log.count("dump : 0aff"));
}

TEST_F(IPFIXDecoderTest, EveryThousandthMessageIsLogged) {
    LogCapture log("IPFIXDecoder", log4cplus::DEBUG_LOG_LEVEL);
    std::vector<std::uint8_t> message = MessageBuilder().templateSet({}).finish();
    for (int i = 0; i < 1000; ++i) {
        feed(message);
    }
    // The debug line appears when the count reaches 1000.
    EXPECT_EQ(1u, log.count("total_flows_received = 1000"));
}

// --- record assembly and dispatch --------------------------------------------

TEST_F(IPFIXDecoderTest, EndpointRecordIsNotFiltered) {
    // A rule with no conditions, which this test treats as matching every filtered record.
    auto everything = tesc::FlowFilterRule::Builder().build();
    decoder = makeDecoder(tesc::FlowFilter::Builder().addExcludeRule(everything).build());
    Template t{263, {{12332, 16}, {12334, agentsim::kVariableLength}}};
    std::vector<std::uint8_t> udid(16);
    for (int i = 0; i < 16; ++i)
        udid[i] = static_cast<std::uint8_t>(0xa0 + i);
    decodeOne(t, RecordWriter().bytes(udid).varBytes("Linux"));
    ASSERT_EQ(1u, exporter->exported.size());
    // The exclude-all rule did not drop it, so endpoint records bypass the filter.
    EXPECT_EQ(tesc::ENDPOINT, exporter->exported[0].type);
    EXPECT_THAT(
        children(exporter->exported[0].record),
        ElementsAre(Pair("fv", "vrzFlow_v3"), Pair("udid", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"),
                    Pair("osn", "Linux")));
}

TEST_F(IPFIXDecoderTest, LongVariableLengthPrefixIsFollowedExactly) {
    Template t{272, {{12344, agentsim::kVariableLength}, {4, 1}}};
    // A 256-byte text needs the long variable-length prefix: a 255 marker followed by a two-byte
    // length, so "pr" begins 3 + 256 bytes into the record.
    const std::string longText(256, 'x');
    feed(MessageBuilder()
             .templateSet({t})
             .dataSet(272, {RecordWriter().varBytes(longText).u8(6),
                            RecordWriter().varBytes("y").u8(17)})
             .finish());
    ASSERT_EQ(2u, exporter->exported.size());
    EXPECT_EQ(longText, exporter->exported[0].record->get<std::string>("ds"));
    EXPECT_EQ("6", exporter->exported[0].record->get<std::string>("pr"));
    EXPECT_EQ("y", exporter->exported[1].record->get<std::string>("ds"));
    EXPECT_EQ("17", exporter->exported[1].record->get<std::string>("pr"));
}

TEST_F(IPFIXDecoderTest, ProcessInfoTemplateIsFilteredAndNeverAFlow) {
    Template t{285, {{12340, agentsim::kVariableLength}, {12365, 4}}};
    decodeOne(t, RecordWriter().varBytes("backup.exe").u32(4242));
    ASSERT_EQ(1u, exporter->exported.size());
    EXPECT_EQ(tesc::PROCESS_INFO, exporter->exported[0].type);
    EXPECT_THAT(
        children(exporter->exported[0].record),
        ElementsAre(Pair("fv", "vrzFlow_v9"), Pair("pn", "backup.exe"), Pair("pid", "4242")));

    // The new decoder has no templates, so decodeOne sends the template again.
    exporter->exported.clear();
    auto rule = tesc::FlowFilterRule::Builder().add("pn", std::string("*.exe")).build();
    decoder = makeDecoder(tesc::FlowFilter::Builder().addExcludeRule(rule).build());
    decodeOne(t, RecordWriter().varBytes("backup.exe").u32(4242));
    // Unlike endpoint records, process-info records pass through the filter.
    EXPECT_TRUE(exporter->exported.empty());
}

TEST_F(IPFIXDecoderTest, ZarnetTemplateExportsItsSlotEvenWhenEmpty) {
    decodeOne(Template{289, {{4, 1}}}, RecordWriter().u8(6));
    ASSERT_EQ(1u, exporter->exported.size());
    EXPECT_EQ(tesc::ZARNET_DATA, exporter->exported[0].type);
    // Template 289 exports a slot even though element 4 stores no key in it.
    EXPECT_TRUE(exporter->exported[0].record->empty());

    exporter->exported.clear();
    decodeOne(Template{290, {{12388, 4}, {12389, 2}}},
              RecordWriter().bytes(bytes({1, 2, 3, 4})).bytes(bytes({0xbe, 0xef})));
    ASSERT_EQ(1u, exporter->exported.size());
    EXPECT_EQ(tesc::ZARNET_DATA, exporter->exported[0].type);
    // Zarnet records carry no "fv", and the bytes appear as uppercase hex.
    EXPECT_THAT(children(exporter->exported[0].record),
                ElementsAre(Pair("eveuuid", "01020304"), Pair("evefdc", "BEEF")));
}

TEST_F(IPFIXDecoderTest, MixedTemplateReleasesEachMarkedSlotInOrder) {
    Template t{280, {{12332, 4}, {12357, 1}, {12378, 8}, {150, 4}}};
    decodeOne(t, RecordWriter().bytes(bytes({0, 0, 0, 1})).u8(6).u64(77).u32(100));
    // One template yields two records, released in the order INTERFACE then OSQUERY.
    ASSERT_EQ(2u, exporter->exported.size());
    EXPECT_EQ(tesc::INTERFACE, exporter->exported[0].type);
    EXPECT_THAT(children(exporter->exported[0].record),
                ElementsAre(Pair("udid", "00000001"), Pair("it", "6")));
    EXPECT_EQ(tesc::OSQUERY, exporter->exported[1].type);
    // Start seconds after an osquery field belong to the query, not to a flow.
    EXPECT_THAT(children(exporter->exported[1].record),
                ElementsAre(Pair("fv", "vrzFlow_v8"), Pair("udid", "00000001"), Pair("qid", "77"),
                            Pair("qt", "100")));
}

TEST_F(IPFIXDecoderTest, TimestampOfAMarkedRecordGoesWhereTheMarkSays) {
    Template iface{275, {{12357, 1}, {323, 8}}};
    // An 8-byte observation time; in an interface record it becomes the signed "ctm".
    decodeOne(iface, RecordWriter().u8(1).i64(-5));
    Template endpoint{274, {{12334, agentsim::kVariableLength}, {323, 8}}};
    decodeOne(endpoint, RecordWriter().varBytes("Linux").i64(1700000000000));
    ASSERT_EQ(2u, exporter->exported.size());
    EXPECT_EQ(tesc::INTERFACE, exporter->exported[0].type);
    // The value is read as signed, so -5 stays negative.
    EXPECT_EQ("-5", exporter->exported[0].record->get<std::string>("ctm"));
    EXPECT_EQ(tesc::ENDPOINT, exporter->exported[1].type);
    EXPECT_EQ("1700000000000", exporter->exported[1].record->get<std::string>("ctm"));
}

TEST_F(IPFIXDecoderTest, EmptySkippedEndpointTextsLeaveTheRecordAFlow) {
    Template t{274, {{12334, agentsim::kVariableLength}, {4, 1}}};
    // An empty endpoint text does not turn the record into an endpoint record.
    decodeOne(t, RecordWriter().varBytes("").u8(6));
    ASSERT_EQ(1u, exporter->exported.size());
    EXPECT_EQ(tesc::FLOW, exporter->exported[0].type);
    // Only "pr" remains: no "fv" and no "osn".
    EXPECT_THAT(children(exporter->exported[0].record), ElementsAre(Pair("pr", "6")));
}

// --- field catalogue -----------------------------------------------------------

struct FieldCase {
    const char* name;
    std::uint16_t element;
    // Declared field length; V marks a variable-length field, written with its own prefix.
    std::uint16_t length;  // 65535: variable length
    // The field's bytes without any length prefix.
    std::vector<std::uint8_t> data;
    tesc::ExportRecordType type;
    // The expected children in order, after any "fv", which the test strips.
    KeyValues expected;  // children after "fv"
};

std::vector<std::uint8_t> text(const std::string& s) {
    // Copies the characters only, with no terminator.
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

std::vector<std::uint8_t> basicList(std::uint16_t memberLength,
                                    std::initializer_list<std::string> members) {
    RecordWriter w;
    // Writes a list with the given member length; V gives members with their own variable-length
    // prefixes.
    w.basicList(0, memberLength, members);
    // basicList writes a variable-length field; strip its length prefix.
    std::vector<std::uint8_t> field = w.data();
    // A long prefix is 255 plus two length bytes, so 3 bytes are skipped; a short one is a single
    // length byte.
    std::size_t prefix = field[0] == 255 ? 3 : 1;
    return std::vector<std::uint8_t>(field.begin() + prefix, field.end());
}

// gtest uses this to print a case by its name rather than as raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

const std::uint16_t V = agentsim::kVariableLength;
// All-ones bytes read as 18446744073709551615 when unsigned and as -1 when signed, as the cases
// show.
const std::vector<std::uint8_t> kAllFF(8, 0xff);

class FieldCatalogueTest : public IPFIXDecoderTest,
                           public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldCatalogueTest, DecodesElementIntoItsKey) {
    const FieldCase& c = GetParam();
    // Template 261 is family v1 (flow and endpoint slots carry "fv").
    Template t{261, {{c.element, c.length}}};
    RecordWriter record;
    // Variable-length data gets a prefix, while fixed data is written as is and must match the
    // declared length.
    if (c.length == V) {
        record.varBytes(c.data);
    } else {
        record.bytes(c.data);
    }
    decodeOne(t, record);
    ASSERT_EQ(1u, exporter->exported.size());
    EXPECT_EQ(c.type, exporter->exported[0].type);
    KeyValues actual = children(exporter->exported[0].record);
    // "fv" appears only for some export types, so it is stripped before the comparison.
    if (!actual.empty() && actual.front().first == "fv") {
        actual.erase(actual.begin());
    }
    EXPECT_EQ(c.expected, actual);
}

// Each case gives the element, the declared length, the field bytes, the expected export type and
// the keys after "fv". An empty expected list means the field is consumed but stores nothing. This
// covers start seconds of 2 bytes, observation time without a mark, 12348, element 5, an 8-byte
// counter sent as 4 bytes, and an empty process path. Account texts split at the first backslash
// into two extra keys, and "-" fills all three. Lists join their members with a space, or with ";"
// for 12373.
const FieldCase kFieldCases[] = {
    {"protocol", 4, 1, {17}, tesc::FLOW, {{"pr", "17"}}},
    {"flowDirection", 61, 1, {1}, tesc::FLOW, {{"fd", "1"}}},
    {"ipv6Source",
     27,
     16,
     {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     tesc::FLOW,
     {{"sa6", "2001:db8::1"}}},
    {"ipv6Dest",
     28,
     16,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     tesc::FLOW,
     {{"da6", "::1"}}},
    {"startSecondsShortIsSkipped", 150, 2, {0, 0}, tesc::FLOW, {}},
    {"endSeconds8",
     151,
     8,
     {0, 0, 0, 0, 0, 0, 0, 0},
     tesc::FLOW,
     {{"fes", "0"}, {"fet", "Thu Jan  1 00:00:00 1970"}}},
    {"startSeconds4",
     150,
     4,
     {0, 0, 0, 0},
     tesc::FLOW,
     {{"fss", "0"}, {"fst", "Thu Jan  1 00:00:00 1970"}}},
    {"observationTimeWithoutMarkIsDropped", 323, 8, {0, 0, 0, 0, 0, 0, 0, 1}, tesc::FLOW, {}},
    {"versionText", 350, V, text("1.2"), tesc::ENDPOINT, {{"vsn", "1.2"}}},
    {"httpMethod", 459, V, text("GET"), tesc::FLOW, {{"hm", "GET"}}},
    {"httpHost", 460, V, text("example.org"), tesc::FLOW, {{"hh", "example.org"}}},
    {"httpTarget", 461, V, text("/"), tesc::FLOW, {{"ht", "/"}}},
    {"udidInFlow", 12332, 2, {0x0a, 0xff}, tesc::FLOW, {{"udid", "0AFF"}}},
    {"loggedInUserSplit",
     12333,
     V,
     text("CORP\\alice"),
     tesc::FLOW,
     {{"liuid", "CORP\\alice"}, {"liuida", "CORP"}, {"liuidp", "alice"}}},
    {"loggedInUserDash",
     12333,
     V,
     text("-"),
     tesc::FLOW,
     {{"liuid", "-"}, {"liuida", "-"}, {"liuidp", "-"}}},
    {"loggedInUserPlain", 12333, V, text("alice"), tesc::FLOW, {{"liuid", "alice"}}},
    {"processAccountSplit",
     12338,
     V,
     text("NT AUTHORITY\\SYSTEM\\x"),
     tesc::FLOW,
     {{"pa", "NT AUTHORITY\\SYSTEM\\x"}, {"paa", "NT AUTHORITY"}, {"pap", "SYSTEM\\x"}}},
    {"osVersion", 12335, V, text("12"), tesc::ENDPOINT, {{"osv", "12"}}},
    {"systemManufacturer", 12336, V, text("ACME"), tesc::ENDPOINT, {{"sm", "ACME"}}},
    {"systemType", 12337, V, text("x64"), tesc::ENDPOINT, {{"st", "x64"}}},
    {"parentProcessAccount", 12339, V, text("root"), tesc::FLOW, {{"ppa", "root"}}},
    {"processName", 12340, V, text("curl"), tesc::FLOW, {{"pn", "curl"}}},
    {"processHash", 12341, 2, {0x0a, 0xff}, tesc::FLOW, {{"ph", "0AFF"}}},
    {"parentProcessName", 12342, V, text("bash"), tesc::FLOW, {{"ppn", "bash"}}},
    {"parentProcessHash", 12343, V, {0x01}, tesc::FLOW, {{"pph", "01"}}},
    {"destinationDomain", 12344, V, text("a.b"), tesc::FLOW, {{"ds", "a.b"}}},
    {"destinationHost", 12345, V, text(""), tesc::FLOW, {{"dh", ""}}},
    {"inBytesMax", 12346, 8, kAllFF, tesc::FLOW, {{"ibc", "18446744073709551615"}}},
    {"outBytes", 12347, 8, {0, 0, 0, 0, 0, 0, 1, 0}, tesc::FLOW, {{"obc", "256"}}},
    {"reservedIsSkipped", 12348, 4, {1, 2, 3, 4}, tesc::FLOW, {}},
    {"osEditionEmptyStillMarks", 12351, V, text(""), tesc::ENDPOINT, {{"ose", ""}}},
    {"moduleNames",
     12352,
     V,
     basicList(V, {"a.dll", "b.dll"}),
     tesc::FLOW,
     {{"mnl", "a.dll b.dll"}}},
    {"moduleNamesEmptyList",
     12352,
     9,
     {3, 0, 0, 0xff, 0xff, 0, 0, 0, 0},
     tesc::FLOW,
     {{"mnl", ""}}},
    {"moduleNamesFixedMembers",
     12352,
     V,
     basicList(2, {"ab", "cd"}),
     tesc::FLOW,
     {{"mnl", "ab cd"}}},
    {"moduleHashes",
     12353,
     V,
     basicList(V, {"\x01\x02", "\xff"}),
     tesc::FLOW,
     {{"mhl", "0102 FF"}}},
    {"interfaceIdInFlow", 12355, 4, {0, 0, 1, 0}, tesc::FLOW, {{"iid", "256"}}},
    {"interfaceType", 12357, 1, {6}, tesc::INTERFACE, {{"it", "6"}}},
    {"interfaceName", 12358, V, text("eth0"), tesc::INTERFACE, {{"in", "eth0"}}},
    {"attributes",
     12359,
     V,
     basicList(V, {"State=up", "MTU=1500", "noequals"}),
     tesc::INTERFACE,
     {{"ist", "up"}, {"mtu", "1500"}}},
    {"interfaceMac", 12360, V, text("00:11"), tesc::INTERFACE, {{"im", "00:11"}}},
    {"userAuthType", 12361, 2, {0, 3}, tesc::FLOW, {{"liuat", "3"}}},
    {"processAuthType", 12362, 2, {0, 4}, tesc::FLOW, {{"puat", "4"}}},
    {"parentAuthType", 12363, 2, {0, 5}, tesc::FLOW, {{"ppuat", "5"}}},
    {"agentVersion", 12364, V, text("3.1"), tesc::ENDPOINT, {{"agv", "3.1"}}},
    {"pid", 12365, 4, {0xff, 0xff, 0xff, 0xff}, tesc::FLOW, {{"pid", "4294967295"}}},
    {"ppid", 12366, 4, {0, 0, 0, 1}, tesc::FLOW, {{"ppid", "1"}}},
    {"processPath", 12367, V, text("/bin/x"), tesc::FLOW, {{"ppath", "/bin/x"}}},
    {"processPathEmpty", 12367, V, text(""), tesc::FLOW, {}},
    {"parentPath", 12368, V, text("/bin/y"), tesc::FLOW, {{"pppath", "/bin/y"}}},
    {"processArgs", 12369, V, text("-a"), tesc::FLOW, {{"parg", "-a"}}},
    {"parentArgs", 12370, V, text("-b"), tesc::FLOW, {{"pparg", "-b"}}},
    {"startMillis", 12371, 8, kAllFF, tesc::FLOW, {{"fsms", "-1"}}},
    {"endMillis", 12372, 8, {0, 0, 0, 0, 0, 0, 0, 9}, tesc::FLOW, {{"fems", "9"}}},
    {"loggedInUsers",
     12373,
     V,
     basicList(V, {"alice", "bob"}),
     tesc::FLOW,
     {{"aliul", "alice;bob"}}},
    {"processIntegrity", 12374, 2, {0xff, 0xfe}, tesc::FLOW, {{"pil", "-2"}}},
    {"parentIntegrity", 12375, 2, {0, 2}, tesc::FLOW, {{"ppil", "2"}}},
    {"flowSignature", 12376, 1, {1}, tesc::FLOW, {{"fsg", "1"}}},
    {"ampGuid", 12377, V, text("g"), tesc::ENDPOINT, {{"ampguid", "g"}}},
    {"queryJson", 12379, V, text("{}"), tesc::OSQUERY, {{"qjr", "{}"}}},
    {"queryPart", 12380, 1, {2}, tesc::OSQUERY, {{"qpi", "2"}}},
    {"queryParts", 12381, 1, {3}, tesc::OSQUERY, {{"qpn", "3"}}},
    {"queryVersion", 12382, V, text("5"), tesc::OSQUERY, {{"qv", "5"}}},
    {"processUid", 12383, 1, {0xab}, tesc::FLOW, {{"puid", "AB"}}},
    {"parentUid", 12384, 1, {0xcd}, tesc::FLOW, {{"ppuid", "CD"}}},
    {"childParentUid", 12385, 1, {0xef}, tesc::FLOW, {{"cppuid", "EF"}}},
    {"processCreateTime", 12386, 8, kAllFF, tesc::FLOW, {{"pct", "-1"}}},
    {"endpointTag", 12387, V, text("lab"), tesc::ENDPOINT, {{"eptag", "lab"}}},
    {"eveUuidInFlow", 12388, 2, {0x12, 0x34}, tesc::FLOW, {{"eveuuid", "1234"}}},
    {"uncatalogued", 5, 1, {0xff}, tesc::FLOW, {}},
    {"numericShorterThanWidthStoresNothing", 12346, 4, {0, 0, 0, 1}, tesc::FLOW, {}},
    {"listMemberPastFieldKeepsEarlierMembers",
     12352,
     V,
     {3, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 1, 'a', 9, 'b'},
     tesc::FLOW,
     {{"mnl", "a"}}},
    {"listOfZeroLengthMembersEndsAtOnce",
     12352,
     V,
     {3, 0, 0, 0, 0, 0, 0, 0, 0, 'a'},
     tesc::FLOW,
     {{"mnl", ""}}},
};

INSTANTIATE_TEST_SUITE_P(Elements, FieldCatalogueTest, ::testing::ValuesIn(kFieldCases),
                         [](const ::testing::TestParamInfo<FieldCase>& info) {
                             // The case name becomes the test's suffix.
                             return std::string(info.param.name);
                         });

TEST_F(IPFIXDecoderTest, AttributeNamesAreLowercasedPaths) {
    // Template 275 yields INTERFACE records; its single field is a list of name=value attributes.
    Template t{275, {{12359, V}}};
    decodeOne(
        t, RecordWriter().basicList(0, V, {"IPv4.Addr=10.1.1.1", "=x", "a.=1", ".b=2", "c..d=3"}));
    ASSERT_EQ(1u, exporter->exported.size());
    // "IPv4.Addr" is lowercased and read as a dotted path, so the value is nested under "ipv4".
    EXPECT_EQ("10.1.1.1", exporter->exported[0].record->get<std::string>("ipv4.addr"));
    // Names that are no valid path (empty, or with an empty step) are dropped.
    EXPECT_EQ("", exporter->exported[0].record->data());
    // Only "fv" and the nested "ipv4" branch remain, so "=x", "a.=1", ".b=2" and "c..d=3" left no
    // keys.
    EXPECT_THAT(children(exporter->exported[0].record),
                ElementsAre(Pair("fv", "vrzFlow_v6"), Pair("ipv4", "")));
}

// --- the simulator's messages ---------------------------------------------------

struct KindCase {
    agentsim::Kind kind;
    tesc::ExportRecordType type;
    // nullptr skips the "fv" check, because Zarnet records carry no "fv".
    const char* family;
};

class AgentMessagesTest : public IPFIXDecoderTest,
                          public ::testing::WithParamInterface<KindCase> {};

TEST_P(AgentMessagesTest, EveryRecordOfAKindBecomesOneRecordOfItsType) {
    agentsim::AgentSimulator agent(11);
    feed(agent.message(true, GetParam().kind, 0));
    // The number of records the simulator put in the message it just built.
    const std::size_t sent = agent.lastRecordCount();
    ASSERT_GT(sent, 0u);
    // Exactly one export per record sent, none merged and none dropped.
    ASSERT_EQ(sent, exporter->exported.size());
    for (const auto& e : exporter->exported) {
        EXPECT_EQ(GetParam().type, e.type);
        if (GetParam().family != nullptr) {
            EXPECT_EQ(GetParam().family, e.record->get<std::string>("fv"));
        }
    }
    // The whole simulator output is one message.
    EXPECT_EQ(1u, decoder->getTotalFlowsReceived());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AgentMessagesTest,
    ::testing::Values(KindCase{agentsim::Kind::Simple262, tesc::FLOW, "vrzFlow_v2"},
                      KindCase{agentsim::Kind::Flow, tesc::FLOW, "vrzFlow_v11"},
                      KindCase{agentsim::Kind::Endpoint, tesc::ENDPOINT, "vrzFlow_v10"},
                      KindCase{agentsim::Kind::Interface, tesc::INTERFACE, "vrzFlow_v6"},
                      KindCase{agentsim::Kind::Osquery, tesc::OSQUERY, "vrzFlow_v8"},
                      KindCase{agentsim::Kind::ProcessInfo, tesc::PROCESS_INFO, "vrzFlow_v9"},
                      KindCase{agentsim::Kind::Zarnet, tesc::ZARNET_DATA, nullptr}),
    [](const ::testing::TestParamInfo<KindCase>& info) {
        return std::string(agentsim::kindName(info.param.kind));
    });

}  // namespace

// A namespace-scope initializer runs before any test, so time texts such as the one for second 0
// come out in UTC on every host; the int exists only to trigger the lambda.
int setUtcForTimeTexts = [] {
    setenv("TZ", "UTC", 1);
    // tzset rereads TZ, so the change takes effect for the local-time conversions that follow.
    tzset();
    return 0;
}();
