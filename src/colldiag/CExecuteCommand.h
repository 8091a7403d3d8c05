#pragma once

#include <string>

#include "CAction.h"

/// Runs a shell command and stores its standard output in the module's directory.
class CExecuteCommand : public CAction {
  public:
    int Execute() override;
    int SetParams(const std::pair<const std::string, boost::property_tree::ptree>& action) override;

  private:
    std::string command;
};
