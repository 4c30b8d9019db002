#pragma once

// Flush-to-zero for the duration of an audio block, restored on every exit.
// The control register is written with a memory clobber, so stores into the
// host's buffers cannot move across the switch; keep the guard around whole
// routines whose results go to memory, not around small arithmetic.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace qel {

class FlushToZeroScope {
public:
    FlushToZeroScope() {
        saved = read();
        write(saved | kFlushBits);
    }
    ~FlushToZeroScope() { write(saved); }
    FlushToZeroScope(const FlushToZeroScope&) = delete;
    FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

#if defined(__aarch64__)
    // FPCR is a 64-bit register; FZ sits where it does in the 32-bit FPSCR and,
    // unlike there, also governs the vector unit.
    static constexpr uint64_t kFlushBits = 0x1000000u; // FPCR.FZ
    static uint64_t read() {
        uint64_t value;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(value) : : "memory");
        return value;
    }
    static void write(uint64_t value) {
        __asm__ __volatile__("msr fpcr, %0" : : "r"(value) : "memory");
    }
#elif defined(__arm__)
    static constexpr uint32_t kFlushBits = 0x1000000u; // FPSCR.FZ
    static uint32_t read() {
        uint32_t value;
        __asm__ __volatile__("vmrs %0, fpscr" : "=r"(value) : : "memory");
        return value;
    }
    static void write(uint32_t value) {
        __asm__ __volatile__("vmsr fpscr, %0" : : "r"(value) : "memory");
    }
#elif defined(__x86_64__) || defined(__i386__)
    static constexpr uint32_t kFlushBits = 0x8040u; // MXCSR flush-to-zero and denormals-are-zero
    static uint32_t read() {
        __asm__ __volatile__("" : : : "memory");
        return _mm_getcsr();
    }
    static void write(uint32_t value) {
        _mm_setcsr(value);
        __asm__ __volatile__("" : : : "memory");
    }
#else
    static constexpr uint32_t kFlushBits = 0;
    static uint32_t read() {
        return 0;
    }
    static void write(uint32_t) {}
#endif

private:
    decltype(read()) saved;
};

} // namespace qel
