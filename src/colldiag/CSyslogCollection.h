#pragma once

#include <string>

#include "CAction.h"

/// Stores the system log, or one named log file, decompressed and optionally filtered through
/// grep, in the module's directory.
class CSyslogCollection : public CAction {
  public:
    int Execute() override;
    int SetParams(const std::pair<const std::string, boost::property_tree::ptree>& action) override;

  private:
    /// Arguments given to grep, as written in the configuration (shell syntax applies).
    std::string pattern;
    std::string sourceLogPath;
    bool useSystemLog = true;
};
