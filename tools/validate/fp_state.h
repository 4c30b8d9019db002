#pragma once

// The processor's floating-point control register as a host sees it around a
// plug-in call: the control bits a plug-in must leave as it found them, and the
// denormal-operand trap used to catch subnormal arithmetic (x86 only: the ARM
// floating-point units have no such trap).

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace vexlo::validate {

#if defined(__x86_64__) || defined(__i386__)
inline constexpr const char* kControlRegisterName = "MXCSR";
inline constexpr int kControlDigits = 4; // hex digits shown
// Rounding, masks, flush-to-zero and denormals-are-zero; the sticky flags (bits 0-5) are
// results of arithmetic and may change.
inline constexpr uint32_t kControlBits = 0xffc0u;
inline constexpr uint32_t kFlushBits = 0x8040u;
inline constexpr bool kHasDenormalTrap = true;
inline uint32_t readControl() {
    __asm__ __volatile__("" : : : "memory");
    return _mm_getcsr();
}
inline void writeControl(uint32_t value) {
    _mm_setcsr(value);
    __asm__ __volatile__("" : : : "memory");
}
// Clears the sticky flags and unmasks the denormal-operand exception (DM, bit 8).
inline uint32_t withDenormalTrap(uint32_t value) {
    return (value & ~0x013fu);
}
#elif defined(__aarch64__)
inline constexpr const char* kControlRegisterName = "FPCR";
inline constexpr int kControlDigits = 8;
// Trap enables, flush-to-zero (both halves), default NaN, rounding; the flags live in FPSR.
inline constexpr uint32_t kControlBits = 0x07ff9f00u;
inline constexpr uint32_t kFlushBits = 0x1000000u;
inline constexpr bool kHasDenormalTrap = false;
inline uint32_t readControl() {
    uint64_t value;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(value) : : "memory");
    return static_cast<uint32_t>(value);
}
inline void writeControl(uint32_t value) {
    const uint64_t wide = value;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(wide) : "memory");
}
inline uint32_t withDenormalTrap(uint32_t value) {
    return value;
}
#elif defined(__arm__)
inline constexpr const char* kControlRegisterName = "FPSCR";
inline constexpr int kControlDigits = 8;
// Trap enables, flush-to-zero, default NaN, rounding, vector length and stride; the
// condition and cumulative flags may change.
inline constexpr uint32_t kControlBits = 0x07f79f00u;
inline constexpr uint32_t kFlushBits = 0x1000000u;
inline constexpr bool kHasDenormalTrap = false;
inline uint32_t readControl() {
    uint32_t value;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(value) : : "memory");
    return value;
}
inline void writeControl(uint32_t value) {
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"(value) : "memory");
}
inline uint32_t withDenormalTrap(uint32_t value) {
    return value;
}
#else
inline constexpr const char* kControlRegisterName = "floating-point control register";
inline constexpr int kControlDigits = 8;
inline constexpr uint32_t kControlBits = 0;
inline constexpr uint32_t kFlushBits = 0;
inline constexpr bool kHasDenormalTrap = false;
inline uint32_t readControl() {
    return 0;
}
inline void writeControl(uint32_t) {}
inline uint32_t withDenormalTrap(uint32_t value) {
    return value;
}
#endif

} // namespace vexlo::validate
