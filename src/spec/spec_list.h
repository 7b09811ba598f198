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
  SpecList(std::span<const Spec> specs)
      : first_(reinterpret_cast<const std::byte*>(specs.data())), size_(specs.size()) {}
  SpecList(const std::vector<Spec>& specs) : SpecList(std::span<const Spec>(specs)) {}
  // The `member` of each record.
  template <class Record>
  SpecList(std::span<const Record> records, const Spec Record::*member)
      : first_(records.empty() ? nullptr : reinterpret_cast<const std::byte*>(&(records.front().*member))),
        stride_(sizeof(Record)),
        size_(records.size()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Spec& operator[](std::size_t i) const { return *reinterpret_cast<const Spec*>(first_ + i * stride_); }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Spec;
    using difference_type = std::ptrdiff_t;
    using pointer = const Spec*;
    using reference = const Spec&;

    iterator() = default;
    reference operator*() const { return *reinterpret_cast<const Spec*>(first_ + at_ * stride_); }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    friend class SpecList;
    iterator(const std::byte* first, std::size_t stride, std::size_t at) : first_(first), stride_(stride), at_(at) {}
    const std::byte* first_ = nullptr;
    std::size_t stride_ = 0;
    std::size_t at_ = 0;
  };
  iterator begin() const { return {first_, stride_, 0}; }
  iterator end() const { return {first_, stride_, size_}; }

  std::vector<Spec> to_vector() const { return std::vector<Spec>(begin(), end()); }

 private:
  const std::byte* first_ = nullptr;
  std::size_t stride_ = sizeof(Spec);
  std::size_t size_ = 0;
};

// The specs as one compact JSON array, in order.
std::string write_spec_list(SpecList specs);

}  // namespace kestrune::spec
