// Times parse_cycle_record over one JSON text read from a file; prints the
// best mean time per parse, in microseconds, of several rounds. Driven by
// bench/bench_record_parse.py, which compares it with Python's json.loads.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kiv/cycle_record/cycle_record.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RECORD_JSON_FILE ITERATIONS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const long iterations = std::atol(argv[2]);

  auto first = kiv::cycle_record::parse_cycle_record(text);
  if (!first) {
    std::fprintf(stderr, "parse failed: %s\n", first.error().message.c_str());
    return 1;
  }
  double best = 1e30;
  std::size_t guards = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
      auto r = kiv::cycle_record::parse_cycle_record(text);
      guards += r->guard_results.size();  // keeps the work observable
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(iterations));
  }
  std::printf("%.3f %zu\n", best, guards);
  return 0;
}
