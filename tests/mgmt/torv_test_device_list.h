// The host's device list as the control device answers it, past SetupAPI: what tests of the
// device list and of SetupAPI's sets compare with.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "torv_host_requests.h"
#include "win32/win32_io.h"

inline HANDLE TestOpenControl() {
    return CreateFileA("\\\\.\\Torv2", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline std::vector<TorvDeviceEntry> TestListHostDevices() {
    HANDLE control = TestOpenControl();
    EXPECT_NE(control, INVALID_HANDLE_VALUE);
    std::vector<u8> out(sizeof(TorvDeviceListHeader) + 128 * sizeof(TorvDeviceEntry));
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(control, IOCTL_TORV_LIST_DEVICES, nullptr, 0, out.data(),
                                static_cast<DWORD>(out.size()), &returned, nullptr));
    CloseHandle(control);
    TorvDeviceListHeader header;
    std::memcpy(&header, out.data(), sizeof header);
    EXPECT_EQ(header.Count, header.Total) << "room for every device";
    std::vector<TorvDeviceEntry> entries(header.Count);
    std::memcpy(entries.data(), out.data() + sizeof header, header.Count * sizeof(TorvDeviceEntry));
    return entries;
}
