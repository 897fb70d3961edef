// What the running CPU can do, for the units that choose between the portable copy of a loop and
// the one built for x86-64-v3 CPUs: the bzip2 decoder's blocks, the renderer's pixel loop, the
// PNG writer's kernels and the library's own writer. Only those portable units include it; the
// copies themselves ask nothing.
#pragma once

namespace quilvane {

// libgcc (compiler-rt under clang) reads the CPU's features once, when it is loaded: asking
// costs a load and a test. Both are false in builds without the x86-64 copies. Static, so that
// no unit lends another an out-of-line copy.

// Whether the CPU runs code built with -march=x86-64-v3.
static inline bool cpu_runs_x86_64_v3() {
#if QUILVANE_X86_64_KERNELS
    return __builtin_cpu_supports("x86-64-v3") != 0;
#else
    return false;
#endif
}

// Whether it also runs carry-less multiplication (-mpclmul), which x86-64-v3 leaves out.
static inline bool cpu_runs_x86_64_v3_pclmul() {
#if QUILVANE_X86_64_KERNELS
    return cpu_runs_x86_64_v3() && __builtin_cpu_supports("pclmul") != 0;
#else
    return false;
#endif
}

}  // namespace quilvane
