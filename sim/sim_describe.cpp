// The network description: a JSON file of host buses, arrays with their ports and LUNs, and
// which host bus sees which array port; its checks, with texts that name the field; the named
// networks tests count on, and the built-in default network.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim_hphsx.h"
#include "sim_internal.h"

using nlohmann::json;

// Turns the JSON description into a SimNetworkDesc in two stages. The Read functions walk the JSON
// tree and check field names, types and number ranges; SimCheckNetwork then checks what needs more
// than one record, such as unique names, port groups without gaps, and host buses that name
// existing ports. The first failure writes its text, led by the path of the field, to the shared
// error string, and -1 travels up unchanged through the callers. SimParseNetwork fills a local
// description and hands it over only after both stages pass. The built-in networks start from the
// JSON text below and go through the same parser before LUNs are removed or other arrays joined.
const char* const SimCorvaniteNasNetworkText = R"({
  "hostBuses": [
    {"bus": 0, "name": "hba0", "sees": [{"array": "corv0", "port": "FA-7A"}, {"array": "corv0", "port": "FA-10B"}]},
    {"bus": 1, "name": "hba1", "sees": [{"array": "corv0", "port": "FA-7A"}, {"array": "corv0", "port": "FA-10B"}]}
  ],
  "arrays": [
    {
      "name": "corv0", "family": "corvanite", "serial": "000190300184", "revision": "5670",
      "arrayDigits": "4D", "model": 16,
      "ports": [
        {"name": "FA-7A", "targetId": "0x5000097300B40018", "director": 6, "port": 0},
        {"name": "FA-10B", "targetId": "0x5000097300B40059", "director": 25, "port": 1}
      ],
      "luns": [
        {"lun": 0, "kind": "volume", "blocks": 2097152, "devnum": "0x0120"},
        {"lun": 1, "kind": "volume", "blocks": 2097152, "devnum": "0x0121"},
        {"lun": 2, "kind": "volume", "blocks": 4194304, "devnum": "0x0122"},
        {"lun": 3, "kind": "volume", "blocks": 4194304, "devnum": "0x1123"},
        {"lun": 4, "kind": "vcmdb", "blocks": 6144, "devnum": "0x0010"},
        {"lun": 5, "kind": "disk", "blocks": 1048576, "vendor": "OTHERCO", "product": "PLAIN DISK", "revision": "0100"},
        {"lun": 6, "kind": "brantor", "blocks": 1048576, "devnum": "0x0200"},
        {"lun": 7, "kind": "brantor-badsig", "blocks": 1048576, "devnum": "0x0201"},
        {"lun": 8, "kind": "brantor-unreadable", "blocks": 1048576, "devnum": "0x0202"}
      ]
    }
  ]
})";

