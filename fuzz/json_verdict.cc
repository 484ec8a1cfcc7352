// Prints the JSON reader's verdict on each file named on the command line, one line per file:
// the path, a tab, then "accept" and a tab and the compact text of the value, or "refuse" and a
// tab and the error text. Written text escapes every control character, so a verdict is one line.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/json/json.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto parsed = orvanti::json::parse(text);
    const std::string out = parsed ? "accept\t" + orvanti::json::write_compact(*parsed) : "refuse\t" + parsed.error();
    std::printf("%s\t%s\n", argv[i], out.c_str());
  }
  return 0;
}
