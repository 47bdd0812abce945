// The disk list as a table for people: one line per disk, by disk number, with what it is and
// its identity. vyrehost prints it at start; torvdisk list prints the same from a running host.
#pragma once

#include <string>

#include "torv_host_requests.h"

std::string TorvDiskTable(const TorvDiskEntry* entries, u32 count);
