// The saved records as their readers take them: which fields an array form
// may end before (defaults) and which it may not (required and optional
// fields, named by their position), surplus elements, byte payloads, map
// forms without the fields that have defaults, and the conversions made
// while reading.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "spec/spec.h"
#include "spec/forms/spec_record.h"
#include "spec_json.h"
#include "record_lengths.h"

namespace kestrune::spec {
namespace {

using namespace testing::record_lengths;

// Specs in the state file: their own values (targets as tables, session
// gaps, spans, number lists, model options) read back as read from spec JSON,
// and keys a spec does not know are refused.
TEST(StateReader, SpecsReadBack) {
  const std::vector<spec::Spec> specs = spec::read_spec_list(json_of(
      "[{'name':'s','model':{'type':'ew_ridge','ridge':[0.1,'inf'],'window':'5m','window_every':3},"
      "'features':['a'],'targets':['y',{'column':'z','relative_to':'a','name':'zr'}],'clock':'t',"
      "'halflife':['10m',3],'max_dclock':100,'session':'g','session_gap':'reset','min_periods':[1,2],"
      "'conformal':0.9},"
      "{'name':'k','model':{'type':'kmeans','k':3},'features':['a','b'],'lam':0.9,'session_gap':'inf'}]"));
  ASSERT_EQ(specs.size(), 2U);
  for (const spec::Spec& s : specs) {
    SCOPED_TRACE(s.name);
    const std::string bytes = *codec::record_to_msgpack(s);
    Result<spec::Spec> back = codec::record_from_msgpack<spec::Spec>(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_TRUE(*back == s);
    EXPECT_EQ(*codec::record_to_msgpack(*back), bytes);
  }
  // An unknown key, by name or position.
  std::string bytes = *codec::record_to_msgpack(specs[1]);
  bytes.replace(bytes.find("\xa4name"), 5, "\xa4nome");
  EXPECT_TRUE(read_error<spec::Spec>(bytes).starts_with("unknown field `nome`, expected one of `name`, `model`"));
  bytes = *codec::record_to_msgpack(specs[1]);
  bytes.replace(bytes.find("\xa4name"), 5, "\x28");
  EXPECT_EQ(read_error<spec::Spec>(bytes), "invalid value: integer `40`, expected field index 0 <= i < 37");
}

}  // namespace
}  // namespace kestrune::spec
