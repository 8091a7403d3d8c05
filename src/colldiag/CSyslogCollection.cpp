/*
 * Runs a shell pipeline that decompresses either the system log files or one named log file,
 * optionally filters it through grep, and writes the result under the module's directory.
 * SetParams must run before Execute. It reads the output name, source path and pattern from the
 * action's property tree, and it derives outputPath and useSystemLog. Execute picks the command
 * from those fields and sm_OSFlavour, then passes it to CActionUtils::executeCmd along with
 * outputPath.
 */
#include "CSyslogCollection.h"

#include <exception>

#include "CActionUtils.h"
#include "CConfigParser.h"
#include "DiagStatus.h"

namespace {

// The path as one shell word: the file that isFile() checked, whatever characters it holds.
std::string shellQuoted(const std::string& text) {
    // Each single quote closes the quoted run, adds an escaped quote, and reopens the run, so a'b
    // becomes 'a'\''b'.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

}  // namespace

int CSyslogCollection::SetParams(
    const std::pair<const std::string, boost::property_tree::ptree>& action) {
    try {
        const boost::property_tree::ptree& members = action.second;
        // The output key has no default, so a missing key throws here and SetParams returns
        // DIAG_BAD_PARAMS. The source and pattern keys fall back to empty strings.
        outputFileName = members.get<std::string>(CConfigParser::sm_szOutputKey);
        sourceLogPath = members.get<std::string>(CConfigParser::sm_szSrcKey, "");
        pattern = members.get<std::string>(CConfigParser::sm_szPatternKey, "");
    } catch (const std::exception& e) {
        CActionUtils::printError("Cannot set parameters, %s\n", e.what());
        return DIAG_BAD_PARAMS;
    }
    outputPath = moduleDir + "/" + outputFileName;
    // An empty or absent source path selects the system log.
    useSystemLog = sourceLogPath.empty();
    return DIAG_SUCCESS;
}

int CSyslogCollection::Execute() {
    if (outputFileName.empty()) {
        CActionUtils::printError("Output file cannot be empty\n");
        return DIAG_INVALID_INPUT;
    }
    // zcat -f passes plain files through, so the current log and its rotated, compressed
    // predecessors all arrive, in the order the shell expands the wildcard.
    std::string command;
    if (useSystemLog) {
        // Flavour 2 reads /var/log/messages*, flavour 1 reads /var/log/syslog*, and any other
        // value fails before a command is built.
        if (sm_OSFlavour == 2) {
            command = "zcat -f /var/log/messages*";
        } else if (sm_OSFlavour == 1) {
            command = "zcat -f /var/log/syslog*";
        } else {
            CActionUtils::printError(
                "Cannot recognize OS, currently supported platforms are CentOS, RHEL and "
                "Ubuntu\n");
            return DIAG_FAILURE;
        }
    } else {
        if (!CActionUtils::isFile(sourceLogPath)) {
            CActionUtils::printError("Log file not found, %s\n", sourceLogPath.c_str());
            return DIAG_FAILURE;
        }
        command = "zcat -f " + shellQuoted(sourceLogPath);
    }
    if (!pattern.empty()) {
        // The pattern follows grep after one space, without quoting, so it reaches the shell as
        // written.
        command += " | grep " + pattern;
    }
    return CActionUtils::executeCmd(command, outputPath);
}
