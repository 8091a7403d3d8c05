#pragma once

#include <string>

#include "CAction.h"

/// Copies a file, or the files (not the sub-directories) of a directory, into the module's
/// directory, never overwriting what is already there.
class CFileCopy : public CAction {
  public:
    /// 0 when everything was copied (or already present); otherwise the first failure.
    int Execute() override;
    int SetParams(const std::pair<const std::string, boost::property_tree::ptree>& action) override;

    /// Copies `sourceFile` to the output path unless something already exists there.
    int CopyFile(const std::string& sourceFile);

  private:
    std::string sourcePath;
    /// Only directory entries with exactly this extension (".log", dot included) are copied.
    std::string extension;
};
