// The closed-groups report: finding rows in the queue, laying them out as
// one long frame, and taking them out of the queue once it is whole.
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "bank/query/queries.h"
#include "core/kernels/basics.h"
#include "spec/kinds/ew_cov_options.h"
#include "spec/kinds/kind_tag.h"
#include "spec/kinds/marginal_options.h"

namespace kestrune::bank::query {

using spec::ModelKindTag;

// Without a spec the filter passes each row, so the result is 0, 1, 2 and so on up to the queue's
// length. For a queue whose rows belong to specs 0, 1, 0, asking for spec 0 gives {0, 2}.
Result<std::vector<std::size_t>> closed_positions(const run::Bank& bank, std::optional<std::uint64_t> spec) {
  // A bad index is refused here; otherwise it would look just like a spec that has no closed rows,
  // since both would give an empty list.
  if (spec) KS_TRY(check_spec_index(bank, *spec));
  std::vector<std::size_t> out;
  // The upward scan makes the positions strictly increasing and free of repeats, which drop_closed
  // needs for its single forward cursor.
  for (std::size_t i = 0; i < bank.closed.size(); ++i)
    if (!spec || bank.closed[i].spec == *spec) out.push_back(i);
  return out;
}

// Compacts the queue in one pass: i reads, kept is the next slot to write, and p is the next
// position to drop. With rows A B C D and positions {1, 2}, A stays, B and C are passed over, D
// moves into slot 1, and the tail from slot 2 is erased, leaving A D.
void drop_closed(run::Bank& bank, std::span<const std::size_t> positions) noexcept {
  // Rows move within the queue's own storage: no step can throw.
  static_assert(std::is_nothrow_move_assignable_v<run::ClosedRow>);
  std::vector<run::ClosedRow>& queue = bank.closed;
  std::size_t kept = 0;
  std::size_t p = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // The cursor moves only on a match, so positions must be strictly increasing. Given {2, 1},
    // row 2 is dropped, but the cursor then waits for an index already passed and row 1 stays.
    if (p < positions.size() && positions[p] == i) {
      ++p;
      continue;
    }
    // Until the first dropped row, kept equals i. Skipping that case avoids moving a row onto
    // itself, which could leave its strings and vectors in an unspecified state.
    if (kept != i) queue[kept] = std::move(queue[i]);
    ++kept;
  }
  // What lies past kept is dropped or already moved from. Erasing up to the end only destroys rows
  // and shifts none; with nothing dropped the range is empty.
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(kept), queue.end());
  // An emptied queue gives its storage back, as a queue made afresh would.
  if (queue.empty()) std::vector<run::ClosedRow>().swap(queue);
}

