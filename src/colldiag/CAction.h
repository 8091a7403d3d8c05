#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <utility>

/// One collection step of a module: writes what it collects into the module's directory.
class CAction {
  public:
    /// Performs the action; 0 on success, a negative status otherwise.
    virtual int Execute() = 0;

    /// Reads the action's members from its configuration entry (its name and JSON object);
    /// 0, or DIAG_BAD_PARAMS after printing why.
    virtual int SetParams(
        const std::pair<const std::string, boost::property_tree::ptree>& action) = 0;

    virtual ~CAction() = default;

    /// Sets the directory the action writes into; DIAG_INVALID_INPUT when empty.
    int SetModuleDir(const std::string& dir);

    /// 1 on the Debian and Ubuntu family (/etc/lsb-release), else 2 on the Red Hat family
    /// (/etc/redhat-release), else 0.
    static int getOsFlavour();

    /// The host's family as getOsFlavour() found it when the program started.
    static int sm_OSFlavour;

  protected:
    std::string moduleDir;
    std::string outputFileName;
    /// moduleDir + "/" + outputFileName.
    std::string outputPath;
    /// A file that must exist for the action to run; empty when there is none.
    std::string requiredFile;
};