namespace {

// 16383 is 2^14 - 1, the largest value of a 14-bit LUN number. ReadLun and CheckLuns both apply
// it, so a description filled in by code meets the same limit as one read from JSON.
constexpr u64 kMaxLunId = 16383;         // single-level LUN addressing
constexpr u64 kMaxBlocks = 1ull << 48;
// The limit also bounds the vector that CheckGroups sizes by group number, to 16 entries at most.
constexpr u64 kMaxGroup = 15;            // port groups of an array: 0 to 15

// Returns -1 so that a caller can write "return Fail(...)". As -1 counts as true, the || chains
// below stop at the first failing call and its text is not overwritten by a later one.
int Fail(std::string* error, const std::string& text) {
    *error = text;
    return -1;
}

// An empty where stands for the root of the description, so a top-level field reads "arrays" and
// not ".arrays".
std::string At(const std::string& where, const char* field) { return where.empty() ? field : where + "." + field; }
// Nested calls build the full path: Index("", "arrays", 0) gives "arrays[0]", and Index of that
// with "luns" and 2 gives "arrays[0].luns[2]".
std::string Index(const std::string& where, const char* field, size_t i) {
    return At(where, field) + "[" + std::to_string(i) + "]";
}

// ---- Reading JSON fields --------------------------------------------------------------------
int CheckObject(const json& value, const std::string& where, std::initializer_list<const char*> fields,
                std::string* error) {
    // Has to come first: the field loop below and the lookups by name in the Get functions count
    // on an object.
    if (!value.is_object())
        return Fail(error, (where.empty() ? "network description" : where) + ": expected an object");
    // Refusing unknown names reports a misspelt optional field, such as "devNum" for "devnum",
    // which would otherwise be ignored and leave the default in force. Missing fields are not
    // noticed here; the Get functions report those that are required.
    for (const auto& item : value.items()) {
        bool known = false;
        for (const char* f : fields) known = known || item.key() == f;
        if (!known) return Fail(error, (where.empty() ? item.key() : where + "." + item.key()) + ": unknown field");
    }
    return 0;
}

// An absent optional field returns 0 and leaves *out alone, so the value the record was created
// with stands. A JSON null counts as present and is refused as not being a string.
int GetString(const json& obj, const char* field, const std::string& where, bool required, std::string* out,
              std::string* error) {
    auto it = obj.find(field);
    if (it == obj.end()) return required ? Fail(error, At(where, field) + ": required") : 0;
    if (!it->is_string()) return Fail(error, At(where, field) + ": expected a string");
    *out = it->get<std::string>();
    return 0;
}

// A number, or a string of decimal digits or of hexadecimal digits after "0x".
int ParseNumber(const json& value, u64* out) {
    // The JSON parser stores integers without a minus sign as unsigned, so this branch takes the
    // plain numbers. Negative ones are stored as signed and fall to the next test; a fraction such
    // as 3.0 is neither, and fails as not being a string.
    if (value.is_number_unsigned()) {
        *out = value.get<u64>();
        return 0;
    }
    if (value.is_number_integer()) return -1;  // negative
    if (!value.is_string()) return -1;
    std::string text = value.get<std::string>();
    int base = 10;
    size_t at = 0;
    // The size test asks for at least one digit after the prefix. A bare "0x" stays in base 10 and
    // is then refused at its "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    // 16 hexadecimal digits fill 64 bits, and the largest 64-bit number has 20 decimal digits.
    // Leading zeros count towards the length. The empty string is refused here too, or it would
    // read as 0.
    if (at == text.size() || text.size() - at > (base == 16 ? 16u : 20u)) return -1;
    u64 v = 0;
    for (; at < text.size(); at++) {
        // The cast keeps bytes above 0x7F from reaching isdigit and isxdigit as negative values,
        // for which their behaviour is undefined.
        int c = (unsigned char)text[at];
        if (base == 10 ? !isdigit(c) : !isxdigit(c)) return -1;
        u64 digit = isdigit(c) ? (u64)(c - '0') : (u64)(tolower(c) - 'a' + 10);
        // Tests before multiplying, since the product itself could wrap. With v =
        // 1844674407370955161, digit 5 gives a quotient equal to v and is accepted, making
        // 18446744073709551615; digit 6 gives a quotient one lower and is refused.
        if (v > (~0ull - digit) / (u64)base) return -1;  // would not fit in 64 bits
        v = v * (u64)base + digit;
    }
    *out = v;
    return 0;
}

// max is inclusive, and *out is written only once the number has passed, so neither a failure nor
// an absent optional field disturbs the default.
int GetNumber(const json& obj, const char* field, const std::string& where, bool required, u64 max, u64* out,
              std::string* error) {
    auto it = obj.find(field);
    if (it == obj.end()) return required ? Fail(error, At(where, field) + ": required") : 0;
    u64 v;
    if (ParseNumber(*it, &v) != 0)
        return Fail(error, At(where, field) + ": expected a number (decimal, or hexadecimal after 0x)");
    if (v > max) return Fail(error, At(where, field) + ": expected at most " + std::to_string(max));
    *out = v;
    return 0;
}

// Starts v from *out so that an absent optional field writes the old value back instead of an
// undefined one. The narrowing loses nothing as long as max fits in 32 bits, which a caller must
// keep to.
int GetNumber32(const json& obj, const char* field, const std::string& where, bool required, u64 max, u32* out,
                std::string* error) {
    u64 v = *out;
    if (GetNumber(obj, field, where, required, max, &v, error) != 0) return -1;
    *out = (u32)v;
    return 0;
}

// Has no required flag: an absent field keeps the default. Only JSON true and false are taken, not
// 1, 0 or the string "true".
int GetBool(const json& obj, const char* field, const std::string& where, bool* out, std::string* error) {
    auto it = obj.find(field);
    if (it == obj.end()) return 0;
    if (!it->is_boolean()) return Fail(error, At(where, field) + ": expected true or false");
    *out = it->get<bool>();
    return 0;
}

// Hands out a pointer into obj, not a copy, so obj must outlive its use. An absent optional list
// yields the shared static empty array, which lets callers loop without a null test.
int GetList(const json& obj, const char* field, const std::string& where, bool required, const json** out,
            std::string* error) {
    static const json kEmpty = json::array();
    auto it = obj.find(field);
    *out = &kEmpty;
    if (it == obj.end()) return required ? Fail(error, At(where, field) + ": required") : 0;
    if (!it->is_array()) return Fail(error, At(where, field) + ": expected a list");
    *out = &*it;
    return 0;
}

// ---- The description's records --------------------------------------------------------------
int ReadLun(const json& value, const std::string& where, SimLunDesc* lun, std::string* error) {
    if (CheckObject(value, where,
                    {"lun", "kind", "blocks", "devnum", "vendor", "product", "revision", "ready", "rad", "owner",
                     "defaultOwner", "replication", "failWritesWhileActive"},
                    error))
        return -1;
    // The order of the calls decides which fault is reported when a LUN has several. The owners
    // stop at SIM_NONE - 1 because CheckGroups reads an Owner of SIM_NONE as "not given", so the
    // text cannot spell that value. Whether the group exists is left to CheckGroups, which sees
    // the ports.
    if (GetNumber(value, "lun", where, true, kMaxLunId, &lun->LunId, error) ||
        GetString(value, "kind", where, true, &lun->Kind, error) ||
        GetNumber(value, "blocks", where, true, kMaxBlocks, &lun->Blocks, error) ||
        GetNumber32(value, "devnum", where, false, 0xFFFF, &lun->DevNum, error) ||
        GetString(value, "vendor", where, false, &lun->Vendor, error) ||
        GetString(value, "product", where, false, &lun->Product, error) ||
        GetString(value, "revision", where, false, &lun->Revision, error) ||
        GetNumber32(value, "defaultOwner", where, false, SIM_NONE - 1, &lun->DefaultOwner, error) ||
        GetNumber32(value, "owner", where, false, SIM_NONE - 1, &lun->Owner, error) ||
        GetNumber32(value, "replication", where, false, 0xFF, &lun->Replication, error))
        return -1;
    return GetBool(value, "ready", where, &lun->Ready, error) || GetBool(value, "rad", where, &lun->Rad, error) ||
                   GetBool(value, "failWritesWhileActive", where, &lun->FailWritesWhileActive, error)
               ? -1
               : 0;
}

// Takes the widest ranges of any family: a port byte up to 0xFF passes here, though the Corvanite
// check later allows 15 at most. A target id of 0 also passes here and is refused by CheckArrays.
int ReadPort(const json& value, const std::string& where, SimPortDesc* port, std::string* error) {
    if (CheckObject(value, where, {"name", "targetId", "director", "port", "group"}, error)) return -1;
    return GetString(value, "name", where, true, &port->Name, error) ||
                   GetNumber(value, "targetId", where, true, ~0ull, &port->TargetId, error) ||
                   GetNumber32(value, "director", where, false, 0xFF, &port->Director, error) ||
                   GetNumber32(value, "port", where, false, 0xFF, &port->PortByte, error) ||
                   GetNumber32(value, "group", where, false, kMaxGroup, &port->Group, error)
               ? -1
               : 0;
}

int ReadArray(const json& value, const std::string& where, SimArrayDesc* array, std::string* error) {
    if (CheckObject(value, where, {"name", "family", "serial", "revision", "arrayDigits", "model", "systemModel",
                                   "microcodeDate", "vendor", "modelName", "ports", "luns"},
                    error))
        return -1;
    const json *ports, *luns;
    // Only the name, the family and the two lists are required of an array in general. Fields such
    // as the serial and revision may be left out at this point; a family that depends on them
    // refuses the array in its own CheckArray, as Corvanite does for a serial that is not 12
    // digits.
    if (GetString(value, "name", where, true, &array->Name, error) ||
        GetString(value, "family", where, true, &array->Family, error) ||
        GetString(value, "serial", where, false, &array->Serial, error) ||
        GetString(value, "revision", where, false, &array->Revision, error) ||
        GetString(value, "arrayDigits", where, false, &array->ArrayDigits, error) ||
        GetNumber32(value, "model", where, false, 0xFF, &array->Model, error) ||
        GetNumber32(value, "systemModel", where, false, 0xFF, &array->SystemModel, error) ||
        GetString(value, "microcodeDate", where, false, &array->MicrocodeDate, error) ||
        GetString(value, "vendor", where, false, &array->Vendor, error) ||
        GetString(value, "modelName", where, false, &array->ModelName, error) ||
        GetList(value, "ports", where, true, &ports, error) || GetList(value, "luns", where, true, &luns, error))
        return -1;
    for (size_t i = 0; i < ports->size(); i++) {
        // The record is added first and filled in place. A failure leaves it half filled, which
        // does no harm because SimParseNetwork drops its whole local description then.
        array->Ports.emplace_back();
        if (ReadPort((*ports)[i], Index(where, "ports", i), &array->Ports.back(), error)) return -1;
    }
    for (size_t i = 0; i < luns->size(); i++) {
        array->Luns.emplace_back();
        if (ReadLun((*luns)[i], Index(where, "luns", i), &array->Luns.back(), error)) return -1;
    }
    return 0;
}

// Keeps the array and port of a "sees" entry as plain names. They are matched against the arrays
// in CheckBuses, once the arrays themselves have passed.
int ReadBus(const json& value, const std::string& where, SimBusDesc* bus, std::string* error) {
    if (CheckObject(value, where, {"bus", "name", "sees"}, error)) return -1;
    const json* sees;
    if (GetNumber32(value, "bus", where, true, SIM_NONE - 1, &bus->Bus, error) ||
        GetString(value, "name", where, false, &bus->Name, error) || GetList(value, "sees", where, true, &sees, error))
        return -1;
    for (size_t i = 0; i < sees->size(); i++) {
        std::string at = Index(where, "sees", i);
        SimSeesDesc s;
        if (CheckObject((*sees)[i], at, {"array", "port"}, error) ||
            GetString((*sees)[i], "array", at, true, &s.Array, error) ||
            GetString((*sees)[i], "port", at, true, &s.Port, error))
            return -1;
        bus->Sees.push_back(s);
    }
    return 0;
}

// ---- Checks of a whole description ----------------------------------------------------------
bool Printable(const std::string& text) {
    // Bytes above 0x7F are refused whether char is signed or not: as negative values they are
    // below 0x20, as positive ones above 0x7E. An empty text passes, so a caller that needs one
    // must test for it.
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// The lengths 8, 16 and 4 are those of the vendor, product and revision fields in standard INQUIRY
// data. Only the vendor must be present.
int CheckDiskIdentity(const SimLunDesc& lun, const std::string& where, std::string* error) {
    if (lun.Vendor.empty() || lun.Vendor.size() > 8 || !Printable(lun.Vendor))
        return Fail(error, At(where, "vendor") + ": expected 1 to 8 printable characters");
    if (lun.Product.size() > 16 || !Printable(lun.Product))
        return Fail(error, At(where, "product") + ": expected at most 16 printable characters");
    if (lun.Revision.size() > 4 || !Printable(lun.Revision))
        return Fail(error, At(where, "revision") + ": expected at most 4 printable characters");
    return 0;
}

// Port groups are numbered from 0 without gaps: every group up to the highest has a port.
int CheckGroups(const SimArrayDesc& array, const std::string& where, std::string* error) {
    std::vector<bool> used;
    for (size_t p = 0; p < array.Ports.size(); p++) {
        u32 group = array.Ports[p].Group;
        if (group > kMaxGroup)
            return Fail(error, At(Index(where, "ports", p), "group") + ": expected at most " + std::to_string(kMaxGroup));
        // The vector grows to the highest group seen, with the groups skipped on the way marked
        // unused. Ports in groups 0 and 2 give {true, false, true}, and the loop below then
        // reports that group 1 has no port.
        if (group >= used.size()) used.resize(group + 1, false);
        used[group] = true;
    }
    for (size_t g = 0; g < used.size(); g++)
        if (!used[g]) return Fail(error, At(where, "ports") + ": no port in group " + std::to_string(g));
    for (size_t i = 0; i < array.Luns.size(); i++) {
        std::string at = Index(where, "luns", i);
        const SimLunDesc& lun = array.Luns[i];
        // used.size() is at least 1 here because CheckArrays refuses an array without ports before
        // it calls this; with no ports the subtraction would wrap.
        std::string groups = "expected a port group 0 to " + std::to_string(used.size() - 1);
        // Unlike Owner, DefaultOwner has no "not given" value: it must name an existing group.
        if (lun.DefaultOwner >= used.size()) return Fail(error, At(at, "defaultOwner") + ": " + groups);
        if (lun.Owner != SIM_NONE && lun.Owner >= used.size()) return Fail(error, At(at, "owner") + ": " + groups);
    }
    return 0;
}

int CheckLuns(const SimArrayDesc& array, const SimPersonality* family, const std::string& where, std::string* error) {
    if (array.Luns.empty()) return Fail(error, At(where, "luns") + ": at least one LUN is needed");
    std::map<u64, size_t> ids;
    for (size_t i = 0; i < array.Luns.size(); i++) {
        const SimLunDesc& lun = array.Luns[i];
        std::string at = Index(where, "luns", i);
        // The kind is judged by the array's family, so the message lists that family's own kinds,
        // from a list ended by a null pointer. For a Corvanite array it ends in "(volume, vcmdb,
        // disk)".
        if (SimPersonalityFor(family, lun.Kind) == nullptr) {
            std::string kinds;
            for (const char* const* k = family->Kinds; *k; k++) kinds += std::string(*k) + ", ";
            return Fail(error, At(at, "kind") + ": \"" + lun.Kind + "\" is not a LUN kind of a " + family->Name +
                                   " array (" + kinds + "disk)");
        }
        if (lun.LunId > kMaxLunId)
            return Fail(error, At(at, "lun") + ": expected at most " + std::to_string(kMaxLunId));
        // emplace leaves an existing entry as it is, so on a duplicate the iterator points to the
        // earlier LUN and the message can name its index. The other duplicate checks below work
        // the same way.
        auto [it, fresh] = ids.emplace(lun.LunId, i);
        if (!fresh) return Fail(error, At(at, "lun") + ": the LUN id of luns[" + std::to_string(it->second) + "] too");
        // ReadLun sets only the upper limit, so a size of 0 blocks is first refused here.
        if (lun.Blocks == 0 || lun.Blocks > kMaxBlocks)
            return Fail(error, At(at, "blocks") + ": expected 1 to " + std::to_string(kMaxBlocks));
        if (lun.Kind == "disk" && CheckDiskIdentity(lun, at, error)) return -1;
    }
    return 0;
}

int CheckArrays(const SimNetworkDesc& desc, std::string* error) {
    if (desc.Arrays.empty()) return Fail(error, "arrays: at least one array is needed");
    // These maps live across the loop because array names, serials and target ids must be unique
    // in the whole network. Port names need to be unique only within their array, so portNames
    // starts afresh for each one.
    std::map<std::string, size_t> names, serials;
    std::map<u64, std::string> targets;
    for (size_t i = 0; i < desc.Arrays.size(); i++) {
        const SimArrayDesc& array = desc.Arrays[i];
        std::string where = Index("", "arrays", i);
        if (array.Name.empty()) return Fail(error, At(where, "name") + ": required");
        auto [name, freshName] = names.emplace(array.Name, i);
        if (!freshName)
            return Fail(error, At(where, "name") + ": \"" + array.Name + "\" names arrays[" +
                                   std::to_string(name->second) + "] too");
        const SimPersonality* family = SimFindFamily(array.Family);
        if (family == nullptr)
            return Fail(error, At(where, "family") + ": unknown family \"" + array.Family + "\" (known: " +
                                   SimFamilyNames() + ")");
        // Arrays without a serial are left out of the comparison; otherwise two of them would
        // clash on the empty string.
        if (!array.Serial.empty()) {
            auto [serial, freshSerial] = serials.emplace(array.Serial, i);
            if (!freshSerial)
                return Fail(error, At(where, "serial") + ": the serial of arrays[" + std::to_string(serial->second) +
                                       "] too");
        }
        if (array.Ports.empty()) return Fail(error, At(where, "ports") + ": at least one port is needed");
        std::map<std::string, size_t> portNames;
        for (size_t p = 0; p < array.Ports.size(); p++) {
            const SimPortDesc& port = array.Ports[p];
            std::string at = Index(where, "ports", p);
            if (port.Name.empty()) return Fail(error, At(at, "name") + ": required");
            auto [pn, freshPort] = portNames.emplace(port.Name, p);
            if (!freshPort)
                return Fail(error, At(at, "name") + ": \"" + port.Name + "\" names ports[" +
                                       std::to_string(pn->second) + "] too");
            if (port.TargetId == 0) return Fail(error, At(at, "targetId") + ": expected a nonzero target id");
            // Stores the path of the port rather than its index, since the clash may be with
            // another array: "the target id of arrays[0].ports[1] too".
            auto [t, freshTarget] = targets.emplace(port.TargetId, at);
            if (!freshTarget) return Fail(error, At(at, "targetId") + ": the target id of " + t->second + " too");
        }
        if (CheckLuns(array, family, where, error) || CheckGroups(array, where, error)) return -1;
        // The family's own rules come last, on an array that has passed the general ones.
        // Corvanite, for example, limits device numbers to 0xFFF below revision 5568; the built-in
        // array has revision 5670, so its device number 0x1123 passes.
        if (family->CheckArray && family->CheckArray(array, where, error)) return -1;
    }
    return 0;
}

// Runs after CheckArrays, whose unique array names mean that a name matches one array at most. A
// network without host buses passes.
int CheckBuses(const SimNetworkDesc& desc, std::string* error) {
    std::map<u32, size_t> numbers;
    for (size_t b = 0; b < desc.Buses.size(); b++) {
        const SimBusDesc& bus = desc.Buses[b];
        std::string where = Index("", "hostBuses", b);
        if (bus.Bus == SIM_NONE) return Fail(error, At(where, "bus") + ": expected a bus number");
        auto [n, fresh] = numbers.emplace(bus.Bus, b);
        if (!fresh)
            return Fail(error,
                        At(where, "bus") + ": the bus number of hostBuses[" + std::to_string(n->second) + "] too");
        // Kept per bus: one bus may not list the same array port twice, but several buses may see
        // it, as hba0 and hba1 both see FA-7A in the built-in text.
        std::map<std::pair<std::string, std::string>, size_t> seen;
        for (size_t s = 0; s < bus.Sees.size(); s++) {
            const SimSeesDesc& sees = bus.Sees[s];
            std::string at = Index(where, "sees", s);
            const SimArrayDesc* array = nullptr;
            for (const SimArrayDesc& a : desc.Arrays)
                if (a.Name == sees.Array) array = &a;
            if (array == nullptr) return Fail(error, At(at, "array") + ": no array \"" + sees.Array + "\"");
            bool found = false;
            for (const SimPortDesc& p : array->Ports) found = found || p.Name == sees.Port;
            if (!found)
                return Fail(error, At(at, "port") + ": no port \"" + sees.Port + "\" on array \"" + sees.Array + "\"");
            auto [prev, freshSees] = seen.emplace(std::make_pair(sees.Array, sees.Port), s);
            if (!freshSees)
                return Fail(error, at + ": the array port of sees[" + std::to_string(prev->second) + "] again");
        }
    }
    return 0;
}

}  // namespace

int SimParseNetwork(const std::string& text, SimNetworkDesc* desc, std::string* error) {
    json root;
    // Only the parsing needs the try block. The Read functions test the type of a value before
    // they convert it, and report a wrong one through error instead of an exception.
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        // Malformed text, and numbers no type holds (1e999), are both refused here.
        return Fail(error, std::string("network description: not valid JSON (") + e.what() + ")");
    }
    SimNetworkDesc parsed;
    const json *buses, *arrays;
    if (CheckObject(root, "", {"hostBuses", "arrays"}, error) || GetList(root, "hostBuses", "", false, &buses, error) ||
        GetList(root, "arrays", "", true, &arrays, error))
        return -1;
    for (size_t i = 0; i < arrays->size(); i++) {
        parsed.Arrays.emplace_back();
        if (ReadArray((*arrays)[i], Index("", "arrays", i), &parsed.Arrays.back(), error)) return -1;
    }
    for (size_t i = 0; i < buses->size(); i++) {
        parsed.Buses.emplace_back();
        if (ReadBus((*buses)[i], Index("", "hostBuses", i), &parsed.Buses.back(), error)) return -1;
    }
    // *desc is assigned only after this check, so a refused text leaves the caller's description
    // as it was.
    if (SimCheckNetwork(parsed, error)) return -1;
    *desc = std::move(parsed);
    return 0;
}

