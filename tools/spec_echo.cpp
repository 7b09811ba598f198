// Reads a JSON list of specs from a file and prints each back in its written
// form, one spec per line; a spec that cannot be read is reported as the
// module reports it, and the exit status is 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "codec/read_error.h"
#include "spec/spec.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SPECS.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open the file\n", argv[1]);
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    for (const auto& spec : kestrune::spec::read_spec_list(text)) {
      std::string line;
      spec.write_json(line);
      std::printf("%s\n", line.c_str());
    }
  } catch (const kestrune::codec::ReadError& e) {
    std::fprintf(stderr, "%s\n", kestrune::spec::format_spec_error(e).c_str());
    return 1;
  }
  return 0;
}
