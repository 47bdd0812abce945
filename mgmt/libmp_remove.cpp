// Removing a saved path from its extension and from the base, asking the administrator before
// the last live path of a volume goes.
#include <cstdio>
#include <cstring>
#include <memory>

#include "bin_encode.h"
#include "libmp_cmds.h"
#include "libmp_restore.h"
#include "torv_iocmd.h"
#include "vyre_lam.h"

namespace {

#define FIELD_SIZE 1024u
#define DEVICE_IN_USE 0x81C0u
#define PATH_NOT_KNOWN 0x930u

// Indexed by class number, so only classes 0 and 1 may be looked up here; other classes take the
// family from the record.
const char* const kFamilyLabels[2] = {"Corvanite", "Meridane"};

// The answer to the prompt: one of "ynaq"; the end of the input answers 'q'.
char Ask() {
    char line[256];
    for (;;) {
        LibmpPrint("Proceed? [y|n|a|q] ");
        if (std::fgets(line, sizeof line, stdin) == nullptr)
            return 'q';
        // The zero test is needed because strchr also finds the terminator of "ynaq". An empty
        // line starts with a newline and so brings the prompt again.
        if (line[0] != 0 && std::strchr("ynaq", line[0]) != nullptr)
            return line[0];
    }
}

// A path configuration from fields 32 and 26: false when they are missing or do not decode.
bool PathConfig(const char* record, MpPathConfig* config) {
    if (LibmpSavedInquiry(record, config->inquiry) != LIBMP_OK)
        return false;
    char hex[FIELD_SIZE];
    LibmpRecordField(record, 32, hex, sizeof hex);
    return HexDecode(hex, reinterpret_cast<u8*>(&config->pathId), sizeof config->pathId) == 0;
}

// The base's removal of a device: 1 removed, 0 with the status delivered.
int RemoveFromBase(const UlkDeviceId& id, const char* name, bool inUseIsFailure, u32* status) {
    // The command gets a writable copy, because the id may lie in data the caller still uses.
    UlkDeviceId copy = id;
    if (LibmpIocmd(VYRE_IOCMD_BASE_NAME, VYRE_IOC_REMOVE_DEVICE, &copy, sizeof copy, status) == 0)
        return 0;
    if (*status == 0)
        return 1;
    // The flag decides only whether the message is printed; a device in use gives 0 either way.
    if (*status == DEVICE_IN_USE && inUseIsFailure)
        LibmpPrint("Cannot remove device that is in use: %s\n", name);
    return 0;
}

}  // namespace

// Returns 1 when the path was removed or the administrator answered 'n', and 0 on failure or quit.
// all and quit must not be null. An 'a' stays in *all, so later calls with the same variable no
// longer ask.
int LibmpRemovePath(const char* record, int removeVolume, int* all, int* quit, u32* status) {
    u32 local = 0;
    status = status != nullptr ? status : &local;
    // A record of another kind ends the process, since LibmpAbort does not return.
    if (!LibmpRecordFieldEquals(record, 0, "path") && std::strncmp(record, "path_", 5) != 0)
        LibmpAbort();
    u32 length = 0;
    const char* extension = LibmpRecordFieldRef(record, 27, &length);
    i32 c = extension != nullptr ? LibmpClassOfExtension(extension, length) : -1;
    if (c < 0) {
        LibmpPrint("Internal error.\n");
        return 0;
    }
    u8 key[40];
    i32 index = -1;
    // The volume is looked up in the current snapshot, so one must have been taken before this
    // call.
    if (!LibmpVolumeKeyOf(record, 5, c, key) || LibmpFindVolumeById(key, c, &index) == 0) {
        LibmpPrint("Volume not found.\n");
        return 0;
    }
    auto info = std::make_unique<MpGetVolInfo>();
    // The snapshot supplies only the id. The paths are asked from the driver again, so that paths
    // removed since the snapshot are not counted.
    info->volId = LibmpCurrentSnapshot()->Volumes[index].Info.deviceId;
    if (LibmpIocmd(LibmpClassExtensions[c], MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, info.get(), sizeof *info, status) == 0)
        return 0;
    if (*status != 0) {
        LibmpPrint("System error - can't get device info.\n");
        return 0;
    }
    const MpVolInfo& volume = info->info;
    if (volume.pathCount == 0) {
        LibmpPrint("System error - no paths left for the volume.\n");
        return 0;
    }
    u32 alive = 0;
    // The second bound keeps the loop inside the array if the driver reports more paths than the
    // structure holds.
    for (u32 p = 0; p < volume.pathCount && p < MP_IOCMD_MAX_PATHS; ++p)
        alive += volume.paths[p].dead == 0;
    char name[FIELD_SIZE], idText[FIELD_SIZE];
    LibmpRecordField(record, 2, name, sizeof name);
    LibmpRecordField(record, 5, idText, sizeof idText);
    const char* volumeRecord = nullptr;
    // Asks only when one live path is left, the volume's record is found, no earlier answer was
    // 'a' and field 14 is not "0". With two live paths the removal goes ahead unasked.
    if (alive == 1 && LibmpFindVolumeRecord(c, idText, &volumeRecord) == 1 && *all == 0 &&
        !LibmpRecordFieldEquals(record, 14, "0")) {
        char volumeText[FIELD_SIZE], serial[FIELD_SIZE], family[FIELD_SIZE];
        LibmpRecordField(volumeRecord, 2, volumeText, sizeof volumeText);
        LibmpRecordField(volumeRecord, 14, serial, sizeof serial);
        if (c < 2)
            std::snprintf(family, sizeof family, "%s", kFamilyLabels[c]);
        else
            LibmpRecordField(record, 34, family, sizeof family);
        LibmpPrint("Warning: removing last active path to volume %s of %s storage array %s.\n", volumeText, family,
                   serial);
        switch (Ask()) {
        case 'q':
            *quit = 1;
            return 0;
        case 'n':
            // The path stays in place, yet the record counts as dealt with, so the result is that
            // of a removal.
            return 1;
        case 'a':
            *all = 1;
            break;
        default:
            break;
        }
    }
    // The volume's device goes before its path, and if that fails the path is not touched.
    // pathCount includes dead paths: with one live and one dead path the question above may
    // appear, but the volume is kept unless removeVolume is set.
    if ((removeVolume != 0 || volume.pathCount == 1) &&
        RemoveFromBase(volume.deviceId, name, removeVolume == 0, status) == 0)
        return 0;
    MpPathConfig config{};
    if (!PathConfig(record, &config))
        return 0;
    if (LibmpIocmd(LibmpClassExtensions[c], MP_IOCMD_REMOVE_PATH, &config, sizeof config, status) == 0)
        return 0;
    // An extension that does not know the path is no obstacle: the path's device must still be
    // taken out of the base.
    if (*status != 0 && *status != PATH_NOT_KNOWN)
        return 0;
    if (RemoveFromBase(config.pathId, name, true, status) == 1)
        return 1;
    // A device in use was already reported by RemoveFromBase, and a zero status means the call
    // failed without delivering one.
    if (*status != DEVICE_IN_USE && *status != 0)
        LibmpPrint("Unexpected error occured.\n");
    return 0;
}
