/*
 * Turns plain vectors into column readings and gathers them for ChunkColumns::make. Each typed
 * call registers a reading through add, fills it in place through the shared pointer and returns
 * the chunk, so calls chain until build. Each also overwrites the height, so a chunk's columns
 * need equal lengths.
 */
#pragma once
// Tests only: a chunk's column readings, built column by column, for runs
// that need no frame. A number's NaN counts as a null, as the frame reader
// counts it; texts and integer keys may hold nulls.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bank/input/extract.h"

namespace kestrune::bank::testing {

struct Chunk {
  std::vector<std::string> names;
  std::vector<input::ReadColumn> cols;
  std::size_t height = 0;

  std::shared_ptr<input::ColumnReading> add(const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    auto r = std::make_shared<input::ColumnReading>();
    // A repeated name is listed once but still appends another reading, so cols can outgrow names.
    cols.push_back({name, r});
    return r;
  }
  Chunk& number(const std::string& name, const std::vector<double>& v) {
    auto r = add(name);
    auto& n = r->value.emplace<input::NumberReading>();
    n.owned.assign(v.begin(), v.end());
    // Set after the assign, which may reallocate the buffer this span views.
    n.values = std::span<const double>(n.owned.data(), n.owned.size());
    for (double x : v) n.null_count += std::isnan(x);
    height = v.size();
    return *this;
  }
  Chunk& text(const std::string& name, const std::vector<std::optional<std::string>>& v) {
    auto r = add(name);
    auto& t = r->value.emplace<input::TextReading>();
    t.offsets.push_back(0);
    bool nulls = false;
    // Nulls are looked for first because valid stays empty without them, and otherwise needs an
    // entry from row 0 on.
    for (const auto& s : v) nulls = nulls || !s;
    for (const auto& s : v) {
      if (s) t.chars.insert(t.chars.end(), s->begin(), s->end());
      // A null repeats the previous offset: "ab", null, "c" gives offsets 0, 2, 2, 3 and valid 1,
      // 0, 1.
      t.offsets.push_back(static_cast<std::int64_t>(t.chars.size()));
      if (nulls) t.valid.push_back(s ? 1 : 0);
      t.null_count += !s;
    }
    height = v.size();
    return *this;
  }
  Chunk& ints(const std::string& name, const std::vector<std::optional<std::int64_t>>& v) {
    auto r = add(name);
    auto& k = r->value.emplace<input::IntKeyReading>();
    bool nulls = false;
    for (const auto& x : v) nulls = nulls || !x;
    for (const auto& x : v) {
      // A null holds 0 here, so only valid tells it from a real 0.
      k.values.push_back(x.value_or(0));
      if (nulls) k.valid.push_back(x ? 1 : 0);
      k.null_count += !x;
    }
    height = v.size();
    return *this;
  }
  input::ChunkColumns build(std::uint64_t row_base = 0) const {
    return input::ChunkColumns::make(names, cols, height, row_base);
  }
};

}  // namespace kestrune::bank::testing
