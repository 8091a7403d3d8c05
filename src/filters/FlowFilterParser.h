#pragma once

#include <set>
#include <string>

#include <log4cplus/logger.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "exporters/IExporter.h"
#include "filters/FlowFilter.h"
#include "filters/FlowFilterRule.h"

namespace tesc {

/// Builds a flow filter from the parsed JSON filter file.
class FlowFilterParser {
  public:
    /// Record keys whose clauses compare integers.
    static const std::set<std::string> NUMERIC_KEYS;

    explicit FlowFilterParser(shared_ptree document);
    virtual ~FlowFilterParser() = default;

    /// Builds a new filter from the document's "rules" section on every call.
    boost::shared_ptr<FlowFilter> getFilter();
    /// Builds one rule: each member of the rule object becomes at most one clause.
    boost::shared_ptr<FlowFilterRule> parseRule(boost::property_tree::ptree& rule);

    /// Strict signed 32-bit conversion of a numeric key's value: optional sign
    /// and decimal digits only.
    static bool parseInteger(const std::string& text, int& out);

  private:
    shared_ptree document;
    log4cplus::Logger logger;
};

}  // namespace tesc
