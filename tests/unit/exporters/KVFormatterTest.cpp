/*
 * Tests for KVFormatter, which turns the direct children of a record tree into one line of `
 * key="value"` pairs, in child order and each preceded by a space. The value tests check how
 * values are printed: an outer pair of matching quotes is stripped, inner double quotes get a
 * backslash, and a value that ends up empty prints the text set with setReplaceEmptyVal, which is
 * escaped too. Other tests check that setIgnoreFields adds names to skip, that nested children are
 * not printed, and that format leaves the record unchanged.
 */
#include "exporters/KVFormatter.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using boost::property_tree::ptree;
using tesc::KVFormatter;
typedef std::vector<std::pair<std::string, std::string>> Fields;

// Builds the record with push_back so children keep the given order and duplicate keys stay
// separate; each value becomes a leaf tree holding only data.
shared_ptree makeRecord(const Fields& fields) {
    shared_ptree record(new ptree());
    for (const auto& field : fields) {
        record->push_back(ptree::value_type(field.first, ptree(field.second)));
    }
    return record;
}

TEST(KVFormatter, SyslogExample) {
    KVFormatter formatter;
    formatter.setReplaceEmptyVal("''");

    auto record =
        makeRecord({{"sa", "10.0.0.1"}, {"dh", ""}, {"pn", "\"a.exe\""}, {"pa", "run \"x\""}});
    // Traced: pn loses its outer quotes to print a.exe, pa keeps its text but its inner quotes
    // become \", and dh, being empty, prints the replacement ''.
    EXPECT_EQ(formatter.format(record), R"( sa="10.0.0.1" dh="''" pn="a.exe" pa="run \"x\"")");
}

struct ValueCase {
    const char* name;
    std::string value;
    std::string replaceEmpty;
    std::string printed;  ///< What stands between the quotes after k=.
};

// gtest uses this overload when it prints a parameter, so failure messages show the case name
// instead of the struct's bytes.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

// Worked examples: "a"b" loses only its first and last quote, leaving a"b, which prints as a\"b.
// 'abc" keeps both ends because they are different quote characters. A value of two quotes strips
// to nothing, so it prints the replacement.
const ValueCase VALUE_CASES[] = {
    {"Plain", "abc", "''", "abc"},
    {"TwoDoubleQuotesBecomeReplacement", "\"\"", "''", "''"},
    {"TwoApostrophesBecomeReplacement", "''", "-", "-"},
    {"TwoApostrophesWithoutReplacement", "''", "", ""},
    {"EmptyWithoutReplacement", "", "", ""},
    {"EmptyWithReplacement", "", "N/A", "N/A"},
    {"OneDoubleQuoteEscaped", "\"", "''", "\\\""},
    {"OneApostropheKept", "'", "''", "'"},
    {"MixedQuotesKeptAndEscaped", "'abc\"", "''", "'abc\\\""},
    {"DoubleThenApostropheKept", "\"abc'", "''", "\\\"abc'"},
    {"ApostrophesStripped", "'abc'", "''", "abc"},
    {"OnlyOuterPairStripped", "\"a\"b\"", "''", "a\\\"b"},
    {"InnerQuotesEscaped", "a\"b\"c", "", "a\\\"b\\\"c"},
    {"OtherCharactersAsTheyAre", "a\\b = c\td\n", "", "a\\b = c\td\n"},
    {"ReplacementIsEscapedToo", "", "x\"y", "x\\\"y"},
    {"BlankIsNotEmpty", " ", "''", " "},
};

class KVFormatterValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(KVFormatterValueTest, PrintsValue) {
    const ValueCase& c = GetParam();
    KVFormatter formatter;
    formatter.setReplaceEmptyVal(c.replaceEmpty);

    EXPECT_EQ(formatter.format(makeRecord({{"k", c.value}})), " k=\"" + c.printed + "\"");
}

// The generator turns each case's name into the test name's suffix, so names must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(KVFormatterValues, KVFormatterValueTest, ::testing::ValuesIn(VALUE_CASES),
                         [](const ::testing::TestParamInfo<ValueCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(KVFormatter, IgnoredKeysAreLeftOutWhereverTheyStand) {
    // Key b appears twice, so the test checks that skipping applies to every occurrence and not
    // only the first.
    auto record = makeRecord({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"b", "4"}});

    KVFormatter formatter;
    EXPECT_EQ(formatter.format(record), R"( a="1" b="2" c="3" b="4")");

    formatter.setIgnoreFields({"b"});
    EXPECT_EQ(formatter.format(record), R"( a="1" c="3")");

    // Names accumulate over calls; a repeated name changes nothing.
    formatter.setIgnoreFields({"a", "b", "a"});
    EXPECT_EQ(formatter.format(record), R"( c="3")");

    formatter.setIgnoreFields({"c"});
    EXPECT_EQ(formatter.format(record), "");
}

TEST(KVFormatter, RecordWithoutChildrenGivesEmptyText) {
    KVFormatter formatter;
    formatter.setReplaceEmptyVal("''");

    EXPECT_EQ(formatter.format(makeRecord({})), "");
}

// Only each child's own data is printed: n prints "own" despite its child, and e has empty data,
// so it prints the replacement even though it has a child named deep.
TEST(KVFormatter, NestedChildrenAreNotPrinted) {
    auto record = makeRecord({{"a", "1"}});
    ptree nested("own");
    nested.put("inner", "x");
    record->push_back(ptree::value_type("n", nested));
    record->push_back(ptree::value_type("e", ptree()));
    record->back().second.put("deep", "y");

    KVFormatter formatter;
    formatter.setReplaceEmptyVal("''");
    EXPECT_EQ(formatter.format(record), R"( a="1" n="own" e="''")");
}

TEST(KVFormatter, LeavesTheRecordUnchanged) {
    auto record = makeRecord({{"a", "\"q\""}, {"b", ""}});
    // The record is copied by value before format, so the later comparison checks for any change
    // that format makes through the shared pointer.
    const ptree before = *record;

    KVFormatter formatter;
    formatter.setReplaceEmptyVal("''");
    formatter.format(record);

    EXPECT_EQ(*record, before);
}

}  // namespace
