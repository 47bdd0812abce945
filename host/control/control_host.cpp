// The host's own requests on the control device: the disk list, and a link taken down or up by
// hand through the handler the host program gives. Only peers with the right to administer
// reach the control device at all.
#include <atomic>
#include <cstring>

#include "control_internal.h"
#include "torv_control.h"
#include "torv_host_requests.h"

namespace {

std::atomic<TorvControlLinkFunc> g_linkHandler{nullptr};

// A list answer: the header with the count that fits and the total, then those entries.
template <typename Header, typename Entry>
NTSTATUS AnswerList(ControlIoctl* request, const std::vector<Entry>& entries) {
    if (request->OutLength < sizeof(Header))
        return STATUS_BUFFER_TOO_SMALL;
    u32 room = static_cast<u32>((request->OutLength - sizeof(Header)) / sizeof(Entry));
    Header header{};
    header.Total = static_cast<u32>(entries.size());
    header.Count = header.Total < room ? header.Total : room;
    request->Out.resize(sizeof(header) + header.Count * sizeof(Entry));
    std::memcpy(request->Out.data(), &header, sizeof(header));
    if (header.Count > 0)
        std::memcpy(request->Out.data() + sizeof(header), entries.data(), header.Count * sizeof(Entry));
    return STATUS_SUCCESS;
}

NTSTATUS SetLink(ControlIoctl* request) {
    TorvLinkRequest link;
    if (request->In.size() != sizeof(link))
        return STATUS_INVALID_PARAMETER;
    std::memcpy(&link, request->In.data(), sizeof(link));
    if (std::memchr(link.Name, 0, sizeof(link.Name)) == nullptr || link.Up > 1)
        return STATUS_INVALID_PARAMETER;
    TorvControlLinkFunc handler = g_linkHandler.load();
    if (handler == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    return handler(link.Name, static_cast<int>(link.Up)) == 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS SetDeviceState(ControlIoctl* request) {
    TorvDeviceStateRequest change;
    if (request->In.size() != sizeof(change))
        return STATUS_INVALID_PARAMETER;
    std::memcpy(&change, request->In.data(), sizeof(change));
    if (std::memchr(change.InstanceId, 0, sizeof(change.InstanceId)) == nullptr || change.Reserved != 0 ||
        change.Action < TORV_DEVICE_REMOVE || change.Action > TORV_DEVICE_ENABLE)
        return STATUS_INVALID_PARAMETER;
    return TorvControlSetDeviceState(change.Action, change.InstanceId);
}

}  // namespace

void TorvControlSetLinkHandler(TorvControlLinkFunc handler) { g_linkHandler.store(handler); }

bool ControlIsHostRequest(u32 code) {
    return code == IOCTL_TORV_LIST_DISKS || code == IOCTL_TORV_SET_LINK || code == IOCTL_TORV_LIST_DEVICES ||
           code == IOCTL_TORV_SET_DEVICE_STATE;
}

NTSTATUS ControlHostIoctl(ControlIoctl* request) {
    switch (request->Code) {
    case IOCTL_TORV_LIST_DISKS:
        return AnswerList<TorvDiskListHeader>(request, TorvControlListDisks());
    case IOCTL_TORV_LIST_DEVICES:
        return AnswerList<TorvDeviceListHeader>(request, TorvControlListDevices());
    case IOCTL_TORV_SET_DEVICE_STATE:
        return SetDeviceState(request);
    default:
        return SetLink(request);
    }
}
