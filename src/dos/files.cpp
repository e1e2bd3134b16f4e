// The DOS handle calls the program uses: create (truncating), write, close, delete.
#include "dos/dos.h"

namespace dos {

int create_file(const char* name) {
    std::uint16_t ax = 0x3C00;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "c"(std::uint16_t{0}), "d"(offset_of(name)) : "memory");
    return failed ? -1 : ax;
}

std::uint16_t write_file(int handle, const void* data, std::uint16_t count) {
    std::uint16_t ax = 0x4000;
    bool failed;
    asm volatile("int $0x21"
                 : "+a"(ax), "=@ccc"(failed)
                 : "b"(static_cast<std::uint16_t>(handle)), "c"(count), "d"(offset_of(data))
                 : "memory");
    return failed ? 0 : ax;
}

void close_file(int handle) {
    std::uint16_t ax = 0x3E00;
    asm volatile("int $0x21" : "+a"(ax) : "b"(static_cast<std::uint16_t>(handle)) : "cc", "memory");
}

void delete_file(const char* name) {
    std::uint16_t ax = 0x4100;
    asm volatile("int $0x21" : "+a"(ax) : "d"(offset_of(name)) : "cc", "memory");
}

}  // namespace dos
