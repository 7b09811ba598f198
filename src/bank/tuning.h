#pragma once

// The bank's tuning numbers: sizes of jobs, blocks, stretches and stores
// chosen for speed or memory. None of them changes an output bit, a saved
// byte or a message; each says what it trades and which benchmark under
// bench/ shows a change (bench/README.md says how to run them).

#include <cstddef>
#include <cstdint>

namespace kestrune::bank {

// ---- Reading a chunk's columns ----------------------------------------------

// Rows per pool job when a long key column without nulls is read in ranges
// (set when a grouped spec's whole key column was read on one thread).
// bank_bench.py (b), `extract`.
inline constexpr std::int64_t kKeyRangeRows = 16384;
// Tiles of the row-major feature copy, rows by features: what stays in cache
// between the column reads and the row writes (no record says why these).
// bank_bench.py --sweep, `extract`.
inline constexpr std::size_t kFeatureCopyRowTile = 128;
inline constexpr std::size_t kFeatureCopyFeatureTile = 64;
// A feature copy in a row order over the pool: chunk rows a job at most, and
// jobs a thread at least. scale_bench.py, `extract`.
inline constexpr std::size_t kFeatureScatterRows = 16384;
inline constexpr std::size_t kFeatureScatterJobsPerThread = 4;

// ---- The group split ----------------------------------------------------------

// Rows per block of the blocked split: smaller blocks add merge work for
// every key they repeat, larger ones leave threads idle (set when splitting
// 100,000 rows over 1,000 groups on one thread took about 1.3 ms).
// groups_bench.py, bank_bench.py (b), `group`.
inline constexpr std::size_t kSplitBlockRows = 16384;
// A split over the pool goes by key, each part of the keys looking its own
// rows up, when the blocks' keys come to more than 1 / this of the rows
// (below that the blocks' merge costs little, and a split by key reads
// every part's rows out of the whole chunk). split_bench (1,000 and 100,000
// groups at 1, 0 and 8 threads).
inline constexpr std::size_t kRowsPerBlockKeyForKeyParts = 8;
// Parts of a split by key per thread: parts that drew more rows than others
// still leave every thread work. split_bench.
inline constexpr std::size_t kKeyPartsPerThread = 4;
// Rows a part of a split by key fetches ahead (its rows lie all over the
// chunk). split_bench, 100,000 groups at 8 threads.
inline constexpr std::size_t kSplitFetchAheadRows = 16;
// Groups' keys hashed per pool job after the split. groups_bench.py,
// `group`.
inline constexpr std::size_t kKeysPerHashJob = 1024;
// Rows per job of the gather order's copy, cut at whole groups: the copy was
// part of the run's serial stretch on 8 threads over 1,000 groups.
// bank_bench.py (b), `group`.
inline constexpr std::size_t kOrderJobRows = 16384;
// The process's kept splits, at most this many bytes: a steady run then
// allocates nothing per group; past it the oldest are freed.
// groups_bench.py (time), many_banks.py --groups (memory).
inline constexpr std::size_t kKeptSplitBytes = std::size_t{32} << 20;

// ---- Finding the streams ------------------------------------------------------

// Slots of a new stream index; it doubles from there: the memory of a bank of
// few groups against the regrowths of a new one. many_banks.py (memory per
// bank), groups_bench.py warm-up ("new stream µs").
inline constexpr std::size_t kStreamIndexFirstSlots = 16;
// Keys a batched stream lookup fetches ahead: a key's slot 2 x this many
// keys before its lookup, its entry this many before. groups_bench.py
// table 1 and hostile_keys_bench.py.
inline constexpr std::size_t kLookupFetchAhead = 8;
// Groups' streams looked up per pool job: the lookups were one thread's
// serial stretch on 8 threads over 1,000 groups. bank_bench.py (b),
// groups_bench.py.
inline constexpr std::size_t kKeysPerLookupJob = 1024;
// Groups per pool job as the tasks are counted and placed largest first:
// one thread's walk of every group was a tenth of a chunk's wall time on 8
// threads over 100,000 groups. scale_bench.py (alone), ridge100k, mix20k.
inline constexpr std::size_t kGroupsPerOrderJob = 4096;

// ---- Planning and running the group tasks ---------------------------------------

// A task joins a pack (its group shares an output block) when it has at most
// this many rows. groups_bench.py table 1, `process` and `assemble`.
inline constexpr std::size_t kPackedTaskRows = 256;
// The fewest rows a pack may be cut to for the sake of more jobs.
// groups_bench.py --threads.
inline constexpr std::size_t kMinPackRows = 1024;
// A spec's packs, as its small tasks run out, take at most 1 / (this x the
// threads) of the rows left: its last packs, started last, are short, and
// the threads' last jobs end close together (a pack of 23,824 rows of
// ew_ridge over 100,000 groups took about 20 ms, the others waiting).
// scale_bench.py (alone, learn), ridge100k.
inline constexpr std::size_t kTailPacksPerThread = 2;
// Stages of the fetch-ahead within a pack: task k + d gets stage
// kFetchStages - d (stream; instances, summary, last row; models and loop
// state). groups_bench.py table 1, `process`.
inline constexpr std::size_t kFetchStages = 3;
// Release slots a stream keeps after a learning task; a longer list goes
// back to the process's spares. groups_bench.py table 3 (heap per stream).
inline constexpr std::size_t kKeptReleaseSlots = 256;

// ---- A stream's row loop --------------------------------------------------------

// Rows one instance steps, summarises and learns before the next stretch,
// while they are in cache. kinds_bench.py, bank_bench.py `process`.
inline constexpr std::size_t kStretchRows = 1024;
// Events fed to the data summary just before the row loop takes them (with
// one instance); long enough for the summary's column pass.
// kinds_bench.py, `process`.
inline constexpr std::size_t kSummaryFeedRows = 128;
// Blocks from this many rows take the summary's vectorised column pass.
// kinds_bench.py (ew_cov), bank_bench.py --case cov.
inline constexpr std::size_t kColumnPassFrom = 16;
// Rows of one column-pass stretch: check and passes stay in cache, and its
// 1 / row count table lives on the stack. bank_bench.py --case cov.
inline constexpr std::size_t kColumnPassStretch = 256;
// Rows a model may look at ahead of learning them, at most (set with hmm's
// fixed-state look-ahead, which finds the coming rows' forms two at a time).
// kinds_bench.py hmm.
inline constexpr std::size_t kLookAheadRowsMax = 32;
// A thread's row-loop scratch vectors keep at most this many values between
// streams; larger ones are freed. groups_bench.py table 3, many_banks.py.
inline constexpr std::size_t kScratchKeptValues = 4096;

// Streams a pool job checks the clocks of before the run learns: a stream's
// check is a few rows' work, which a job of its own would cost many times
// over. scale_bench.py, sgd100k.
inline constexpr std::size_t kClockChecksPerJob = 1024;
// ... fewer where that leaves fewer than this many jobs a thread: a
// stream's rows are checked one by one.
inline constexpr std::size_t kClockCheckJobsPerThread = 16;

// ---- Output blocks and assembly --------------------------------------------------

// Bytes of spare output blocks the process keeps for the next runs: steady
// chunks of many groups then allocate and free no block. groups_bench.py
// (time), many_banks.py (memory).
inline constexpr std::size_t kSpareBlockBytes = std::size_t{32} << 20;
// Shares of that bound for kept list storage (a list saves only its own
// allocation, a block its rows') and for release slots (a long task of a
// stream of many instances fills a block's rows' worth). many_banks.py.
inline constexpr std::size_t kSpareListShare = 8;
inline constexpr std::size_t kSpareSlotShare = 2;
// Kept blocks sized per pool job: their lists lie in memory last touched by
// the worker that filled them. bank_bench.py (b), `assemble`.
inline constexpr std::size_t kBlocksPerSizingJob = 64;
// ... fewer where that leaves fewer than this many jobs a thread: a pack
// resized maps its columns anew and unmaps the old ones, and a chunk of many
// groups has a few dozen packs, which one job sized while the other threads
// waited. banks_bench --pool and perf_alone.py, sgd over 100,000 groups.
inline constexpr std::size_t kSizingJobsPerThread = 4;
// Output blocks freed per pool job (from two threads and more than this
// many blocks). bank_bench.py (b) and groups_bench.py, end to end.
inline constexpr std::size_t kBlocksPerFreeingJob = 32;
// A long run trims the C library's heaps (core::release_free_heap) on one
// long run of the process in this many. A trim walks every heap and gives
// their free pages back one range at a time while the next run's threads
// already work, and that run faults the same pages back in as it makes its
// blocks: trimming after every long run cost 4-10% of a chunk's wall time at
// 8 threads (chunks with and without it taken in turn in one process). What
// a skipped trim leaves resident the next runs reuse, and the next trim gives
// back. scale_bench.py (time), memory_bench.py (memory).
inline constexpr std::uint32_t kLongRunsPerTrim = 4;
// Blocks per pool job when finding where each row range starts in a block.
// bank_bench.py (b), `assemble`.
inline constexpr std::size_t kBlocksPerCutJob = 64;
// ... fewer where that leaves fewer than this many jobs a thread: a pack's
// rows are listed range by range one by one. scale_bench.py (alone),
// ridge100k and sgd100k.
inline constexpr std::size_t kCutJobsPerThread = 16;
// A phase of fewer fields than this many a thread assembles them range by
// range over packed blocks as well (listing each pack's rows by range):
// below it the fields, a job each, leave threads idle; above it the lists'
// scattered reads cost more than they save (seven kinds over 20,000 groups:
// assembly's CPU a fifth more). scale_bench.py ridge100k, sgd100k, mix20k.
inline constexpr std::size_t kListedFieldsPerThread = 2;
// Output fields are assembled on the pool from this many rows.
// bank_bench.py, `assemble`.
inline constexpr std::size_t kParallelColumnsFrom = 4096;
// Rows per range of a float field assembled in ranges, at least: one job
// per field ran at the pace of the slowest. bank_bench.py (b), `assemble`.
inline constexpr std::size_t kRowsPerRange = 16384;
// Rows per range of a list column's values copied over the pool (the
// coefficient lists bounded the assembly on any number of threads).
// bank_bench.py (c), `assemble`.
inline constexpr std::size_t kListRangeRows = 8192;

// ---- Dropping a bank ------------------------------------------------------------

// Streams freed per pool job by Bank::free_streams over a pool. No benchmark
// under bench/ times a drop alone.
inline constexpr std::size_t kStreamsPerFreeingJob = 16;
// A dropped bank frees its streams with the interpreter lock let go from this
// many streams, once the pool is built; fewer are freed holding it. No
// benchmark times a drop alone.
inline constexpr std::size_t kPooledFreeFromStreams = 64;
// A dropped bank's small blocks are merged as they are freed from this many
// streams (core::FreesMerged). chosen_load.py --warm (the drop and the load
// after it).
inline constexpr std::size_t kMergedFreesFromStreams = 64;

// ---- Saving, loading and the export's read-back ----------------------------------

#if !defined(KESTRUNE_SMALL_LOAD_TUNING)
// Streams a load reads and restores per pool call: enough to keep the
// workers busy, few enough that their results beside the bank stay small;
// and per pool task. persist_bench.py (load_bytes, load).
inline constexpr std::size_t kLoadStreamsPerBatch = 2048;
inline constexpr std::size_t kLoadStreamsPerTask = 16;
// Heap room a load's restoring task makes before its streams: per byte of
// the states it restores (a stream holds up to about 2.5 times its saved
// bytes: an ew_ridge window's), in blocks below the C library's first
// mapping size of 128 KiB, so many blocks at most. persist_speed.py
// (load_bytes, --threads 8, a first load); chosen_load.py (floats).
inline constexpr std::size_t kLoadHeapRoomPerByte = 3;
inline constexpr std::size_t kLoadHeapRoomBlock = std::size_t{96} << 10;
inline constexpr std::size_t kLoadHeapRoomBlocks = 512;
// A load on several threads finds and restores its pairs' states a window
// ahead, the window cut in parts read in parallel: a part's bytes and states
// (by the mean pair) at least, parts per thread at most, the window's bytes
// at most. persist_speed.py (load_bytes, --threads 8 and 14).
inline constexpr std::size_t kFindBytesPerPart = std::size_t{1} << 16;
inline constexpr std::size_t kFindStatesPerPart = 8;
inline constexpr std::size_t kFindPartsPerThread = 64;
inline constexpr std::size_t kFindWindowCap = std::size_t{64} << 20;
// Pairs a window is planned for at least, its windows growing from there
// with the pairs walked: few, so that a list's first windows, whose states
// are found before any may be read ahead, are short. chosen_load.py
// (ordinary, the CPU time of the pool's threads).
inline constexpr std::size_t kFindLeastPairs = 64;
// The bytes a place's first value may take: past them the place is not
// taken (its pair is then skipped by the walk). chosen_load.py (keys,
// floats).
inline constexpr std::size_t kFindFirstValueBytes = 256;
// A list's first window, whose finds no pairs walked bound, at most.
// chosen_load.py (floats).
inline constexpr std::size_t kFindFirstWindowCap = std::size_t{4} << 20;
// What chosen bytes may cost the finds (keys and numbers that hold a state's
// beginning): a part's failed reads past the states it holds by the mean;
// pairs by the mean a read may pass its part's end by (a place in a key may
// seem a state for as long as the bytes after it can be read as one); one
// in this many of the pairs walked before a window, at most, restored
// at a place the walk may not take (a stream kept for nothing until the walk
// passes it); and a window whose untaken reads pass one in this many of its
// taken ones ends the finds for the rest of the list.
// bench/chosen_load.py (memory and CPU time against one thread);
// persist_speed.py (load_bytes, --threads 8) for ordinary banks.
inline constexpr std::size_t kFindMissesPerPart = 2;
inline constexpr std::size_t kFindOverrunPairs = 4;
inline constexpr std::size_t kFindReadShare = 4;
inline constexpr std::size_t kFindMissShare = 4;
// Streams a load on one thread restores before putting them in the index
// together. persist_speed.py (load_bytes).
inline constexpr std::size_t kLoadEntriesPerPut = 64;
// Stream index room a load reserves from a file's count, at most (2^17
// streams, an index of 4 MiB); it grows past that as streams come.
// persist_bench.py (resident memory of a load).
inline constexpr std::uint64_t kLoadIndexRoomCap = std::uint64_t{1} << 17;
#else
// The load's numbers in the parallel-load fuzz harness, which builds the
// load's two units again with KESTRUNE_SMALL_LOAD_TUNING: batches and
// windows of one pair, parts of a few bytes, so that an input of a few KiB
// spans many of each and restores ahead from its second window. Like every
// number here they change no bit, byte or message. In a namespace of their
// own, so that the harness's units and the library's it also links never
// hold two definitions of one name.
inline namespace small_load {
inline constexpr std::size_t kLoadStreamsPerBatch = 1;
inline constexpr std::size_t kLoadStreamsPerTask = 1;
inline constexpr std::size_t kLoadHeapRoomPerByte = 3;
inline constexpr std::size_t kLoadHeapRoomBlock = std::size_t{1} << 10;
inline constexpr std::size_t kLoadHeapRoomBlocks = 4;
inline constexpr std::size_t kFindBytesPerPart = 32;
inline constexpr std::size_t kFindStatesPerPart = 1;
inline constexpr std::size_t kFindPartsPerThread = 2;
inline constexpr std::size_t kFindLeastPairs = 1;
inline constexpr std::size_t kFindFirstValueBytes = 256;
inline constexpr std::size_t kFindWindowCap = std::size_t{1} << 16;
inline constexpr std::size_t kFindFirstWindowCap = std::size_t{1} << 12;
inline constexpr std::size_t kFindMissesPerPart = 1;
inline constexpr std::size_t kFindOverrunPairs = 1;
inline constexpr std::size_t kFindReadShare = 1;
inline constexpr std::size_t kFindMissShare = 4;
inline constexpr std::size_t kLoadEntriesPerPut = 2;
inline constexpr std::uint64_t kLoadIndexRoomCap = 4;
}  // namespace small_load
#endif
// Streams whose text the export's read-back finds ahead of one pool call,
// and per pool task. persist_bench.py (save_json_string).
inline constexpr std::size_t kExportStreamsPerBatch = 4096;
inline constexpr std::size_t kExportStreamsPerTask = 16;

}  // namespace kestrune::bank
