#pragma once

#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>

#include "exporters/IExporter.h"

namespace tesc {

/// Turns a record into one line of ` key="value"` pairs for syslog.
class KVFormatter {
  public:
    KVFormatter() = default;
    virtual ~KVFormatter() = default;

    /// Adds record keys that format leaves out.
    void setIgnoreFields(std::initializer_list<const char*> names);
    /// Text printed in place of an empty value; empty prints empty values as they are.
    void setReplaceEmptyVal(const std::string& value);
    /// The record's top-level children as ` key="value"` pairs in stored order.
    /// The record must not be null and is not changed. The line has room for
    /// `spare` more bytes, for a caller that appends to it.
    std::string format(shared_ptree record, std::size_t spare = 0) const;
    /// Appends one ` key="value"` pair to `line` exactly as format prints a child with that key
    /// and value (ignore fields apart).
    void appendPair(std::string& line, const std::string& key, const std::string& data) const;

  private:
    std::set<std::string, std::less<>> ignoreFields;
    std::string replaceEmptyVal;
};

}  // namespace tesc
