#include <cstdio>

int main() {
  std::puts("lunaric-desktop");
  return 0;
}
