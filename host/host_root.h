// The root directory a vyrehost serves: checked and claimed before the host boots.
#pragma once

#include <string>

// Creates the root when it is missing, checks that it is a directory this host can write and
// that nobody but its owner (this host's user, or root) and the socket's group can write, and
// locks "vyrehost.lock" in it for the rest of the process's life, so that one host serves a
// root. The same rule holds for its log directory when that is there. 0 claimed; -1 with an
// error text that names what is wrong.
int TorvHostClaimRoot(const char* root, std::string* error);
