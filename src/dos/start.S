// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up of the DOS executable, and the block moves the compiler calls.
//
// DOS enters with CS:IP and SS:SP from the EXE header (both relocated to the load segment)
// and DS = ES = the PSP. The code segment comes first in the image and the data segment
// (constants, data, then the zeroed data and the stack) follows it; the header's SS is the
// data segment, so DS and ES are set from it. The compiler's 16-bit code addresses through
// 32-bit registers, so ESP's upper half must be zero.
    .code16

    .section .startup, "ax"
    .globl _start
_start:
    cli
    movw %ss, %ax
    movw %es, %bx           // the PSP
    movw %ax, %ds
    movw %ax, %es
    movl $__stack_top, %esp
    sti
    cld

    // Zero the data DOS left in the memory past the image, then keep the PSP there.
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    movw %bx, dos_psp_segment

    // FS: the VGA frame buffer, GS: the colour text screen, for the whole run.
    movw $0xA000, %ax
    movw %ax, %fs
    movw $0xB800, %ax
    movw %ax, %gs

    xorl %ebx, %ebx
    movw $__init_array_start, %bx
1:  cmpw $__init_array_end, %bx
    jae 2f
    calll *(%ebx)
    addw $4, %bx
    jmp 1b
2:
    // Ctrl+C and Ctrl+Break, which DOS checks in its console calls, come to break_handler.
    // DOS puts the PSP's copy of the vector back when the program ends.
    pushw %ds
    movw %cs, %ax
    movw %ax, %ds
    movw $break_handler, %dx
    movw $0x2523, %ax
    int $0x21
    popw %ds

    calll _ZN5shell10intro_mainEv
    movw $0x4C00, %ax       // the intro ends with its own exit call; this is a safety net
    int $0x21

// DOS calls INT 23h on the program's own stack, with DS wherever the interrupted call had
// it; dos_on_break cleans up and ends the program, so nothing here returns.
break_handler:
    movw %ss, %ax
    movw %ax, %ds
    movw %ax, %es
    movzwl %sp, %esp
    cld
    calll dos_on_break
    movw $0x4C82, %ax
    int $0x21

    .text

// void* memmove(void* dst, const void* src, size_t n): backwards when the blocks overlap
// with the destination above the source. It is memcpy too: blocks that do not overlap copy
// the same either way.
    .globl memcpy
    .globl memmove
memcpy:
memmove:
    pushl %esi
    pushl %edi
    movl 12(%esp), %edi
    movl 16(%esp), %esi
    movl 20(%esp), %ecx
    movl %edi, %eax
    cmpl %esi, %edi
    jbe 1f
    leal -1(%esi,%ecx), %esi
    leal -1(%edi,%ecx), %edi
    std
    rep movsb
    cld
    jmp 2f
1:  rep movsb
2:  popl %edi
    popl %esi
    retl

// void* memset(void* dst, int c, size_t n)
    .globl memset
memset:
    pushl %edi
    movl 8(%esp), %edi
    movl 12(%esp), %eax
    movl 16(%esp), %ecx
    rep stosb
    movl 8(%esp), %eax
    popl %edi
    retl

    .bss
    .globl dos_psp_segment
    .p2align 1
dos_psp_segment:
    .skip 2
