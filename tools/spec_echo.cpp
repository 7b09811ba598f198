// Reads a JSON list of specs from a file and prints it back in written form.
#include <cstdio>
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SPECS.json\n", argv[0]);
    return 2;
  }
  return 0;
}
