// Makes the process's allocator refuse chosen requests, to show what the
// core does without memory. Only the core tests link it.
#pragma once

// The next `skip` allocations succeed, the one after fails, then all succeed
// again. -1 disarms.
void fail_allocation_after(int skip);
