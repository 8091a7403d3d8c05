/*
 * Checks that FlowFilterParser turns a JSON rules document into a FlowFilter, and how single rule
 * objects become clauses. Each test parses JSON text into a ptree with readJson and hands it to a
 * parser. It then checks one of three things: the description from getDescription, the allow
 * decision for records built by makeRecord, or what the "filters" logger captured. Table-driven
 * cases cover how each member value becomes an "[int]" or "[str]" clause or is dropped. The last
 * tests pin down the strict integer parser and the fixed set of numeric keys.
 */
#include "filters/FlowFilterParser.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <boost/property_tree/json_parser.hpp>

#include "support/LogCapture.h"

namespace {

using boost::property_tree::ptree;
using tesc::FlowFilterParser;

// read_json stores every scalar as text, so 443 and "443" end up as the same node data; malformed
// JSON throws rather than returning an empty tree.
shared_ptree readJson(const std::string& text) {
    shared_ptree document(new ptree());
    std::istringstream in(text);
    boost::property_tree::read_json(in, *document);
    return document;
}

// Uses push_back instead of put, so each pair becomes one top-level child even if its key repeats
// or contains a dot.
shared_ptree makeRecord(const std::vector<std::pair<std::string, std::string>>& fields) {
    shared_ptree record(new ptree());
    for (const auto& field : fields) {
        record->push_back(ptree::value_type(field.first, ptree(field.second)));
    }
    return record;
}

/// Captures everything the "filters" logger logs during a test.
class FlowFilterParserTest : public ::testing::Test {
  protected:
    testsupport::LogCapture capture{"filters"};
};

// dp is a numeric key and becomes an [int] clause, while sa and pn become [str] clauses. A record
// is allowed only if it meets every clause of the include rule and no exclude rule; the third
// record passes the include but ends in backup.exe, so it is refused.
TEST_F(FlowFilterParserTest, ExampleFile) {
    FlowFilterParser parser(readJson(R"({
        "rules": {
            "include": [ { "dp": 443, "sa": "10.*" } ],
            "exclude": [ { "pn": "*backup.exe" } ]
        }
    })"));
    auto filter = parser.getFilter();

    EXPECT_EQ(filter->getDescription(),
              "\nINCLUDE:\n"
              "    FilterRule\n"
              "        [int] dp == 443\n"
              "        [str] sa == 10.*\n"
              "\nEXCLUDE:\n"
              "    FilterRule\n"
              "        [str] pn == *backup.exe\n");
    EXPECT_TRUE(filter->isFlowAllowed(makeRecord({{"sa", "10.1.1.1"}, {"dp", "443"}})));
    EXPECT_FALSE(filter->isFlowAllowed(makeRecord({{"sa", "11.1.1.1"}, {"dp", "443"}})));
    EXPECT_FALSE(filter->isFlowAllowed(makeRecord({{"sa", "10.1.1.1"}, {"dp", "80"}})));
    EXPECT_FALSE(filter->isFlowAllowed(
        makeRecord({{"sa", "10.1.1.1"}, {"dp", "443"}, {"pn", "c:\\backup.exe"}})));
    EXPECT_TRUE(capture.has(log4cplus::DEBUG_LOG_LEVEL, "Parsing include rules"));
    EXPECT_TRUE(capture.has(log4cplus::DEBUG_LOG_LEVEL, "Parsing exclude rules"));
}

// One table row: a rule object given as JSON and the clause lines its description should list
// under the "FilterRule" header.
struct RuleCase {
    const char* name;
    const char* json;
    const char* clauses;  ///< The rule's clause lines at level 0.
};

// Google Test calls this to print the parameter, so a failing row is shown by its name rather than
// as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

// The [int] text shows the value as unsigned 32 bits, so -1 prints as 4294967295 (2^32 - 1) and
// -2147483648 prints as 2147483648. Numeric keys whose text fails the strict parse are dropped
// without a clause, and the rule's other members are still kept. A "*" under a numeric key also
// gives no clause. Keys outside the numeric set keep their text, and an object value gives its
// empty node data.
const RuleCase RULE_CASES[] = {
    {"NumberAsNumber", R"({"dp": 443})", "    [int] dp == 443\n"},
    {"NumberAsText", R"({"dp": "443"})", "    [int] dp == 443\n"},
    {"EveryNumericKey", R"({"ibc": 1, "obc": 2, "pr": 6, "sp": 4})",
     "    [int] ibc == 1\n    [int] obc == 2\n    [int] pr == 6\n    [int] sp == 4\n"},
    {"MinusOneComparedAs32Bits", R"({"pr": -1})", "    [int] pr == 4294967295\n"},
    {"PlusSign", R"({"dp": "+80"})", "    [int] dp == 80\n"},
    {"Int32Min", R"({"dp": -2147483648})", "    [int] dp == 2147483648\n"},
    {"Int32Max", R"({"dp": 2147483647})", "    [int] dp == 2147483647\n"},
    {"NumericStarGivesNoClause", R"({"dp": "*"})", ""},
    {"NumericWithTextDropped", R"({"dp": "443/tcp"})", ""},
    {"NumericFractionDropped", R"({"dp": 4.0})", ""},
    {"NumericExponentDropped", R"({"dp": 1e3})", ""},
    {"NumericEmptyDropped", R"({"dp": ""})", ""},
    {"NumericBlankDropped", R"({"dp": " 443"})", ""},
    {"NumericOutOfRangeDropped", R"({"dp": 2147483648})", ""},
    {"NumericBelowRangeDropped", R"({"dp": -2147483649})", ""},
    {"NumericBooleanDropped", R"({"dp": true})", ""},
    {"NumericObjectDropped", R"({"dp": {"x": 1}})", ""},
    {"DroppedMemberKeepsTheRest", R"({"dp": "x", "sa": "10.*"})", "    [str] sa == 10.*\n"},
    {"LoneStarIsEmptyPrefix", R"({"sa": "*"})", "    [str] sa == *\n"},
    {"SuffixClause", R"({"pn": "*backup.exe"})", "    [str] pn == *backup.exe\n"},
    {"NumberUnderStringKey", R"({"dpx": 443})", "    [str] dpx == 443\n"},
    {"ObjectValueIsEmptyText", R"({"sa": {"x": 1}})", "    [str] sa == \n"},
    {"KeyGivenTwice", R"({"sa": "1*", "sa": "*2"})", "    [str] sa == 1*\n    [str] sa == *2\n"},
    {"FileOrderKept", R"({"sa": "x", "dp": 1, "da": "y"})",
     "    [str] sa == x\n    [int] dp == 1\n    [str] da == y\n"},
    {"EmptyObject", R"({})", ""},
};

class FlowFilterParserRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FlowFilterParserRuleTest, BuildsClauses) {
    const RuleCase& c = GetParam();
    shared_ptree rule = readJson(c.json);
    // parseRule is handed the rule node directly, so this parser is built over an empty document.
    FlowFilterParser parser(shared_ptree(new ptree()));

