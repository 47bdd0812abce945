// The core's services beside the sender: the base driver's own command buffers, the conversions
// between disk names and device numbers, the version, memory, environment, hex text and the
// trace flags.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libvyre_core.h"
#include "libvyre_core_internal.h"

namespace {

// NULL until the first VyreCoreOpen selects stdout; VyreCoreSetTrace falls back to stdout by
// itself until then.
FILE* gTraceStream = nullptr;
u32 gTraceFlags = 0;
// Room for "0x", eight digits and the NUL, 11 characters in all. Callers of VyreCoreHexText that
// pass no buffer share it.
char gHexText[12];

// The private record that the name/number conversions send on.
struct NumberChannel {
    VyreCoreHandle Handle;
    bool Opened;
};
// Static storage starts out zeroed, so Magic is 0 and VyreCoreOpen accepts the record the first
// time.
NumberChannel gNumberChannel;

void SetStatus(u32* status, u32 value) {
    if (status != nullptr)
        *status = value;
}

// The record checks of the public base-command operations.
bool CheckOpen(VyreCoreHandle* h, u32* status, int* result) {
    if (h == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        *result = VYRE_CORE_NOT_AVAILABLE;
        return false;
    }
    if (h->Magic != VYRE_CORE_MAGIC) {
        SetStatus(status, VYRE_CORE_NOT_OPEN);
        *result = VYRE_CORE_NOT_AVAILABLE;
        return false;
    }
    return true;
}

// The common part of the set and clear operations: checks the arguments, fills one buffer and
// picks the length by command. An empty name is refused like a NULL one.
int SendDeviceValue(VyreCoreHandle* h, u32 command, const char* name, const UlkDeviceId* id, i32 value1, i32 value2,
                    u32* status) {
    SetStatus(status, 0);
    if (h == nullptr || name == nullptr || id == nullptr || *name == 0) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    int result;
    if (!CheckOpen(h, status, &result))
        return result;
    VyreDeviceValue buffer;
    std::memset(&buffer, 0, sizeof(buffer));
    buffer.Id = *id;
    // At most 16 characters, not necessarily terminated: the field is fixed-width on the wire.
    std::memcpy(buffer.Name, name, strnlen(name, sizeof(buffer.Name)));
    u32 length = sizeof(VyreDeviceValue);
    // Clearing sends the shorter length and no values. The second value is filled in for
    // VYRE_IOC_SET_DEVICE_VALUE2 alone; otherwise it stays 0.
    if (command == VYRE_IOC_CLEAR_DEVICE_VALUE) {
        length = sizeof(VyreDeviceValueClear);
    } else {
        buffer.Value = value1;
        if (command == VYRE_IOC_SET_DEVICE_VALUE2)
            buffer.Value2 = value2;
    }
    return VyreCoreSend(h, VYRE_BASE_EXTENSION_NAME, command, &buffer, length, status);
}

// Opens the device-number channel when it is not open yet; the open's result.
int OpenNumberChannel(u32* status) {
    // The channel is kept open between conversions, so only the first one, or the first after a
    // VyreCoreClose, has to open it.
    if (gNumberChannel.Opened)
        return 0;
    int result = VyreCoreOpen(&gNumberChannel.Handle, status);
    if (result == 0)
        gNumberChannel.Opened = true;
    return result;
}

int SendDeviceNumber(VyreDeviceNumber* query, u32* status) {
    return VyreCoreSend(&gNumberChannel.Handle, VYRE_BASE_EXTENSION_NAME, VYRE_IOC_DEVICE_NUMBER, query,
                        sizeof(*query), status);
}

}  // namespace

// Keeps just the pointer; the stream is neither opened nor closed here.
void VyreCoreSelectTraceStream(FILE* stream) { gTraceStream = stream; }

// Called by VyreCoreClose for whichever record is being closed; the next conversion through the
// driver opens the channel again.
void VyreCoreForgetNumberChannel(void) {
    if (!gNumberChannel.Opened)
        return;
    gNumberChannel.Opened = false;  // first: closing the channel's record comes back here
    VyreCoreClose(&gNumberChannel.Handle, nullptr);
}

