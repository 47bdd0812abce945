// The records of the disk and storage controls that a disk handle answers, at the layouts
// Windows uses (the control codes are in nt/nt_ioctl.h).
#pragma once

#include "nt/nt_ioctl.h"
#include "nt/nt_types.h"

struct STORAGE_DEVICE_NUMBER {
    ULONG DeviceType;       // FILE_DEVICE_DISK
    ULONG DeviceNumber;     // N of "\\.\PhysicalDriveN"
    ULONG PartitionNumber;  // 0: the whole disk
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

enum MEDIA_TYPE : ULONG {
    Unknown = 0,
    RemovableMedia = 11,
    FixedMedia = 12,
};

struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(offsetof(DISK_GEOMETRY, MediaType) == 8);
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20);
