#pragma once
// The learning run's timing: with KESTRUNE_TIMING set (read at every run:
// present means on, whatever the value), the time of its phases goes to
// standard error as one line.
#include <chrono>
#include <cstdint>
#include <string>

namespace kestrune::bank::run {

using Clock = std::chrono::steady_clock;

// Whether KESTRUNE_TIMING asks for the timing line.
bool timing_requested();

double ms_between(Clock::time_point a, Clock::time_point b);

// The phases of one run, as the timing line shows them; kept only when on.
struct RunTimes {
  explicit RunTimes(bool timed) : on(timed), start(timed ? Clock::now() : Clock::time_point{}) {}
  bool on = false;
  Clock::time_point start;
  double group_ms = 0.0, extract_ms = 0.0, process_ms = 0.0, assemble_ms = 0.0;
};

// Adds the time of its scope to one phase of a timed run.
class PhaseTimer {
 public:
  PhaseTimer(RunTimes& times, double RunTimes::*phase)
      : times_(times), phase_(phase), start_(times.on ? Clock::now() : Clock::time_point{}) {}
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  ~PhaseTimer() {
    if (times_.on) times_.*phase_ += ms_between(start_, Clock::now());
  }

 private:
  RunTimes& times_;
  double RunTimes::*phase_;
  Clock::time_point start_;
};

// The learning run's timing line (without its line end).
std::string timing_line(std::uint64_t rows, double extract_ms, double group_ms, double process_ms,
                        double assemble_ms, double total_ms);

// Writes a timed run's line, straight to file descriptor 2: no buffering of
// ours between the run and the process's standard error.
void report_timing(const RunTimes& times, std::uint64_t rows);

}  // namespace kestrune::bank::run
