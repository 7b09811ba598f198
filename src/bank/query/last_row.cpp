/*
 * Rebuilds one output row per selected stream, from its stored last row or as a not-ready
 * placeholder, and assembles them all into a single column whose rows line up with the returned
 * keys.
 */
#include "bank/run/assemble.h"
#include "bank/query/queries.h"

namespace kestrune::bank::query {

Result<LastRows> last_row(const run::Bank& bank, std::uint64_t spec, const std::optional<std::string>& group,
                          pool::Pool& pool) {
  KS_ASSIGN(const std::vector<Selected> selected, spec_at(bank, spec, group));
  const spec::Spec& sp = bank.specs[spec].spec;
  LastRows out;
  std::vector<stream::OutputRows> states;
  states.reserve(selected.size());
  for (std::size_t p = 0; p < selected.size(); ++p) {
    const stream::Stream& st = *selected[p].stream;
    const std::uint64_t n = st.instance_count();
    const std::uint64_t w = st.max_output_width();
    if (st.last_row) {
      // The index p gives the restored row its place in the column, matching keys[p].
      KS_ASSIGN(stream::OutputRows rows, restore_last_row(*st.last_row, sp, n, w, p));
      states.push_back(std::move(rows));
    } else {
      // Nothing learned yet: the row a stream gives before any model is ready.
      stream::OutputRows rows = stream::output_state(sp, n, w, 1);
      // The placeholder takes place p and is marked as emitted, so its stream still has a row.
      rows.rows.push_back(p);
      rows.emitted[0] = 1;
      states.push_back(std::move(rows));
    }
    out.keys.push_back(selected[p].key->as_optional());
  }
  out.column = run::assemble_spec(sp, bank.specs[spec].plan, selected.size(), states, pool);
  return out;
}

}  // namespace kestrune::bank::query
