#include "CFileCopy.h"

#include <boost/filesystem.hpp>
#include <exception>

#include "CActionUtils.h"
#include "CConfigParser.h"
#include "DiagStatus.h"

namespace fs = boost::filesystem;

int CFileCopy::SetParams(const std::pair<const std::string, boost::property_tree::ptree>& action) {
    try {
        const boost::property_tree::ptree& members = action.second;
        sourcePath = members.get<std::string>(CConfigParser::sm_szSrcKey);
        extension = members.get<std::string>(CConfigParser::sm_szExtensionKey, "");
        outputFileName = members.get<std::string>(CConfigParser::sm_szOutputKey, "");
    } catch (const std::exception& e) {
        CActionUtils::printError("Cannot set parameters, %s\n", e.what());
        return DIAG_BAD_PARAMS;
    }
    return DIAG_SUCCESS;
}

int CFileCopy::Execute() {
    int result = DIAG_SUCCESS;
    // Keeps the first failure but copies everything it can.
    auto note = [&result](int status) {
        if (result == DIAG_SUCCESS) {
            result = status;
        }
    };
    try {
        if (!fs::exists(sourcePath)) {
            CActionUtils::printError("Source file path not found, %s\n", sourcePath.c_str());
            return DIAG_NOT_FOUND;
        }
        if (CActionUtils::isFile(sourcePath)) {
            if (outputFileName.empty()) {
                outputFileName = fs::path(sourcePath).filename().string();
            }
            outputPath = moduleDir + "/" + outputFileName;
            return CopyFile(sourcePath);
        }
        if (!fs::is_directory(sourcePath)) {
            return result;
        }

        std::string directory = sourcePath;
        while (directory.size() > 1 && directory.back() == '/') {
            directory.pop_back();
        }
        moduleDir += "/" + fs::path(directory).filename().string();
        int status = CActionUtils::CreateDir(moduleDir);
        if (status != DIAG_SUCCESS) {
            return status;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(sourcePath)) {
            const fs::path& entryPath = entry.path();
            if (!CActionUtils::isFile(entryPath.string())) {
                continue;
            }
            if (!extension.empty() && entryPath.extension().string() != extension) {
                continue;
            }
            outputFileName = entryPath.filename().string();
            outputPath = moduleDir + "/" + outputFileName;
            note(CopyFile(entryPath.string()));
        }
    } catch (const fs::filesystem_error& e) {
        CActionUtils::printError("Cannot copy file, %s\n", e.what());
        return DIAG_FAILURE;
    }
    return result;
}

int CFileCopy::CopyFile(const std::string& sourceFile) {
    if (sourceFile.empty()) {
        CActionUtils::printError("Source path cannot be empty\n");
        return DIAG_INVALID_INPUT;
    }
    try {
        // symlink_status: even a dangling link at the destination is left alone.
        if (!fs::exists(fs::symlink_status(outputPath))) {
            fs::copy_file(sourceFile, outputPath);
        }
    } catch (const fs::filesystem_error& e) {
        CActionUtils::printError("Cannot copy file, %s\n", e.what());
        return DIAG_FAILURE;
    }
    return DIAG_SUCCESS;
}