    // At level 0 the rule header has no indent and each clause line is indented one level of four
    // spaces.
    EXPECT_EQ(parser.parseRule(*rule)->getDescription(0), std::string("FilterRule\n") + c.clauses);
}

// The row name becomes the test name, so every name has to be a unique identifier made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(FlowFilterParserRules, FlowFilterParserRuleTest,
                         ::testing::ValuesIn(RULE_CASES),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                             return std::string(info.param.name);
                         });

// A rule with no clauses matches every record, even one with no keys. So one such include rule
// lets everything through, and one such exclude rule blocks everything.
TEST_F(FlowFilterParserTest, RulesThatMatchEveryRecord) {
    const auto any = makeRecord({{"dp", "22"}});
    const auto empty = makeRecord({});

    auto includeAll = FlowFilterParser(readJson(R"({"rules": {"include": [{}]}})")).getFilter();
    EXPECT_TRUE(includeAll->isFlowAllowed(any));
    EXPECT_TRUE(includeAll->isFlowAllowed(empty));

    auto excludeAll = FlowFilterParser(readJson(R"({"rules": {"exclude": [{}]}})")).getFilter();
    EXPECT_FALSE(excludeAll->isFlowAllowed(any));
    EXPECT_FALSE(excludeAll->isFlowAllowed(empty));

    // A port of "*" is no clause, so the rule excludes everything.
    auto noPort =
        FlowFilterParser(readJson(R"({"rules": {"exclude": [{"dp": "*"}]}})")).getFilter();
    EXPECT_FALSE(noPort->isFlowAllowed(any));

    auto anySource =
        FlowFilterParser(readJson(R"({"rules": {"include": [{"sa": "*"}]}})")).getFilter();
    // The lone star is a prefix clause with an empty prefix, so it matches a record that has no sa
    // key at all.
    EXPECT_TRUE(anySource->isFlowAllowed(empty));
}

// Although the description shows 4294967295, matching compares the record's text read as a signed
// 32-bit value, so "-1" matches and "255" does not.
TEST_F(FlowFilterParserTest, MinusOneMatchesRecordHoldingMinusOne) {
    auto filter = FlowFilterParser(readJson(R"({"rules": {"include": [{"pr": -1}]}})")).getFilter();

    EXPECT_TRUE(filter->isFlowAllowed(makeRecord({{"pr", "-1"}})));
    EXPECT_FALSE(filter->isFlowAllowed(makeRecord({{"pr", "255"}})));
}

