// The saved forms of the shared records, byte for byte where the layout is
// fixed by example: the accumulator and its held rows, the scaler of no
// columns, a cluster summary, a window snapshot, the decay setting.
#include "core/kernels/kernel_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/clusters/cluster_records.h"
#include "core/cov/ewcov_model_record.h"
#include "core/kernels/slim_vec.h"
#include "record_text.h"

namespace kestrune::core {
namespace {

using kestrune::testing::hex;
using kestrune::testing::key;
using kestrune::testing::msgpack_hex;

// The hex of a key as a fixstr.
TEST(KernelRecords, NewAccumulatorLeavesOutAnIdleHoldingBlock) {
  EwCov acc = EwCov::make(2);
  std::string bytes = msgpack_hex(acc);
  EXPECT_EQ(bytes.substr(0, 2), "8b");
  EXPECT_EQ(bytes.find(key("pending")), std::string::npos);
  // A new tracker's row numbers are "none": all bits set.
  EXPECT_NE(bytes.find(key("start") + " 92 cf ff ff ff ff ff ff ff ff cf ff ff ff ff ff ff ff ff"), std::string::npos);
  const std::string json = codec::record_to_json(acc);
  EXPECT_EQ(json,
            R"({"k":2,"w_sum":0.0,"q_sum":0.0,"prior_scale":1.0,"m":[0.0,0.0],"c":[0.0,0.0,0.0,0.0],)"
            R"("precision_prior":0.0,"precision_scale":1.0,"runs":{"x":[0.0,0.0],)"
            R"("start":[18446744073709551615,18446744073709551615],"off":false},"rows_learned":0,"m_lo":[0.0,0.0]})");

  // A block size alone brings the holding block in; held rows do whatever the size.
  acc.pending.block_rows = 4;
  bytes = msgpack_hex(acc);
  EXPECT_EQ(bytes.substr(0, 2), "8c");
  EXPECT_NE(bytes.find(key("pending") + " 85 " + key("block_rows") + " 04 " + key("x") + " 90"), std::string::npos);
  acc.pending.block_rows = 0;
  acc.pending.lam = {0.5};
  EXPECT_EQ(msgpack_hex(acc).substr(0, 2), "8c");

  // An absent q_sum is nil (JSON null) and still counted.
  acc = EwCov::make(0);
  acc.q_sum.reset();
  bytes = msgpack_hex(acc);
  EXPECT_EQ(bytes.substr(0, 2), "8b");
  EXPECT_NE(bytes.find(key("q_sum") + " c0"), std::string::npos);
  EXPECT_NE(codec::record_to_json(acc).find(R"("q_sum":null,)"), std::string::npos);
  EXPECT_NE(bytes.find(key("m") + " 90 " + key("c") + " 90"), std::string::npos);
}

TEST(KernelRecords, ScalerOfNoColumnsIsThirtyOneBytes) {
  const std::string want = "85 " + key("k") + " 00 " + key("w_sum") + " cb 00 00 00 00 00 00 00 00 " + key("m") +
                           " 90 " + key("c") + " 90 " + key("m_lo") + " 90";
  EXPECT_EQ(msgpack_hex(EwDiagWire{}), want);
  EXPECT_EQ(codec::record_to_msgpack(EwDiagWire{})->size(), 31u);
}

TEST(KernelRecords, ClusterSummary) {
  const ClusterSummary s{2.0, {1.0, -1.0}, 0.5};
  EXPECT_EQ(msgpack_hex(s), "83 " + key("n") + " cb 40 00 00 00 00 00 00 00 " + key("c") +
                                " 92 cb 3f f0 00 00 00 00 00 00 cb bf f0 00 00 00 00 00 00 " + key("r2") +
                                " cb 3f e0 00 00 00 00 00 00");
  EXPECT_EQ(codec::record_to_json(s), R"({"n":2.0,"c":[1.0,-1.0],"r2":0.5})");
}

TEST(KernelRecords, SnapshotWithoutItsOptionalParts) {
  Moments m;
  m.w = 1.0;
  EXPECT_EQ(msgpack_hex(m), "84 " + key("w") + " cb 3f f0 00 00 00 00 00 00 " + key("m") + " 90 " + key("c") +
                                " 90 " + key("rows") + " c0");
  EXPECT_EQ(codec::record_to_json(m), R"({"w":1.0,"m":[],"c":[],"rows":null})");
  m.rows = 3;
  m.q = 0.25;
  EXPECT_EQ(codec::record_to_json(m), R"({"w":1.0,"m":[],"c":[],"rows":3,"q":0.25})");
}

TEST(KernelRecords, DecayKeepsAnInfiniteHalfLife) {
  const Decay inf = Decay::halflife(std::numeric_limits<double>::infinity());
  Result<std::string> bytes = codec::form_to_msgpack<form::DecayForm>(inf);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hex(*bytes), "81 " + key("Halflife") + " cb 7f f0 00 00 00 00 00 00");
  EXPECT_EQ(codec::form_to_json<form::DecayForm>(inf), R"({"Halflife":"inf"})");
  EXPECT_EQ(codec::form_to_json<form::DecayForm>(Decay::lam(0.5)), R"({"Lam":0.5})");
}

TEST(KernelRecords, WindowRingOldestFirst) {
  Windowed<Moments> w = Windowed<Moments>::make(10.0, 2);
  Moments a;
  a.w = 1.0;
  Moments b;
  b.w = 2.0;
  w.snaps.ring.emplace_back(5.0, b);
  w.snaps.ring.emplace_front(4.0, a);
  EXPECT_EQ(codec::record_to_json(w),
            R"({"clock":0.0,"snaps":{"window":10.0,"every":2,"since":18446744073709551615,"ring":)"
            R"([[4.0,{"w":1.0,"m":[],"c":[],"rows":null}],[5.0,{"w":2.0,"m":[],"c":[],"rows":null}]]}})");
  w.snaps.ring.clear();
  EXPECT_NE(msgpack_hex(w).find(key("ring") + " 90"), std::string::npos);
}

TEST(KernelRecords, QuantileEstimatorAndPrincipalComponents) {
  P2Quantile q = *P2Quantile::make(0.5);
  const std::string json = codec::record_to_json(q);
  EXPECT_EQ(json.substr(0, 16), R"({"p":0.5,"q":[0.)");
  EXPECT_NE(json.find(R"(,"count":0})"), std::string::npos);
  EXPECT_EQ(codec::record_to_json(Pca{{2.0}, 3.0, {}}), R"({"eig":[2.0],"trace":3.0,"loadings":[]})");
  EXPECT_EQ(msgpack_hex(Pca{}).substr(0, 2), "83");
}

// A slim list: no block while empty; a block kept when a new value fits it;
// a fill from one of its own elements when it grows; deep copies; moves that
// leave the source empty; elements that own memory destroyed once (ASan).
TEST(SlimVec, FillsCopiesAndMovesLikeAVector) {
  SlimVec<double> v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.begin(), v.end());
  v.assign(3, 1.5);
  const double* block = v.data();
  v.assign(2, -0.0);
  EXPECT_EQ(v.data(), block);
  EXPECT_EQ(v.capacity(), 3u);
  EXPECT_TRUE(std::signbit(v[1]));
  v[0] = 7.0;
  v.assign(6, v[0]);  // the value sits in the block that is replaced
  EXPECT_EQ(std::vector<double>(v.begin(), v.end()), std::vector<double>(6, 7.0));
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 6u);
  const std::vector<double> src = {1, 2, 3, 4, 5, 6, 7};
  SlimVec<double> w(src.begin(), src.end());
  EXPECT_EQ(std::vector<double>(w.begin(), w.end()), src);
  block = w.data();
  w.assign(src.begin() + 4, src.end());
  EXPECT_EQ(w.data(), block);
  EXPECT_EQ(std::vector<double>(w.begin(), w.end()), std::vector<double>({5, 6, 7}));

  using Lists = SlimVec<std::vector<double>>;
  Lists a(2, std::vector<double>{1.0, 2.0});
  Lists b = a;
  EXPECT_EQ(a, b);
  b[1].push_back(3.0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[1].size(), 2u);
  b = a;
  EXPECT_EQ(a, b);
  b.assign(1, std::vector<double>(100, 4.0));
  Lists c = std::move(b);
  EXPECT_TRUE(b.empty());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].size(), 100u);
  a = std::move(c);
  EXPECT_EQ(a.size(), 1u);
  a = a;
  EXPECT_EQ(a[0], std::vector<double>(100, 4.0));
  EXPECT_EQ(sizeof(Lists), sizeof(void*));
}

}  // namespace
}  // namespace kestrune::core
