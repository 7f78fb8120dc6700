// How much of the calling thread's own stack is left. Recursive walks count their depth against
// fixed limits; those limits are sized for ordinary frames, and frames grow a lot in some builds
// (sanitizers, no optimisation) or on threads with small stacks. The walks and the nested
// interpreter loops also stop when the stack itself runs low, so the limit holds in every build.
#pragma once

namespace varneth {

// True when less than `reserves` times a safe reserve of the calling thread's stack is left (false
// where the stack bounds cannot be found). A walk that calls into others that check too asks for
// more reserves than they do, so it stops first, with its own error.
bool stack_nearly_exhausted(unsigned reserves = 1);

}  // namespace varneth
