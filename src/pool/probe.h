#pragma once
// How many threads the system lets the bank pool start, found before it is
// built: the probe starts threads a few at a time, each set up as a worker
// is, until the system refuses one or, under an address-space limit, the
// threads' share of the room left is taken; and the room a pool of a given
// size leaves the rest of the process.
#include <cstddef>
#include <optional>

namespace kestrune::pool {

// What the probe of a pool build found: the threads it asked the system
// for (the pool's, and room for the rest of the process), those that
// started, and the most it started at once, before it waited for them to
// run (no more were ever started and not yet running).
// Under an address-space limit it also tells the share of the room left that
// the pool's threads may take, what a thread was measured to cost, the most
// address space the probe held at once past where it began, and how many
// threads started while it stayed within the share.
struct ProbeCounts {
  std::size_t asked = 0;
  std::size_t started = 0;
  std::size_t most_at_once = 0;
  // Started while within the share (all that started, without a limit).
  std::size_t fit = 0;
  // The system refused a thread.
  bool refused = false;
  std::optional<std::size_t> share;
  std::size_t thread_bytes = 0;
  std::size_t most_held = 0;
};

// A pool of n threads is built as asked when the system lets the process
// start an eighth more, and one, but never fewer than one more per thread up
// to four: room for the process's other threads and memory. The host's
// allocator starts a thread of its own for each new thread that allocates,
// up to four in all (Polars' on Linux: its background threads), and one it
// cannot start it retries at once, without end, writing a line each time.
std::size_t with_room(std::size_t n);

// The most threads a pool may have when the system lets `startable` start:
// the largest n whose with_room(n) fits, so that a pool the system limits
// leaves the process the same room as one it does not.
std::size_t fits_with_room(std::size_t startable);

// Under an address-space limit, the limit and the room it leaves over what
// the process maps now, of which the pool's threads may take half. None
// without a limit.
struct AddressRoom {
  std::size_t limit = 0;
  std::size_t left = 0;
  std::size_t share() const { return left / 2; }
};
std::optional<AddressRoom> address_room();

// How many threads, up to `most`, the system lets the process have at once
// now, within `share` bytes of address space when it is given.
ProbeCounts startable_threads(std::size_t most, std::optional<std::size_t> share);

}  // namespace kestrune::pool
