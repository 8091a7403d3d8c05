#include "CAction.h"

#include "CActionUtils.h"
#include "DiagStatus.h"

int CAction::sm_OSFlavour = CAction::getOsFlavour();

int CAction::SetModuleDir(const std::string& dir) {
    if (dir.empty()) {
        return DIAG_INVALID_INPUT;
    }
    moduleDir = dir;
    return DIAG_SUCCESS;
}

int CAction::getOsFlavour() {
    // A host that carries both files (some derivatives do) counts as the Debian family.
    if (CActionUtils::isFile("/etc/lsb-release")) {
        return 1;
    }
    if (CActionUtils::isFile("/etc/redhat-release")) {
        return 2;
    }
    return 0;
}
