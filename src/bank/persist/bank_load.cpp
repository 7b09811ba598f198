#include "bank/persist/bank_load.h"

#include "bank/tuning.h"
#include "codec/json_stream_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "bank/persist/bank_file.h"
#include "bank/persist/bank_file_record.h"
#include "bank/persist/pair_finder.h"
#include "codec/record_reader.h"
#include "core/kernels/mapped_memory.h"
#include "pool/iface.h"
#include "pool/pool.h"
#include "pool/rounds.h"
#include "spec/check/fill.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/marginal_options.h"

namespace kestrune::bank::persist {
namespace {

Error not_a_bank_file(std::string_view why) {
  return Error::compute(fmt::format("not a kestrune bank state file ({})", why));
}

// A closed row is read back by the closed-groups query, which looks up its
// spec and the spec's targets and walks its gram as k x k: a saved row that
// does not fit the bank is refused here rather than met there.
Status check_closed_row(const run::ClosedRow& r, std::size_t at, spec::SpecList specs) {
  if (r.spec >= specs.size())
    return Error::compute(fmt::format(
        "not a kestrune bank state file (closed row {} names spec {}, but the bank has {} specs)", at, r.spec,
        specs.size()));
  if (!r.gram) return Status{};
  const run::Gram& g = *r.gram;
  const std::uint64_t size = g.comoments.size();
  const bool square = g.k == 0 ? size == 0 : (size % g.k == 0 && size / g.k == g.k);
  if (!square)
    return Error::compute(fmt::format(
        "not a kestrune bank state file (closed row {}: a gram of {} columns holds {} comoments)", at, g.k, size));
  const std::size_t n_targets = specs[r.spec].target_names().size();
  for (const std::uint64_t t : g.targets)
    if (t >= n_targets)
      return Error::compute(fmt::format(
          "not a kestrune bank state file (closed row {}: gram target {} is past the spec's {} targets)", at, t,
          n_targets));
  return Status{};
}

// The bank of a file's specs. Builds before a NUL in an output name was
// refused saved states that learned under such names: the bank is made
// stopped with that refusal as its reason, so its state can still be queried
// and exported, but it never runs or saves. A NUL in an input column's name
// is refused whole: no bank ever read a row under one.
Result<run::Bank> create_bank(const std::vector<spec::Spec>& specs) {
  spec::OutputNulPass pass;
  Result<run::Bank> made = run::Bank::create(specs);
  if (made.ok() && pass.first()) {
    made.value().stopped = std::move(pass.first());
    made.value().stopped_at_load = true;
  }
  return made;
}

}  // namespace

std::vector<spec::Spec> canonical_specs(std::span<const spec::Spec> specs) {
  std::vector<spec::Spec> out(specs.begin(), specs.end());
  for (spec::Spec& s : out) {
    spec::fill_spec(s);
    if (auto* m = s.model.get_if<spec::MarginalOptions>()) m->shards.reset();
  }
  return out;
}

namespace {

// The bank's own lists and its row count, taken from a file whose streams are
// in place.
void take_bank_lists(run::Bank& bank, BankFile& file) {
  const std::size_t n = bank.spec_count();
  bank.closed = std::move(file.closed);
  for (auto& [at, key] : file.high_water)
    if (at < n) bank.specs[at].high_water = std::move(key);
  // Bases of specs the bank lacks stay in the table: they are matched by
  // key only, never indexed, and save back as they came.
  for (auto& [at, instance, pca] : file.pca_prev)
    bank.pca_memory.insert_or_assign(run::PcaKey{false, group::GroupKey::null(), at, std::move(instance)},
                                     std::move(pca));
  for (auto& [at, key, instance, pca] : file.pca_prev_by_group)
    bank.pca_memory.insert_or_assign(run::PcaKey{true, std::move(key), at, std::move(instance)}, std::move(pca));
  for (const auto& [at, integer] : file.key_integer)
    if (at < n)
      bank.specs[at].key_integer = static_cast<std::uint8_t>(integer ? group::KeyKind::Integer : group::KeyKind::Text);

  bank.rows_fed = file.rows_fed;
  if (bank.rows_fed == 0 && n > 0)
    for (const auto& [key, stream] : bank.specs[0].streams) bank.rows_fed += stream.rows_seen;
}

// The full check: the header read over the whole value, then the whole
// record, then every check on it in turn. Its first refusal is the message
// of a file that fails.
Result<run::Bank> load_checked(std::string_view bytes, const std::vector<spec::Spec>* specs) {
  Result<BankHeader> header = codec::record_from_msgpack<BankHeader>(bytes);
  if (!header.ok()) return not_a_bank_file(header.error().message);
  const BankHeader& h = header.value();
  if (h.magic != kBankFileMagic) return Error::compute("not a kestrune bank state file");
  if (h.format_version > kNewestBankFormatLoaded)
    return Error::compute(fmt::format("bank state file format version {} is newer than this build supports ({})",
                                      h.format_version, kNewestBankFormatLoaded));
  if (h.schema_version < kOldestSchemaLoaded || h.schema_version > kNewestSchemaLoaded)
    return Error::compute(fmt::format(
        "state schema version {} not supported (this build loads {}..={}); a bank saved before schema {} names "
        "clock settings that no longer exist, so refit it from its input",
        h.schema_version, kOldestSchemaLoaded, kNewestSchemaLoaded, kOldestSchemaLoaded));

  Result<BankFile> read = codec::record_from_msgpack<BankFile>(bytes);
  if (!read.ok()) return not_a_bank_file(read.error().message);
  BankFile& file = read.value();

  if (specs != nullptr && canonical_specs(*specs) != canonical_specs(file.specs))
    return Error::compute("saved specs do not match the bank's specs; refusing to load");

  Result<run::Bank> made = create_bank(specs != nullptr ? *specs : file.specs);
  if (!made.ok()) return made;
  run::Bank& bank = made.value();
  const std::size_t n = bank.spec_count();

  // Every check on the saved lists runs before any of them is used.
  for (std::size_t i = n; i < file.states.size(); ++i)
    if (!file.states[i].empty())
      return not_a_bank_file(fmt::format("streams saved for spec {}, but the file has {} specs", i, n));
  for (std::size_t i = 0; i < file.closed.size(); ++i) KS_TRY(check_closed_row(file.closed[i], i, bank.spec_list()));

  // Streams are rebuilt against the bank's own (filled and checked) specs:
  // they equal the file's but for marginal shards, which no stream reads.
  for (std::size_t i = 0; i < file.states.size() && i < n; ++i)
    for (auto& [key, state] : file.states[i]) {
      KS_ASSIGN(stream::Stream stream, stream::Stream::restore_from(bank.specs[i].spec, bank.specs[i].prepared, state));
      bank.specs[i].streams.insert_or_assign(std::move(key), std::move(stream));
    }

  take_bank_lists(bank, file);
  return made;
}

// ---- the one pass -----------------------------------------------------------

// Thrown where the one pass gives the file up: the full check reads it again.
struct NotInOnePass {};

[[noreturn]] void give_up() { throw NotInOnePass{}; }

using StatesForm = codec::form::Vec<codec::form::Vec<stream::GroupStreamForm>>;

using Restored = std::vector<run::StreamMap::Made>;

// Room for `bytes` in the calling thread's heap, made by blocks taken and
// given back at once. The C library grows a worker thread's heap by no more
// than the one allocation that does not fit (a page, for the small blocks a
// stream is made of), each growth a system call that holds the lock every
// other thread's page faults wait on: eight threads restoring a first load's
// streams spent more time waiting there than reading. Made first, the room
// grows the heap in a few steps for a task's streams; its pages are not
// touched, so nothing more is resident. In blocks below the size the C
// library maps apart (128 KiB at first), which would not grow the heap, given
// back in the order taken so that they join the heap's top once.
void make_heap_room(std::size_t bytes) {
#if defined(__GLIBC__)
  std::array<void*, kLoadHeapRoomBlocks> blocks;  // the first n are set
  const std::size_t n = std::min(kLoadHeapRoomBlocks, (bytes + kLoadHeapRoomBlock - 1) / kLoadHeapRoomBlock);
  for (std::size_t i = 0; i < n; ++i) {
    blocks[i] = std::malloc(kLoadHeapRoomBlock);
    // Kept from being folded away with its free.
    asm volatile("" : : "r"(blocks[i]) : "memory");
  }
  for (std::size_t i = 0; i < n; ++i) std::free(blocks[i]);
#else
  (void)bytes;
#endif
}

// A stream restored from a state read where the pair finder found one may
// begin, before the walk knows whether a pair's state begins there, made
// into its map entry on the thread that restored it: with the key read
// before the place, where the finder came to it from the state before, else
// with none. An entry made where its stream was restored is handed on as a
// pointer: moved to another thread, a stream is a few cache lines read
// from the restoring thread's cache and as many written anew.
struct Kept {
  run::StreamMap::Made made;           // empty: no stream restored there
  const std::uint8_t* pair = nullptr;  // where the pair of the key read begins; null: none read
};
// A part's, by the finder's slot.
using Ahead = std::vector<Kept>;
// A part's list on a cache line of its own: a part's find grows its list at
// every place, while the threads finding the parts beside it do the same to
// theirs.
struct alignas(64) PartAhead {
  Ahead kept;
};

using StateForm = codec::form::Record<stream::StreamState>;

// The state as a pair's read reads it, into `state` (value-initialised).
void read_state(codec::MsgpackReader& r, StateForm::type& state) {
  if constexpr (requires { requires StateForm::reads_in_place; }) {
    StateForm::read_in_place(r, state);
  } else {
    state = codec::read_value<StateForm>(r);
  }
}

// One spec's list of [key, state] pairs, read into the bank's streams, each
// pair's stream restored from its state and made into the map's entry with
// its key, and put in the map in file order (a later key replaces an earlier
// one).
//
// On several threads, a window of the list's bytes ahead is cut in parts;
// in each, in parallel, the pair finder finds where states begin and end,
// and where it gives the place to a read of ours, a stream is restored there
// (with the nesting budget the file's reader has there). The finder's walk
// then passes the pairs in order, taking each state's end from the find made
// where it begins; a pair with no stream restored ahead is read and restored
// by itself. The next round makes the window's entries (each key read from
// its pair's bytes), restores the pairs left, finds the window after it, and
// in one task puts the batch before in the map; the rounds of a list are one
// pool call. Any refusal of a pair's own read
// gives the file up (a place whose read fails is only not taken), and so
// does running out of memory: the full check then reads the file again, and
// either fits (it reads on one thread, whose memory lies otherwise) or runs
// out itself, which is thrown.
//
// `walked` counts the pairs of the lists restored so far, this one's added.
void restore_list(codec::MsgpackReader& r, run::Bank& bank, std::size_t spec_at, pool::Pool& workers,
                  std::size_t& walked) {
  auto c = r.open_seq(codec::expecting::kSequence);
  if (c.head.form != codec::MsgRecordHead::Form::Array) give_up();
  if (spec_at >= bank.spec_count()) {
    if (c.head.count != 0) give_up();
    r.close(c);
    return;
  }
  run::StreamMap& streams = bank.specs[spec_at].streams;
  // Room from the count read, no more than one stream per byte left and
  // 2^17 streams (an index of 4 MiB); the index grows past that as they come.
  streams.reserve(static_cast<std::size_t>(std::min({c.head.count, std::uint64_t{r.bytes_left()}, kLoadIndexRoomCap})));

  const spec::Spec& spec = bank.specs[spec_at].spec;
  const stream::SharedSpec& prepared = bank.specs[spec_at].prepared;
  if (workers.thread_count() <= 1) {
    // One thread: each pair is read where it stands, as the full check
    // reads it, with no skip to find its bytes first. Entries go in a few
    // at a time, so that the index's cache misses overlap.
    Restored made;
    made.reserve(kLoadEntriesPerPut);
    while (r.next_item(c)) {
      auto [key, state] = codec::read_value<stream::GroupStreamForm>(r);
      Result<stream::Stream> stream = stream::Stream::restore_from(spec, prepared, state);
      if (!stream.ok()) give_up();
      stream::give_back_last_row(state);
      made.push_back(run::StreamMap::make_entry(std::move(key), std::move(stream).value()));
      if (made.size() == kLoadEntriesPerPut) streams.insert_or_assign_all(made);
    }
    streams.insert_or_assign_all(made);
    r.close(c);
    return;
  }
  if (c.head.count == 0) {
    r.close(c);
    return;
  }
  const std::uint16_t budget = r.budget();
  using Pairs = PairFinder::Pairs;
  PairFinder finder(r, c, workers, walked);
  walked += static_cast<std::size_t>(c.head.count);
  auto put_in_map = [&](Restored& ready) { streams.insert_or_assign_all(ready); };

  // The prepared spec as a task's streams hold it: through a count of the
  // task's own, which its thread alone touches as it restores them. The
  // spec's own count, bumped for every stream restored, would be one cache
  // line passed from thread to thread at each stream.
  auto own_spec = [&] {
    auto holder = std::make_shared<const stream::SharedSpec>(prepared);
    return stream::SharedSpec(holder, holder->get());
  };
  // A pair's key read from its bytes, or none where they are not one key
  // whole.
  const auto key_budget = static_cast<std::uint16_t>(budget - 1);
  auto key_at = [&](std::span<const std::uint8_t> bytes) -> std::optional<group::GroupKey> {
    codec::MsgpackReader one(bytes, key_budget);
    try {
      auto key = codec::read_value<group::GroupKeyForm>(one);
      if (one.bytes_left() == 0 && one.slot_empty()) return key;
    } catch (const codec::ReadError&) {
    }
    return std::nullopt;
  };
  // A stream restored at a place, kept by the finder's slot; a place whose
  // state is refused or does not end within its cap is not taken.
  auto restore_at = [&](Ahead& kept, std::optional<stream::SharedSpec>& own, std::size_t slot,
                        std::span<const std::uint8_t> bytes, std::uint16_t state_budget,
                        std::span<const std::uint8_t> key_bytes) -> PairFinder::Took {
    if (kept.size() <= slot) kept.resize(slot + 1);
    codec::MsgpackReader one(bytes, state_budget);
    try {
      StateForm::type state{};
      read_state(one, state);
      if (!one.slot_empty()) return PairFinder::Took{bytes.size() - one.bytes_left(), false};
      if (!own) own = own_spec();
      Result<stream::Stream> stream = stream::Stream::restore_from(spec, *own, state);
      if (!stream.ok()) return PairFinder::Took{bytes.size() - one.bytes_left(), false};
      stream::give_back_last_row(state);
      std::optional<group::GroupKey> key;
      if (!key_bytes.empty()) key = key_at(key_bytes);
      Kept& k = kept[slot];
      k.pair = key ? key_bytes.data() - 1 : nullptr;
      k.made = run::StreamMap::make_entry(key ? std::move(*key) : group::GroupKey::null(), std::move(stream).value());
      return PairFinder::Took{bytes.size() - one.bytes_left(), true};
    } catch (const codec::ReadError&) {
    } catch (const NotInOnePass&) {
    } catch (const std::bad_alloc&) {
    }
    return PairFinder::Took{bytes.size() - one.bytes_left(), false};
  };
  // Each part's streams restored ahead: those of the pairs walked last, and
  // those of the window being found.
  std::vector<PartAhead> ahead_now;
  std::vector<PartAhead> ahead_next;
  auto find_ahead = [&](std::size_t part) {
    // Room for the streams, and for their entries.
    const std::size_t reads = finder.reads_per_part();
    make_heap_room(finder.read_bytes() * kLoadHeapRoomPerByte + reads * sizeof(run::StreamMap::value_type));
    Ahead& kept = ahead_next[part].kept;
    kept.clear();
    kept.reserve(reads);
    std::optional<stream::SharedSpec> own;
    finder.find_with(part, [&](std::size_t slot, std::span<const std::uint8_t> bytes, std::uint16_t b,
                               std::span<const std::uint8_t> key) {
      return restore_at(kept, own, slot, bytes, b, key);
    });
  };
  auto plan_ahead = [&] {
    const std::size_t parts = finder.plan(finder.batch(kFindLeastPairs));
    if (ahead_next.size() < parts) ahead_next.resize(parts);
    return parts;
  };

  Pairs now;
  Pairs next;
  Restored done;
  Restored ready;  // the batch before, all restored
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(c.head.count, kLoadStreamsPerBatch));
  now.reserve(room);
  next.reserve(room);
  // A round restores the pairs the walk took last, finds and restores ahead
  // the window after them and puts the batch before in the map; between
  // rounds, on whichever thread ended the round, the finder walks the window
  // just found. The first round has no pairs yet: it only finds the first
  // batch.
  std::atomic<bool> failed{false};
  bool ahead_in_one_task = false;
  std::size_t parts = 0;
  auto start_round = [&]() -> std::size_t {
    done.clear();
    done.resize(now.size());
    // The finder may give up finding in parallel after any walk: the pairs
    // are then skipped one by one beside the restores.
    ahead_in_one_task = !finder.in_parallel();
    parts = ahead_in_one_task ? 0 : plan_ahead();
    return 1 + parts + (now.size() + kLoadStreamsPerTask - 1) / kLoadStreamsPerTask;
  };
  auto task = [&](std::size_t t) {
    try {
      if (t == 0) {
        put_in_map(ready);
        if (ahead_in_one_task) finder.take(finder.batch(kLoadStreamsPerBatch), next);
        return;
      }
      if (t <= parts) {
        find_ahead(t - 1);
        return;
      }
      const std::size_t first = (t - 1 - parts) * kLoadStreamsPerTask;
      const std::size_t end = std::min(now.size(), first + kLoadStreamsPerTask);
      // The kept entry of a pair restored ahead, when it was made with the
      // pair's own key.
      auto keyed = [&](const PairFinder::Pair& pair) -> Kept* {
        Kept& kept = ahead_now[pair.part].kept[pair.slot];
        return kept.pair == pair.bytes.data() ? &kept : nullptr;
      };
      // Room for the entries not made ahead, and for the streams of the
      // pairs not restored ahead by their bytes.
      std::size_t room = 0;
      for (std::size_t k = first; k < end; ++k) {
        if (now[k].key_end == 0) room += now[k].bytes.size() * kLoadHeapRoomPerByte;
        if (now[k].key_end == 0 || keyed(now[k]) == nullptr) room += sizeof(run::StreamMap::value_type);
      }
      make_heap_room(room);
      std::optional<stream::SharedSpec> own;
      for (std::size_t k = first; k < end; ++k) {
        if (failed.load(std::memory_order_relaxed)) return;
        const PairFinder::Pair& pair = now[k];
        if (pair.key_end != 0) {
          if (Kept* kept = keyed(pair)) {
            done[k] = std::move(kept->made);
            continue;
          }
          std::optional<group::GroupKey> key = key_at(pair.bytes.subspan(1, pair.key_end - 1));
          if (!key) give_up();
          Kept& kept = ahead_now[pair.part].kept[pair.slot];
          done[k] = run::StreamMap::make_entry(std::move(*key), std::move(kept.made.entry->second));
          kept.made = {};
          continue;
        }
        codec::MsgpackReader one(pair.bytes, budget);
        auto [key, state] = codec::read_value<stream::GroupStreamForm>(one);
        if (one.bytes_left() != 0 || !one.slot_empty()) give_up();
        if (!own) own = own_spec();
        Result<stream::Stream> stream = stream::Stream::restore_from(spec, *own, state);
        if (!stream.ok()) give_up();
        stream::give_back_last_row(state);
        done[k] = run::StreamMap::make_entry(std::move(key), std::move(stream).value());
      }
    } catch (const codec::ReadError&) {
      failed.store(true, std::memory_order_relaxed);
    } catch (const NotInOnePass&) {
      failed.store(true, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      failed.store(true, std::memory_order_relaxed);
    }
  };
  auto between_rounds = [&]() -> std::size_t {
    if (failed.load()) give_up();
    // What was restored ahead for the pairs just made and not taken by
    // them goes now, before the next window's finds restore more.
    for (PartAhead& part : ahead_now) part.kept.clear();
    std::swap(ready, done);
    if (ahead_in_one_task) {
      std::swap(now, next);
    } else {
      finder.walk(now);
      std::swap(ahead_now, ahead_next);
    }
    return now.empty() ? 0 : start_round();
  };
  pool::for_each_in_rounds(workers, start_round(), task, between_rounds);
  put_in_map(ready);
  r.close(c);
}

// The field is read in place after a skip over its bytes that fails where
// the header read would (the skip counts every container's level, as that
// read does).
template <class Field>
void read_checked_field(codec::MsgpackReader& r, BankFile& file, const Field& f) {
  codec::MsgpackReader probe = r;
  probe.skip_value();
  codec::read_field(r, file, f);
}

// The bank read in one pass over a file laid out as a save writes it: a map
// whose keys are the record's in its order, the header's three first. None
// when the file is laid out otherwise, anything in it is refused or memory
// runs out; its bank then equals what the full check gives. `pooled` is set
// where streams were restored on the pool's threads.
std::optional<run::Bank> load_once(std::string_view bytes, const std::vector<spec::Spec>* specs, bool& pooled) {
  constexpr std::size_t kFields = codec::field_count<BankFile>;
  constexpr std::size_t kStates = 5;
  static_assert(codec::field_keys<BankFile>[0] == "magic" && codec::field_keys<BankFile>[1] == "format_version" &&
                codec::field_keys<BankFile>[2] == "schema_version" && codec::field_keys<BankFile>[4] == "specs" &&
                codec::field_keys<BankFile>[kStates] == "states");
  pool::Pool* workers = &pool::serial_pool();
  if (Result<pool::BankPool*> bank_pool = pool::bank_pool(); bank_pool.ok()) workers = bank_pool.value();

  // Outside the try, so that what a give-up leaves is freed as a drop frees
  // a bank (core::FreesMerged).
  std::optional<run::Bank> bank;
  try {
    codec::MsgpackReader r(bytes);
    if (!r.peek_marker().is_map()) return std::nullopt;
    auto c = r.open_record(codec::RecordTraits<BankFile>::name);
    BankFile file = codec::blank_record<BankFile>();
    std::size_t next = 0;  // the first field not yet passed
    while (auto key = r.next_key(c)) {
      if (key->is_index) give_up();
      // Fields left out may be passed over; the header's three and any
      // required field may not.
      std::optional<std::size_t> at;
      for (std::size_t i = next; i < kFields && !at; ++i) {
        bool answers = false;
        bool may_pass = true;
        codec::visit_field<BankFile>(i, [&](const auto& f) {
          answers = f.answers_to(key->bytes);
          may_pass = f.presence == codec::Presence::defaulted && i > 2;
        });
        if (answers) at = i;
        else if (!may_pass) give_up();
      }
      if (!at) give_up();
      next = *at + 1;

      if (*at == kStates) {
        // The specs are in: the checks of the header and the specs, then the
        // bank, so that each stream is restored as it is read.
        if (file.magic != kBankFileMagic || file.format_version > kNewestBankFormatLoaded ||
            file.schema_version < kOldestSchemaLoaded || file.schema_version > kNewestSchemaLoaded)
          give_up();
        if (specs != nullptr && canonical_specs(*specs) != canonical_specs(file.specs)) give_up();
        Result<run::Bank> made = create_bank(specs != nullptr ? *specs : file.specs);
        if (!made.ok()) give_up();
        bank.emplace(std::move(made).value());
        auto lists = r.open_seq(codec::expecting::kSequence);
        if (lists.head.form != codec::MsgRecordHead::Form::Array) give_up();
        pooled = workers->thread_count() > 1;
        std::size_t walked = 0;
        for (std::size_t i = 0; r.next_item(lists); ++i) restore_list(r, *bank, i, *workers, walked);
        r.close(lists);
        continue;
      }
      codec::visit_field<BankFile>(*at, [&](const auto& f) {
        if constexpr (!std::is_same_v<typename std::remove_cvref_t<decltype(f)>::form, StatesForm>)
          read_checked_field(r, file, f);
      });
    }
    r.close(c);
    if (!bank) give_up();
    for (std::size_t i = 0; i < file.closed.size(); ++i)
      if (!check_closed_row(file.closed[i], i, bank->spec_list()).ok()) give_up();
    take_bank_lists(*bank, file);
    return bank;
  } catch (const NotInOnePass&) {
  } catch (const codec::ReadError&) {
  } catch (const std::bad_alloc&) {
  }
  if (bank && bank->stream_count() >= kMergedFreesFromStreams) {
    const core::FreesMerged merged;
    bank.reset();
  }
  return std::nullopt;
}

}  // namespace

// A file as a save writes it is read once, its streams restored in parallel;
// any other file, and any file with a refusal in it, goes through the full
// check, so the message and which of several faults it names stay the same.
// The full check is also the second try of a one pass that ran out of
// memory; running out in it is thrown (std::bad_alloc), never a refusal.
//
// A load runs on the bank pool as a run does, and so refuses what a run
// refuses of the pool's start, whichever of the two ways it reads the bytes.
Result<run::Bank> load_bytes(std::string_view bytes, const std::vector<spec::Spec>* specs) {
  KS_ASSIGN(pool::BankPool* const bank_pool, pool::bank_pool());
  bool pooled = false;
  if (std::optional<run::Bank> bank = load_once(bytes, specs, pooled)) return std::move(*bank);
  // Streams the pool's threads restored and the one pass freed lie in those
  // threads' heaps, where the full check on this thread cannot take them
  // again: given back first, its reading does not hold the bank twice.
  if (pooled) core::release_free_heap();
  Result<run::Bank> checked = load_checked(bytes, specs);
  // What a refused full check read lies free in this thread's heap, which
  // the next load's streams, restored on the pool's threads, do not take
  // from: given back, that load does not stack on this one's pages.
  if (!checked.ok() && bank_pool->thread_count() > 1) core::release_free_heap();
  return checked;
}

std::optional<run::Bank> load_in_one_pass(std::string_view bytes) {
  bool pooled = false;
  return load_once(bytes, nullptr, pooled);
}

Result<run::Bank> load_by_full_check(std::string_view bytes) { return load_checked(bytes, nullptr); }

}  // namespace kestrune::bank::persist

KESTRUNE_BANK_HEADER_RECORDS(KESTRUNE_INSTANTIATE_RECORD)
