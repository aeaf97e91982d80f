// Fuzz target: the JSON reader takes any bytes without a sanitizer finding, names errors at
// offsets inside the input and agrees with nlohmann-json on every document both accept.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzcheck::check_against_second_reader(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
