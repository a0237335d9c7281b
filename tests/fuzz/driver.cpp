// A small stand-in for libFuzzer's driver, for compilers without -fsanitize=fuzzer: runs every
// input of the corpus, then `-runs=N` inputs made by stacking random edits on corpus inputs
// (blind: there is no coverage feedback). Each target defines LLVMFuzzerTestOneInput, so the
// same target builds unchanged under clang's libFuzzer. Built with the address and undefined-
// behaviour sanitizers, a fault ends the run with the sanitizer's report and a non-zero status;
// a broken invariant in a target aborts.
//
//   fuzz_target [-runs=N] [-seed=N] [-max_len=N] [corpus folder or file]...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::string;

// Pieces that matter to the parsers under test.
const std::vector<std::string> kTokens = {
    "{",
    "}",
    "[",
    "]",
    "\"",
    "\\",
    ":",
    ",",
    "true",
    "false",
    "null",
    "0",
    "-1e999",
    "1e400",
    "\\u0000",
    "\\ud800",
    "\\u00e9",
    std::string(1, '\0'),
    "\xEF\xBB\xBF",
    "\xFF",
    "\xC3\xA9",
    "\xE2\x80\xAE",
    "\r\n",
    "\n",
    " ",
    "\t",
    "%",
    "%00",
    "%zz",
    "%C3%A9",
    "+",
    "&",
    "=",
    "?",
    "code=",
    "state=",
    "error=",
    "GET ",
    " HTTP/1.1",
    "\"tokenTag\"",
    "\"entry\"",
    "\"accountToken\"",
    "\"uiTheme\"",
    "\"detail\"",
    "[[[[[[[[",
    "]]]]]]]]",
    ".",
    "..",
    "/",
    "CON",
    "nul",
    "\x7F",
    "\x01",
};

Input mutate(Input input, const std::vector<Input>& corpus, std::mt19937_64& random, std::size_t max_len) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  const int edits = 1 + static_cast<int>(pick(8));
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = pick(input.size() + 1);
    switch (pick(8)) {
      case 0:
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        if (!input.empty()) input[pick(input.size())] = static_cast<char>(random());
        break;
      case 2:
        input.insert(at, 1, static_cast<char>(random()));
        break;
      case 3:
        input.insert(at, kTokens[pick(kTokens.size())]);
        break;
      case 4:
        if (!input.empty()) input.erase(pick(input.size()), 1 + pick(16));
        break;
      case 5:
        if (!input.empty()) {
          const std::size_t from = pick(input.size());
          input.insert(at, input.substr(from, 1 + pick(32)));
        }
        break;
      case 6:
        if (!corpus.empty()) {
          const Input& other = corpus[pick(corpus.size())];
          if (!other.empty()) input.insert(at, other.substr(pick(other.size())));
        }
        break;
      default:
        input.resize(pick(input.size() + 1));
        break;
    }
    if (input.size() > max_len) input.resize(max_len);
  }
  return input;
}

void run_one(const Input& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

bool option(std::string_view arg, std::string_view name, unsigned long long& value) {
  if (!arg.starts_with(name)) return false;
  value = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

Input read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long runs = 0;
  unsigned long long seed = 1;
  unsigned long long max_len = 4096;
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (option(arg, "-runs=", runs) || option(arg, "-seed=", seed) || option(arg, "-max_len=", max_len)) continue;
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path)) files.push_back(entry.path());
      std::sort(files.begin(), files.end());  // the same order every run
      for (const auto& file : files) corpus.push_back(read_whole(file));
    } else {
      corpus.push_back(read_whole(path));
    }
  }
  if (corpus.empty()) corpus.emplace_back();

  unsigned long long execs = 0;
  for (const auto& input : corpus) {
    run_one(input);
    ++execs;
  }
  std::mt19937_64 random(seed);
  for (unsigned long long n = 0; n < runs; ++n) {
    run_one(mutate(corpus[random() % corpus.size()], corpus, random, max_len));
    ++execs;
  }
  std::printf("#%llu DONE (corpus %zu, seed %llu)\n", execs, corpus.size(), seed);
  return 0;
}
