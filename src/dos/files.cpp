// SPDX-License-Identifier: GPL-2.0-or-later
// The DOS handle calls the program uses: create (truncating), write, close, delete, and the
// open, seek and read that bring a file into memory allocated from DOS.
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

int open_file(const char* name) {
    std::uint16_t ax = 0x3D00;  // read only
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "d"(offset_of(name)) : "memory");
    return failed ? -1 : ax;
}

std::uint32_t file_length(int handle) {
    // Seek to the end from offset 0 (DX:AX is the new position), then back to the start.
    std::uint16_t ax = 0x4202;
    std::uint16_t dx = 0;
    bool failed;
    asm volatile("int $0x21"
                 : "+a"(ax), "+d"(dx), "=@ccc"(failed)
                 : "b"(static_cast<std::uint16_t>(handle)), "c"(std::uint16_t{0})
                 : "memory");
    const std::uint32_t length = failed ? 0 : static_cast<std::uint32_t>(dx) << 16 | ax;
    ax = 0x4200;
    dx = 0;
    asm volatile("int $0x21"
                 : "+a"(ax), "+d"(dx)
                 : "b"(static_cast<std::uint16_t>(handle)), "c"(std::uint16_t{0})
                 : "cc", "memory");
    return length;
}

std::uint16_t read_file_far(int handle, std::uint16_t segment, std::uint16_t count) {
    // DOS reads to DS:DX, so DS points at the block for the call; nothing else touches
    // memory meanwhile.
    std::uint16_t ax = 0x3F00;
    bool failed;
    asm volatile("pushw %%ds\n\tmovw %w[seg], %%ds\n\tint $0x21\n\tpopw %%ds"
                 : "+a"(ax), "=@ccc"(failed)
                 : "b"(static_cast<std::uint16_t>(handle)), "c"(count), "d"(std::uint16_t{0}), [seg] "S"(segment)
                 : "memory");
    return failed ? 0 : ax;
}

std::uint16_t allocate_paragraphs(std::uint16_t paragraphs) {
    std::uint16_t ax = 0x4800;
    std::uint16_t bx = paragraphs;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(failed) : : "memory");
    return failed ? 0 : ax;
}

void free_paragraphs(std::uint16_t segment) {
    std::uint16_t ax = 0x4900;
    asm volatile("pushw %%es\n\tmovw %w[seg], %%es\n\tint $0x21\n\tpopw %%es"
                 : "+a"(ax)
                 : [seg] "r"(segment)
                 : "cc", "memory");
}

}  // namespace dos
