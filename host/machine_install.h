// What the package's installer leaves in the registry of a machine it was installed on.
#pragma once

#include <string>

// Writes the "Lam" key as the installer does, third-party arrays on and every array module
// whose arrays the built-in network carries managed, unless the key is there already: a key the
// machine has is its administrator's and stays as it is. The registry store must be open. 0, or
// -1 with an error text.
int TorvMachineInstallLamKey(std::string* error);
