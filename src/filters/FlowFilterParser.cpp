/*
 * Turns the "rules" section of a parsed filter document into a FlowFilter: each member under
 * "include" or "exclude" becomes one rule, and each member of a rule becomes one clause keyed by
 * the member's name. Values of NUMERIC_KEYS become integer clauses through parseInteger; all
 * others become text clauses.
 */
#include "filters/FlowFilterParser.h"

#include <limits>

#include <log4cplus/loggingmacros.h>

namespace tesc {

const std::set<std::string> FlowFilterParser::NUMERIC_KEYS = {"dp", "ibc", "obc", "pr", "sp"};

FlowFilterParser::FlowFilterParser(shared_ptree document)
    : document(document), logger(log4cplus::Logger::getInstance("filters")) {}

boost::shared_ptr<FlowFilter> FlowFilterParser::getFilter() {
    FlowFilter::Builder builder;
    // A null document and one without "rules" both yield a filter with no rules, which allows
    // every record.
    auto rules = document ? document->get_child_optional("rules") : boost::none;
    if (!rules) {
        LOG4CPLUS_ERROR_FMT(logger, "no rules section");
        return builder.build();
    }
    if (auto include = rules->get_child_optional("include")) {
        LOG4CPLUS_DEBUG_FMT(logger, "Parsing include rules");
        // Rules are added in document order, the order in which the filter tries them.
        for (auto& rule : *include) {
            builder.addIncludeRule(parseRule(rule.second));
        }
    }
    if (auto exclude = rules->get_child_optional("exclude")) {
        LOG4CPLUS_DEBUG_FMT(logger, "Parsing exclude rules");
        for (auto& rule : *exclude) {
            builder.addExcludeRule(parseRule(rule.second));
        }
    }
    return builder.build();
}

boost::shared_ptr<FlowFilterRule> FlowFilterParser::parseRule(boost::property_tree::ptree& rule) {
    if (rule.empty() && !rule.data().empty()) {
        // A scalar where a rule object belongs has no members, so it becomes a
        // rule without clauses that matches every record.
        LOG4CPLUS_WARN_FMT(logger, "filter rule is not an object and matches every record: %s",
                           rule.data().c_str());
    }
    FlowFilterRule::Builder builder;
    for (const auto& member : rule) {
        const std::string& key = member.first;
        const std::string& value = member.second.data();
        if (NUMERIC_KEYS.count(key) != 0) {
            int number = 0;
            // A value parseInteger rejects adds no clause, so the rule tests one condition fewer
            // and matches more records: "80x" for "dp" drops the port test.
            if (parseInteger(value, number)) {
                builder.add(key.c_str(), number);
            }
        } else {
            builder.add(key.c_str(), value);
        }
    }
    return builder.build();
}

bool FlowFilterParser::parseInteger(const std::string& text, int& out) {
    std::size_t pos = 0;
    bool negative = false;
    // Unlike the reader in FlowFilterRule, no white space is accepted: " 80" is rejected.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // An empty text or a lone sign has no digits and is rejected.
    if (pos == text.size()) {
        return false;
    }
    // Negative numbers may reach one more than INT_MAX: "-2147483648" has magnitude 2147483648,
    // equal to this limit, and is accepted, while "2147483648" exceeds the positive limit.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : std::numeric_limits<int>::max();
    long long magnitude = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9') {
            return false;
        }
        magnitude = magnitude * 10 + (c - '0');
        // Checking after every digit stops before the long long could overflow, however many
        // digits follow.
        if (magnitude > limit) {
            return false;
        }
    }
    out = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

}  // namespace tesc
