#include "spec/spec.h"

#include "codec/json_tree_writer.h"
#include "spec/forms/spec_text_reader.h"
#include "spec/forms/spec_record.h"
#include "spec/spec_list.h"

namespace kestrune::spec {

const std::array<std::string_view, Spec::kKeyCount> Spec::kKeys = codec::field_keys<Spec>;

std::vector<std::string> Spec::target_names() const {
  std::vector<std::string> names;
  names.reserve(targets.size());
  for (const Target& t : targets) names.push_back(t.name);
  return names;
}

void Spec::write_json(std::string& out) const {
  codec::JsonTreeWriter w(out);
  codec::write_record(w, *this);
}

namespace {

// Runs `read` over the whole text. Only blanks may follow what it reads: text
// after a list would be a second list pasted by mistake, and dropping it
// silently would report success for specs that were never read. A refusal
// the record rules raised away from the text gets the position where reading
// stopped, as every other refusal has one.
template <class Read>
auto read_whole(std::string_view text, Read&& read) {
  SpecTextReader r(text);
  try {
    auto out = read(r);
    r.reader().expect_end();
    return out;
  } catch (codec::ReadError& e) {
    // The whole text is the path ".".
    e.set_path_once(codec::Path());
    throw r.positioned(std::move(e));
  }
}

}  // namespace

std::vector<Spec> read_spec_list(std::string_view text) {
  return read_whole(text, [](SpecTextReader& r) {
    auto c = r.open_seq(codec::expecting::kSequence);
    std::vector<Spec> specs;
    while (r.next_item(c)) {
      specs.push_back(r.in_element(specs.size(), [&] { return codec::read_record<Spec>(r); }));
    }
    r.close(c);
    return specs;
  });
}

Spec read_one_spec(std::string_view text) {
  return read_whole(text, [](SpecTextReader& r) { return codec::read_record<Spec>(r); });
}

std::string format_spec_error(const codec::ReadError& e) {
  std::string out = "invalid spec: ";
  const std::string path = e.has_path ? e.path.text() : std::string(".");
  if (path != ".") {
    out += path;
    out += ": ";
  }
  out += e.message;
  return out;
}

std::string write_spec_list(SpecList specs) {
  std::string out = "[";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i > 0) out.push_back(',');
    specs[i].write_json(out);
  }
  out.push_back(']');
  return out;
}

}  // namespace kestrune::spec
