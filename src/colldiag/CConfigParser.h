#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CAction.h"

/// Reads the tool's configuration, lays out the time-stamped work directory with one
/// sub-directory per module, and builds and runs the collection actions.
class CConfigParser {
  public:
    /// Names the work directory `destination` + "quvexcolldiag-" + the local time; creates
    /// nothing yet. `destination` must end with "/".
    int SetArchiveOutputDir(const std::string& destination);
    std::string GetArchiveOutputDir();

    /// Reads the configuration, creates the work and module directories, then runs every
    /// action. 0, DIAG_PARTIAL when some action failed, or the failure that stopped the run.
    int ParseConfig();

    /// Whether the current module name is one of sm_vecSupportedModules, ignoring case.
    bool IsSupportedModule();

    /// Removes the work directory and everything in it, if this run created it.
    int RemoveArchiveOutputDir();

    static constexpr const char* sm_szConfigFile = "/opt/quvex/conf/quvexcolldiagconf.json";
    static const std::vector<std::string> sm_vecSupportedModules;
    static constexpr const char* sm_szTypeKey = "type";
    static constexpr const char* sm_szTypeExecute = "execute";
    static constexpr const char* sm_szTypeCopy = "copy";
    static constexpr const char* sm_szTypeSyslog = "syslog";
    static constexpr const char* sm_szTypeCustomlog = "customlog";
    static constexpr const char* sm_szCmdKey = "cmd";
    static constexpr const char* sm_szIsFilePresentKey = "isFilePresent";
    static constexpr const char* sm_szOutputKey = "output";
    static constexpr const char* sm_szSrcKey = "src";
    static constexpr const char* sm_szPatternKey = "pattern";
    static constexpr const char* sm_szExtensionKey = "extension";

  private:
    /// The action for a "type" value, or none for an unsupported type.
    static std::unique_ptr<CAction> createAction(const std::string& type);

    std::string archiveOutputDir;
    std::string currentModuleDir;
    std::string currentModuleName;
    std::string currentActionType;
    /// Set once the work directory was made by this run: only then is it ours to remove.
    bool archiveOutputDirCreated = false;
};
