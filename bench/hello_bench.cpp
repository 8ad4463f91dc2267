// A program that does nothing but is linked like tarvik, so that the start-up
// benchmark can tell the cost of loading those libraries from tarvik's own.
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
