// The storage network's description file: any text, and a network built from whatever the
// reader accepts.
#include <string>

#include "torv_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    std::string text(reinterpret_cast<const char*>(input), size);
    SimNetworkDesc desc;
    std::string error;
    if (SimParseNetwork(text, &desc, &error) != 0) {
        return 0;
    }
    if (SimNetwork* network = SimCreateNetwork(desc, &error)) {
        SimListPaths(network);
        SimDestroyNetwork(network);
    }
    return 0;
}
