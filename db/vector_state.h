#pragma once

namespace db {

/// Marks the upper halves of the CPU's vector registers unused (VZEROUPPER), where the CPU
/// has them.
///
/// Code built for AVX that returns without doing so (somewhere in what the event loop runs
/// between two slices of a fetch) leaves them marked in use, and then every SSE instruction
/// that follows waits to merge with them. FreeTDS and this program are built for SSE2: on
/// this project's machines that made a row read through DB-Library in the window cost
/// about 1.4 times what it costs after this call. Called before the calls a fetch repeats;
/// it costs a few cycles.
void clearUpperVectorState();

} // namespace db
