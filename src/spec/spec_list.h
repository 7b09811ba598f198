#pragma once
// A read-only list of specs that need not lie side by side: a bank keeps
// each spec inside its own per-spec record, and what reads, splits or writes
// the bank's specs sees them through this view as it sees a plain list.
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "spec/spec.h"

namespace kestrune::spec {

class SpecList {
 public:
  SpecList() = default;
  SpecList(std::span<const Spec> specs) : base_(specs.data()), size_(specs.size()) {}
  SpecList(const std::vector<Spec>& specs) : SpecList(std::span<const Spec>(specs)) {}
  // The `Member` of each record.
  template <class Record, const Spec Record::*Member>
  static SpecList over(std::span<const Record> records) {
    SpecList l;
    l.base_ = records.data();
    l.size_ = records.size();
    l.at_ = [](const void* base, std::size_t i) -> const Spec& { return static_cast<const Record*>(base)[i].*Member; };
    return l;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Spec& operator[](std::size_t i) const { return at_(base_, i); }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Spec;
    using difference_type = std::ptrdiff_t;
    using pointer = const Spec*;
    using reference = const Spec&;

    iterator() = default;
    reference operator*() const { return get_(base_, i_); }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class SpecList;
    // What the list holds, copied: an iterator outlives a list made for one call.
    iterator(const void* base, const Spec& (*get)(const void*, std::size_t), std::size_t i)
        : base_(base), get_(get), i_(i) {}
    const void* base_ = nullptr;
    const Spec& (*get_)(const void*, std::size_t) = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {base_, at_, 0}; }
  iterator end() const { return {base_, at_, size_}; }

  std::vector<Spec> to_vector() const { return std::vector<Spec>(begin(), end()); }

 private:
  static const Spec& plain(const void* base, std::size_t i) { return static_cast<const Spec*>(base)[i]; }

  const void* base_ = nullptr;
  const Spec& (*at_)(const void*, std::size_t) = &plain;
  std::size_t size_ = 0;
};

// The specs as one compact JSON array, in order.
std::string write_spec_list(SpecList specs);

}  // namespace kestrune::spec
