/*
 * Turns the phase times gathered during a run into one line of text and writes it out, with the
 * total measured from the run's start to the moment of reporting.
 */
#include "bank/run/run_timing.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "core/kernels/basics.h"

namespace kestrune::bank::run {

bool timing_requested() { return std::getenv("KESTRUNE_TIMING") != nullptr; }

// Whole seconds and the remainder are converted apart, then joined: 1500000000 ns gives 1 + 0.5,
// so 1500.0 ms. A zero or negative span gives 0.
double ms_between(Clock::time_point a, Clock::time_point b) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  if (ns <= 0) return 0.0;
  const double whole = static_cast<double>(ns / 1000000000);
  const double frac = static_cast<double>(ns % 1000000000) / 1e9;
  return (whole + frac) * 1000.0;
}

std::string timing_line(std::uint64_t rows, double extract_ms, double group_ms, double process_ms,
                        double assemble_ms, double total_ms) {
  const double per_second = static_cast<double>(rows) / (total_ms / 1000.0);
  return fmt::format(
      "KESTRUNE_TIMING rows={} extract={:.1f}ms group={:.1f}ms process={:.1f}ms assemble={:.1f}ms "
      "total={:.1f}ms ({} rows/s)",
      rows, extract_ms, group_ms, process_ms, assemble_ms, total_ms, core::message_number(per_second));
}

namespace {

// A short write resumes at `done` and an interrupted one is retried; any other failure drops the
// rest silently, so timing output cannot fail the run.
void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Call it after the last PhaseTimer has ended, since a phase's time is added only then.
void report_timing(const RunTimes& times, std::uint64_t rows) {
  if (!times.on) return;
  write_stderr(timing_line(rows, times.extract_ms, times.group_ms, times.process_ms, times.assemble_ms,
                           ms_between(times.start, Clock::now())) +
               "\n");
}

}  // namespace kestrune::bank::run
