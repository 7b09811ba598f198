// One harness over every declared saved record: a value of each, as held
// when new, written to the state file, compact JSON and pretty JSON. The
// pretty text less its blanks is the compact text; the bytes, read header
// by header, give that text too (tagged floats as text in both), so every
// header counts exactly the entries its skip rules keep; the array form is
// well formed as well.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "bank/kinds/model_state_record.h"
#include "bank/persist/bank_file_record.h"
#include "bank/run/closed_record.h"
#include "bank/stream/stream_record.h"
#include "codec/json_stream_reader.h"
#include "msgpack_text.h"
#include "spec/spec_record.h"
#include "record_text.h"

namespace kestrune::bank {
namespace {

using kestrune::testing::strip_blanks_outside_strings;

using Records = std::tuple<
    // shared accumulators and settings
    core::Runs, core::Pending, core::EwCov, core::Moments, core::Grams, core::Cross, core::TargetMoments, core::Acc,
    core::GramsSnap, core::AccSnap, core::P2Quantile, core::EwDiagWire, core::EwLagCov, core::Constraint,
    core::ClockState, core::EwAutoCorr, core::Conformal, core::SlotMetrics, core::Windowed<core::Moments>,
    core::Snapshots<core::Moments>,
    // regression
    core::RidgeFeatureSet, core::EwRidgeCfg, core::RidgeSystem, core::Readiness, core::RidgeMoments, core::EwRidge,
    core::RlsCfg, core::Rls, core::LassoCfg, core::LassoMoments, core::Lasso, core::KalmanCfg, core::KalmanV3,
    core::HuberLoss, core::QuantileLoss, core::RobustCfg, core::Robust,
    // learners and the classifier
    core::FtrlCfg, core::Ftrl, core::SgdCfg, core::SgdV3, core::PaCfg, core::Pa, core::HoltCfg, core::Holt,
    core::EwClassCfg, core::ClassMoments, core::EwClass,
    // clusterers and ew_cov
    core::FeatureMoments, core::ClusterSummary, core::KMeansCfg, core::KMeans, core::MicroCfg, core::MicroCluster,
    core::Micro, core::EwCovCfg, core::Pca, core::EwCovModel,
    // detectors
    core::SeqTestCfg, core::SeqTest, core::DecoCfg, core::Deco, core::RcovCfg, core::StridedRv, core::RcovState,
    core::HmmCfg, core::Hmm, core::CorrChangeCfg, core::CorrChangeMonitoring, core::CorrChangeState, core::BocpdCfg,
    core::BocpdRun, core::Bocpd,
    // streams, the bank file and its rows, specs
    State, PageHinkley, Notified, Spread, PendingRow, ColumnStats, DataSummary, LastRow, StreamState, ResidWindow,
    Gram, PairRow, RcovRow, ClosedRow, BankFile, spec::Spec>;

template <class Rec>
void check(const Rec& rec) {
  SCOPED_TRACE(std::string(codec::RecordTraits<Rec>::name));
  Result<std::string> bytes = codec::record_to_msgpack(rec);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(*codec::record_to_msgpack(rec), *bytes);
  // The header counts the fields the skip rules keep.
  const std::size_t n = codec::written_field_count(rec);
  const auto first = static_cast<unsigned char>((*bytes)[0]);
  EXPECT_EQ(n < 16 ? first : (static_cast<unsigned char>((*bytes)[1]) << 8) | static_cast<unsigned char>((*bytes)[2]),
            n < 16 ? 0x80 | n : n);
  const std::string compact = codec::record_to_json(rec);
  Result<std::string> readable = codec::record_to_msgpack(rec, {.records_as_maps = true, .human_readable = true});
  ASSERT_TRUE(readable.ok());
  EXPECT_EQ(kestrune::testing::MsgpackText::of(*readable), compact);
  EXPECT_EQ(strip_blanks_outside_strings(codec::record_to_json(rec, codec::JsonLayout::pretty)), compact);
  Result<std::string> arrays = codec::record_to_msgpack(rec, {.records_as_maps = false, .human_readable = false});
  ASSERT_TRUE(arrays.ok());
  EXPECT_TRUE(kestrune::testing::MsgpackText::of(*arrays).has_value());
}

TEST(RecordHarness, EveryDeclaredRecordAsNew) {
  std::apply([](auto... sample) { (check(sample), ...); }, Records{});
}

// As the state file holds it, every record reads back to the same value
// (and so to the same bytes). (The keyless array form leaves skipped fields
// out as well, which shifts the positions after them: it is no saved form.)
template <class Rec>
void check_reads_back(const Rec& rec) {
  SCOPED_TRACE(std::string(codec::RecordTraits<Rec>::name));
  Result<std::string> bytes = codec::record_to_msgpack(rec);
  ASSERT_TRUE(bytes.ok());
  Result<Rec> back = codec::record_from_msgpack<Rec>(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*codec::record_to_msgpack(*back), *bytes);
  if constexpr (requires { rec == rec; }) {
    EXPECT_TRUE(*back == rec);
  }
}

// The JSON export, compact and pretty, reads back as well.
template <class Rec>
void check_json_reads_back(const Rec& rec) {
  SCOPED_TRACE(std::string(codec::RecordTraits<Rec>::name));
  const std::string compact = codec::record_to_json(rec);
  for (const std::string& text : {compact, codec::record_to_json(rec, codec::JsonLayout::pretty)}) {
    Result<Rec> back = codec::record_from_json<Rec>(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(codec::record_to_json(*back), compact);
    if constexpr (requires { rec == rec; }) {
      EXPECT_TRUE(*back == rec);
    }
  }
}

TEST(RecordHarness, EveryDeclaredRecordReadsBackFromJson) {
  std::apply([](auto... sample) { (check_json_reads_back(sample), ...); }, Records{});
}

TEST(RecordHarness, EveryDeclaredRecordReadsBack) {
  std::apply([](auto... sample) { (check_reads_back(sample), ...); }, Records{});
}

}  // namespace
}  // namespace kestrune::bank
