#include "core/kernels/boundary.h"
#include "core/tuning.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

namespace kestrune::core {
namespace {

CorrChangeCfg cfg(CorrChangeKind kind, double alpha = 0.05, const char* adjust = "none") {
  CorrChangeCfg c;
  c.kind = kind;
  c.alpha = alpha;
  c.alpha_adjust = adjust;
  c.n_features = 4;
  c.span_rows = 100;
  c.monitor_rows = kind == CorrChangeKind::sequential ? 100 : 0;
  return c;
}

TEST(BoundaryCriticalValue, ConfiguredValues) {
  auto w = cfg(CorrChangeKind::window);
  EXPECT_FALSE(boundary_critical_value(w));
  w.crit = 2.5;
  EXPECT_EQ(boundary_critical_value(w), 2.5);
  auto s = cfg(CorrChangeKind::sequential);
  s.crit = 3.5;
  s.boundary_gamma = 0.3;  // never computed
  EXPECT_EQ(boundary_critical_value(s), 3.5);
  // monitor ignores a configured value.
  auto m = cfg(CorrChangeKind::monitor);
  m.crit = 9.0;
  EXPECT_NEAR(*boundary_critical_value(m), 1.358, 5e-4);
}

TEST(BoundaryCriticalValue, QuotedFigures) {
  // The 95% Kolmogorov quantile.
  auto m = cfg(CorrChangeKind::monitor);
  double k95 = *boundary_critical_value(m);
  EXPECT_NEAR(k95, 1.3581, 1e-4);
  EXPECT_NEAR(kolmogorov_cdf(k95), 0.95, 1e-12);
  // sqrt(1/2) times the 95% point of max |W| on [0, 1].
  auto s = cfg(CorrChangeKind::sequential);
  double seq = *boundary_critical_value(s);
  EXPECT_NEAR(seq, 1.585, 5e-4);
  EXPECT_NEAR(seq / std::sqrt(0.5), 2.241, 5e-4);
  EXPECT_NEAR(brownian_max_abs_cdf(seq / std::sqrt(0.5)), 0.95, 1e-12);
  EXPECT_NEAR(brownian_max_abs_cdf(2.0), 0.90900, 1e-5);
  EXPECT_NEAR(brownian_max_abs_cdf(2.5), 0.97516, 1e-5);
}

TEST(BoundaryCriticalValue, BonferroniAdjustment) {
  auto adjusted = cfg(CorrChangeKind::monitor, 0.05, "bonferroni");
  auto direct = cfg(CorrChangeKind::monitor, 0.05 / 6, "none");
  EXPECT_EQ(boundary_critical_value(adjusted), boundary_critical_value(direct));
  adjusted.scalar = true;
  EXPECT_EQ(boundary_critical_value(adjusted), boundary_critical_value(cfg(CorrChangeKind::monitor)));
  // Any other text leaves the level alone, case included.
  auto other = cfg(CorrChangeKind::monitor, 0.05, "Bonferroni");
  EXPECT_EQ(boundary_critical_value(other), boundary_critical_value(cfg(CorrChangeKind::monitor)));
}

TEST(BoundaryCriticalValue, UndefinedSettingsGiveNaN) {
  struct Case {
    const char* name;
    CorrChangeCfg c;
  };
  auto seq = [](auto f) {
    auto c = cfg(CorrChangeKind::sequential);
    f(c);
    return c;
  };
  std::vector<Case> cases = {
      {"monitor level 0", cfg(CorrChangeKind::monitor, 0.0)},
      {"monitor level 1", cfg(CorrChangeKind::monitor, 1.0)},
      {"monitor NaN level", cfg(CorrChangeKind::monitor, std::nan(""))},
      {"one series, bonferroni", [] {
         auto c = cfg(CorrChangeKind::monitor, 0.05, "bonferroni");
         c.n_features = 1;
         return c;
       }()},
      {"no span rows", seq([](auto& c) { c.span_rows = 0; })},
      {"no monitor rows", seq([](auto& c) { c.monitor_rows = 0; })},
      {"gamma 1/2", seq([](auto& c) { c.boundary_gamma = 0.5; })},
      {"negative gamma", seq([](auto& c) { c.boundary_gamma = -0.1; })},
      {"level 0", seq([](auto& c) { c.alpha = 0.0; })},
      // So close to 1/2 that one evaluation would need past a million steps.
      {"past the step cap", seq([](auto& c) { c.boundary_gamma = 0.4999; })},
  };
  for (const auto& c : cases) {
    auto v = boundary_critical_value(c.c);
    ASSERT_TRUE(v) << c.name;
    EXPECT_TRUE(std::isnan(*v)) << c.name;
  }
}

TEST(BoundaryInsideProb, ShapeAndFigures) {
  EXPECT_EQ(boundary_inside_prob(0.0, 0.25), 0.0);
  EXPECT_EQ(boundary_inside_prob(-1.0, 0.0), 0.0);
  EXPECT_TRUE(std::isnan(boundary_inside_prob(std::nan(""), 0.1)));
  EXPECT_TRUE(std::isnan(boundary_inside_prob(2.0, 0.5)));
  EXPECT_TRUE(std::isnan(boundary_inside_prob(2.0, 0.4999)));  // step cap
  // gamma = 0 is the closed form F0.
  EXPECT_NEAR(boundary_inside_prob(2.0, 0.0), brownian_max_abs_cdf(2.0), 1e-5);
  double p = boundary_inside_prob(2.5, 0.25);
  EXPECT_NEAR(p, 0.9637, 1e-4);
  EXPECT_LT(p, brownian_max_abs_cdf(2.5));
  double prev = 0.0;
  for (double c : {0.5, 1.0, 2.0, 3.0, 5.0}) {
    double v = boundary_inside_prob(c, 0.25);
    EXPECT_GT(v, prev) << c;
    prev = v;
  }
  EXPECT_NEAR(boundary_inside_prob(12.0, 0.25), 1.0, 1e-9);
}

TEST(BoundaryCriticalValue, CacheAnswersRepeatsAndIsFilledOutsideTheLock) {
  auto s = cfg(CorrChangeKind::sequential);
  s.boundary_gamma = 0.25;
  const double x = 0.95;
  const double scale = std::pow(0.5, 0.25);
  ASSERT_FALSE(detail::boundary_cache_peek(x, 0.25));
  // Two callers at once both compute, outside the lock, and agree.
  double a = 0, b = 0;
  std::thread t1([&] { a = *boundary_critical_value(s); });
  std::thread t2([&] { b = *boundary_critical_value(s); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  auto c0 = detail::boundary_cache_peek(x, 0.25);
  ASSERT_TRUE(c0);
  EXPECT_EQ(a, scale * *c0);
  // The root is the boundary the motion stays inside with probability 1 - level.
  EXPECT_NEAR(boundary_inside_prob(*c0, 0.25), x, 1e-9);
  // A stored entry answers without the solver: plant a marker value.
  s.boundary_gamma = 0.3;
  detail::boundary_cache_store(x, 0.3, 7.0);
  EXPECT_EQ(boundary_critical_value(s), std::pow(0.5, 0.2) * 7.0);
}

TEST(BoundaryCriticalValue, CacheWorksInAChildForkedWhileAnotherThreadUsesIt) {
  // Another thread keeps taking the cache's lock; a child forked meanwhile
  // must find it free (a child that hangs is ended by its alarm).
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (double k = 0; !stop.load(std::memory_order_relaxed); k += 1) detail::boundary_cache_store(0.5, k, k);
  });
  int failed_status = 0;
  for (int round = 0; round < 40 && failed_status == 0; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      detail::boundary_cache_store(0.25, -1.0, 3.0);
      _exit(detail::boundary_cache_peek(0.25, -1.0) == 3.0 ? 0 : 1);
    }
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    failed_status = status;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(failed_status, 0);
}

TEST(BoundaryCriticalValue, CacheKeepsTheNewestRootsAndAnEvictedOneComesBackTheSame) {
  auto s = cfg(CorrChangeKind::sequential);
  s.boundary_gamma = 0.125;
  const double x = 0.95;
  const std::optional<double> solved = boundary_critical_value(s);
  ASSERT_TRUE(solved);
  ASSERT_TRUE(detail::boundary_cache_peek(x, 0.125));
  // As many other settings as the cache holds push it out, oldest first.
  for (std::size_t i = 0; i < kBoundaryCacheEntries; ++i)
    detail::boundary_cache_store(0.75, -1.0 - static_cast<double>(i), 1.0);
  EXPECT_FALSE(detail::boundary_cache_peek(x, 0.125));
  EXPECT_EQ(detail::boundary_cache_peek(0.75, -1.0), 1.0);
  EXPECT_EQ(detail::boundary_cache_peek(0.75, -static_cast<double>(kBoundaryCacheEntries)), 1.0);
  // Storing a kept setting again neither grows the cache nor renews it.
  detail::boundary_cache_store(0.75, -1.0, 2.0);
  detail::boundary_cache_store(0.75, 1.0, 1.0);
  EXPECT_FALSE(detail::boundary_cache_peek(0.75, -1.0));
  EXPECT_EQ(detail::boundary_cache_peek(0.75, -2.0), 1.0);
  // Asked again, the evicted root is solved again to the same bits.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*boundary_critical_value(s)), std::bit_cast<std::uint64_t>(*solved));
}

}  // namespace
}  // namespace kestrune::core
