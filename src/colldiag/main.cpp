// quvexcolldiag: gathers what support needs about quvexcollector (command output, log
// excerpts, configuration and log files, as its configuration lists them) into one zip file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CActionUtils.h"
#include "CConfigParser.h"
#include "CZip.h"
#include "DiagStatus.h"

namespace {

void printUsage() {
    std::printf(
        "Usage: quvexcolldiag [OPTION]... [DESTINATION PATH]...\n"
        "Creates a zip of files with quvexcollector information.\n"
        "Mandatory argument:\n"
        "-p: Path to the destination folder to create the quvexcolldiag zip bundle\n");
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string destination;
    // The tool prints its own line for a bad option.
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, "hp:")) != -1) {
        switch (option) {
            case 'h':
                printUsage();
                return EXIT_SUCCESS;
            case 'p':
                destination = optarg;
                break;
            default:
                CActionUtils::printError("Invalid, use -h for help\n");
                return EXIT_FAILURE;
        }
    }
    if (destination.empty()) {
        CActionUtils::printError("Provide valid path with -p, Path value cannot be empty\n");
        return EXIT_FAILURE;
    }
    // Commands run as the tool's user and the files collected are root's.
    if (geteuid() != 0) {
        CActionUtils::printError("Please run quvexcolldiag as superuser\n");
        return EXIT_FAILURE;
    }
    if (destination.back() != '/') {
        destination += '/';
    }

    CConfigParser parser;
    if (parser.SetArchiveOutputDir(destination) != DIAG_SUCCESS) {
        return EXIT_FAILURE;
    }
    int status = parser.ParseConfig();
    const std::string workDir = parser.GetArchiveOutputDir();
    const std::string zipFile = workDir + ".zip";
    // A partial collection is still worth a bundle.
    if (status == DIAG_SUCCESS || status == DIAG_PARTIAL) {
        status = CZip::Zip(workDir, zipFile, "", true);
        if (status != DIAG_SUCCESS) {
            CActionUtils::printError("Cannot create zip %s\n", zipFile.c_str());
        }
    }
    parser.RemoveArchiveOutputDir();
    if (status != DIAG_SUCCESS) {
        return EXIT_FAILURE;
    }
    CActionUtils::printInfo("Zip file was successfully created in %s\n", zipFile.c_str());
    return EXIT_SUCCESS;
}
