/*
 * Checks the matching layer under the parser: single clauses, FlowFilterRule objects made by
 * FlowFilterRule::Builder, and FlowFilter objects made by FlowFilter::Builder. Records are ptrees
 * built by makeRecord. A rule matches when every one of its clauses matches. A filter combines its
 * include and exclude rule lists into isFlowIncluded, isFlowExcluded and isFlowAllowed. Further
 * tests cover the description format, that a built rule is fixed once built, that a record is left
 * unchanged and unheld, and what a filter logs when it is built.
 */
#include "filters/FlowFilter.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include "filters/FlowFilterRule.h"
#include "support/LogCapture.h"

namespace {

using boost::property_tree::ptree;
using tesc::FlowFilter;
using tesc::FlowFilterRule;
// Ordered key/text pairs; a vector keeps duplicate keys and their order.
typedef std::vector<std::pair<std::string, std::string>> Fields;

// push_back makes each pair one top-level child, so a dotted key stays a single literal key.
shared_ptree makeRecord(const Fields& fields) {
    shared_ptree record(new ptree());
    for (const auto& field : fields) {
        record->push_back(ptree::value_type(field.first, ptree(field.second)));
    }
    return record;
}

// --- Clauses ------------------------------------------------------------------

struct ClauseCase {
    const char* name;
    const char* key;
    // Chooses the add overload: the int overload makes an integer clause from intValue, and the
    // string overload makes a text clause from strValue; the value not chosen is ignored.
    bool integer;
    int intValue;
    std::string strValue;
    Fields record;
    bool expected;
};

void PrintTo(const ClauseCase& c, std::ostream* os) {
    *os << c.name;
}

// A missing key reads as empty text, so only clauses that accept "" match it. A leading or
// trailing "*" is the only wildcard; an inner "*" is literal text. When both ends have a star, the
// trailing one wins and the leading star stays part of the prefix: "*abc*" needs text starting
// with "*abc", and "**" needs text starting with "*". Matching is case-sensitive.
const ClauseCase CLAUSE_CASES[] = {
    // Exact clauses.
    {"ExactEqual", "pn", false, 0, "a.exe", {{"pn", "a.exe"}}, true},
    {"ExactIsCaseSensitive", "pn", false, 0, "a.exe", {{"pn", "A.exe"}}, false},
    {"ExactMissingKey", "pn", false, 0, "a.exe", {}, false},
    {"ExactEmptyMatchesMissingKey", "dh", false, 0, "", {{"sa", "1"}}, true},
    {"ExactEmptyMatchesEmptyValue", "dh", false, 0, "", {{"dh", ""}}, true},
    {"ExactEmptyRefusesValue", "dh", false, 0, "", {{"dh", "x"}}, false},
    {"InnerStarIsLiteral", "pn", false, 0, "a*c", {{"pn", "a*c"}}, true},
    {"InnerStarIsNoWildcard", "pn", false, 0, "a*c", {{"pn", "abc"}}, false},
    // Prefix clauses.
    {"PrefixMatches", "sa", false, 0, "10.*", {{"sa", "10.1.2.3"}}, true},
    {"PrefixMatchesWholeText", "sa", false, 0, "10.*", {{"sa", "10."}}, true},
    {"PrefixNotAtStart", "sa", false, 0, "10.*", {{"sa", "110.1.2.3"}}, false},
    {"PrefixLongerThanText", "sa", false, 0, "10.*", {{"sa", "10"}}, false},
    {"PrefixMissingKey", "sa", false, 0, "10.*", {}, false},
    {"LoneStarMatchesMissingKey", "sa", false, 0, "*", {}, true},
    {"LoneStarMatchesEmptyValue", "sa", false, 0, "*", {{"sa", ""}}, true},
    {"TwoStarsPrefixKeepsLeadingStar", "pn", false, 0, "*abc*", {{"pn", "*abcdef"}}, true},
    {"TwoStarsIsNoContains", "pn", false, 0, "*abc*", {{"pn", "xabcx"}}, false},
    {"DoubleStarIsPrefixStar", "pn", false, 0, "**", {{"pn", "*x"}}, true},
    {"DoubleStarNeedsStar", "pn", false, 0, "**", {{"pn", "x"}}, false},
    // Suffix clauses.
    {"SuffixMatches", "pn", false, 0, "*backup.exe", {{"pn", "c:\\bin\\backup.exe"}}, true},
    {"SuffixNotAtEnd", "pn", false, 0, "*backup.exe", {{"pn", "backup.exe.old"}}, false},
    {"SuffixLongerThanText", "pn", false, 0, "*backup.exe", {{"pn", "p.exe"}}, false},
    {"SuffixMissingKey", "pn", false, 0, "*backup.exe", {}, false},
    // Integer clauses.
    {"IntEqual", "dp", true, 443, "", {{"dp", "443"}}, true},
    {"IntDiffers", "dp", true, 443, "", {{"dp", "444"}}, false},
    {"IntSurroundingBlanks", "dp", true, 443, "", {{"dp", " \t443\n "}}, true},
    {"IntPlusSign", "dp", true, 443, "", {{"dp", "+443"}}, true},
    {"IntLeadingZeros", "dp", true, 443, "", {{"dp", "00443"}}, true},
    {"IntTrailingLetter", "dp", true, 443, "", {{"dp", "443x"}}, false},
    {"IntFraction", "dp", true, 443, "", {{"dp", "443.0"}}, false},
    {"IntInnerBlank", "dp", true, 443, "", {{"dp", "4 43"}}, false},
    {"IntZeroMatchesMissingKey", "dp", true, 0, "", {}, true},
    {"IntZeroMatchesText", "dp", true, 0, "", {{"dp", "abc"}}, true},
    {"IntZeroMatchesEmpty", "dp", true, 0, "", {{"dp", ""}}, true},
    {"IntZeroMatchesLoneSign", "dp", true, 0, "", {{"dp", "-"}}, true},
    {"IntZeroMatchesOutOfRange", "dp", true, 0, "", {{"dp", "99999999999"}}, true},
    {"IntZeroMatchesJustAboveMax", "dp", true, 0, "", {{"dp", "2147483648"}}, true},
    {"IntZeroMatchesJustBelowMin", "dp", true, 0, "", {{"dp", "-2147483649"}}, true},
    {"IntZeroMatchesMinusZero", "dp", true, 0, "", {{"dp", "-0"}}, true},
    {"IntZeroRefusesNumber", "dp", true, 0, "", {{"dp", "7"}}, false},
    {"IntMax", "dp", true, 2147483647, "", {{"dp", "2147483647"}}, true},
    {"IntMin", "dp", true, -2147483647 - 1, "", {{"dp", "-2147483648"}}, true},
    {"IntMinusOne", "pr", true, -1, "", {{"pr", "-1"}}, true},
    {"IntMinusOneIsNotUnsignedText", "pr", true, -1, "", {{"pr", "4294967295"}}, false},
};

class ClauseTest : public ::testing::TestWithParam<ClauseCase> {};

TEST_P(ClauseTest, MatchesRecord) {
    const ClauseCase& c = GetParam();
    FlowFilterRule::Builder builder;
    if (c.integer) {
        // Integer clauses trim blanks around the record text and read it as a signed decimal
        // int32. Text that cannot be read, including a missing key or a value out of range, counts
        // as 0, so a clause for 0 matches it. 4294967295 is out of range, so it never matches -1.
        builder.add(c.key, c.intValue);
    } else {
        builder.add(c.key, c.strValue);
    }
    EXPECT_EQ(builder.build()->matches(makeRecord(c.record)), c.expected);
}

// Uses the row name as the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(FlowFilterClauses, ClauseTest, ::testing::ValuesIn(CLAUSE_CASES),
                         [](const ::testing::TestParamInfo<ClauseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FlowFilterClause, DottedKeyIsAPath) {
    shared_ptree record(new ptree());
    // put treats the dot as a path separator and builds a child a holding a child b.
    record->put("a.b", "x");
    record->push_back(ptree::value_type("c.d", ptree("x")));

    // The clause key is looked up as a path, so "a.b" reaches the nested child made by put.
    EXPECT_TRUE(FlowFilterRule::Builder().add("a.b", std::string("x")).build()->matches(record));
    EXPECT_FALSE(FlowFilterRule::Builder().add("a.b", std::string("y")).build()->matches(record));
    // A top-level key that contains the separator is not reachable as a path.
    EXPECT_FALSE(FlowFilterRule::Builder().add("c.d", std::string("x")).build()->matches(record));
}

// Unlike the parser's parseInteger, readInteger trims surrounding blanks, so " -12 " reads; an
// inner blank or text made only of blanks fails.
TEST(FlowFilterClause, ReadIntegerAcceptsOnlyDecimalInt32) {
    struct {
        const char* text;
        bool reads;
        std::int32_t value;
    } cases[] = {
        {"0", true, 0},
        {" -12 ", true, -12},
        {"+7", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"+", false, 0},
        {"+-1", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
        {"12 3", false, 0},
    };
    for (const auto& c : cases) {
        std::int32_t value = 0;
        EXPECT_EQ(FlowFilterRule::IntegerMatchClause::readInteger(c.text, value), c.reads)
            << c.text;
        if (c.reads) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// --- Rules --------------------------------------------------------------------

TEST(FlowFilterRule, NeedsEveryClause) {
    // Both clauses must match, so a change to either the port or the source address is enough to
    // refuse the record.
    auto rule = FlowFilterRule::Builder().add("dp", 443).add("sa", std::string("10.*")).build();

    EXPECT_TRUE(rule->matches(makeRecord({{"sa", "10.0.0.1"}, {"dp", "443"}})));
    EXPECT_FALSE(rule->matches(makeRecord({{"sa", "10.0.0.1"}, {"dp", "80"}})));
    EXPECT_FALSE(rule->matches(makeRecord({{"sa", "11.0.0.1"}, {"dp", "443"}})));
}

TEST(FlowFilterRule, WithoutClausesMatchesEveryRecord) {
    auto rule = FlowFilterRule::Builder().build();

    EXPECT_TRUE(rule->matches(makeRecord({})));
    EXPECT_TRUE(rule->matches(makeRecord({{"dp", "1"}})));
}

TEST(FlowFilterRule, BuiltRuleIsNotChangedByLaterAdds) {
    FlowFilterRule::Builder builder;
    builder.add("dp", 443);
    auto first = builder.build();
    // The builder keeps its clauses, so the second rule holds both dp == 443 and dp == 80. A
    // record with dp 443 fails the dp == 80 clause, while the first rule is left unchanged.
    builder.add("dp", 80);
    auto second = builder.build();

    auto record = makeRecord({{"dp", "443"}});
    EXPECT_TRUE(first->matches(record));
    EXPECT_FALSE(second->matches(record));
}

TEST(FlowFilterRule, DescriptionsOfEachClauseKind) {
    auto rule = FlowFilterRule::Builder()
                    .add("dp", 443)
                    .add("pr", -1)
                    .add("sa", std::string("10.*"))
                    .add("pn", std::string("*backup.exe"))
                    .add("dh", std::string("a*c"))
                    .add("ds", std::string(""))
                    .add("x", std::string("*abc*"))
                    .build();

    // Each clause line is indented four spaces per level and ends in a newline. An empty string
    // prints as nothing after "== ", which leaves a trailing space. -1 prints as 2^32 - 1.
    EXPECT_EQ(rule->getDescription(0),
              "FilterRule\n"
              "    [int] dp == 443\n"
              "    [int] pr == 4294967295\n"
              "    [str] sa == 10.*\n"
              "    [str] pn == *backup.exe\n"
              "    [str] dh == a*c\n"
              "    [str] ds == \n"
              "    [str] x == *abc*\n");
    // At level 2 a clause line is indented 8 spaces and has no trailing newline; the rule
    // description adds that newline.
    EXPECT_EQ(rule->getClauses()[0]->getDescription(2), "        [int] dp == 443");
    // A rule without clauses still prints its header, indented for the given level.
    EXPECT_EQ(FlowFilterRule::Builder().build()->getDescription(2), "        FilterRule\n");
}

// --- Filters ------------------------------------------------------------------

boost::shared_ptr<FlowFilterRule> portRule(int port) {
    // A rule with the single integer clause dp == port.
    return FlowFilterRule::Builder().add("dp", port).build();
}

boost::shared_ptr<FlowFilterRule> processRule(const char* name) {
    // A rule with a single text clause on pn, so a leading or trailing "*" in name acts as a
    // wildcard.
    return FlowFilterRule::Builder().add("pn", std::string(name)).build();
}

// One decision row: each include port and each exclude process becomes its own rule, with the
// three results expected for the record.
struct FilterCase {
    const char* name;
    std::vector<int> includePorts;
    std::vector<const char*> excludeProcesses;
    Fields record;
    bool allowed;
    bool included;
    bool excluded;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

// The rows fit this rule: a record is allowed when no exclude rule matches and either some include
// rule matches or the include list is empty. Included and excluded are false whenever their list
// is empty, so a filter with no rules allows everything while reporting neither.
const FilterCase FILTER_CASES[] = {
    {"NoRulesAllowsEmptyRecord", {}, {}, {}, true, false, false},
    {"NoRulesAllowsAnyRecord", {}, {}, {{"dp", "22"}, {"pn", "a.exe"}}, true, false, false},
    {"IncludeOnlyMatching", {443}, {}, {{"dp", "443"}}, true, true, false},
    {"IncludeOnlyNotMatching", {443}, {}, {{"dp", "80"}}, false, false, false},
    {"LaterIncludeRuleMatches", {443, 80}, {}, {{"dp", "80"}}, true, true, false},
    {"ExcludeOnlyMatching", {}, {"a.exe"}, {{"pn", "a.exe"}}, false, false, true},
    {"ExcludeOnlyNotMatching", {}, {"a.exe"}, {{"pn", "b.exe"}}, true, false, false},
    {"ExcludeWinsOverInclude",
     {443},
     {"a.exe"},
     {{"dp", "443"}, {"pn", "a.exe"}},
     false,
     true,
     true},
    {"IncludedAndNotExcluded",
     {443},
     {"a.exe"},
     {{"dp", "443"}, {"pn", "b.exe"}},
     true,
     true,
     false},
    {"NotIncludedNorExcluded",
     {443},
     {"a.exe"},
     {{"dp", "80"}, {"pn", "b.exe"}},
     false,
     false,
     false},
};

class FilterDecisionTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterDecisionTest, DecidesRecord) {
    const FilterCase& c = GetParam();
    FlowFilter::Builder builder;
    for (int port : c.includePorts) {
        builder.addIncludeRule(portRule(port));
    }
    for (const char* process : c.excludeProcesses) {
        builder.addExcludeRule(processRule(process));
    }
    auto filter = builder.build();
    auto record = makeRecord(c.record);

    // All three queries run on the same record, so the three results can be checked against each
    // other.
    EXPECT_EQ(filter->isFlowAllowed(record), c.allowed);
    EXPECT_EQ(filter->isFlowIncluded(record), c.included);
    EXPECT_EQ(filter->isFlowExcluded(record), c.excluded);
}

INSTANTIATE_TEST_SUITE_P(FlowFilterDecisions, FilterDecisionTest, ::testing::ValuesIn(FILTER_CASES),
                         [](const ::testing::TestParamInfo<FilterCase>& info) {
                             return std::string(info.param.name);
                         });

// hasRules is true if either list holds at least one rule, whatever those rules contain.
TEST(FlowFilter, HasRulesWhenEitherListIsFilled) {
    EXPECT_FALSE(FlowFilter::Builder().build()->hasRules);
    EXPECT_TRUE(FlowFilter::Builder().addIncludeRule(portRule(1)).build()->hasRules);
    EXPECT_TRUE(FlowFilter::Builder().addExcludeRule(portRule(1)).build()->hasRules);
}

TEST(FlowFilter, EmptyIncludeRuleAllowsRecordsWithoutTheKey) {
    auto filter = FlowFilter::Builder()
                      .addIncludeRule(FlowFilterRule::Builder().add("dh", std::string()).build())
                      .build();

    // The sole clause dh == "" accepts a missing dh key or an empty value, and refuses any other
    // value.
    EXPECT_TRUE(filter->isFlowAllowed(makeRecord({{"sa", "10.0.0.1"}})));
    EXPECT_TRUE(filter->isFlowAllowed(makeRecord({{"dh", ""}})));
    EXPECT_FALSE(filter->isFlowAllowed(makeRecord({{"dh", "host"}})));
    // A null record reads like a record without keys rather than crashing.
    EXPECT_TRUE(filter->isFlowAllowed(shared_ptree()));
}

TEST(FlowFilter, DoesNotChangeTheRecord) {
    auto filter = FlowFilter::Builder()
                      .addIncludeRule(FlowFilterRule::Builder().add("dp", 443).build())
                      .addExcludeRule(processRule("x"))
                      .build();
    auto record = makeRecord({{"dp", " 443 "}});
    // Copies the tree by value, so a change made by the filter would show in the comparison below.
    const ptree before = *record;

    filter->isFlowAllowed(record);
    EXPECT_EQ(*record, before);
    // A count of 1 shows the filter kept no shared reference to the record after the call.
    EXPECT_EQ(record.use_count(), 1);
}

TEST(FlowFilter, Description) {
    auto filter =
        FlowFilter::Builder()
            .addIncludeRule(
                FlowFilterRule::Builder().add("dp", 443).add("sa", std::string("10.*")).build())
            .build();
    // Both section headers always appear, each after a blank line. Rules are shown at level 1 and
    // their clauses at level 2, with an empty section left as just its header.
    EXPECT_EQ(filter->getDescription(),
              "\nINCLUDE:\n"
              "    FilterRule\n"
              "        [int] dp == 443\n"
              "        [str] sa == 10.*\n"
              "\nEXCLUDE:\n");

    auto both = FlowFilter::Builder()
                    .addIncludeRule(portRule(1))
                    .addIncludeRule(portRule(2))
                    .addExcludeRule(processRule("*backup.exe"))
                    .build();
    EXPECT_EQ(both->getDescription(),
              "\nINCLUDE:\n"
              "    FilterRule\n"
              "        [int] dp == 1\n"
              "    FilterRule\n"
              "        [int] dp == 2\n"
              "\nEXCLUDE:\n"
              "    FilterRule\n"
              "        [str] pn == *backup.exe\n");

    EXPECT_EQ(FlowFilter::Builder().build()->getDescription(), "\nINCLUDE:\n\nEXCLUDE:\n");
}

/// Captures everything the "filters" logger logs during a test.
class FlowFilterLogTest : public ::testing::Test {
  protected:
    testsupport::LogCapture capture{"filters"};
};

TEST_F(FlowFilterLogTest, FilterWithRulesLogsItselfOnConstruction) {
    auto filter = FlowFilter::Builder().addExcludeRule(processRule("a.exe")).build();

    const auto lines = capture.lines();
    // Building a filter that has rules logs exactly two lines: an INFO summary and then the full
    // description at DEBUG.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log4cplus::INFO_LOG_LEVEL);
    // The bool is streamed as a digit, so true appears as 1.
    EXPECT_EQ(lines[0].message, "Flow filter initialized. hasRules=1");
    EXPECT_EQ(lines[1].level, log4cplus::DEBUG_LOG_LEVEL);
    EXPECT_EQ(lines[1].message, filter->getDescription());
}

// A filter without rules logs nothing, either when it is built or when it decides a record.
TEST_F(FlowFilterLogTest, FilterWithoutRulesLogsNothing) {
    auto filter = FlowFilter::Builder().build();
    filter->isFlowAllowed(makeRecord({{"dp", "1"}}));

    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
