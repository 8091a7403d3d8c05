/*
 * Builds and runs the tool's collection from its JSON configuration. SetArchiveOutputDir must come
 * first: it only names the time-stamped work directory, and ParseConfig refuses to run without
 * that name. ParseConfig then creates the work directory, one sub-directory per supported module,
 * and one action per entry of each module. It runs the actions only after every entry has been
 * read. RemoveArchiveOutputDir deletes the work directory again, but only one that ParseConfig
 * created in this run.
 */
#include "CConfigParser.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <ctime>
#include <exception>
#include <fstream>

#include "CActionUtils.h"
#include "CExecuteCommand.h"
#include "CFileCopy.h"
#include "CSyslogCollection.h"
#include "DiagStatus.h"

// Compared ignoring case, so "general" in the configuration also selects the General module.
const std::vector<std::string> CConfigParser::sm_vecSupportedModules = {"TrelmCollector",
                                                                        "General"};

int CConfigParser::SetArchiveOutputDir(const std::string& destination) {
    if (destination.empty()) {
        CActionUtils::printError("Please provide a valid path with -p\n");
        return DIAG_FAILURE;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[80];
    // The stamp has the form YYYYMMDD-HHMMSS, so two runs in the same second get the same name,
    // and the second one then fails in CreatePrivateDir.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // Plain concatenation: "/tmp/" gives "/tmp/quvexcolldiag-" followed by the stamp, while "/tmp"
    // would give "/tmpquvexcolldiag-" and the stamp, a sibling of /tmp.
    archiveOutputDir = destination + "quvexcolldiag-" + stamp;
    return DIAG_SUCCESS;
}

std::string CConfigParser::GetArchiveOutputDir() {
    return archiveOutputDir;
}

bool CConfigParser::IsSupportedModule() {
    for (const std::string& module : sm_vecSupportedModules) {
        if (boost::algorithm::iequals(currentModuleName, module)) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<CAction> CConfigParser::createAction(const std::string& type) {
    if (boost::algorithm::iequals(type, sm_szTypeExecute)) {
        return std::make_unique<CExecuteCommand>();
    }
    // Both syslog and customlog entries become a CSyslogCollection.
    if (boost::algorithm::iequals(type, sm_szTypeSyslog) ||
        boost::algorithm::iequals(type, sm_szTypeCustomlog)) {
        return std::make_unique<CSyslogCollection>();
    }
    if (boost::algorithm::iequals(type, sm_szTypeCopy)) {
        return std::make_unique<CFileCopy>();
    }
    return nullptr;
}

int CConfigParser::ParseConfig() {
    if (archiveOutputDir.empty()) {
        return DIAG_INVALID_INPUT;
    }
    std::ifstream file(sm_szConfigFile);
    if (!file.is_open()) {
        CActionUtils::printError("Cannot open config file %s\n", sm_szConfigFile);
        return DIAG_FAILURE;
    }
    boost::property_tree::ptree config;
    try {
        boost::property_tree::read_json(file, config);
    } catch (const boost::property_tree::json_parser_error&) {
        CActionUtils::printError("Cannot parse config file %s\n", sm_szConfigFile);
        return DIAG_FAILURE;
    }

    // The destination is often a shared directory such as /tmp and the name is predictable:
    // the work directory must be a new one of this run, never something already there.
    int status = CActionUtils::CreatePrivateDir(archiveOutputDir);
    if (status != DIAG_SUCCESS) {
        CActionUtils::printError("Cannot create output archive directory %s\n",
                                 archiveOutputDir.c_str());
        return status;
    }
    archiveOutputDirCreated = true;

    std::vector<std::unique_ptr<CAction>> actions;
    int failedActions = 0;
    // Each top-level member of the JSON object is a module and its key is the module name, so
    // entries of a top-level array have empty keys and are skipped.
    for (const auto& module : config) {
        currentModuleName = module.first;
        if (currentModuleName.empty() || !IsSupportedModule()) {
            CActionUtils::printError(
                "Module name not part of supported modules, cannot create %s\n",
                currentModuleName.c_str());
            continue;
        }
        currentModuleDir = archiveOutputDir + "/" + currentModuleName;
        // CreateDir accepts an existing directory, so a module name that appears twice shares one
        // directory.
        if (CActionUtils::CreateDir(currentModuleDir) != DIAG_SUCCESS) {
            CActionUtils::printError("Cannot create module directory %s\n",
                                     currentModuleDir.c_str());
            continue;
        }
        for (const auto& action : module.second) {
            try {
                // A missing "type" throws, and the catch below counts that entry as failed; an
                // unknown type or a failing SetModuleDir or SetParams is skipped without counting.
                currentActionType = action.second.get<std::string>(sm_szTypeKey);
                std::unique_ptr<CAction> next = createAction(currentActionType);
                if (!next) {
                    CActionUtils::printError("Not a supported key type %s\n",
                                             currentActionType.c_str());
                    continue;
                }
                // SetModuleDir comes before SetParams because actions such as CExecuteCommand
                // build their output path from moduleDir there.
                if (next->SetModuleDir(currentModuleDir) != DIAG_SUCCESS) {
                    continue;
                }
                if (next->SetParams(action) != DIAG_SUCCESS) {
                    continue;
                }
                actions.push_back(std::move(next));
            } catch (const std::exception& e) {
                CActionUtils::printError("Cannot parse, %s\n", e.what());
                ++failedActions;
            }
        }
    }

    // Every action runs, whatever the earlier ones returned.
    for (const std::unique_ptr<CAction>& action : actions) {
        if (action->Execute() != DIAG_SUCCESS) {
            ++failedActions;
        }
    }
    if (failedActions > 0) {
        CActionUtils::printInfo("Some resources could not be collected\n");
        return DIAG_PARTIAL;
    }
    return DIAG_SUCCESS;
}

int CConfigParser::RemoveArchiveOutputDir() {
    // A name this run only computed may belong to a directory someone else made, so nothing is
    // removed unless ParseConfig created it.
    if (!archiveOutputDirCreated) {
        return DIAG_NOT_FOUND;
    }
    try {
        if (!boost::filesystem::exists(archiveOutputDir)) {
            return DIAG_NOT_FOUND;
        }
        boost::filesystem::remove_all(archiveOutputDir);
    } catch (const boost::filesystem::filesystem_error& e) {
        CActionUtils::printError("Removing output archive directory failed, %s\n", e.what());
        return DIAG_FAILURE;
    }
    return DIAG_SUCCESS;
}
