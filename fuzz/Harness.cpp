#include "Harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzzing {

void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace fuzzing

namespace {

// Every example in the target's seed folder must decode: a target whose parser refuses its own valid inputs
// would otherwise fuzz nothing but the first check, and say nothing about it.
void checkSeeds(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const kelderin::Bytes input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (!fuzzing::fuzzOne(input)) fuzzing::fail("the seed " + entry.path().string() + " does not decode");
        ++count;
    }
    if (count == 0) fuzzing::fail("no seeds in " + folder.string());
    std::fprintf(stderr, "%zu seeds decode\n", count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    checkSeeds(OSTREL_FUZZ_SEEDS);  // the target's seed folder, set by the build
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::fuzzOne(kelderin::ByteView(data, size));
    return 0;
}