// The block must be VYRE_CORE_CALL_SIZE bytes long, as that length is sent whatever the caller
// allocated.
int VyreCoreCall(VyreCoreHandle* h, void* block112, u32* status) {
    SetStatus(status, 0);
    int result;
    if (!CheckOpen(h, status, &result))
        return result;
    return VyreCoreSend(h, VYRE_BASE_EXTENSION_NAME, VYRE_IOC_CORE_CALL, block112, VYRE_CORE_CALL_SIZE, status);
}

int VyreCoreSetDeviceValue(VyreCoreHandle* h, const char* name, const UlkDeviceId* id, i32 value, u32* status) {
    return SendDeviceValue(h, VYRE_IOC_SET_DEVICE_VALUE, name, id, value, 0, status);
}

int VyreCoreSetDeviceValue2(VyreCoreHandle* h, const char* name, const UlkDeviceId* id, i32 value1, i32 value2,
                            u32* status) {
    return SendDeviceValue(h, VYRE_IOC_SET_DEVICE_VALUE2, name, id, value1, value2, status);
}

int VyreCoreClearDeviceValue(VyreCoreHandle* h, const char* name, const UlkDeviceId* id, u32* status) {
    return SendDeviceValue(h, VYRE_IOC_CLEAR_DEVICE_VALUE, name, id, 0, 0, status);
}

