#include "db/vector_state.h"

namespace db {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

namespace {

__attribute__((target("avx"))) void zeroUpper()
{
    __builtin_ia32_vzeroupper();
}

bool cpuHasAvx()
{
    // Asked at most once, possibly before the runtime's own constructors have run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}

} // namespace

void clearUpperVectorState()
{
    static const bool hasAvx = cpuHasAvx();
    if (hasAvx) {
        zeroUpper();
    }
}

#else

void clearUpperVectorState() {}

#endif

} // namespace db
