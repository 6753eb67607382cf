// Header records of a 1 MiB To or Subject: the shapes that once cost a rescan of the rest of the
// value per word (words glued to quoted strings in an address list, unclosed encoded words in a
// Subject, encoded words whose texts all run to one "?=" at the end) beside an ordinary list of the same size. Each is printed as a ratio to the ordinary
// list; a reader linear in its input keeps them all within a few times of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/imap/header_fetch.h"

using namespace astel::imap;

namespace {

constexpr size_t kValueSize = 1 << 20;
constexpr size_t kLine = 900;  // folded so that every line stays under 998 bytes
const char* const kOrdinary = "ordinary_list";

// The field name: piece repeated to 1 MiB, then tail; folded once a line would pass kLine, the
// fold falling fold_at bytes into the piece.
std::string header_block(const std::string& name, const std::string& piece, size_t fold_at, const std::string& tail) {
  std::string block = name + ": ";
  size_t column = block.size();
  for (size_t value = 0; value < kValueSize; value += piece.size()) {
    if (column + piece.size() > kLine) {
      block += piece.substr(0, fold_at) + "\r\n " + piece.substr(fold_at);
      column = 1 + piece.size() - fold_at;
    } else {
      block += piece;
      column += piece.size();
    }
  }
  return block + tail + "\r\n\r\n";
}

FetchData item(std::string block) {
  FetchData f;
  f.uid = 1;
  f.sections.push_back(BodySection{"BODY", "HEADER.FIELDS (TO SUBJECT)", std::nullopt, std::move(block)});
  return f;
}

void read_headers(benchmark::State& state, const FetchData& fetched) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_header_fetch(fetched));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kValueSize));
}

// Keeps each run's time per iteration so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void print_ratios() const {
    const auto base = seconds_.find(kOrdinary);
    if (base == seconds_.end()) return;
    for (const auto& [name, t] : seconds_) {
      if (name != kOrdinary) std::printf("%-24s %6.2fx the ordinary list\n", name.c_str(), t / base->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  const FetchData ordinary = item(header_block("To", "a@b, ", 5, ""));
  // a"b"a"b"...@x, folded inside the quotes.
  const FetchData glued = item(header_block("To", "a\"b\"", 2, "@x"));
  // =?a?q?x many times, no "?=" anywhere.
  const FetchData unclosed = item(header_block("Subject", "=?a?q?x", 7, ""));
  // =?a?b?x many times and one "?=" at the end: every word's text runs to it and is no base64.
  const FetchData closed_at_end = item(header_block("Subject", "=?a?b?x", 7, "?="));
  benchmark::RegisterBenchmark(kOrdinary, read_headers, ordinary)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("to_glued_quoted_words", read_headers, glued)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("subject_unclosed_words", read_headers, unclosed)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("subject_b_words_closed_late", read_headers, closed_at_end)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