int SimLoadNetworkFile(const char* path, SimNetworkDesc* desc, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, std::string(path) + ": cannot read: " + std::strerror(errno));
    // An empty file is not caught here; it gives an empty text, which the parser then refuses as
    // invalid JSON.
    std::ostringstream text;
    text << in.rdbuf();
    // On failure the path is put in front of the text, so a message reads like "net.json:
    // arrays[0].name: required".
    if (SimParseNetwork(text.str(), desc, error) == 0) return 0;
    *error = std::string(path) + ": " + *error;
    return -1;
}

// Arrays go first because the bus check looks up their names. It can also be called on a
// description built in code, which is why limits the readers already apply are tested again.
int SimCheckNetwork(const SimNetworkDesc& desc, std::string* error) {
    return CheckArrays(desc, error) || CheckBuses(desc, error) ? -1 : 0;
}

void SimCorvaniteNasNetwork(SimNetworkDesc* desc) {
    // The text is dropped. If parsing failed, desc would simply keep its former content.
    std::string error;
    SimParseNetwork(SimCorvaniteNasNetworkText, desc, &error);  // a test pins that it parses
}

void SimCorvaniteVolumeNetwork(SimNetworkDesc* desc) {
    SimCorvaniteNasNetwork(desc);
    for (SimArrayDesc& array : desc->Arrays) {
        // rfind with position 0 can match only at the start, so this is a prefix test. It takes
        // out LUNs 6, 7 and 8 of the built-in array and leaves 0 to 5, among them the plain disk
        // and the vcmdb LUN.
        std::erase_if(array.Luns, [](const SimLunDesc& lun) { return lun.Kind.rfind("brantor", 0) == 0; });
    }
}

// The high-end network, with each new family's arrays joined to its host buses.
void SimDefaultNetwork(SimNetworkDesc* desc) {
    // Must come first: it replaces the whole description, so anything joined before it would be
    // lost.
    SimCorvaniteNasNetwork(desc);
    SimMeridaneJoinDefault(desc);
    SimLamJoinNetwork(desc);
    SimHphsxJoinNetwork(desc);
}
