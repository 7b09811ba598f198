#pragma once
// Runs a check in a forked child, so that a limit it sets or a crash it meets
// stays there, and hands back what the child reported.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// What `child` reported (empty when all held), or why it did not report. A
// child that hangs is ended by an alarm, so a hang fails the test instead of
// stalling it.
inline std::string in_forked_child(const std::function<std::string()>& child) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(fds[0]);
    alarm(60);
    const std::string report = child();
    const ssize_t written = write(fds[1], report.data(), report.size());
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  char buf[256];
  for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return report + " [ended by signal " + std::to_string(WTERMSIG(status)) + "]";
  if (WEXITSTATUS(status) != 0) return report + " [exit " + std::to_string(WEXITSTATUS(status)) + "]";
  return report;
}
