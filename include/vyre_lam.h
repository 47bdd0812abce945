// The array-module files: "mpaa.lams" (the modules and generic arrays with their management state)
// and "mpaa.excluded" (the devices kept from multipath management), each rewritten whole through a
// "tmp_" file under an exclusive byte-range lock on its own hidden lock file, and read under the
// shared lock, so that several processes running the library never see half a list. Every save of
// the excluded list is mirrored into the registry value ExcludedDeviceList.
#pragma once

#include "internal.h"
#include "win32/win_types.h"

#define LAM_LIST_PATH "%systemroot%\\system32\\drivers\\etc\\mpaa.lams"
#define LAM_EXCLUDED_PATH "%systemroot%\\system32\\drivers\\etc\\mpaa.excluded"
#define LAM_LIST_TEMP_PATH "%systemroot%\\system32\\drivers\\etc\\tmp_mpaa.lams"
#define LAM_EXCLUDED_TEMP_PATH "%systemroot%\\system32\\drivers\\etc\\tmp_mpaa.excluded"
#define LAM_LIST_LOCK_PATH "%systemroot%\\system32\\drivers\\etc\\mpaa_lck.lams"
#define LAM_EXCLUDED_LOCK_PATH "%systemroot%\\system32\\drivers\\etc\\mpaa_lck.excluded"
#define LAM_KEY_PATH "System\\CurrentControlSet\\Control\\QelTorvane\\Lam"
#define LAM_EXCLUDED_VALUE u"ExcludedDeviceList"
#define LAM_PATH_SIZE 256u
#define LAM_LINE_SIZE 1024u

// A record of the in-memory excluded list whose first character is this is deleted.
#define LAM_DELETED_MARK '_'

// The lock of one list file: the lock file's path and handle, and the Windows error of the last
// failing step.
struct LamFileLock {
    char* Path;
    HANDLE Handle;
    DWORD Status;
};

// 0, or 1 when the lock file cannot be opened or locked. Both wait without limit.
int LamLockShared(LamFileLock* lock, const char* lockPath);
int LamLockExclusive(LamFileLock* lock, const char* lockPath);
// Unlocks and closes: 0 or 1. lockPath is only tested for NULL.
int LamUnlock(LamFileLock* lock, const char* lockPath);

// The list's records after the header line: 0, LAM_ERR_LIST (lock) or LAM_ERR_OPEN.
u32 LamReadListFile(StrList* list);
// The module names of the active lines ("managed", "manage_incomplete", "unmanage_incomplete"),
// in file order; an unreadable file gives none.
void LamReadActiveModules(StrList* names, int lockHeld);
// 0, LAM_ERR_LIST, LAM_ERR_BAD_KIND, LAM_ERR_OPEN or LAM_ERR_WRITE.
u32 LamWriteListFile(const StrList* list);
u32 LamReadExcludedFile(StrList* list, int lockHeld);
// As LamWriteListFile (deleted records left out), or the registry error of the mirror.
u32 LamWriteExcludedFile(const StrList* list);
// 0 or the Windows error of the registry write; 0 also for a list without live records when the
// key is missing (it is not created).
u32 LamMirrorExcludedList(const StrList* list);
