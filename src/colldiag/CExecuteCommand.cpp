/*
 * Runs one configured shell command into a file of the module directory. SetParams reads cmd,
 * output and the optional isFilePresent and joins the output name to moduleDir, so SetModuleDir
 * must be called before it; Execute checks the required file and hands the rest to
 * CActionUtils::executeCmd.
 */
#include "CExecuteCommand.h"

#include <exception>

#include "CActionUtils.h"
#include "CConfigParser.h"
#include "DiagStatus.h"

int CExecuteCommand::SetParams(
    const std::pair<const std::string, boost::property_tree::ptree>& action) {
    try {
        const boost::property_tree::ptree& members = action.second;
        command = members.get<std::string>(CConfigParser::sm_szCmdKey);
        outputFileName = members.get<std::string>(CConfigParser::sm_szOutputKey);
        // An absent isFilePresent becomes empty, which means the command needs no file.
        requiredFile = members.get<std::string>(CConfigParser::sm_szIsFilePresentKey, "");
    } catch (const std::exception& e) {
        CActionUtils::printError("Cannot set parameters, %s", e.what());
        return DIAG_BAD_PARAMS;
    }
    outputPath = moduleDir + "/" + outputFileName;
    return DIAG_SUCCESS;
}

int CExecuteCommand::Execute() {
    // Lets a configuration run a command only where the program or file it needs is installed.
    if (!requiredFile.empty() && !CActionUtils::isFile(requiredFile)) {
        CActionUtils::printError("File not found for command to execute, %s\n",
                                 requiredFile.c_str());
        return DIAG_INVALID_INPUT;
    }
    if (outputFileName.empty() || command.empty()) {
        CActionUtils::printError("Command or output file cannot be empty\n");
        return DIAG_INVALID_INPUT;
    }
    return CActionUtils::executeCmd(command, outputPath);
}
