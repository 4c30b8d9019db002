#pragma once

// simd::Native is the four-lane form of the build's instruction set: NEON on ARM, SSE2 on
// x86, plain loops elsewhere. The kernels written over it round alike on every target.

#include "engine/simd_plain.h"

#if defined(__ARM_NEON)
#include "engine/simd_neon.h"
#elif defined(__SSE2__)
#include "engine/simd_sse2.h"
#else
namespace vexlo::simd {
using Native = Plain;
}
#endif
