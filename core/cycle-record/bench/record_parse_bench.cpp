// Times parse_cycle_record over one JSON text read from a file; prints the
// best mean time per parse, in microseconds, of several rounds. Driven by
// bench/bench_record_parse.py, which compares it with Python's json.loads.
// With "encode" after the iterations it times encode_cycle_text instead, the
// reading and encoding that McapWriter.write_cycle does.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kiv/cycle_record/cycle_record.h"

int main(int argc, char** argv) {
  const bool encode = argc == 4 && std::string_view(argv[3]) == "encode";
  if (argc != 3 && !encode) {
    std::fprintf(stderr, "usage: %s RECORD_JSON_FILE ITERATIONS [encode]\n", argv[0]);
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
  std::size_t observed = 0;  // keeps the work observable
  for (int round = 0; round < 7; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
      if (encode) {
        auto r = kiv::cycle_record::encode_cycle_text(text);
        observed += r->message.size();
      } else {
        auto r = kiv::cycle_record::parse_cycle_record(text);
        observed += r->guard_results.size();
      }
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(iterations));
  }
  std::printf("%.3f %zu\n", best, observed);
  return 0;
}
