#pragma once

#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <boost/shared_ptr.hpp>

#include "exporters/IExporter.h"
#include "filters/FlowFilterRule.h"

namespace tesc {

/// Immutable include/exclude filter over flow and process-information records.
///
/// Safe to call from any number of threads once built.
class FlowFilter {
  public:
    /// Collects include and exclude rules in the order added.
    class Builder {
      public:
        Builder() = default;
        Builder& addIncludeRule(boost::shared_ptr<FlowFilterRule> rule);
        Builder& addExcludeRule(boost::shared_ptr<FlowFilterRule> rule);
        boost::shared_ptr<FlowFilter> build();

      private:
        friend class FlowFilter;
        std::vector<boost::shared_ptr<FlowFilterRule>> includeRules;
        std::vector<boost::shared_ptr<FlowFilterRule>> excludeRules;
    };

    explicit FlowFilter(const Builder& builder);
    virtual ~FlowFilter() = default;

    /// The record passes when it is included (or there are no include rules)
    /// and no exclude rule matches it. Does not change the record; never throws.
    bool isFlowAllowed(shared_ptree record) const;
    /// True when some include rule matches; false without include rules.
    bool isFlowIncluded(shared_ptree record) const;
    /// True when some exclude rule matches; false without exclude rules.
    bool isFlowExcluded(shared_ptree record) const;
    /// The INCLUDE and EXCLUDE headings, each followed by its rules.
    std::string getDescription() const;

    /// True when at least one include or exclude rule exists.
    const bool hasRules;

  private:
    static bool anyMatches(const std::vector<boost::shared_ptr<FlowFilterRule>>& rules,
                           const shared_ptree& record);

    std::vector<boost::shared_ptr<FlowFilterRule>> includeRules;
    std::vector<boost::shared_ptr<FlowFilterRule>> excludeRules;
    log4cplus::Logger logger;
};

}  // namespace tesc