// The include list here sits outside a "rules" member, so it is ignored; the filter has no rules
// and allows every record.
TEST_F(FlowFilterParserTest, WithoutRuleSectionAllowsEverything) {
    auto filter = FlowFilterParser(readJson(R"({"include": [{"dp": 1}]})")).getFilter();

    EXPECT_FALSE(filter->hasRules);
    EXPECT_TRUE(filter->isFlowAllowed(makeRecord({{"dp", "2"}})));
    EXPECT_TRUE(capture.has(log4cplus::ERROR_LOG_LEVEL, "no rules section"));
}

// The three documents here give an empty rules object, empty lists, and a rules value that is
// plain text with no children.
TEST_F(FlowFilterParserTest, EmptyRuleSectionsGiveNoRulesAndNoConstructionLog) {
    for (const char* json :
         {R"({"rules": {}})", R"({"rules": {"include": [], "exclude": []}})", R"({"rules": ""})"}) {
        // Clears the capture so that each document's log lines are checked on their own.
        capture.clear();
        auto filter = FlowFilterParser(readJson(json)).getFilter();

        EXPECT_FALSE(filter->hasRules) << json;
        EXPECT_TRUE(filter->isFlowAllowed(makeRecord({}))) << json;
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.level, log4cplus::DEBUG_LOG_LEVEL) << json;
            // rfind with position 0 only finds a match at the start, so this checks that the
            // message begins with "Parsing ".
            EXPECT_EQ(line.message.rfind("Parsing ", 0), 0u) << json << ": " << line.message;
        }
    }
}

// Lists may be arrays or objects. Object member names such as "web" are ignored, as are unknown
// members like "comment" and "version". Rules keep their order in the document.
TEST_F(FlowFilterParserTest, RuleListsAsObjectsAndUnknownMembers) {
    auto fromArray = FlowFilterParser(readJson(R"({
        "rules": {"include": [{"dp": 1}, {"sa": "x*"}], "exclude": [{"pn": "a"}]}
    })"))
                         .getFilter();
    auto fromObject = FlowFilterParser(readJson(R"({
        "version": 3,
        "rules": {
            "comment": "ignored",
            "include": {"web": {"dp": 1}, "lan": {"sa": "x*"}},
            "exclude": {"one": {"pn": "a"}}
        }
    })"))
                          .getFilter();

    EXPECT_EQ(fromObject->getDescription(), fromArray->getDescription());
    EXPECT_EQ(fromArray->getDescription(),
              "\nINCLUDE:\n"
              "    FilterRule\n"
              "        [int] dp == 1\n"
              "    FilterRule\n"
              "        [str] sa == x*\n"
              "\nEXCLUDE:\n"
              "    FilterRule\n"
              "        [str] pn == a\n");
}

TEST_F(FlowFilterParserTest, EachGetFilterBuildsANewFilter) {
    FlowFilterParser parser(readJson(R"({"rules": {"include": [{"dp": 1}]}})"));
    auto first = parser.getFilter();
    auto second = parser.getFilter();

    // Compares pointers: the two calls return distinct filter objects that describe the same
    // rules.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->getDescription(), second->getDescription());
}

// A rule given as text instead of an object gets a warning and no clauses, so as an exclude rule
// it refuses every record.
TEST_F(FlowFilterParserTest, ScalarRuleIsReportedAndMatchesEverything) {
    auto filter = FlowFilterParser(readJson(R"({"rules": {"exclude": ["dp=22"]}})")).getFilter();

    EXPECT_FALSE(filter->isFlowAllowed(makeRecord({{"dp", "80"}})));
    EXPECT_TRUE(capture.has(log4cplus::WARN_LOG_LEVEL,
                            "filter rule is not an object and matches every record: dp=22"));
}

TEST(FlowFilterParserNumbers, ParseIntegerIsStrict) {
    // -2147483647 - 1 is written that way because the literal 2147483648 does not fit in int, so
    // -2147483648 would not have type int.
    struct {
        const char* text;
        bool parses;
        int value;
    } cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"+12", true, 12},
        {"-12", true, -12},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"0x1", false, 0},
        {"--1", false, 0},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
    };
    // parseInteger takes an optional sign and decimal digits only, with no blanks, and the value
    // must lie within the int32 range. Leading zeros are allowed, so "007" reads as 7; value is
    // only checked when the parse succeeds.
    for (const auto& c : cases) {
        int value = 0;
        EXPECT_EQ(FlowFilterParser::parseInteger(c.text, value), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// Only these keys give [int] clauses; any other key, including look-alikes such as "dpx", gives a
// [str] clause.
TEST(FlowFilterParserNumbers, NumericKeys) {
    EXPECT_EQ(FlowFilterParser::NUMERIC_KEYS,
              (std::set<std::string>{"dp", "ibc", "obc", "pr", "sp"}));
}

}  // namespace
