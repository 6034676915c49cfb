#include <cstdio>

int main() {
  std::puts("lunaric 0.40.0");
  return 0;
}
