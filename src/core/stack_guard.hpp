// A check of the C stack itself, made before every native call.
//
// The interpreter counts C recursion in units that assume small frames
// (10000 of them on Linux).  One level of helpers calling each other through
// the class passes through several C frames (the bound method, the guard, the
// dispatcher, the body), close to a kilobyte in all, so an override that
// makes two helpers call each other forever would exhaust an 8 MiB stack
// before the count runs out.  Measuring the stack pointer stops it in time.
#pragma once

#include <cstdint>

namespace tavrin {

// True when the calling thread has used its stack down to the headroom that
// must stay free for raising and handling the error.
bool stack_nearly_exhausted() noexcept;

}  // namespace tavrin
