// Counts of the global operator new's calls, for the tests and benchmarks that
// show a path allocates nothing. A program that links this library has its
// operator new and delete replaced by counting forms over malloc and free.
#pragma once

namespace allocation_counting {

// Allocations of the whole process since it started.
unsigned long long ProcessAllocations();
// Allocations made on the calling thread since it started.
unsigned long long ThreadAllocations();

} // namespace allocation_counting
