// Another process on the same registry store, for the tests that share one between processes:
//   registry_peer FILE get KEY NAME            prints "<type> <hex bytes>", "NO_KEY" or "NO_VALUE"
//   registry_peer FILE set-dword KEY NAME N    writes a REG_DWORD
//   registry_peer FILE fill KEY PREFIX COUNT   writes PREFIX0 .. PREFIX<COUNT-1> as DWORDs 0 ..
// Exits 0 when everything it was asked to do succeeded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry/registry_store.h"

namespace {

int Get(const char* key, const char* name)
{
    u32 type = 0;
    u32 size = 0;
    int answer = TorvRegQueryValue(key, name, &type, nullptr, &size);
    std::string bytes(size, '\0');
    if (answer == TORV_REG_OK)
        answer = TorvRegQueryValue(key, name, &type, bytes.data(), &size);
    if (answer == TORV_REG_NO_KEY || answer == TORV_REG_NO_VALUE) {
        std::printf("%s\n", answer == TORV_REG_NO_KEY ? "NO_KEY" : "NO_VALUE");
        return 0;
    }
    if (answer != TORV_REG_OK)
        return 1;
    std::printf("%u ", type);
    for (unsigned char c : bytes)
        std::printf("%02x", c);
    std::printf("\n");
    return 0;
}

int Fill(const char* key, const char* prefix, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        std::string name = std::string(prefix) + std::to_string(i);
        if (TorvRegSetDword(key, name.c_str(), i) != TORV_REG_OK)
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || TorvRegStoreOpen(argv[1]) != TORV_REG_OK)
        return 2;
    std::string command = argv[2];
    int result = 2;
    if (command == "get" && argc == 5)
        result = Get(argv[3], argv[4]);
    else if (command == "set-dword" && argc == 6)
        result = TorvRegSetDword(argv[3], argv[4], static_cast<u32>(std::strtoul(argv[5], nullptr, 0))) == TORV_REG_OK ? 0 : 1;
    else if (command == "fill" && argc == 6)
        result = Fill(argv[3], argv[4], static_cast<u32>(std::strtoul(argv[5], nullptr, 0)));
    TorvRegStoreClose();
    return result;
}
