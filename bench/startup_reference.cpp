// The reference of the start-up benchmark: a program that prints one line and
// ends, linked with the module program's libraries.
#include <cstdio>

int main() {
  std::puts("startup reference");
  return 0;
}
