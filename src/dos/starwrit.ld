/* SPDX-License-Identifier: GPL-2.0-or-later */
/* The DOS executable's layout, and its MZ header written by the linker.

   File: a 32-byte header, then the code segment, then the data segment, each starting on a
   paragraph. Both segments are addressed from offset 0: CS is the load segment, SS (and so
   DS and ES) the load segment plus the code's paragraphs. The zeroed data and the stack
   follow the data past the end of the file; the header asks DOS for them as extra
   paragraphs. No relocations: DOS relocates the header's CS and SS itself. */

OUTPUT_FORMAT("elf32-i386")
ENTRY(_start)

STACK_BYTES = 6144;
HEADER_BYTES = 32;
PSP_BYTES = 256;
/* What the intro leaves itself after its memory resize, PSP included. */
KEPT_BYTES = 82000;

SECTIONS
{
    .header 0 : AT(0) {
        SHORT(0x5A4D)                                   /* "MZ" */
        SHORT(__file_bytes % 512)                       /* bytes in the last page */
        SHORT((__file_bytes + 511) / 512)               /* 512-byte pages */
        SHORT(0)                                        /* relocations */
        SHORT(HEADER_BYTES / 16)                        /* header paragraphs */
        SHORT(__extra_paragraphs)                       /* at least this much more */
        SHORT(0xFFFF)                                   /* and as much as there is */
        SHORT(__data_paragraph)                         /* SS, from the load segment */
        SHORT(__stack_top)                              /* SP */
        SHORT(0)                                        /* checksum, unused */
        SHORT(_start)                                   /* IP */
        SHORT(0)                                        /* CS, from the load segment */
        SHORT(0x1C)                                     /* relocation table offset */
        SHORT(0)                                        /* overlay number */
        . = HEADER_BYTES;
    }

    .text 0 : AT(HEADER_BYTES) {
        KEEP(*(.startup))
        *(.text .text.*)
        . = ALIGN(16);
    }
    __data_paragraph = SIZEOF(.text) / 16;

    .data 0 : AT(HEADER_BYTES + SIZEOF(.text)) {
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array .ctors))
        __init_array_end = .;
        . = ALIGN(16);
    }
    __file_bytes = HEADER_BYTES + SIZEOF(.text) + SIZEOF(.data);

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
        . = ALIGN(16);
        . += STACK_BYTES;
        __stack_top = .;
    }
    __extra_paragraphs = SIZEOF(.bss) / 16;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors) }
}

ASSERT(SIZEOF(.text) <= 65536, "the code does not fit its 64 KB segment")
ASSERT(__stack_top <= 65536, "data, zeroed data and stack do not fit one 64 KB segment")
ASSERT(PSP_BYTES + SIZEOF(.text) + __stack_top <= KEPT_BYTES,
       "the program needs more than the memory it keeps after its resize")
