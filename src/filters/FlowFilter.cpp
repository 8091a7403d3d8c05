/*
 * Holds two ordered rule lists built through Builder: a record is allowed when some include rule
 * matches it, or there are no include rules, and no exclude rule matches. Each list is tried only
 * until a rule matches, and with no rules at all every record is allowed unexamined.
 */
#include "filters/FlowFilter.h"

#include <log4cplus/loggingmacros.h>

namespace tesc {

FlowFilter::Builder& FlowFilter::Builder::addIncludeRule(boost::shared_ptr<FlowFilterRule> rule) {
    includeRules.push_back(rule);
    return *this;
}

FlowFilter::Builder& FlowFilter::Builder::addExcludeRule(boost::shared_ptr<FlowFilterRule> rule) {
    excludeRules.push_back(rule);
    return *this;
}

boost::shared_ptr<FlowFilter> FlowFilter::Builder::build() {
    // The constructor copies the builder's lists, so rules added to the builder afterwards leave
    // this filter unchanged; the rule objects are shared.
    return boost::shared_ptr<FlowFilter>(new FlowFilter(*this));
}

FlowFilter::FlowFilter(const Builder& builder)
    : hasRules(!builder.includeRules.empty() || !builder.excludeRules.empty()),
      includeRules(builder.includeRules),
      excludeRules(builder.excludeRules),
      logger(log4cplus::Logger::getInstance("filters")) {
    if (hasRules) {
        LOG4CPLUS_INFO_FMT(logger, "Flow filter initialized. hasRules=%i", 1);
        LOG4CPLUS_DEBUG_FMT(logger, "%s", getDescription().c_str());
    }
}

bool FlowFilter::anyMatches(const std::vector<boost::shared_ptr<FlowFilterRule>>& rules,
                            const shared_ptree& record) {
    for (const auto& rule : rules) {
        if (rule->matches(record)) {
            return true;
        }
    }
    return false;
}

bool FlowFilter::isFlowAllowed(shared_ptree record) const {
    if (!hasRules) {
        return true;
    }
    // Example: include A and B, exclude C; a record matching B is then tested against C, while one
    // matching neither A nor B is rejected without testing C.
    if (!includeRules.empty() && !anyMatches(includeRules, record)) {
        return false;
    }
    return !anyMatches(excludeRules, record);
}

bool FlowFilter::isFlowIncluded(shared_ptree record) const {
    return anyMatches(includeRules, record);
}

bool FlowFilter::isFlowExcluded(shared_ptree record) const {
    return anyMatches(excludeRules, record);
}

std::string FlowFilter::getDescription() const {
    std::string text = "\nINCLUDE:\n";
    for (const auto& rule : includeRules) {
        text += rule->getDescription(1);
    }
    text += "\nEXCLUDE:\n";
    for (const auto& rule : excludeRules) {
        text += rule->getDescription(1);
    }
    return text;
}

}  // namespace tesc
