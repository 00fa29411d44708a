// Programs that check-arm1176 must refuse, one fault each, chosen by
// PROBE_* when compiled: the check is only worth its pass if it fails these.
//   PROBE_V7_CODE    compiled for ARMv7 (a build flag gone wrong)
//   PROBE_HIDDEN_V7  ARMv6 attributes, yet an ARMv7 barrier in its code
//   PROBE_THUMB2     a 32-bit Thumb-2 instruction
//   PROBE_DYNAMIC    linked with the C library of the build machine
// Never run: the instructions only have to be in the code.

#if defined(PROBE_HIDDEN_V7)
void probe() {
    asm volatile(".inst 0xf57ff05b"); // dmb ish
}
#elif defined(PROBE_THUMB2)
asm(".text\n.thumb\nprobe_thumb2:\n.inst.w 0xf8d10004\n.arm\n"); // ldr.w r0, [r1, #4]
#endif

int main(int argc, char **) {
    // Something the compiler emits ARMv7 instructions for: a bit-field
    // extract (ubfx) and a large constant (movw/movt).
    return (argc >> 3 & 0x1f) == 7 ? 0x12345678 : 0;
}
