// A benchmark whose work did not happen must not print a figure that looks
// like one: it says what went wrong and the program exits with a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

namespace bench {

[[noreturn]] inline void fail(benchmark::State& state, const std::string& what) {
  state.SkipWithError(what.c_str());
  std::fprintf(stderr, "\nFAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  // The threads and servers still running are not wound down: the figures
  // are void anyway.
  std::_Exit(1);
}

inline void check(benchmark::State& state, bool held, const std::string& what) {
  if (!held) fail(state, what);
}

}  // namespace bench
