// The orders of the device inventory and of the saved records, and the family names they print.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libmp.h"

namespace {

// A record whose field n holds fields[n].
std::string RecordOf(std::initializer_list<std::pair<u32, const char*>> fields, u32 count) {
    std::string record;
    // This gives count - 1 colons, and a field without a text stays empty. An entry numbered count
    // or above is dropped silently, so count has to exceed the highest field used.
    for (u32 i = 0; i < count; ++i) {
        if (i > 0)
            record += ':';
        for (const auto& [n, text] : fields)
            if (n == i)
                record += text;
    }
    return record;
}

TEST(LibmpInventory, RecordsOrderByField14ThenField2) {
    // The first row is decided by field 14 although field 2 would order it the other way. The last
    // row's texts first differ at their 64th character and compare equal, so 63 characters count.
    const struct {
        std::string A, B;
        int Order;
    } cases[] = {
        {RecordOf({{14, "alpha"}, {2, "zz"}}, 16), RecordOf({{14, "beta"}, {2, "aa"}}, 16), -1},
        {RecordOf({{14, "same"}, {2, "b"}}, 16), RecordOf({{14, "same"}, {2, "a"}}, 16), 1},
        {RecordOf({{14, "same"}, {2, "a"}}, 16), RecordOf({{14, " same"}, {2, "a"}}, 16), 0},
        {RecordOf({{2, "a"}}, 5), RecordOf({{14, "x"}, {2, "a"}}, 16), -1},  // no field 14: empty
        {RecordOf({{14, std::string(70, 'k').c_str()}}, 16), RecordOf({{14, (std::string(63, 'k') + "z").c_str()}}, 16), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareRecordsByFields(c.A.c_str(), c.B.c_str()), c.Order) << c.A << " / " << c.B;
        // Swapping the arguments has to flip the sign, or a sort could not rely on the order.
        EXPECT_EQ(CompareRecordsByFields(c.B.c_str(), c.A.c_str()), -c.Order) << c.B << " / " << c.A;
    }
}

TEST(LibmpInventory, DeviceEntriesOrderByIdThenNameWithNullLast) {
    LibmpDeviceEntry a{}, b{}, c{};
    char nameA[] = "harddisk3", nameB[] = "harddisk1", nameC[] = "harddisk2";
    a.Name = nameA;
    b.Name = nameB;
    c.Name = nameC;
    std::strcpy(a.IdText, "00AA");
    std::strcpy(b.IdText, "00AB");
    std::strcpy(c.IdText, "00AA");
    // The id decides first: a precedes b although its name is the later one.
    EXPECT_EQ(CompareDeviceEntries(&a, &b), -1);
    EXPECT_EQ(CompareDeviceEntries(&b, &a), 1);
    EXPECT_EQ(CompareDeviceEntries(&a, &c), 1) << "same id: by name";
    EXPECT_EQ(CompareDeviceEntries(&a, &a), 0);
    EXPECT_EQ(CompareDeviceEntries(nullptr, &a), 1);
    EXPECT_EQ(CompareDeviceEntries(&a, nullptr), -1);
    EXPECT_EQ(CompareDeviceEntries(nullptr, nullptr), 0);
}

TEST(LibmpInventory, FamilyNames) {
    // Named locals, because the cases keep bare pointers into them.
    std::string volume = RecordOf({{0, "volume"}, {18, "ArrayOne"}}, 20);
    std::string path = RecordOf({{0, "path_aa"}, {34, "ArrayTwo"}}, 36);
    std::string empty = RecordOf({{0, "volume"}}, 20);
    // Kinds 0 and 1 give a fixed name whatever the record says. Kind 2 takes field 18 of a volume
    // record, and the path record's name comes from field 34.
    const struct {
        const char* Record;
        i32 Kind;
        const char* Name;
    } cases[] = {
        {volume.c_str(), 0, "Corvanite"}, {volume.c_str(), 1, "Meridane"}, {volume.c_str(), 2, "ArrayOne"},
        {path.c_str(), 3, "ArrayTwo"},    {empty.c_str(), 2, "non-Qel"},   {nullptr, 2, "non-Qel"},
        {"adapter:x", 2, "non-Qel"},
    };
    for (const auto& c : cases) {
        char text[65];
        ArrayFamilyName(c.Record, c.Kind, text);
        EXPECT_STREQ(text, c.Name) << (c.Record != nullptr ? c.Record : "NULL") << " kind " << c.Kind;
    }
}

TEST(LibmpInventory, LibraryStartsWithTheFieldComparator) {
    // Holds only while nothing earlier in the same process has installed another comparator, as
    // LibmpInit does.
    EXPECT_EQ(LibmpRecordComparator(), CompareRecordsByFields);
}

}  // namespace
