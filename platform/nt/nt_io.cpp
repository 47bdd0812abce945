// The named device objects of the base: its control device, opened by drivers as the gate to the
// base's commands.
#include "nt/nt_io.h"
#include "nt/nt_kernel.h"

namespace {

struct NamedDevice {
    const WCHAR* Name;
    DEVICE_OBJECT Device;
    FILE_OBJECT File;
};

NamedDevice gControlDevice = {
    TORV_CONTROL_DEVICE_NAME,
    {IO_TYPE_DEVICE, sizeof(DEVICE_OBJECT), 1, nullptr},
    {IO_TYPE_FILE, sizeof(FILE_OBJECT), &gControlDevice.Device},
};

NamedDevice* const kNamedDevices[] = {&gControlDevice};

}  // namespace

NTSTATUS IoGetDeviceObjectPointer(UNICODE_STRING* objectName, ACCESS_MASK desiredAccess, FILE_OBJECT** fileObject,
                                  DEVICE_OBJECT** deviceObject) {
    (void)desiredAccess;  // every kernel caller may open the base's devices
    if (objectName == nullptr || fileObject == nullptr || deviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (NamedDevice* named : kNamedDevices) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, named->Name);
        if (RtlEqualUnicodeString(objectName, &name, 1)) {
            *fileObject = &named->File;
            *deviceObject = &named->Device;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}
