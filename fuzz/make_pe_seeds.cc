// Writes the PE seeds of fuzz_file_version into the folder given: images made
// by the tests' PE fixture, well-formed and with some of its flaws.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/platform/pe_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_pe_seeds FOLDER\n");
        return 2;
    }
    using petest::PeFlaw;
    using petest::PeFormat;
    struct Seed {
        const char* name;
        PeFormat format;
        PeFlaw flaw;
    };
    const Seed seeds[] = {
        {"pe32", PeFormat::Pe32, PeFlaw::None},
        {"pe32plus", PeFormat::Pe32Plus, PeFlaw::None},
        {"self-referencing-directory", PeFormat::Pe32, PeFlaw::SelfReferencingDirectory},
        {"block-length-beyond-data", PeFormat::Pe32Plus, PeFlaw::BlockLengthBeyondData},
    };
    for (const Seed& seed : seeds) {
        const std::string image = petest::MakePeImage(seed.format, {1, 2, 3, 4}, {5, 6, 7, 8}, seed.flaw);
        std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary | std::ios::trunc);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
        if (!out) return 1;
    }
    return 0;
}
