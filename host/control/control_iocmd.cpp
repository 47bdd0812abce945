// The control device: a management command's header and data buffer from user mode. The data
// buffer is copied in before the command runs and back after it, as the base driver does for a
// user caller; the command runs with user origin, so an extension can refuse what only kernel
// callers may send. Commands to "vyre" reach the base's own table the same way.
#include <cstring>

#include "control_internal.h"
#include "torv_host.h"
#include "torv_iocmd.h"
#include "torv_iocmd_prim.h"

namespace {

u32 RunCommand(const VyreIocmdHeader& header, ControlIoctl* request) {
    // A name without its NUL inside the field names no extension.
    if (std::memchr(header.Name, 0, sizeof(header.Name)) == nullptr)
        return VYRE_NO_SUCH_EXTENSION;
    void* data = nullptr;
    if (header.Length > 0) {
        if (header.Data == 0 || request->SideUnreadable || request->Side.size() != header.Length)
            return VYRE_COPYIN_FAILED;
        request->SideBack = request->Side;
        data = request->SideBack.data();
    }
    return VyreIocmdFromOrigin(header.Name, header.Command, data, header.Length, VYRE_ORIGIN_USER);
}

}  // namespace

NTSTATUS ControlTorvIoctl(ControlIoctl* request) {
    if (ControlIsHostRequest(request->Code))
        return ControlHostIoctl(request);
    if (request->Code != IOCTL_TORV_IOCMD)
        return STATUS_INVALID_DEVICE_REQUEST;  // GQX and everything else have no handler here
    if (request->In.size() < sizeof(VyreIocmdHeader) || request->OutLength < sizeof(VyreIocmdHeader))
        return STATUS_INVALID_PARAMETER;
    VyreIocmdHeader header;
    std::memcpy(&header, request->In.data(), sizeof(header));
    header.Status = RunCommand(header, request);
    request->Out.resize(sizeof(header));
    std::memcpy(request->Out.data(), &header, sizeof(header));
    return STATUS_SUCCESS;
}
