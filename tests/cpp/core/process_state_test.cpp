#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/kernels/process_state.h"

namespace kestrune::core {
namespace {

// What the handlers ran, in order: a letter for the phase (p: before the
// fork, a: after it in the parent, c: in the child) and the slot's digit.
char g_log[64];
std::size_t g_len = 0;

template <int Slot>
void note_prepare() {
  g_log[g_len++] = 'p';
  g_log[g_len++] = static_cast<char>('0' + Slot);
}
template <int Slot>
void note_parent() {
  g_log[g_len++] = 'a';
  g_log[g_len++] = static_cast<char>('0' + Slot);
}
template <int Slot>
void note_child() {
  g_log[g_len++] = 'c';
  g_log[g_len++] = static_cast<char>('0' + Slot);
}

template <int Slot>
void enlist() {
  register_fork_handlers(static_cast<ForkSlot>(Slot), {&note_prepare<Slot>, &note_parent<Slot>, &note_child<Slot>});
}

// Forks; gives the parent's log and the child's (which the child hands back
// through a pipe).
std::pair<std::string, std::string> fork_logs() {
  g_len = 0;
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed", ""};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const ssize_t wrote = write(fds[1], g_log, g_len);
    _exit(wrote == static_cast<ssize_t>(g_len) ? 0 : 1);
  }
  close(fds[1]);
  const std::string parent(g_log, g_len);
  char buf[64];
  const ssize_t got = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  return {parent, std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0)};
}

TEST(ForkHandlers, RunInTheirSlotsOrderWhateverOrderTheyRegisteredIn) {
  // Three of the five first, out of order.
  enlist<3>();
  enlist<0>();
  enlist<2>();
  EXPECT_EQ(fork_logs(), std::make_pair(std::string("p3p2p0a0a2a3"), std::string("p3p2p0c0c2c3")));
  // The other two late: each runs in its own place among the earlier ones.
  enlist<4>();
  enlist<1>();
  EXPECT_EQ(fork_logs(),
            std::make_pair(std::string("p4p3p2p1p0a0a1a2a3a4"), std::string("p4p3p2p1p0c0c1c2c3c4")));
  // A slot's handlers registered again replace its earlier ones; a slot may
  // leave a phase out.
  register_fork_handlers(ForkSlot::bank_pool, {nullptr, nullptr, &note_child<2>});
  EXPECT_EQ(fork_logs(),
            std::make_pair(std::string("p4p3p1p0a0a1a3a4"), std::string("p4p3p1p0c0c1c2c3c4")));
}

}  // namespace
}  // namespace kestrune::core
