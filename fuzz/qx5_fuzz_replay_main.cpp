// Replays corpus files through a fuzz target's entry point once each, without libFuzzer: the
// test build runs every committed input under its sanitizers, so a fixed finding stays fixed.
// Arguments are files or directories (whose regular files are replayed in name order).
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            std::vector<fs::path> found;
            for (const auto &entry : fs::directory_iterator(argv[i], ec))
                if (entry.is_regular_file()) found.push_back(entry.path());
            std::sort(found.begin(), found.end());
            inputs.insert(inputs.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(argv[i], ec)) {
            inputs.push_back(argv[i]);
        } else {
            fprintf(stderr, "replay: %s is neither a file nor a directory\n", argv[i]);
            return 2;
        }
    }
    // An empty corpus would make the replay pass without testing anything.
    if (inputs.empty()) {
        fprintf(stderr, "replay: no input files\n");
        return 2;
    }
    for (const fs::path &path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 2;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An exact-size heap copy, so that a read past the input is caught as libFuzzer catches it.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        printf("replay: %s\n", path.c_str());
        fflush(stdout);
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
    }
    printf("replay: %zu inputs, no finding\n", inputs.size());
    return 0;
}
