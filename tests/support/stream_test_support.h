#pragma once
// Shared by the stream tests: specs from compact JSON, a table of rows with
// its gathered columns, and a driver that feeds a stream chunk by chunk and
// block by block as the bank's learning task does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bank/stream/build_models.h"
#include "bank/stream/stream.h"
#include "spec/check/spec_check.h"
#include "spec/spec.h"
#include "spec_json.h"

namespace kestrune::bank::testing {

struct Prepared {
  spec::Spec spec;
  core::ClockParams rules;
};

// Spec JSON written with ' for ".
inline Prepared prepare(const std::string& json) {
  Prepared p;
  p.spec = spec::read_one_spec(json_of(json));
  auto r = spec::prepare_spec(p.spec, stream::bank_model_checks());
  if (!r.ok()) {
    ADD_FAILURE() << "spec refused: " << r.error().message;
    return p;
  }
  p.rules = r.value().clock;
  return p;
}

// The message of a failed Result; "(ok)" for one that holds a value.
template <class R>
std::string failure_of(const R& r) {
  return r.ok() ? std::string("(ok)") : r.error().message;
}

// A filled, checked spec prepared again for its streams, prototypes built.
inline stream::SharedSpec prepared_for(const spec::Spec& spec) {
  spec::Spec copy = spec;
  auto r = stream::prepare_for_streams(copy);
  if (!r.ok()) {
    ADD_FAILURE() << "spec refused: " << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

inline stream::Stream make_stream(const spec::Spec& spec) {
  auto r = stream::Stream::make(spec, prepared_for(spec));
  if (!r.ok()) {
    ADD_FAILURE() << "stream refused: " << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

// A stream restored from a state that must fit its spec.
inline stream::Stream restore_stream(const spec::Spec& spec, const stream::StreamState& state) {
  auto r = stream::Stream::restore(spec, prepared_for(spec), state);
  if (!r.ok()) {
    ADD_FAILURE() << "state refused: " << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

// Rows of a group: features row-major, targets by column, optional clock,
// weights and session.
struct Table {
  std::size_t n_features = 0;
  std::vector<double> x;
  std::vector<std::vector<double>> y;
  std::vector<double> clock;
  std::vector<double> w;
  std::vector<std::int64_t> session;

  // A feature-less table (holt, seqtest) counts its rows by its targets.
  std::size_t rows() const {
    if (n_features) return x.size() / n_features;
    return y.empty() ? 0 : y[0].size();
  }

  stream::ChunkColumns columns() const {
    stream::ChunkColumns c;
    c.features = x;
    c.n_features = n_features;
    for (const auto& col : y) c.targets.push_back(col);
    if (!clock.empty()) c.clock = stream::ClockColumn{false, clock, {}};
    if (!w.empty()) c.weights = std::span<const double>(w);
    if (!session.empty()) c.session = stream::SessionColumn{session, {}};
    return c;
  }
};

// A regression table: y_t = intercept + x . beta_t + noise, clock 1, 2, 3, ...
inline Table regression_table(std::size_t rows, std::size_t n_features, std::size_t n_targets,
                              std::uint64_t seed = 7) {
  Table t;
  t.n_features = n_features;
  std::uint64_t state = seed * 2862933555777941757ULL + 3037000493ULL;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  t.y.assign(n_targets, {});
  for (std::size_t r = 0; r < rows; ++r) {
    double lin = 0.0;
    for (std::size_t j = 0; j < n_features; ++j) {
      const double v = 2.0 * uniform();
      t.x.push_back(v);
      lin += v * (0.5 + 0.25 * static_cast<double>(j));
    }
    for (std::size_t k = 0; k < n_targets; ++k)
      t.y[k].push_back(1.0 + lin * (1.0 + static_cast<double>(k)) + 0.1 * uniform());
    t.clock.push_back(static_cast<double>(r + 1));
  }
  return t;
}

inline std::vector<std::uint64_t> row_numbers(std::size_t from, std::size_t to) {
  std::vector<std::uint64_t> out(to - from);
  std::iota(out.begin(), out.end(), from);
  return out;
}

// One output row per input row, in row order.
using Outputs = std::vector<stream::LastRow>;

inline void append_rows(Outputs& out, const stream::OutputRows& buf) {
  for (std::size_t r = 0; r < buf.row_count(); ++r) {
    stream::LastRow row;
    take_last_row(row, buf, r);
    out.push_back(std::move(row));
  }
}

// Learns rows [from, to) as one chunk, in blocks of at most `block` rows (0:
// the stream's own block size), carrying the last emitted row like the bank.
inline Outputs learn(stream::Stream& s, const Prepared& p, const Table& t, std::size_t from, std::size_t to,
                     std::size_t block = 0, pool::Pool& pool = pool::serial_pool()) {
  const stream::ChunkColumns cols = t.columns();
  const stream::OutputShape shape = s.output_shape(p.spec);
  if (block == 0) block = stream::block_rows(p.spec, shape.instances, shape.width);
  const auto numbers = row_numbers(0, t.rows());
  Outputs out;
  for (std::size_t b = from; b < to; b += block) {
    const std::size_t len = std::min(block, to - b);
    stream::OutputRows buf = output_state(shape, len);
    auto fault = s.learn_chunk(p.spec, p.rules, cols, std::span(numbers).subspan(b, len), len, b,
                               buf, b + len == to, pool);
    EXPECT_FALSE(fault.has_value()) << "clock fault at row " << (fault ? fault->row_index : 0);
    for (std::size_t r = len; r-- > 0;)
      if (buf.emitted[r]) {
        if (!s.last_row) s.last_row = stream::LastRow{};
        take_last_row(*s.last_row, buf, r);
        break;
      }
    append_rows(out, buf);
  }
  return out;
}

inline Outputs score(const stream::Stream& s, const Prepared& p, const Table& t, std::size_t from,
                     std::size_t to, pool::Pool& pool = pool::serial_pool()) {
  const stream::ChunkColumns cols = t.columns();
  const auto numbers = row_numbers(0, t.rows());
  stream::OutputRows buf = output_state(s.output_shape(p.spec), to - from);
  s.score_chunk(p.spec, p.rules, cols, std::span(numbers).subspan(from, to - from), to - from, from,
                buf, pool);
  Outputs out;
  append_rows(out, buf);
  return out;
}

// Equal, or both NaN.
inline bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
inline bool same(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}
inline bool same(const stream::CoefList& a, const stream::CoefList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].has_value() != b[i].has_value() || (a[i] && !same(*a[i], *b[i]))) return false;
  return true;
}

inline bool same_row(const stream::LastRow& a, const stream::LastRow& b, bool with_coef = true) {
  return same(a.pred, b.pred) && same(a.resid, b.resid) && same(a.sigma, b.sigma) &&
         same(a.resid_z, b.resid_z) && same(a.autocorr, b.autocorr) && same(a.metrics, b.metrics) &&
         same(a.conformal, b.conformal) && same(a.resid_q, b.resid_q) && a.drift == b.drift &&
         same(a.n_eff, b.n_eff) && same(a.lam_selected, b.lam_selected) &&
         same(a.settled, b.settled) && a.reason == b.reason && same(a.inflation, b.inflation) &&
         (!with_coef || (same(a.coef, b.coef) && same(a.support_coef, b.support_coef)));
}

// A saved ew_ridge reads NaN as the support of a centred intercept; NaN
// never equals itself, so such entries are set to a marker before comparing.
inline std::vector<kinds::State> comparable(std::vector<kinds::State> models) {
  for (kinds::State& s : models)
    if (auto* r = std::get_if<core::EwRidge>(&s.model))
      for (auto& list : r->ready.support)
        for (double& v : list)
          if (std::isnan(v)) v = -12345.0;
  return models;
}

// The fields of two saved streams that differ (last rows compared NaN-aware).
inline std::string state_diff(const stream::StreamState& a_in, const stream::StreamState& b_in) {
  stream::StreamState a = a_in, b = b_in;
  a.models = comparable(std::move(a.models));
  b.models = comparable(std::move(b.models));
  std::string out;
  auto note = [&out](bool eq, const char* name) {
    if (!eq) out += std::string(out.empty() ? "" : ", ") + name;
  };
  note(a.clock == b.clock, "clock");
  for (std::size_t i = 0; i < std::min(a.models.size(), b.models.size()); ++i)
    note(a.models[i] == b.models[i], "models");
  note(a.models.size() == b.models.size(), "model count");
  note(a.rows_seen == b.rows_seen, "rows_seen");
  note(a.resid_var == b.resid_var, "resid_var");
  note(a.resid_w == b.resid_w, "resid_w");
  note(a.drift == b.drift, "drift");
  note(a.resid_q == b.resid_q, "resid_q");
  note(a.autocorr == b.autocorr, "autocorr");
  note(a.metrics == b.metrics, "metrics");
  note(a.conformal == b.conformal, "conformal");
  note(a.last_row.has_value() == b.last_row.has_value() &&
           (!a.last_row || same_row(*a.last_row, *b.last_row)),
       "last_row");
  note(a.summary == b.summary, "summary");
  note(a.decay_time == b.decay_time, "decay_time");
  note(a.pending_clock == b.pending_clock, "pending_clock");
  note(a.notified == b.notified, "notified");
  note(a.pending == b.pending, "pending");
  note(a.score_pred.size() == b.score_pred.size(), "score_pred count");
  for (std::size_t i = 0; i < std::min(a.score_pred.size(), b.score_pred.size()); ++i) {
    bool eq = a.score_pred[i].size() == b.score_pred[i].size();
    for (std::size_t k = 0; eq && k < a.score_pred[i].size(); ++k)
      eq = same(a.score_pred[i][k], b.score_pred[i][k]);
    note(eq, "score_pred");
  }
  note(a.resid_win == b.resid_win, "resid_win");
  note(a.last_session == b.last_session, "last_session");
  return out;
}

inline void expect_same_outputs(const Outputs& a, const Outputs& b, bool with_coef = true) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t r = 0; r < a.size(); ++r)
    EXPECT_TRUE(same_row(a[r], b[r], with_coef)) << "row " << r;
}

}  // namespace kestrune::bank::testing
