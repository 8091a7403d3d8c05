/*
 * A rule matches a record when each of its clauses does, so a rule without clauses matches
 * everything. Each clause reads one value from the record, by top-level key or by a dotted path
 * into nested children, and compares it as exact text, a prefix, a suffix or an unsigned 32-bit
 * integer. Builder::add picks the clause kind from the value's type and stars, and build hands out
 * a copy of the collected rule.
 */
#include "filters/FlowFilterRule.h"

#include <cstddef>
#include <limits>

namespace tesc {

namespace {

// Stands in for a missing value, so a missing key compares as empty text.
const std::string emptyText;

bool isBlank(char c) {
    // The white space of the classic locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// A key with a dot is a path: "a.b" reads child "b" of child "a"; a key without one is looked up
// among the top-level children only.
FlowFilterRule::Clause::Clause(const std::string& key)
    : key(key), isPath(key.find('.') != std::string::npos), path(key, '.') {}

const std::string* FlowFilterRule::Clause::lookup(const shared_ptree& record) const {
    if (!record) {
        return nullptr;
    }
    if (!isPath) {
        auto it = record->find(key);
        return it == record->not_found() ? nullptr : &it->second.data();
    }
    auto child = record->get_child_optional(path);
    return child ? &child->data() : nullptr;
}

std::string FlowFilterRule::Clause::describe(unsigned int indent, const char* kind,
                                             const std::string& value) const {
    // Four spaces per indent level, as in FlowFilterRule::getDescription.
    std::string text(4 * static_cast<std::size_t>(indent), ' ');
    text += kind;
    text += key;
    text += " == ";
    text += value;
    return text;
}

FlowFilterRule::StringMatchClause::StringMatchClause(const std::string& key,
                                                     const std::string& value)
    : Clause(key), value(value) {}

bool FlowFilterRule::StringMatchClause::matches(const shared_ptree& record) const {
    const std::string* text = lookup(record);
    // Example: value "" matches a record lacking the key as well as one whose value is empty.
    return (text ? *text : emptyText) == value;
}

std::string FlowFilterRule::StringMatchClause::getDescription(unsigned int indent) const {
    return describe(indent, "[str] ", value);
}

FlowFilterRule::StringPrefixClause::StringPrefixClause(const std::string& key,
                                                       const std::string& prefix)
    : Clause(key), prefix(prefix) {}

bool FlowFilterRule::StringPrefixClause::matches(const shared_ptree& record) const {
    // An empty prefix, from the value "*", matches every record, even one lacking the key.
    if (prefix.empty()) {
        return true;
    }
    const std::string* text = lookup(record);
    return text && startsWith(*text, prefix);
}

std::string FlowFilterRule::StringPrefixClause::getDescription(unsigned int indent) const {
    return describe(indent, "[str] ", prefix + "*");
}

FlowFilterRule::StringPostfixClause::StringPostfixClause(const std::string& key,
                                                         const std::string& suffix)
    : Clause(key), suffix(suffix) {}

bool FlowFilterRule::StringPostfixClause::matches(const shared_ptree& record) const {
    if (suffix.empty()) {
        return true;
    }
    const std::string* text = lookup(record);
    // Example: suffix ".com" matches "a.com" but not "a.comx".
    return text && endsWith(*text, suffix);
}

std::string FlowFilterRule::StringPostfixClause::getDescription(unsigned int indent) const {
    return describe(indent, "[str] ", "*" + suffix);
}

FlowFilterRule::IntegerMatchClause::IntegerMatchClause(const std::string& key, std::uint32_t value)
    : Clause(key), value(value) {}

bool FlowFilterRule::IntegerMatchClause::readInteger(const std::string& text, std::int32_t& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    // Leading and trailing white space are skipped, so " 443\n" reads as 443.
    while (p != end && isBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // The magnitude of INT32_MIN is one more than INT32_MAX.
    const std::int64_t limit =
        negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                 : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    const char* digits = p;
    while (p != end && *p >= '0' && *p <= '9') {
        magnitude = magnitude * 10 + (*p - '0');
        // Checking each digit keeps the 64-bit magnitude from overflowing; "-2147483648" fits
        // exactly, "2147483648" fails.
        if (magnitude > limit) {
            return false;
        }
        ++p;
    }
    // A lone sign, or text with no digits, fails.
    if (p == digits) {
        return false;
    }
    while (p != end && isBlank(*p)) {
        ++p;
    }
    // Anything but white space after the digits fails: "12abc" is not read as 12.
    if (p != end) {
        return false;
    }
    out = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

bool FlowFilterRule::IntegerMatchClause::matches(const shared_ptree& record) const {
    std::int32_t number = 0;
    const std::string* text = lookup(record);
    if (!text || !readInteger(*text, number)) {
        // A missing or unreadable value counts as 0, so a clause for 0 matches records lacking the
        // key.
        number = 0;
    }
    // Both sides compare as unsigned 32-bit: a clause built from -1 holds 4294967295 and matches
    // the text "-1", whose int32 value casts to the same bits.
    return static_cast<std::uint32_t>(number) == value;
}

std::string FlowFilterRule::IntegerMatchClause::getDescription(unsigned int indent) const {
    // The value prints unsigned, so a clause built from -1 shows 4294967295.
    return describe(indent, "[int] ", std::to_string(value));
}

FlowFilterRule::Builder::Builder() : rule(new FlowFilterRule()) {}

FlowFilterRule::Builder& FlowFilterRule::Builder::add(const char* key, int value) {
    rule->clauses.push_back(
        boost::shared_ptr<Clause>(new IntegerMatchClause(key, static_cast<std::uint32_t>(value))));
    return *this;
}

FlowFilterRule::Builder& FlowFilterRule::Builder::add(const char* key, const std::string& value) {
    // Only a star at one end is a wildcard, and a trailing star wins.
    boost::shared_ptr<Clause> clause;
    // The trailing star is tested first, so "*abc*" becomes a prefix clause for "*abc" with its
    // leading star taken literally; a star in the middle is always literal.
    if (!value.empty() && value.back() == '*') {
        clause.reset(new StringPrefixClause(key, value.substr(0, value.size() - 1)));
    } else if (!value.empty() && value.front() == '*') {
        clause.reset(new StringPostfixClause(key, value.substr(1)));
    } else {
        clause.reset(new StringMatchClause(key, value));
    }
    rule->clauses.push_back(clause);
    return *this;
}

boost::shared_ptr<FlowFilterRule> FlowFilterRule::Builder::build() {
    // A copy, so that clauses added to the builder later never change a built rule.
    return boost::shared_ptr<FlowFilterRule>(new FlowFilterRule(*rule));
}

bool FlowFilterRule::matches(const shared_ptree& record) const {
    for (const auto& clause : clauses) {
        // The first failing clause ends the test, so clause order changes only the cost, not the
        // result.
        if (!clause->matches(record)) {
            return false;
        }
    }
    return true;
}

std::string FlowFilterRule::getDescription(unsigned int indent) const {
    std::string text(4 * static_cast<std::size_t>(indent), ' ');
    text += "FilterRule\n";
    for (const auto& clause : clauses) {
        // Each clause is written one level deeper than the rule's heading, on its own line.
        text += clause->getDescription(indent + 1);
        text += '\n';
    }
    return text;
}

}  // namespace tesc
