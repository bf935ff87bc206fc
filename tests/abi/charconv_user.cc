// Part of a program linked with the archive: code of its own that instantiates the same
// inline std:: templates as the library (<charconv> integers), in COMDAT groups of the same
// names as the library's.
#include <charconv>
#include <cstddef>

std::size_t abi_program_formats(char *buffer, std::size_t size, unsigned value);

std::size_t abi_program_formats(char *buffer, std::size_t size, unsigned value) {
    const std::to_chars_result result = std::to_chars(buffer, buffer + size, value);
    return static_cast<std::size_t>(result.ptr - buffer);
}
