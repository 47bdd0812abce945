/*
 * Formats disk entries as fixed-width text, a heading and then one row per entry in the order
 * given. Fixed-size record fields are first turned into bounded strings, and the kind codes into a
 * phrase that, for a NAS disk, also describes the device beneath it.
 */
#include "torv_disk_table.h"

#include <cstdio>
#include <cstring>

namespace {

// A text field of a record that may lack its NUL.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// The field must be an array member: sizeof of a pointer would give the wrong bound.
#define TORV_FIELD(record, field) Field((record).field, sizeof((record).field))

std::string KindText(u32 kind, const std::string& driver) {
    switch (kind) {
    case TORV_DISK_PATH:
        return "path, no multipath driver";
    case TORV_DISK_VOLUME:
        return "volume device of " + driver;
    case TORV_DISK_RAW_PATH:
        return "raw path of " + driver;
    default:
        return "disk";
    }
}

std::string What(const TorvDiskEntry& entry) {
    std::string driver = TORV_FIELD(entry, Driver);
    if (entry.Kind != TORV_DISK_NAS)
        return KindText(entry.Kind, driver);
    return std::string("NAS disk of ") + driver + (entry.Protected != 0 ? ", protected" : ", not protected") +
           ", over " + KindText(entry.OverKind, TORV_FIELD(entry, Over));
}

}  // namespace

std::string TorvDiskTable(const TorvDiskEntry* entries, u32 count) {
    std::string table;
    // The widths are minimums, so long text shifts the columns and is not cut. The longest row,
    // with 83 characters of description and every field full, needs 241 bytes including the NUL.
    char line[512];
    std::snprintf(line, sizeof line, "%-4s  %-56s  %-28s  %-8s  %-16s  %s\n", "disk", "what", "name", "vendor",
                  "product", "serial");
    table += line;
    for (u32 i = 0; i < count; ++i) {
        const TorvDiskEntry& e = entries[i];
        std::string serial = TORV_FIELD(e, Serial);
        std::snprintf(line, sizeof line, "%-4u  %-56s  %-28s  %-8s  %-16s  %s\n", e.DiskNumber, What(e).c_str(),
                      TORV_FIELD(e, Name).c_str(), TORV_FIELD(e, Vendor).c_str(), TORV_FIELD(e, Product).c_str(),
                      serial.empty() ? "-" : serial.c_str());
        table += line;
    }
    return table;
}