// Tries the address form first, which needs no driver, and then the harddisk form, which asks the
// base driver. Number is set to -1 up front and keeps that value on failure.
int VyreCoreDeviceNameToNumber(const char* name, i32* number, u32* status) {
    SetStatus(status, 0);
    if (name == nullptr || number == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    *number = -1;
    int c, t, d;
    // All three numbers must be found. "c1t2d3" becomes 0x80000000 | 1 << 16 | 2 << 8 | 3 =
    // 0x80010203, which is negative as an i32; VyreCoreDeviceNumberToName recognizes the form by
    // that sign.
    if (std::sscanf(name, "c%dt%dd%d", &c, &t, &d) == 3) {
        // Each part is kept to its field so that no part spills into another.
        *number = static_cast<i32>(0x80000000u | (static_cast<u32>(c) & 0x7FFF) << 16 |
                                   (static_cast<u32>(t) & 0xFF) << 8 | (static_cast<u32>(d) & 0xFF));
        return 0;
    }
    int disk;
    if (std::sscanf(name, "harddisk%d", &disk) == 1) {
        int result = OpenNumberChannel(status);
        if (result != 0)
            return result;
        VyreDeviceNumber query;
        std::memset(&query, 0, sizeof(query));
        // The -1 marks the side that is asked for, and the disk number is the known one. The
        // reverse conversion fills the two fields the other way round.
        query.DeviceNumber = -1;
        query.DiskNumber = disk;
        result = SendDeviceNumber(&query, status);
        if (result == 0)
            *number = query.DeviceNumber;
        return result;
    }
    SetStatus(status, VYRE_CORE_NO_DEVICE);
    return VYRE_CORE_NULL_ARGUMENT;
}

// Negative numbers below -1 are decoded locally, numbers from 0 up are looked up through the base
// driver, and -1 stands for no device. Name must hold 32 characters and is emptied first, so it is
// an empty string after a failed open or query.
int VyreCoreDeviceNumberToName(i32 number, char* name, u32* status) {
    SetStatus(status, 0);
    if (name == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    name[0] = 0;
    u32 bits = static_cast<u32>(number);
    if (number < -1) {
        // Undoes the packing of the address form: 0x80010203 gives 1, 2 and 3, so "c1t2d3". The
        // mask 0x7FFF drops the marker bit.
        std::snprintf(name, 32, "c%ut%ud%u", (bits >> 16) & 0x7FFF, (bits >> 8) & 0xFF, bits & 0xFF);
        return 0;
    }
    if (number >= 0) {
        int result = OpenNumberChannel(status);
        if (result != 0)
            return result;
        VyreDeviceNumber query;
        std::memset(&query, 0, sizeof(query));
        query.DeviceNumber = number;
        query.DiskNumber = -1;
        result = SendDeviceNumber(&query, status);
        if (result != 0) {
            // Replaces the status left by the sender, so the caller sees one code for any failed
            // query while the result still tells the kind of failure.
            SetStatus(status, VYRE_CORE_DEVICE_NUMBER_FAILED);
            return result;
        }
        // A query can succeed without finding a disk; DiskNumber is then still -1 and the code
        // goes on to the placeholder.
        if (query.DiskNumber != -1) {
            std::snprintf(name, 32, "harddisk%d", query.DiskNumber);
            return 0;
        }
    }
    // Reached for -1 and for a device without a disk number. The placeholder is written although
    // the call fails, so the name can be shown without looking at the result.
    std::snprintf(name, 32, "harddisk??");
    SetStatus(status, VYRE_CORE_NO_DEVICE);
    return VYRE_CORE_NOT_AVAILABLE;
}

// Needs an open record but sends nothing to the driver: the numbers are parsed from the version
// text.
int VyreCoreGetVersion(VyreCoreHandle* h, VyreCoreVersion* out, u32* status) {
    SetStatus(status, 0);
    if (h == nullptr || out == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    int result;
    if (!CheckOpen(h, status, &result))
        return result;
    std::memset(out, 0, sizeof(*out));
    // %d reads decimal even after a leading zero, so "4.5.0.0132" gives 4, 5, 0 and 132.
    std::sscanf(VYRE_CORE_VERSION_TEXT, "%d.%d.%d.%d", &out->Major, &out->Minor, &out->Patch, &out->Build);
    return 0;
}

int VyreCoreInitVersionRecord(VyreCoreVersion* v, u32* status) {
    SetStatus(status, 0);
    if (v == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    *v = VyreCoreVersion{1, 1, 0, 0};
    return 0;
}

int VyreCoreAlloc(void** out, u32 size, u32* status) {
    SetStatus(status, 0);
    if (out == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    *out = std::malloc(size);
    if (*out == nullptr) {
        SetStatus(status, VYRE_CORE_NO_MEMORY);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    return 0;
}

// Takes the address of the pointer in order to clear it; a second call then frees NULL, which does
// nothing.
int VyreCoreFree(void** p, u32* status) {
    SetStatus(status, 0);
    if (p == nullptr) {
        SetStatus(status, VYRE_CORE_BAD_ARGUMENT);
        return VYRE_CORE_NOT_AVAILABLE;
    }
    std::free(*p);
    *p = nullptr;
    return 0;
}

int VyreCoreGetEnv(const char* variable, char* buffer, u32 size) {
    if (variable == nullptr || buffer == nullptr || size == 0)
        return 1;
    // Cleared before the lookup, so the buffer holds an empty string when the variable is not set
    // or too long.
    std::memset(buffer, 0, size);
    const char* value = std::getenv(variable);
    if (value == nullptr)
        return 1;
    size_t length = std::strlen(value);
    // One place is kept for the NUL: with size 8 a value of 7 characters fits and one of 8 is
    // refused, not cut.
    if (length > size - 1)
        return VYRE_CORE_NOT_AVAILABLE;
    std::memcpy(buffer, value, length + 1);
    return 0;
}

// Without a buffer the text goes to the shared static one and lasts until the next such call. A
// caller's buffer is bounded by the same 12 characters.
const char* VyreCoreHexText(u32 value, char* buffer) {
    char* out = buffer != nullptr ? buffer : gHexText;
    std::snprintf(out, sizeof(gHexText), "0x%x", value);
    return out;
}

// Stores the whole flag word; bits without a name in the table are kept but not printed. Flags 0x5
// print "|VYRE_TRACE_BASIC|VYRE_TRACE_RETURN|", and 0 prints a single bar.
int VyreCoreSetTrace(u32 flags) {
    static const struct {
        u32 Flag;
        const char* Name;
    } kTraceNames[] = {
        {VYRE_TRACE_BASIC, "|VYRE_TRACE_BASIC"},
        {VYRE_TRACE_ENTER, "|VYRE_TRACE_ENTER"},
        {VYRE_TRACE_RETURN, "|VYRE_TRACE_RETURN"},
        {VYRE_TRACE_IOCMD, "|VYRE_TRACE_IOCMD"},
    };
    gTraceFlags = flags;
    FILE* stream = gTraceStream != nullptr ? gTraceStream : stdout;
    std::fputs("VyreCoreSetTrace: ", stream);
    for (const auto& entry : kTraceNames) {
        if ((flags & entry.Flag) != 0)
            std::fputs(entry.Name, stream);
    }
    std::fputs("|\n", stream);
    return std::fflush(stream);
}

u32 VyreCoreGetTrace(void) { return gTraceFlags; }