namespace {

// Which optional groups of columns the frame carries: gram (g), gram lags (gl), eigenvalues and
// vectors (e), pairs (p) with their lags (pl), cross lags (px) and bins (pb), and rcov (r). It is
// worked out from the specs, not the rows, so a report without rows still has the same columns.
struct Conditions {
  bool g = false, gl = false, e = false, p = false, pl = false, px = false, pb = false, r = false;
};

// A spec of another kind, one without lags and one with an empty lag list all count as having
// none.
bool marginal_lags(const spec::Spec& s) {
  const auto* m = s.model.get_if<spec::MarginalOptions>();
  return m && m->lags && !m->lags->empty();
}
// Cross lags are on by default: leaving cross_lags unset keeps them, and only an explicitly empty
// list turns them off. They also need own lags, so cross_lags alone gives nothing.
bool marginal_cross(const spec::Spec& s) {
  const auto* m = s.model.get_if<spec::MarginalOptions>();
  return marginal_lags(s) && (!m->cross_lags || !m->cross_lags->empty());
}
// Either way of giving bins is enough, a bins setting or explicit edges.
bool marginal_bins(const spec::Spec& s) {
  const auto* m = s.model.get_if<spec::MarginalOptions>();
  return m && (m->bins || m->bin_edges);
}

// Each flag is an OR over the specs, so one qualifying spec is enough to bring a column in for the
// whole frame; rows of the other specs then hold null there.
Conditions conditions_of(spec::SpecList specs) {
  Conditions c;
  for (const spec::Spec& s : specs) {
    // A spec that does not set group_close brings in no columns of its own.
    if (!s.group_close) continue;
    const ModelKindTag tag = s.model.tag();
    const auto* cov = s.model.get_if<spec::EwCovOptions>();
    // These three kinds share the gram columns; the lag and eigen flags below are narrower and
    // come from ew_cov alone.
    c.g |= tag == ModelKindTag::ew_ridge || tag == ModelKindTag::lasso || tag == ModelKindTag::ew_cov;
    c.gl |= cov && cov->lags.has_value();
    c.e |= cov && cov->pca.has_value();
    c.p |= tag == ModelKindTag::marginal;
    c.pl |= marginal_lags(s);
    c.px |= marginal_cross(s);
    c.pb |= marginal_bins(s);
    c.r |= tag == ModelKindTag::rcov;
  }
  return c;
}

// The rows a frame shows, in its order; they stay where they are.
using Rows = std::span<const run::ClosedRow* const>;

// One cell per row, from a function of the row.
template <class T, class Cell>
std::vector<T> cells_of(Rows rows, Cell&& cell) {
  // Gives exactly one cell per row in row order, which keeps each column as long as the frame's
  // height and lines up the columns of a row.
  std::vector<T> out;
  out.reserve(rows.size());
  for (const run::ClosedRow* r : rows) out.push_back(cell(*r));
  return out;
}

// Keeps an absent list apart from an empty one: absent becomes a null cell.
std::optional<F64List> f_list(const std::optional<std::vector<double>>& v) {
  if (!v) return std::nullopt;
  return list_by(*v, rule_f);
}
// Joins the lists end to end, so {{1, 2}, {3}} becomes {1, 2, 3}. The inner lengths are not kept
// in the result.
std::vector<double> flatten(const std::vector<std::vector<double>>& lists) {
  std::vector<double> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// A gram column: null for a row without a gram.
template <class T, class Cell>
void add_gram(ReportFrame& f, Rows rows, const char* name, Cell&& cell) {
  // The cell function runs only for a row that has a gram, so it may use the gram without
  // checking.
  f.add(name, cells_of<std::optional<T>>(rows, [&](const run::ClosedRow& r) -> std::optional<T> {
          if (!r.gram) return std::nullopt;
          return cell(*r.gram);
        }));
}

using PairScalar = double run::PairRow::*;
using PairList = std::vector<double> run::PairRow::*;
// Ties a column name to the PairRow member it reads, so one loop can fill a whole family of
// columns. The order of a table's entries is the order in which its columns are added.
struct NamedScalar {
  const char* name;
  PairScalar field;
};
// The same for members that hold a list per pair instead of a single number.
struct NamedList {
  const char* name;
  PairList field;
};
// Added whenever the frame has pair columns at all; the tables below depend on lag or bin options.
constexpr NamedScalar kMoments[] = {
    {"pair_n_eff", &run::PairRow::n_eff},   {"pair_n_kish", &run::PairRow::n_kish}, {"pair_mean_x",
                                                                                     &run::PairRow::mean_x},
    {"pair_var_x", &run::PairRow::var_x},   {"pair_mean_y", &run::PairRow::mean_y}, {"pair_var_y",
                                                                                     &run::PairRow::var_y},
    {"pair_cov", &run::PairRow::cov},       {"pair_corr", &run::PairRow::corr},     {"pair_beta", &run::PairRow::beta},
    {"pair_t", &run::PairRow::t},
};
constexpr NamedList kOwnLags[] = {{"pair_lagcorr_xx", &run::PairRow::lagcorr_xx},
                                  {"pair_lagcorr_yy", &run::PairRow::lagcorr_yy}};
constexpr NamedList kCrossLags[] = {{"pair_lagcorr_xy", &run::PairRow::lagcorr_xy},
                                    {"pair_lagcorr_yx", &run::PairRow::lagcorr_yx}};
// Single numbers per pair, yet added under the same condition as the own-lag lists.
constexpr NamedScalar kSerial[] = {{"pair_n_serial", &run::PairRow::n_serial},
                                   {"pair_t_serial", &run::PairRow::t_serial},
                                   {"pair_phi_x", &run::PairRow::phi_x},
                                   {"pair_phi_y", &run::PairRow::phi_y}};
constexpr NamedList kBins[] = {{"pair_bin_edges", &run::PairRow::bin_edges},
                               {"pair_bin_n", &run::PairRow::bin_n},
                               {"pair_bin_mean_y", &run::PairRow::bin_mean_y},
                               {"pair_bin_var_y", &run::PairRow::bin_var_y}};
// Goes with kBins: both are added under the bin condition.
constexpr NamedScalar kSplits[] = {{"pair_split_gain", &run::PairRow::split_gain},
                                   {"pair_split_at", &run::PairRow::split_at},
                                   {"pair_split_gain_t", &run::PairRow::split_gain_t}};

// Pair columns: null for a row without pairs or whose spec does not qualify.
template <class Qualifies>
void add_pair_scalars(ReportFrame& f, Rows rows, std::span<const NamedScalar> cols,
                      Qualifies&& qualifies) {
  // One column per table entry; a cell is a list with one number per pair, in the order of
  // r.pairs.
  for (const NamedScalar& c : cols)
    f.add(c.name, cells_of<std::optional<F64List>>(rows, [&](const run::ClosedRow& r) -> std::optional<F64List> {
            // The test is made per row because a frame mixes specs. If one marginal spec has lags
            // and another has not, the lag columns exist, and the second spec's rows hold null in
            // them.
            if (r.pairs.empty() || !qualifies(r)) return std::nullopt;
            F64List cell;
            cell.reserve(r.pairs.size());
            for (const run::PairRow& p : r.pairs) cell.push_back(rule_n(p.*c.field));
            return cell;
          }));
}
template <class Qualifies>
void add_pair_lists(ReportFrame& f, Rows rows, std::span<const NamedList> cols,
                    Qualifies&& qualifies) {
  // One level deeper than the scalar version: the cell has one inner list per pair, so three pairs
  // with two lags each give three lists of two.
  for (const NamedList& c : cols)
    f.add(c.name, cells_of<std::optional<std::vector<std::optional<F64List>>>>(
                      rows, [&](const run::ClosedRow& r) -> std::optional<std::vector<std::optional<F64List>>> {
                        // The whole cell is null here, not a list of nulls, just as in
                        // add_pair_scalars.
                        if (r.pairs.empty() || !qualifies(r)) return std::nullopt;
                        std::vector<std::optional<F64List>> cell;
                        cell.reserve(r.pairs.size());
                        for (const run::PairRow& p : r.pairs) cell.emplace_back(list_by(p.*c.field, rule_n));
                        return cell;
                      }));
}

// An rcov column: null for a row without an rcov readout.
template <class T, class Cell>
void add_rcov(ReportFrame& f, Rows rows, const char* name, Cell&& cell) {
  // The counterpart of add_gram for rcov: the cell function is called only when the readout is
  // there.
  f.add(name, cells_of<std::optional<T>>(rows, [&](const run::ClosedRow& r) -> std::optional<T> {
          if (!r.rcov) return std::nullopt;
          return cell(*r.rcov);
        }));
}

}  // namespace

namespace {

// Both closed_frame overloads end here. Columns are added in a fixed order, and the flags only
// leave groups out, so the order of those that remain does not depend on the specs' order.
ReportFrame frame_of(spec::SpecList specs, Rows rows) {
  // Done for all rows before any column is built, because spec_of below indexes the spec list
  // without a check of its own.
  for (const run::ClosedRow* r : rows)
    if (r->spec >= specs.size()) core::invariant_breach("closed row of a spec the bank does not have");
  const Conditions c = conditions_of(specs);
  const auto spec_of = [&](const run::ClosedRow& r) -> const spec::Spec& { return specs[r.spec]; };
  // An absent value stays null; a present one still goes through rule_f, which can itself yield
  // null.
  const auto opt_f = [](const std::optional<double>& v) -> std::optional<double> {
    return v ? rule_f(*v) : std::nullopt;
  };
  // The rows count in unsigned integers while these columns are signed, hence the cast.
  const auto opt_i64 = [](const std::optional<std::uint64_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };

  ReportFrame f;
  // Set from the rows and not from a column, so an empty selection gives height 0 with its columns
  // still in place.
  f.height = rows.size();
  f.add("spec", cells_of<std::optional<std::string>>(rows, [&](const run::ClosedRow& r) { return spec_of(r).name; }));
  f.add("group", cells_of<std::optional<std::string>>(rows, [](const run::ClosedRow& r) { return r.group; }));
  f.add("instance", cells_of<std::optional<std::string>>(rows, [](const run::ClosedRow& r) { return r.instance; }));
  f.add("session", cells_of<std::optional<std::string>>(rows, [](const run::ClosedRow& r) { return r.session; }));
  f.add("n_eff", cells_of<std::optional<double>>(rows, [](const run::ClosedRow& r) { return rule_f(r.n_eff); }));
  f.add("n_kish", cells_of<std::optional<double>>(rows, [&](const run::ClosedRow& r) { return opt_f(r.n_kish); }));
  f.add("rows_fed", cells_of<std::optional<std::int64_t>>(rows, [&](const run::ClosedRow& r) { return opt_i64(r.rows_fed); }));
  f.add("rows_learned",
        cells_of<std::optional<std::int64_t>>(rows, [&](const run::ClosedRow& r) { return opt_i64(r.rows_learned); }));
  f.add("clock_min", cells_of<std::optional<double>>(rows,
                                                     [&](const run::ClosedRow& r) { return opt_f(r.clock_min); }));
  f.add("clock_max", cells_of<std::optional<double>>(rows,
                                                     [&](const run::ClosedRow& r) { return opt_f(r.clock_max); }));

  // Rows of specs that keep no gram, such as marginal ones, hold null throughout this block.
  if (c.g) {
    f.add("columns", cells_of<std::optional<std::vector<std::optional<std::string>>>>(
                         rows, [&](const run::ClosedRow& r) -> std::optional<std::vector<std::optional<std::string>>> {
                           if (!r.gram) return std::nullopt;
                           // The intercept is named only for ew_ridge and lasso, and comes first.
                           // With features a and b and add_intercept set, ew_ridge gives
                           // intercept, a, b, while ew_cov gives a, b.
                           const spec::Spec& s = spec_of(r);
                           const ModelKindTag tag = s.model.tag();
                           std::vector<std::optional<std::string>> names;
                           if (s.add_intercept && (tag == ModelKindTag::ew_ridge || tag == ModelKindTag::lasso))
                             names.emplace_back("intercept");
                           for (const std::string& ft : s.features) names.emplace_back(ft);
                           return names;
                         }));
    add_gram<F64List>(f, rows, "means", [](const run::Gram& g) { return list_by(g.means, rule_f); });
    // Stored as a k by k matrix but reported as its upper triangle only, laid out as one flat
    // list.
    add_gram<F64List>(f, rows, "comoments",
                      [](const run::Gram& g) { return list_by(run::upper_triangle(g.comoments, g.k), rule_f); });
    f.add("targets", cells_of<std::optional<std::vector<std::optional<std::string>>>>(
                         rows, [&](const run::ClosedRow& r) -> std::optional<std::vector<std::optional<std::string>>> {
                           if (!r.gram) return std::nullopt;
                           const std::vector<std::string> names = spec_of(r).target_names();
                           std::vector<std::optional<std::string>> out;
                           // The gram holds target indexes into the spec's target names, not the
                           // names. With names y, z, w and targets {0, 2}, the cell is y, w.
                           for (const std::uint64_t t : r.gram->targets) {
                             // Checked before the lookup, since indexing the vector past its end
                             // would be undefined.
                             if (t >= names.size()) core::invariant_breach("closed row: a target past the spec's targets");
                             out.emplace_back(names[t]);
                           }
                           return out;
                         }));
    // Null for two reasons: the row has no gram, or its gram keeps no target means. The same holds
    // for target_vars.
    f.add("target_means", cells_of<std::optional<F64List>>(rows, [](const run::ClosedRow& r) -> std::optional<F64List> {
            if (!r.gram) return std::nullopt;
            return f_list(r.gram->target_means);
          }));
    f.add("target_vars", cells_of<std::optional<F64List>>(rows, [](const run::ClosedRow& r) -> std::optional<F64List> {
            if (!r.gram) return std::nullopt;
            return f_list(r.gram->target_vars);
          }));
    add_gram<F64List>(f, rows, "target_weights", [](const run::Gram& g) { return list_by(g.target_weights, rule_f); });
    f.add("target_n_kish", cells_of<std::optional<F64List>>(rows,
                                                            [](const run::ClosedRow& r) -> std::optional<F64List> {
            // The list as a whole can be absent, and so can single entries: an absent entry
            // becomes a null inside the list, which keeps the others at their places.
            if (!r.gram || !r.gram->target_n_kish) return std::nullopt;
            F64List cell;
            for (const auto& v : *r.gram->target_n_kish) cell.push_back(v ? rule_f(*v) : std::nullopt);
            return cell;
          }));
    // This and the next two columns are lists of lists in the gram and are flattened here, inner
    // list after inner list.
    add_gram<F64List>(f, rows, "cross_moments",
                      [](const run::Gram& g) { return list_by(flatten(g.cross_moments), rule_f); });
    add_gram<F64List>(f, rows, "means_by_target",
                      [](const run::Gram& g) { return list_by(flatten(g.means_by_target), rule_f); });
    add_gram<F64List>(f, rows, "cross_centred",
                      [](const run::Gram& g) { return list_by(flatten(g.cross_centred), rule_f); });
  }
  // Needs an ew_cov spec with lags set. The flag tests only that the option is there, so unlike
  // the marginal one it also accepts an empty list.
  if (c.gl) {
    f.add("lags", cells_of<std::optional<std::vector<std::optional<std::int64_t>>>>(
                      rows, [](const run::ClosedRow& r) -> std::optional<std::vector<std::optional<std::int64_t>>> {
                        if (!r.gram || !r.gram->lags) return std::nullopt;
                        std::vector<std::optional<std::int64_t>> out;
                        for (const std::uint64_t l : *r.gram->lags) out.emplace_back(static_cast<std::int64_t>(l));
                        return out;
                      }));
    f.add("lag_comoments", cells_of<std::optional<F64List>>(rows,
                                                            [](const run::ClosedRow& r) -> std::optional<F64List> {
            if (!r.gram) return std::nullopt;
            return f_list(r.gram->lag_comoments);
          }));
  }
  // Stands outside the conditions, so the column is there for any specs and is null for a row
  // without coefficients.
  f.add("coef", cells_of<std::optional<F64List>>(rows, [](const run::ClosedRow& r) { return f_list(r.coef); }));
  // Present when some ew_cov spec that closes groups asks for pca.
  if (c.e) {
    f.add("eig_vals", cells_of<std::optional<F64List>>(rows,
                                                       [](const run::ClosedRow& r) { return f_list(r.eig_vals); }));
    f.add("eig_vecs", cells_of<std::optional<F64List>>(rows,
                                                       [](const run::ClosedRow& r) { return f_list(r.eig_vecs); }));
  }
  if (c.p) {
    // Builds either name column from the same walk over r.pairs, so entry i of pair_feature and of
    // pair_target describe the same pair as entry i of the other pair columns.
    const auto names = [&](bool feature) {
      return cells_of<std::optional<std::vector<std::optional<std::string>>>>(
          rows, [&](const run::ClosedRow& r) -> std::optional<std::vector<std::optional<std::string>>> {
            if (r.pairs.empty()) return std::nullopt;
            std::vector<std::optional<std::string>> out;
            for (const run::PairRow& p : r.pairs) out.emplace_back(feature ? p.feature : p.target);
            return out;
          });
    };
    f.add("pair_feature", names(true));
    f.add("pair_target", names(false));
    add_pair_scalars(f, rows, kMoments, [](const run::ClosedRow&) { return true; });
    // The flags in c decide whether a column exists; these predicates decide whether a row fills
    // it. Both rest on the same marginal_ functions, and they must stay in step, or a column could
    // appear with no spec to fill it.
    const auto pl = [&](const run::ClosedRow& r) { return marginal_lags(spec_of(r)); };
    const auto px = [&](const run::ClosedRow& r) { return marginal_cross(spec_of(r)); };
    const auto pb = [&](const run::ClosedRow& r) { return marginal_bins(spec_of(r)); };
    // The lag condition is tested twice so that the cross-lag columns fall between the own-lag and
    // the serial ones.
    if (c.pl) add_pair_lists(f, rows, kOwnLags, pl);
    if (c.px) add_pair_lists(f, rows, kCrossLags, px);
    if (c.pl) add_pair_scalars(f, rows, kSerial, pl);
    if (c.pb) {
      add_pair_lists(f, rows, kBins, pb);
      add_pair_scalars(f, rows, kSplits, pb);
    }
  }
  // As with the gram block, a row without an rcov readout is null in each of these columns.
  if (c.r) {
    f.add("rcov", cells_of<std::optional<F64List>>(rows, [](const run::ClosedRow& r) -> std::optional<F64List> {
            if (!r.rcov) return std::nullopt;
            return f_list(r.rcov->rcov);
          }));
    f.add("rcorr", cells_of<std::optional<F64List>>(rows, [](const run::ClosedRow& r) -> std::optional<F64List> {
            if (!r.rcov) return std::nullopt;
            return f_list(r.rcov->rcorr);
          }));
    add_rcov<std::int64_t>(f, rows, "rcov_n", [](const run::RcovRow& v) { return v.n; });
    add_rcov<std::string>(f, rows, "rcov_kind", [](const run::RcovRow& v) { return v.kind; });
    f.add("bandwidth_used", cells_of<std::optional<std::int64_t>>(rows, [](const run::ClosedRow& r) -> std::optional<std::int64_t> {
            if (!r.rcov) return std::nullopt;
            return r.rcov->bandwidth_used;
          }));
    // The three members have the same type, so one loop over member pointers serves them. The
    // list's order is the column order, and adding a member of another type would not compile
    // here.
    for (const auto& [name, field] : {std::pair{"omega2", &run::RcovRow::omega2}, std::pair{"iv_sparse",
                                                                                            &run::RcovRow::iv_sparse},
                                      std::pair{"iq", &run::RcovRow::iq}})
      // Captured by name: clang before 16 cannot capture a structured binding.
      f.add(name, cells_of<std::optional<F64List>>(rows, [&, field = field](const run::ClosedRow& r) -> std::optional<F64List> {
              if (!r.rcov) return std::nullopt;
              return f_list((*r.rcov).*field);
            }));
    add_rcov<bool>(f, rows, "psd_repaired", [](const run::RcovRow& v) { return v.psd_repaired; });
  }
  return f;
}

}  // namespace

// Collects pointers, so no row is copied. The frame follows the order of positions, and a repeated
// position would show its row twice.
ReportFrame closed_frame(spec::SpecList specs, std::span<const run::ClosedRow> rows,
                         std::span<const std::size_t> positions) {
  std::vector<const run::ClosedRow*> picked;
  picked.reserve(positions.size());
  for (const std::size_t p : positions) {
    // Guards against positions taken from a queue that has since shrunk, for instance after
    // drop_closed.
    if (p >= rows.size()) core::invariant_breach("a closed row's position past the queue");
    picked.push_back(&rows[p]);
  }
  return frame_of(specs, picked);
}

// Takes each row in queue order, the same result as passing the positions 0 up to the row count.
ReportFrame closed_frame(spec::SpecList specs, std::span<const run::ClosedRow> rows) {
  std::vector<const run::ClosedRow*> all;
  all.reserve(rows.size());
  for (const run::ClosedRow& r : rows) all.push_back(&r);
  return frame_of(specs, all);
}

}  // namespace kestrune::bank::query
