#pragma once
// What the fuzz targets share: how a finding is reported, and the main() that runs a
// bounded loop of generated inputs under CTest when the target is not built for libFuzzer.
//
// A target defines LLVMFuzzerTestOneInput (the libFuzzer entry point; also what the loop
// calls) and, outside libFuzzer builds, a generator that makes inputs the code under test
// has something to say about. A finding prints the input in hex, so that it can be replayed
// as a fixed case, and aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(const std::uint8_t *data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t k = 0; k < size; ++k) {
        out += digits[data[k] >> 4];
        out += digits[data[k] & 0x0F];
    }
    return out;
}

/// The input being run, for the report of a finding.
struct Current
{
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
};

inline Current &current()
{
    static Current c;
    return c;
}

[[noreturn]] inline void finding(const char *what, const std::string &detail = {})
{
    std::fprintf(stderr, "finding: %s\n%s\ninput (hex): %s\n", what, detail.c_str(),
                 hex(current().data, current().size).c_str());
    std::abort();
}

/// Marks the input LLVMFuzzerTestOneInput is running.
class Running
{
public:
    Running(const std::uint8_t *data, std::size_t size) { current() = {data, size}; }
    ~Running() { current() = {}; }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
};

inline Bytes fromHex(const char *text)
{
    Bytes out;
    for (const char *p = text; p[0] != 0 && p[1] != 0; p += 2) {
        const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        out.push_back(static_cast<std::uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
    }
    return out;
}

/// Runs the fixed cases (inputs that once found a fault, in hex), then `iterations`
/// generated inputs: target [iterations] [seed].
template <typename Generate>
int runLoop(int argc, char *argv[], const std::vector<const char *> &fixedCases, Generate generate,
            long defaultIterations)
{
    const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : defaultIterations;
    const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20261216;
    for (const char *fixed : fixedCases) {
        const Bytes input = fromHex(fixed);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu fixed cases, %ld inputs from seed %lu\n", fixedCases.size(), iterations, seed);
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    for (long i = 0; i < iterations; ++i) {
        const Bytes input = generate(random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("no findings\n");
    return 0;
}

} // namespace fuzz
