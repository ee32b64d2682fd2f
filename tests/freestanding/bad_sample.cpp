// Deliberately not freestanding: the checker must reject it (see CMakeLists.txt).
#include <cstdio>
#include <cstdlib>

void* SampleAllocate(unsigned size) {
  return std::malloc(size);
}
void* SampleOpen(const char* name) {
  return std::fopen(name, "rb");
}
int* SampleNew() {
  return new int(3);
}
