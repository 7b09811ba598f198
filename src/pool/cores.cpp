/*
 * Works out how many processors this process can use by taking the smaller of two independent
 * readings, the scheduler's affinity mask and the CPU quota of its cgroup. The quota side first
 * finds the process's group, then turns that into a directory under the mounted hierarchy, then
 * walks from there up to the mount and keeps the lowest limit met. Both cgroup versions end in the
 * same quota / period division. A reading that can't be had is an empty optional rather than an
 * error, so one side can fail and the other still answers.
 */
#include "pool/cores.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kestrune::pool {

std::optional<std::uint64_t> cfs_quota_limit(std::int64_t quota_us, std::int64_t period_us) {
  // Also keeps the division below from a zero period.
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  // 250000 / 100000 gives 2; 50000 / 100000 gives 0, raised to 1 so that a fraction of a processor
  // still counts as one.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quota_us / period_us));
}

std::optional<std::uint64_t> cpu_max_limit(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string quota;
  std::int64_t period = 0;
  if (!(in >> quota) || quota == "max") return std::nullopt;
  if (!(in >> period)) return std::nullopt;
  std::int64_t q = 0;
  const auto [end, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  // The whole token must be a number: "1000x" stops early at the x, and a value too large for 64
  // bits sets ec; both count as no limit.
  if (ec != std::errc() || end != quota.data() + quota.size()) return std::nullopt;
  return cfs_quota_limit(q, period);
}

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Keeps empty pieces, so field positions hold, and gives one empty piece for empty input.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Compares whole entries, so "cpuset" or "cpuacct" does not pass for "cpu".
bool lists(std::string_view comma_list, std::string_view word) {
  for (const std::string& w : split(comma_list, ','))
    if (w == word) return true;
  return false;
}

struct CgroupPlace {
  bool v2 = false;
  std::string path;  // the process's group, from the hierarchy's root
};

// The process's cpu group: the cgroup v2 entry, else the v1 hierarchy with
// the cpu controller.
std::optional<CgroupPlace> cgroup_place() {
  const auto text = read_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<CgroupPlace> v1;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t a = line.find(':');
    // Lines read id:controllers:path, as in "4:cpu,cpuacct:/a". Only the first two colons split,
    // so a path may hold more; a missing first colon carries npos into b, and one check covers
    // both.
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) return CgroupPlace{true, path};
    if (lists(controllers, "cpu")) v1 = CgroupPlace{false, path};
  }
  return v1;
}

// Where the group's directory is: the mount of its hierarchy and the
// mount's root within it.
std::optional<std::string> cgroup_dir(const CgroupPlace& place, std::string& mount_point) {
  const auto text = read_file("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The number of optional fields before the dash varies, so the file system type and its
    // options are counted from the dash instead.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> pre = split(line.substr(0, dash), ' ');
    const std::vector<std::string> post = split(line.substr(dash + 3), ' ');
    if (pre.size() < 5 || post.size() < 3) continue;
    const bool match = place.v2 ? post[0] == "cgroup2"
                                : post[0] == "cgroup" && lists(post[2], "cpu");
    if (!match) continue;
    const std::string& root = pre[3];
    mount_point = pre[4];
    std::string rel = place.path;
    // With root "/a", mount "/sys/fs/cgroup" and path "/a/b", the directory is "/sys/fs/cgroup/b".
    if (root != "/" && rel.compare(0, root.size(), root) == 0) rel = rel.substr(root.size());
    // Leaves the directory equal to the mount point, with no trailing slash, so the climb in
    // cgroup_limit ends after that one directory.
    if (rel == "/") rel.clear();
    return mount_point + rel;
  }
  return std::nullopt;
}

// The tightest quota of the group and its ancestors up to the mount.
std::optional<std::uint64_t> cgroup_limit() {
  const auto place = cgroup_place();
  if (!place) return std::nullopt;
  std::string mount;
  auto dir = cgroup_dir(*place, mount);
  if (!dir) return std::nullopt;
  std::optional<std::uint64_t> best;
  std::string d = *dir;
  // From "/sys/fs/cgroup/a/b" this reads b, then a, then the mount itself. A level without
  // readable limit files adds nothing and the climb goes on.
  while (true) {
    std::optional<std::uint64_t> here;
    if (place->v2) {
      if (auto t = read_file(d + "/cpu.max")) here = cpu_max_limit(*t);
    } else {
      auto q = read_file(d + "/cpu.cfs_quota_us");
      auto p = read_file(d + "/cpu.cfs_period_us");
      if (q && p) {
        // stoll ignores the trailing newline but throws on text that is no number or is out of
        // range; that level then counts as unlimited.
        try {
          here = cfs_quota_limit(std::stoll(*q), std::stoll(*p));
        } catch (const std::exception&) {
        }
      }
    }
    if (here && (!best || *here < *best)) best = here;
    if (d.size() <= mount.size()) break;
    const std::size_t slash = d.rfind('/');
    if (slash == std::string::npos || slash < mount.size()) break;
    d.resize(slash);
  }
  return best;
}

std::optional<std::uint64_t> affinity_count() {
  // The kernel answers EINVAL when the buffer is smaller than its own mask, so the size doubles
  // from 1024 up to 1048576 until it fits; any other error ends the attempts.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which could change errno.
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) {
      if (count > 0) return static_cast<std::uint64_t>(count);
      break;
    }
    if (err != EINVAL) break;
  }
  // Reached when no mask could be read or it came back empty: falls back to the processors online.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::uint64_t>(online);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> available_cores() {
  const auto cores = affinity_count();
  const auto quota = cgroup_limit();
  // A mask of 16 with a quota of 4 gives 4; a mask of 2 with a quota of 8 gives 2.
  if (cores && quota) return std::min(*cores, *quota);
  return cores ? cores : quota;
}

}  // namespace kestrune::pool
