#include "bank/stream/live_model.h"

#include <algorithm>
#include <string>

#include "core/kernels/basics.h"

namespace kestrune::bank {

namespace {

template <LiveKind K>
constexpr std::size_t idx = static_cast<std::size_t>(K);

[[noreturn]] void unbuilt_kind(LiveKind k) {
  core::invariant_breach(std::string(kind_text(k)) + ": not available in this build");
}

core::BudgetMode mode_of(std::uint64_t mode) {
  switch (mode) {
    case 0:
      return core::BudgetMode::thin;
    case 1:
      return core::BudgetMode::refuse;
    default:
      return core::BudgetMode::none;
  }
}

bool version_ok(std::uint32_t v) { return v >= 14 && v <= core::kModelStateSchema; }

template <class T>
std::variant<LiveModel, core::StateError> wrap(std::variant<T, core::StateError> r) {
  if (auto* e = std::get_if<core::StateError>(&r)) return std::move(*e);
  return LiveModel::of(std::move(std::get<T>(r)));
}

}  // namespace

void LiveModel::learn(Prediction& out, std::span<const double> x,
                      std::span<const std::optional<double>> y, double dt, double w) {
  switch (kind()) {
    case LiveKind::EwRidge: {
      auto& m = *std::get<idx<LiveKind::EwRidge>>(p_);
      out.values.resize(m.slots());
      out.extra.reset();
      out.weight = m.learn(x, y, dt, w, out.values);
      return;
    }
    case LiveKind::Rls: {
      auto& m = *std::get<idx<LiveKind::Rls>>(p_);
      out.extra.reset();
      out.weight = m.learn(x, y, dt, w, out.values);
      return;
    }
    case LiveKind::Lasso: {
      auto& m = *std::get<idx<LiveKind::Lasso>>(p_);
      if (!out.extra) out.extra.emplace();
      out.weight = m.learn(x, y, dt, w, out.values, *out.extra);
      return;
    }
    case LiveKind::Kalman: {
      auto& m = *std::get<idx<LiveKind::Kalman>>(p_);
      out.extra.reset();
      out.weight = m.learn(x, y, dt, w, out.values);
      return;
    }
    case LiveKind::Robust: {
      auto& m = *std::get<idx<LiveKind::Robust>>(p_);
      out.extra.reset();
      out.weight = m.learn(x, y, dt, w, out.values);
      return;
    }
    case LiveKind::EwCovModel: {
      auto& m = *std::get<idx<LiveKind::EwCovModel>>(p_);
      out.extra.reset();
      out.weight = m.learn(x, dt, w, out.values);
      return;
    }
    default:
      unbuilt_kind(kind());
  }
}

void LiveModel::score(Prediction& out, std::span<const double> x,
                      std::span<const std::optional<double>> /*targets*/, double dt) const {
  switch (kind()) {
    case LiveKind::EwRidge: {
      const auto& m = *std::get<idx<LiveKind::EwRidge>>(p_);
      out.values.resize(m.slots());
      out.extra.reset();
      out.weight = m.score(x, out.values);
      return;
    }
    case LiveKind::Rls: {
      out.extra.reset();
      out.weight = std::get<idx<LiveKind::Rls>>(p_)->score(x, out.values);
      return;
    }
    case LiveKind::Lasso: {
      if (!out.extra) out.extra.emplace();
      out.weight = std::get<idx<LiveKind::Lasso>>(p_)->score(x, out.values, *out.extra);
      return;
    }
    case LiveKind::Kalman: {
      out.extra.reset();
      out.weight = std::get<idx<LiveKind::Kalman>>(p_)->score(x, dt, out.values);
      return;
    }
    case LiveKind::Robust: {
      out.extra.reset();
      out.weight = std::get<idx<LiveKind::Robust>>(p_)->score(x, out.values);
      return;
    }
    case LiveKind::EwCovModel: {
      out.extra.reset();
      out.weight = std::get<idx<LiveKind::EwCovModel>>(p_)->score(x, out.values);
      return;
    }
    default:
      unbuilt_kind(kind());
  }
}

std::optional<std::vector<std::vector<double>>> LiveModel::coef() const {
  switch (kind()) {
    case LiveKind::EwRidge:
      return std::get<idx<LiveKind::EwRidge>>(p_)->beta;
    case LiveKind::Rls:
      return std::get<idx<LiveKind::Rls>>(p_)->beta;
    case LiveKind::Lasso: {
      const auto& beta = std::get<idx<LiveKind::Lasso>>(p_)->beta;
      if (!beta) return std::nullopt;
      std::vector<std::vector<double>> out;
      for (const auto& target : *beta)
        for (const auto& point : target) out.push_back(point);
      return out;
    }
    case LiveKind::Kalman:
      return std::get<idx<LiveKind::Kalman>>(p_)->coef();
    case LiveKind::Robust:
      return std::get<idx<LiveKind::Robust>>(p_)->beta;
    case LiveKind::EwCovModel:
      return std::nullopt;
    default:
      unbuilt_kind(kind());
  }
}

bool LiveModel::target_weights_into(std::vector<double>& buf) const {
  switch (kind()) {
    case LiveKind::EwRidge:
      buf.clear();
      std::get<idx<LiveKind::EwRidge>>(p_)->target_weights_into(buf);
      return true;
    case LiveKind::Lasso:
      buf.clear();
      return std::get<idx<LiveKind::Lasso>>(p_)->target_weights_into(buf);
    case LiveKind::Kalman: {
      auto w = std::get<idx<LiveKind::Kalman>>(p_)->target_weights();
      buf.assign(w.begin(), w.end());
      return true;
    }
    case LiveKind::Robust: {
      auto w = std::get<idx<LiveKind::Robust>>(p_)->target_weights();
      buf.assign(w.begin(), w.end());
      return true;
    }
    case LiveKind::Rls:
    case LiveKind::EwCovModel:
      return false;
    default:
      unbuilt_kind(kind());
  }
}

std::optional<core::WindowForecast> LiveModel::window_held() const {
  switch (kind()) {
    case LiveKind::EwRidge:
      return std::get<idx<LiveKind::EwRidge>>(p_)->window_held();
    case LiveKind::Lasso:
      return std::get<idx<LiveKind::Lasso>>(p_)->window_held();
    case LiveKind::EwCovModel:
      return std::get<idx<LiveKind::EwCovModel>>(p_)->window_held();
    case LiveKind::Rls:
    case LiveKind::Kalman:
    case LiveKind::Robust:
      return std::nullopt;
    default:
      unbuilt_kind(kind());
  }
}

void LiveModel::set_window_budget(std::uint64_t mode, double mib) {
  switch (kind()) {
    case LiveKind::EwRidge:
      std::get<idx<LiveKind::EwRidge>>(p_)->set_window_budget(mode_of(mode), mib);
      return;
    case LiveKind::Lasso:
      std::get<idx<LiveKind::Lasso>>(p_)->set_window_budget(mode_of(mode), mib);
      return;
    case LiveKind::EwCovModel:
      std::get<idx<LiveKind::EwCovModel>>(p_)->set_window_budget(mode_of(mode), mib);
      return;
    case LiveKind::Rls:
    case LiveKind::Kalman:
    case LiveKind::Robust:
      return;
    default:
      unbuilt_kind(kind());
  }
}

double LiveModel::effective_weight() const {
  switch (kind()) {
    case LiveKind::EwRidge:
      return std::get<idx<LiveKind::EwRidge>>(p_)->effective_weight();
    case LiveKind::Rls:
      return std::get<idx<LiveKind::Rls>>(p_)->weight();
    case LiveKind::Lasso:
      return std::get<idx<LiveKind::Lasso>>(p_)->effective_weight();
    case LiveKind::Kalman:
      return std::get<idx<LiveKind::Kalman>>(p_)->weight();
    case LiveKind::Robust:
      return std::get<idx<LiveKind::Robust>>(p_)->weight();
    case LiveKind::EwCovModel:
      return std::get<idx<LiveKind::EwCovModel>>(p_)->effective_weight();
    default:
      unbuilt_kind(kind());
  }
}

State LiveModel::to_state() const {
  State s;
  s.schema_version = core::kModelStateSchema;
  switch (kind()) {
    case LiveKind::EwRidge:
      s.model.emplace<1>(std::get<idx<LiveKind::EwRidge>>(p_)->to_state());
      return s;
    case LiveKind::Rls:
      s.model.emplace<2>(*std::get<idx<LiveKind::Rls>>(p_));
      return s;
    case LiveKind::Lasso:
      s.model.emplace<3>(*std::get<idx<LiveKind::Lasso>>(p_));
      return s;
    case LiveKind::Kalman:
      s.model.emplace<4>(*std::get<idx<LiveKind::Kalman>>(p_));
      return s;
    case LiveKind::Robust:
      s.model.emplace<5>(*std::get<idx<LiveKind::Robust>>(p_));
      return s;
    case LiveKind::EwCovModel:
      s.model.emplace<7>(*std::get<idx<LiveKind::EwCovModel>>(p_));
      return s;
    default:
      unbuilt_kind(kind());
  }
}

std::variant<LiveModel, core::StateError> LiveModel::from_state(const State& state) {
  const std::uint32_t v = state.schema_version;
  switch (state.model.index()) {
    case 0:
      return core::StateError::different_model("a bank-supported model", "ew_cov_accumulator");
    case 1:
      return wrap(core::EwRidge::from_state(v, std::get<1>(state.model)));
    case 2:
      return wrap(core::Rls::from_state(v, std::get<2>(state.model)));
    case 3:
      return wrap(core::Lasso::from_state(v, std::get<3>(state.model)));
    case 4: {
      if (!version_ok(v)) return core::StateError::schema(v);
      // The record goes through its own shape checks again: a state may reach
      // here without the file decoder's.
      auto r = core::Kalman::from_state(v, std::get<4>(state.model).to_wire());
      if (auto* e = std::get_if<core::StateError>(&r)) return std::move(*e);
      core::Kalman k = std::move(std::get<core::Kalman>(r));
      k.resize_buffers();
      return LiveModel::of(std::move(k));
    }
    case 5:
      return wrap(core::Robust::from_state(v, std::get<5>(state.model)));
    case 7:
      return wrap(core::EwCovModel::from_state(v, std::get<7>(state.model)));
    default: {
      if (!version_ok(v)) return core::StateError::schema(v);
      return core::StateError::invalid(std::string(kModelStateKindText[state.model.index()]) +
                                       ": not available in this build");
    }
  }
}

std::uint64_t LiveModel::output_width() const {
  switch (kind()) {
    case LiveKind::EwRidge: {
      const auto& c = std::get<idx<LiveKind::EwRidge>>(p_)->cfg;
      const std::uint64_t sets = std::max<std::uint64_t>(c.feature_sets.size(), 1);
      return c.n_targets * c.ridge.size() * sets;
    }
    case LiveKind::Rls:
      return std::get<idx<LiveKind::Rls>>(p_)->cfg.n_targets;
    case LiveKind::Lasso: {
      const auto& c = std::get<idx<LiveKind::Lasso>>(p_)->cfg;
      return c.n_targets * c.lasso_path.size();
    }
    case LiveKind::Kalman:
      return std::get<idx<LiveKind::Kalman>>(p_)->cfg.n_targets;
    case LiveKind::Robust:
      return std::get<idx<LiveKind::Robust>>(p_)->cfg.n_targets;
    case LiveKind::EwCovModel:
      return std::get<idx<LiveKind::EwCovModel>>(p_)->cfg.output_width();
    default:
      unbuilt_kind(kind());
  }
}

LiveModel LiveModel::deep_copy() const {
  return std::visit(
      [](const auto& ptr) -> LiveModel {
        using T = typename std::decay_t<decltype(ptr)>::element_type;
        return LiveModel(Ptr(std::make_unique<T>(*ptr)));
      },
      p_);
}

}  // namespace kestrune::bank
