// How many measured rounds a bench takes: BENCH_ROUNDS when it holds a
// positive number, else the bench's own default. `make bench` asks for fewer
// rounds than a bench run by hand takes.
#pragma once

#include <cstdlib>

namespace bench {

inline int rounds_or(int fallback) {
  const char* v = std::getenv("BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace bench
