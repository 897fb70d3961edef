// The kernel sets: the builds of the loops that are made once for any CPU and once more for a
// family of CPUs, and the choice among them at run time. Every subsystem with such loops (png/,
// bzip2/, render/) keeps them the same way:
//   NAME/kernels.hpp            its table of function pointers and NAME_kernels(KernelSet);
//   NAME/kernels.inc            the loops, written once, with the CPU's parts as a template argument;
//   NAME/kernels_portable.cpp   the build for any CPU, and its KernelTables of every set;
//   NAME/kernels_x86_64_v3.cpp  the build for x86-64-v3 CPUs, its entry points in x86_64_v3::.
// A new CPU family adds a KernelSet, a kernels_FAMILY.cpp of each and a row in each table. The
// builds for a family ask nothing of the CPU; only portable units include this header's checks.
// All sets give the same bytes.
#pragma once

namespace quilvane {

enum class KernelSet {
    portable,
    x86_64_v3,  // AVX2, BMI1, BMI2, LZCNT and PCLMULQDQ
};

inline constexpr KernelSet kKernelSets[] = {KernelSet::portable, KernelSet::x86_64_v3};

inline constexpr const char* kernel_set_name(KernelSet set) {
    return set == KernelSet::portable ? "portable" : "x86-64-v3";
}

// libgcc (compiler-rt under clang) reads the CPU's features once, when it is loaded: asking
// costs a load and a test. Static, so that no unit lends another an out-of-line copy built for
// another CPU.

// Whether this build has the set and this CPU runs it.
static inline bool kernel_set_runs(KernelSet set) {
    switch (set) {
        case KernelSet::portable: return true;
        case KernelSet::x86_64_v3:
#if QUILVANE_X86_64_KERNELS
            return __builtin_cpu_supports("x86-64-v3") != 0 && __builtin_cpu_supports("pclmul") != 0;
#else
            return false;
#endif
    }
    return false;
}

// The fastest set that runs here.
static inline KernelSet best_kernel_set() {
    return kernel_set_runs(KernelSet::x86_64_v3) ? KernelSet::x86_64_v3 : KernelSet::portable;
}

// A folder's table of kernels: a row for each set this build has.
template <typename Kernels>
struct KernelTables {
    Kernels portable;
#if QUILVANE_X86_64_KERNELS
    Kernels x86_64_v3;
#endif
};

// The row of a set; a set that this build lacks gets the portable row.
template <typename Kernels>
static constexpr const Kernels& kernels_of(const KernelTables<Kernels>& tables, KernelSet set) {
#if QUILVANE_X86_64_KERNELS
    if (set == KernelSet::x86_64_v3) return tables.x86_64_v3;
#endif
    (void)set;
    return tables.portable;
}

}  // namespace quilvane
