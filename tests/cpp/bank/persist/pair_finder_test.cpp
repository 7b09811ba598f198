// The pair finder gives, for every list of [key, state] pairs, the spans the
// plain skip gives and leaves the reader where it leaves it, or fails with
// its refusal: whatever the states' sizes, places inside a state that look
// like a state's beginning, pairs laid out otherwise, nesting at the budget's
// edge and the order the pool runs the parts in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bank/persist/pair_finder.h"
#include "codec/read_error.h"

namespace kestrune::bank::persist {
namespace {

// Reports four threads and runs the indices last first, on the caller.
class BackwardsPool final : public pool::Pool {
 public:
  std::size_t thread_count() const override { return 4; }
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) override {
    for (std::size_t i = n; i-- > 0;) body(i);
  }
};

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::initializer_list<std::uint8_t> v) { b.insert(b.end(), v); }
void str(Bytes& b, const std::string& s) {
  b.push_back(static_cast<std::uint8_t>(0xa0 + s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void f64(Bytes& b, std::uint64_t bits) {
  b.push_back(0xcb);
  for (int k = 7; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
}
void array_head(Bytes& b, std::size_t n) {
  if (n < 16) {
    b.push_back(static_cast<std::uint8_t>(0x90 + n));
  } else {
    put(b, {0xdd, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
}

// A state as a save lays one out: a map of three, "clock" first.
void state(Bytes& b, std::size_t floats, std::uint64_t seed) {
  put(b, {0x83});
  str(b, "clock");
  f64(b, seed);
  str(b, "v");
  array_head(b, floats);
  for (std::size_t k = 0; k < floats; ++k) f64(b, seed * 0x9E3779B97F4A7C15ULL + k);
  str(b, "n");
  b.push_back(static_cast<std::uint8_t>(seed & 0x7f));
}

// The beginning of a state ("\x83\xa5clock"), as bytes.
Bytes state_head() {
  Bytes b{0x83};
  str(b, "clock");
  return b;
}

struct Outcome {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, size
  std::size_t left = 0;                                    // bytes after the list
  std::optional<std::string> refusal;
  std::size_t taken_ahead = 0;
  std::size_t reads = 0;      // the finds' reads, skips and the caller's
  std::size_t by_caller = 0;  // the caller's
  std::size_t by_caller_taken = 0;
  std::size_t keyed_taken = 0;  // of those, with the pair's own key handed to the read
  bool places_named = true;
};

constexpr std::uint16_t kBudget = 16;

// The list's pairs by the plain skip, one by one.
Outcome plain(const Bytes& in) {
  Outcome o;
  codec::MsgpackReader r(std::span<const std::uint8_t>(in), kBudget);
  try {
    auto c = r.open_seq("a list");
    while (r.next_item(c)) {
      const auto s = r.take_raw_value();
      o.spans.emplace_back(static_cast<std::size_t>(s.data() - in.data()), s.size());
    }
    r.close(c);
    o.left = r.bytes_left();
  } catch (const codec::ReadError& e) {
    o.refusal = e.message;
  }
  return o;
}

// The same by the finder, `batch` pairs a time; `split` runs plan, find and
// walk one by one as a load does beside its restores, and `read_ahead` finds
// by a read of its own that keeps where each place's read began and the key
// handed to it, as a load keeps the stream and entry it made there: each
// pair the walk names a place for must begin its state at that place, and a
// key handed to a read must be a pair's whole key, ending at the place.
Outcome found(const Bytes& in, std::size_t batch, bool split, bool* in_parallel = nullptr,
              bool read_ahead = false) {
  Outcome o;
  BackwardsPool workers;
  codec::MsgpackReader r(std::span<const std::uint8_t>(in), kBudget);
  try {
    auto c = r.open_seq("a list");
    PairFinder finder(r, c, workers);
    if (in_parallel != nullptr) *in_parallel = finder.in_parallel();
    PairFinder::Pairs spans;
    for (;;) {
      std::vector<std::vector<const std::uint8_t*>> began;
      std::vector<std::vector<const std::uint8_t*>> pair_at;  // the key's pair; null: none handed
      if (split && finder.in_parallel()) {
        const std::size_t parts = finder.plan(batch);
        began.resize(parts);
        pair_at.resize(parts);
        for (std::size_t p = parts; p-- > 0;) {
          if (!read_ahead) {
            finder.find(p);
            continue;
          }
          finder.find_with(p, [&, p](std::size_t slot, std::span<const std::uint8_t> bytes, std::uint16_t budget,
                                     std::span<const std::uint8_t> key) -> PairFinder::Took {
            ++o.by_caller;
            if (began[p].size() <= slot) began[p].resize(slot + 1);
            if (pair_at[p].size() <= slot) pair_at[p].resize(slot + 1);
            began[p][slot] = bytes.data();
            pair_at[p][slot] = nullptr;
            if (!key.empty()) {
              codec::MsgpackReader k(key, budget);
              bool whole = key.data() + key.size() == bytes.data() && key.data()[-1] == 0x92;
              try {
                k.skip_value();
                whole = whole && k.bytes_left() == 0;
              } catch (const codec::ReadError&) {
                whole = false;
              }
              o.places_named = o.places_named && whole;
              pair_at[p][slot] = key.data() - 1;
            }
            codec::MsgpackReader state(bytes, budget);
            try {
              state.skip_value();
            } catch (const codec::ReadError&) {
              return PairFinder::Took{bytes.size() - state.bytes_left(), false};
            }
            return PairFinder::Took{bytes.size() - state.bytes_left(), true};
          });
        }
        finder.walk(spans);
      } else {
        finder.take(batch, spans);
      }
      if (spans.empty()) break;
      for (const auto& s : spans) {
        if (s.key_end == 0) continue;
        ++o.by_caller_taken;
        const bool named = s.part < began.size() && s.slot < began[s.part].size() &&
                           began[s.part][s.slot] == s.bytes.data() + s.key_end;
        o.places_named = o.places_named && (named || !read_ahead);
        if (named && pair_at[s.part][s.slot] == s.bytes.data()) ++o.keyed_taken;
      }
      for (const auto& s : spans)
        o.spans.emplace_back(static_cast<std::size_t>(s.bytes.data() - in.data()), s.bytes.size());
    }
    o.taken_ahead = finder.taken_ahead();
    o.reads = finder.reads();
    r.close(c);
    o.left = r.bytes_left();
  } catch (const codec::ReadError& e) {
    o.refusal = e.message;
  }
  return o;
}

// A list of `n` pairs, key "k<i>", the state of pair i made by `make`; one
// byte after the list.
Bytes list(std::size_t n, const std::function<void(Bytes&, std::size_t)>& make) {
  Bytes b;
  array_head(b, n);
  for (std::size_t i = 0; i < n; ++i) {
    put(b, {0x92});
    str(b, "k" + std::to_string(i));
    make(b, i);
  }
  b.push_back(0xc0);
  return b;
}

TEST(PairFinder, FindsThePlainSkipsSpans) {
  const Bytes head = state_head();
  struct Case {
    const char* name;
    Bytes in;
    bool mostly_ahead = true;  // most pairs come from the finds
  };
  const std::vector<Case> cases = {
      {"alike", list(3000, [](Bytes& b, std::size_t i) { state(b, 20, i); })},
      // Tiny states, and every 700th far past a part and a window's mean.
      {"sizes", list(3000, [](Bytes& b, std::size_t i) { state(b, i % 700 == 5 ? 40000 : i % 7, i); })},
      // A state's beginning inside states: in a string, as a nested state,
      // in a key, and straddling a float's bytes.
      {"inside", list(2000,
                      [&](Bytes& b, std::size_t i) {
                        put(b, {0x83});
                        str(b, "clock");
                        if (i % 3 == 0) {
                          str(b, std::string(head.begin(), head.end()) + "x");
                        } else if (i % 3 == 1) {
                          state(b, 3, i);
                        } else {
                          put(b, {0xcb, 0x00, 0x83, 0xa5, 'c', 'l', 'o', 'c'});
                          b.push_back('k');
                        }
                        str(b, "v");
                        state(b, 2, i);
                        str(b, std::string(head.begin(), head.end()));
                        b.push_back(0x01);
                      }),
       false},
      // A pair not laid out as a fixed array of two, and a state with
      // another head.
      {"other heads", [] {
         Bytes b;
         array_head(b, 900);
         for (std::size_t i = 0; i < 900; ++i) {
           if (i % 97 == 3) {
             put(b, {0xdc, 0x00, 0x02});
           } else {
             put(b, {0x92});
           }
           str(b, "k");
           if (i % 89 == 4) {
             put(b, {0xde, 0x00, 0x01});
             str(b, "clock");
             b.push_back(0x05);
           } else {
             state(b, 9, i);
           }
         }
         b.push_back(0xc0);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = plain(c.in);
    ASSERT_FALSE(want.refusal) << *want.refusal;
    for (std::size_t batch : {1, 7, 256, 4096}) {
      for (int road = 0; road < 3; ++road) {
        const bool split = road > 0;
        const bool read_ahead = road == 2;
        SCOPED_TRACE(testing::Message() << "batch " << batch << (split ? ", split" : "")
                                        << (read_ahead ? ", read ahead" : ""));
        bool in_parallel = false;
        const Outcome got = found(c.in, batch, split, &in_parallel, read_ahead);
        ASSERT_FALSE(got.refusal) << *got.refusal;
        EXPECT_TRUE(in_parallel);
        EXPECT_EQ(got.spans, want.spans);
        EXPECT_EQ(got.left, want.left);
        EXPECT_TRUE(got.places_named);
        // The finds' road is the one tested. (A first window is planned
        // from the first pair alone: past a small first state, the states
        // of the first batch of 4096 lie mostly beyond it.)
        if (c.mostly_ahead && batch < 4096) {
          EXPECT_GT(got.taken_ahead, want.spans.size() / 2);
          // A state that follows another of its part is read with its key
          // (windows of a few pairs have a part for nearly every state).
          if (read_ahead && batch == 256 && got.by_caller_taken > 64) {
            EXPECT_GT(got.keyed_taken, got.by_caller_taken / 2);
          }
        }
      }
    }
  }
}

// Bytes that hold a state's beginning where no state begins, as chosen keys
// and numbers may, over and over: the finds cost no more reads than the
// pairs, and the spans are the plain skip's. Where the bytes hold the head
// and first key alone, not the value and key after them, the pairs are
// still found ahead.
TEST(PairFinder, ReadsFollowThePairsWhateverTheBytesHold) {
  const Bytes head = state_head();
  const std::string heads(head.begin(), head.end());
  // A key that holds a whole pair of a state, then the list's own state.
  Bytes inner;
  put(inner, {0x92});
  str(inner, "k");
  state(inner, 1, 7);
  struct Case {
    const char* name;
    Bytes in;
    bool heads_alone = true;
  };
  auto keyed = [](std::size_t n, const std::function<std::string(std::size_t)>& key) {
    Bytes b;
    array_head(b, n);
    for (std::size_t i = 0; i < n; ++i) {
      put(b, {0x92});
      const std::string k = key(i);
      put(b, {0xda, static_cast<std::uint8_t>(k.size() >> 8), static_cast<std::uint8_t>(k.size())});
      b.insert(b.end(), k.begin(), k.end());
      state(b, 3, i);
    }
    b.push_back(0xc0);
    return b;
  };
  std::string heads50;
  for (int k = 0; k < 50; ++k) heads50 += heads + "\xe1";
  const std::vector<Case> cases = {
      {"keys of heads", keyed(3000, [&](std::size_t i) { return heads50 + std::to_string(i); })},
      {"keys of pairs", keyed(3000, [&](std::size_t i) {
         std::string k;
         for (int j = 0; j < 8; ++j) k.append(inner.begin(), inner.end());
         return k + std::to_string(i);
       }),
       false},
      {"floats of heads", list(1500, [&](Bytes& b, std::size_t i) {
         put(b, {0x83});
         str(b, "clock");
         f64(b, i);
         str(b, "v");
         array_head(b, 40);
         for (std::size_t k = 0; k < 40; ++k) {
           b.push_back(0xcb);
           b.insert(b.end(), head.begin(), head.end());
           b.push_back(static_cast<std::uint8_t>(k));
         }
         str(b, "n");
         b.push_back(0x01);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = plain(c.in);
    ASSERT_FALSE(want.refusal) << *want.refusal;
    for (std::size_t batch : {64, 256, 2048}) {
      SCOPED_TRACE(testing::Message() << "batch " << batch);
      const Outcome got = found(c.in, batch, true, nullptr, true);
      ASSERT_FALSE(got.refusal) << *got.refusal;
      EXPECT_EQ(got.spans, want.spans);
      EXPECT_EQ(got.left, want.left);
      EXPECT_TRUE(got.places_named);
      // A state's beginning every 9 to 60 bytes, and reads that follow the
      // pairs: few past the pairs', and few of the caller's (a stream a load
      // restores) where no pair's state begins.
      EXPECT_LE(got.reads, 2 * want.spans.size());
      EXPECT_LE(got.by_caller - got.by_caller_taken, want.spans.size() / 8);
      if (c.heads_alone) {
        // Nearly every pair taken ahead, by nearly as many reads.
        EXPECT_GE(got.taken_ahead, want.spans.size() - want.spans.size() / 100);
        EXPECT_LE(got.reads - got.taken_ahead, want.spans.size() / 64);
      }
    }
  }
}

TEST(PairFinder, RefusesWhatThePlainSkipRefuses) {
  struct Case {
    const char* name;
    Bytes in;
  };
  auto nested = [](std::size_t depth) {
    return list(600, [depth](Bytes& b, std::size_t i) {
      put(b, {0x83});
      str(b, "clock");
      f64(b, i);
      str(b, "v");
      // At pair 300 the state nests `depth` arrays deep.
      const std::size_t d = i == 300 ? depth : 1;
      for (std::size_t k = 0; k < d; ++k) b.push_back(0x91);
      b.push_back(0xc0);
      str(b, "n");
      b.push_back(0x00);
    });
  };
  std::vector<Case> cases = {
      {"reserved marker", list(900, [](Bytes& b, std::size_t i) {
         state(b, 5, i);
         if (i == 450) b[b.size() - 1] = 0xc1;
       })},
      {"cut short", [] {
         Bytes b = list(900, [](Bytes& x, std::size_t i) { state(x, 5, i); });
         b.resize(b.size() - 200);
         return b;
       }()},
      // 903 pairs said, 900 there: the byte after the list is taken for
      // one, and then the input ends.
      {"count past the end", [] {
         Bytes b = list(900, [](Bytes& x, std::size_t i) { state(x, 5, i); });
         b[4] = 0x87;
         return b;
       }()},
  };
  // The list, a pair's array and the state's map take three levels.
  for (std::size_t depth = kBudget - 6; depth <= kBudget - 2; ++depth)
    cases.push_back({"nesting", nested(depth)});
  std::size_t nesting_refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = plain(c.in);
    if (std::string(c.name) == "nesting") {
      nesting_refused += want.refusal ? 1 : 0;
    } else {
      EXPECT_TRUE(want.refusal);
    }
    for (std::size_t batch : {64, 4096}) {
      const Outcome got = found(c.in, batch, true, nullptr, batch == 64);
      EXPECT_EQ(got.refusal, want.refusal);
      if (!want.refusal) {
        EXPECT_EQ(got.spans, want.spans);
        EXPECT_EQ(got.left, want.left);
      }
    }
  }
  // Both sides of the nesting edge were met.
  EXPECT_GT(nesting_refused, 0u);
  EXPECT_LT(nesting_refused, 5u);
}

// A window planned from a small first pair holds few of the big pairs after
// it: the walk ends at the window's end rather than skip the rest of the
// batch on its own, and the next windows find them.
TEST(PairFinder, WalksNoFurtherThanItsWindow) {
  const Bytes in = list(300, [](Bytes& b, std::size_t i) { state(b, i == 0 ? 0 : 2000, i); });
  const Outcome want = plain(in);
  BackwardsPool workers;
  codec::MsgpackReader r(std::span<const std::uint8_t>(in), kBudget);
  auto c = r.open_seq("a list");
  PairFinder finder(r, c, workers);
  ASSERT_TRUE(finder.in_parallel());
  PairFinder::Pairs pairs;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<std::size_t> walks;
  while (finder.in_parallel()) {
    const std::size_t parts = finder.plan(64);
    if (parts == 0) break;
    for (std::size_t p = 0; p < parts; ++p) finder.find(p);
    finder.walk(pairs);
    walks.push_back(pairs.size());
    for (const auto& s : pairs)
      spans.emplace_back(static_cast<std::size_t>(s.bytes.data() - in.data()), s.bytes.size());
  }
  while (r.next_item(c)) {
    const auto s = r.take_raw_value();
    spans.emplace_back(static_cast<std::size_t>(s.data() - in.data()), s.size());
  }
  EXPECT_EQ(spans, want.spans);
  ASSERT_GT(walks.size(), 1u);
  EXPECT_LT(walks[0], 64u);
  EXPECT_GT(finder.taken_ahead(), want.spans.size() / 2);
}

TEST(PairFinder, TakesPairsOneByOneWhereItCannotFindThem) {
  const Bytes in = list(50, [](Bytes& b, std::size_t i) { state(b, 3, i); });
  const Outcome want = plain(in);
  // One thread, and a first state that is no map.
  pool::SerialPool serial;
  codec::MsgpackReader r(std::span<const std::uint8_t>(in), kBudget);
  auto c = r.open_seq("a list");
  PairFinder one(r, c, serial);
  EXPECT_FALSE(one.in_parallel());
  const Bytes odd = list(50, [](Bytes& b, std::size_t i) {
    if (i == 0) {
      b.push_back(0x07);
    } else {
      state(b, 3, i);
    }
  });
  const Outcome odd_want = plain(odd);
  bool in_parallel = true;
  const Outcome odd_got = found(odd, 16, false, &in_parallel);
  EXPECT_FALSE(in_parallel);
  EXPECT_EQ(odd_got.spans, odd_want.spans);
  EXPECT_EQ(found(in, 16, false).spans, want.spans);
}

}  // namespace
}  // namespace kestrune::bank::persist
