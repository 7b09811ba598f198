#pragma once
// The processors a process may use: its affinity mask, lowered to a cgroup
// CPU quota.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::pool {

// Processors a cgroup CPU limit allows, from the text of a cgroup v2
// "cpu.max" file ("max 100000", "150000 100000"): none without a limit,
// else quota / period rounded down, at least 1.
std::optional<std::uint64_t> cpu_max_limit(std::string_view text);
// The same from cgroup v1's quota and period (a quota <= 0 is no limit).
std::optional<std::uint64_t> cfs_quota_limit(std::int64_t quota_us, std::int64_t period_us);

// Processors the process may run on: the affinity mask's count, lowered to
// the cgroup quota when one is set; none when it cannot be told.
std::optional<std::uint64_t> available_cores();

}  // namespace kestrune::pool
