/*
 * Seeds the registry key that lists the managed array modules, writing a dword and a multi-string
 * only where the key is absent.
 */
#include "machine_install.h"

#include <iterator>

#include "registry/registry_store.h"

namespace {

#define INSTALL_LAM_KEY "System\\CurrentControlSet\\Control\\QelTorvane\\Lam"

// The listing names: Mpaa's five modules ("vqe" lists omnivar) and Mpap's hphsx.
const char* const kManagedLams[] = {"generic", "hpxp", "hitachi", "ess", "vqe", "hphsx"};

}  // namespace

int TorvMachineInstallLamKey(std::string* error) {
    // Only an answer of 1 skips the writes; any other result goes on to them.
    if (TorvRegKeyExists(INSTALL_LAM_KEY) == 1) return 0;
    if (TorvRegSetDword(INSTALL_LAM_KEY, "ThirdPartyArrays", 1) != TORV_REG_OK ||
        TorvRegSetMultiString(INSTALL_LAM_KEY, "ManagedLams", kManagedLams, static_cast<u32>(std::size(kManagedLams))) != TORV_REG_OK) {
        *error = "the Lam key could not be written to the registry";
        return -1;
    }
    return 0;
}
