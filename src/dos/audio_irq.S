// SPDX-License-Identifier: GPL-2.0-or-later
// The music's interrupt handlers. IRQ 0 fires once a sample: it sends the next byte of the
// ring to the chosen device, passes the BIOS its own tick at 18.2 Hz, and when the ring runs
// low and no mix is under way, mixes more on a stack of its own with interrupts enabled (so
// the samples keep coming while it mixes). The Sound Blaster's line gets a handler that
// acknowledges the card, should it ever raise its interrupt.
//
// The ring and its positions are shared with the C++ side (dos/audio.h); everything here is
// reached through DS, which the handler loads from the copy kept in the code segment.
    .code16
    .text

    .set RING_MASK, 1023
    .set DEVICE_SB, 3
    .set DEVICE_SPEAKER, 4

// void dos_audio_install(void): keeps DS for the handlers and installs them (vectors saved
// to dos_audio_old_timer / dos_audio_old_sb, the SB one only when dos_audio_sb_vector is set).
    .globl dos_audio_install
dos_audio_install:
    pushl %ebx
    pushw %es
    movw %ds, %cs:isr_ds
    movw $0x3508, %ax
    int $0x21
    movw %bx, dos_audio_old_timer
    movw %es, dos_audio_old_timer+2
    movw %bx, %cs:old_timer
    movw %es, %cs:old_timer+2
    movb dos_audio_sb_vector, %al
    testb %al, %al
    jz 1f
    movb $0x35, %ah
    int $0x21
    movw %bx, dos_audio_old_sb
    movw %es, dos_audio_old_sb+2
1:  popw %es
    pushw %ds
    movw %cs, %ax
    movw %ax, %ds
    movw $timer_isr, %dx
    movw $0x2508, %ax
    int $0x21
    popw %ds
    movb dos_audio_sb_vector, %al
    testb %al, %al
    jz 2f
    pushw %ds
    movw %cs, %dx
    movw %dx, %ds
    movw $sb_isr, %dx
    movb $0x25, %ah
    int $0x21
    popw %ds
2:  popl %ebx
    retl

// void dos_audio_restore(void): puts the saved vectors back.
    .globl dos_audio_restore
dos_audio_restore:
    pushl %esi
    pushl %edi
    pushw %ds
    movw dos_audio_old_timer, %dx
    movw dos_audio_old_timer+2, %ax
    movb dos_audio_sb_vector, %cl
    movw dos_audio_old_sb, %si
    movw dos_audio_old_sb+2, %di
    movw %ax, %ds
    movw $0x2508, %ax
    int $0x21
    popw %ds
    testb %cl, %cl
    jz 1f
    pushw %ds
    movw %si, %dx
    movw %di, %ds
    movb %cl, %al
    movb $0x25, %ah
    int $0x21
    popw %ds
1:  popl %edi
    popl %esi
    retl

isr_ds:
    .word 0
old_timer:
    .word 0, 0

timer_isr:
    pushw %ax
    pushw %bx
    pushw %dx
    pushw %ds
    movw %cs:isr_ds, %ax
    movw %ax, %ds

    incw dos_audio_samples
    // The next byte, or the last one again when the ring is empty.
    movw dos_audio_play, %bx
    cmpw dos_audio_fill, %bx
    je 1f
    movb dos_audio_ring(%bx), %al
    movb %al, dos_audio_last
    incw %bx
    andw $RING_MASK, %bx
    movw %bx, dos_audio_play
1:  movb dos_audio_last, %al
    movw dos_audio_port, %dx
    testw %dx, %dx
    jz 5f                       // no such port: the song goes on unheard
    cmpb $DEVICE_SB, dos_audio_device
    je 3f
    cmpb $DEVICE_SPEAKER, dos_audio_device
    je 4f
    outb %al, %dx               // the parallel port's DAC
    // Both strobe lines of the control port pulsed: a stereo DAC on one port latches the byte
    // into its two channels with them; a plain one ignores them (no printer is attached).
    addw $2, %dx
    movb $0x03, %al
    outb %al, %dx
    movb $0x00, %al
    outb %al, %dx
    jmp 5f
3:  // Sound Blaster direct DAC: command 10h, then the byte, each when the write buffer is free
    // (bit 7 of base+0Ch clear). The wait is bounded: a missing card must not hang the PC.
    movb %al, %ah
    addw $0x0C, %dx
    movw $256, %bx
6:  inb %dx, %al
    testb $0x80, %al
    jz 7f
    decw %bx
    jnz 6b
7:  movb $0x10, %al
    outb %al, %dx
    movw $256, %bx
8:  inb %dx, %al
    testb $0x80, %al
    jz 9f
    decw %bx
    jnz 8b
9:  movb %ah, %al
    outb %al, %dx
    jmp 5f
4:  // PC speaker: the byte is the count of timer channel 2 (mode 0), the time the speaker is
    // held low this sample.
    outb %al, %dx

5:  // The BIOS tick, every 65,536 timer counts as at its own rate; its handler sends the end
    // of interrupt. Otherwise we send it.
    movw dos_audio_divisor, %ax
    addw %ax, dos_audio_tick_counts
    jnc 2f
    pushfw
    lcallw *%cs:old_timer
    jmp 10f
2:  movb $0x20, %al
    outb %al, $0x20
10:
    cmpb $0, dos_audio_mixing
    jne 11f
    movw dos_audio_fill, %ax
    subw dos_audio_play, %ax
    andw $RING_MASK, %ax
    cmpw dos_audio_low_water, %ax
    jae 11f

    // Mix on our own stack, in our data segment, with the module's segment in GS.
    movb $1, dos_audio_mixing
    movw %ss, saved_ss
    movl %esp, saved_esp
    movw %ds, %ax
    movw %ax, %ss
    movl $mix_stack_top, %esp
    pushal
    pushw %es
    pushw %fs
    pushw %gs
    movw %ax, %es
    movw dos_audio_module_segment, %ax
    movw %ax, %gs
    cld
    sti
    calll dos_audio_mix
    cli
    popw %gs
    popw %fs
    popw %es
    popal
    movw saved_ss, %ss
    movl saved_esp, %esp
    movb $0, dos_audio_mixing

11: popw %ds
    popw %dx
    popw %bx
    popw %ax
    iret

sb_isr:
    pushw %ax
    pushw %dx
    pushw %ds
    movw %cs:isr_ds, %ax
    movw %ax, %ds
    movw dos_audio_port, %dx
    addw $0x0E, %dx
    inb %dx, %al                // the card's acknowledge
    movb $0x20, %al
    outb %al, $0x20
    popw %ds
    popw %dx
    popw %ax
    iret

    .bss
    .p2align 2
saved_esp:
    .skip 4
saved_ss:
    .skip 2
    .p2align 4
mix_stack:
    .skip 1536
mix_stack_top:
