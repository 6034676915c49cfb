// vorel_asset_packer: packs a front-end directory into the program image.
//
//   vorel_asset_packer --root DIR --symbol NAME --cpp OUT.cpp --blob OUT.bin
//                      --cache DIR [--quality Q] [--window W]
//
// Every regular file under DIR (dot-files included, the Finder's .DS_Store
// left out) becomes one entry of the table: its key is the path under DIR
// with a leading "/", its value the file compressed whole into one Brotli
// stream. The streams are concatenated into OUT.bin, which OUT.cpp pulls into
// read-only data with the assembler's .incbin (a C++ array of a megabyte takes
// seconds to compile, .incbin a fraction of one). OUT.cpp defines
// `vorel::AssetTable NAME()`, NAME possibly qualified (app::context::assets).
//
// Compressed streams are kept in the cache directory under a digest of their
// input; a cached stream is reused only after it decodes to exactly the file's
// bytes, so a re-run after editing one file compresses only that file.
// Outputs whose content did not change are left untouched.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <brotli/encode.h>

#include "vorel/assets/brotli_stream.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path root, cpp, blob, cache;
  std::string symbol;
  int quality = 11;
  int window = 22;
};

struct File {
  std::string key;
  fs::path path;
  std::size_t raw_size = 0;
  std::string packed;
  std::string cache_name;  // of its stream in the cache directory
};

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_junk(const fs::path& p) { return p.filename() == ".DS_Store"; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> read_if_exists(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes through a sibling and a rename; leaves an identical file alone so
// that nothing downstream rebuilds. Safe from several threads at once, even
// for one path (two files with equal content share a cache entry).
void write_if_changed(const fs::path& p, std::string_view content) {
  static std::atomic<unsigned> serial{0};
  if (auto old = read_if_exists(p); old && *old == content) return;
  fs::path tmp = p;
  tmp += ".tmp" + std::to_string(serial++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("cannot write " + tmp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw Failure("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

BrotliEncoderMode mode_for(std::string_view key) {
  for (std::string_view ext : {".html", ".js", ".mjs", ".css", ".json", ".md", ".svg", ".txt"})
    if (key.ends_with(ext)) return BROTLI_MODE_TEXT;
  if (key.ends_with(".woff2")) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

std::string compress(std::string_view data, int quality, int window, BrotliEncoderMode mode) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) throw Failure("file too large to compress");
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, window, mode, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    throw Failure("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string cache_name(std::string_view content, const Options& o) {
  return hex64(fnv1a64(content)) + "-" + std::to_string(content.size()) + "-q" + std::to_string(o.quality) + "w" +
         std::to_string(o.window) + ".br";
}

void pack_one(File& f, const Options& o) {
  std::string content = read_file(f.path);
  f.raw_size = content.size();
  f.cache_name = cache_name(content, o);
  fs::path cached = o.cache / f.cache_name;
  if (auto stream = read_if_exists(cached)) {
    auto decoded = vorel::brotli_decompress({reinterpret_cast<const unsigned char*>(stream->data()), stream->size()});
    if (decoded && *decoded == content) {
      f.packed = std::move(*stream);
      return;
    }
  }
  f.packed = compress(content, o.quality, o.window, mode_for(f.key));
  write_if_changed(cached, f.packed);
}

std::vector<File> collect(const fs::path& root) {
  std::vector<File> files;
  if (!fs::exists(root)) {
    std::fprintf(stderr, "[vorel-assets] warning: %s does not exist; the table is empty\n", root.c_str());
    return files;
  }
  if (!fs::is_directory(root)) throw Failure(root.string() + " is not a directory");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || is_junk(it->path())) continue;
    File f;
    f.key = "/" + it->path().lexically_relative(root).generic_string();
    f.path = it->path();
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

void pack_all(std::vector<File>& files, const Options& o) {
  fs::create_directories(o.cache);
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(files.size());
  auto work = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      try {
        pack_one(files[i], o);
      } catch (const std::exception& e) {
        errors[i] = files[i].key + ": " + e.what();
      }
    }
  };
  std::size_t n = std::min<std::size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
  work();
  for (auto& t : workers) t.join();
  for (auto& e : errors)
    if (!e.empty()) throw Failure(e);

  // Drop the streams of inputs that are gone or changed.
  std::set<std::string> used;
  for (auto& f : files) used.insert(f.cache_name);
  for (auto& entry : fs::directory_iterator(o.cache))
    if (!used.count(entry.path().filename().string())) fs::remove(entry.path());
}

// A C++ string literal of arbitrary bytes. Octal escapes are always three
// digits, so a following digit can never extend one.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The path as the assembler reads it inside a quoted string.
std::string asm_string(const fs::path& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == '\n') throw Failure("a path with a line break cannot be embedded: " + p.string());
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// "a::b::name" -> {"a::b", "name"}; throws unless every part is an identifier.
std::pair<std::string, std::string> split_symbol(const std::string& symbol) {
  auto pos = symbol.rfind("::");
  std::string ns = pos == std::string::npos ? "" : symbol.substr(0, pos);
  std::string name = pos == std::string::npos ? symbol : symbol.substr(pos + 2);
  std::string rest = ns;
  bool ok = is_identifier(name);
  while (ok && !rest.empty()) {
    auto p = rest.find("::");
    ok = is_identifier(rest.substr(0, p));
    rest = p == std::string::npos ? "" : rest.substr(p + 2);
  }
  if (!ok) throw Failure("not a C++ function name: " + symbol);
  return {ns, name};
}

std::string generate_cpp(const std::vector<File>& files, const Options& o, std::string_view blob) {
  auto [ns, name] = split_symbol(o.symbol);
  std::string csym = "vorel_assets_";
  for (std::size_t i = 0; i < o.symbol.size(); ++i) {
    if (o.symbol.compare(i, 2, "::") == 0) {
      csym += '_';
      ++i;
    } else {
      csym += o.symbol[i];
    }
  }
  std::size_t raw_total = 0;
  for (auto& f : files) raw_total += f.raw_size;

  std::ostringstream s;
  s << "// Generated by vorel_asset_packer from " << o.root.string() << ": " << files.size() << " files, " << raw_total
    << " bytes, " << blob.size() << " packed. Do not edit.\n"
    << "#include \"vorel/assets/asset_table.hpp\"\n\n";
  // One byte past the streams keeps the array non-empty for an empty table.
  s << "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char " << csym << "[" << blob.size() + 1
    << "];\n\n";
  // The digest makes this source change whenever the blob does, so neither
  // the build nor a compiler cache reuses an object with stale bytes.
  s << "__asm__(\n";
  for (const std::string& line : {
           std::string("  .section .rodata"),
           std::string("  .balign 16"),
           "  .globl " + csym,
           "  .hidden " + csym,
           "  .type " + csym + ", @object",
           csym + ":",
           "  .incbin \"" + asm_string(fs::absolute(o.blob)) + "\"",
           std::string("  .byte 0"),
           "  .size " + csym + ", . - " + csym,
           "  /* content " + hex64(fnv1a64(blob)) + " " + std::to_string(blob.size()) + " */",
           std::string("  .previous"),
       })
    s << "    " << cpp_literal(line + "\n") << "\n";
  s << ");\n\n";

  if (!ns.empty()) s << "namespace " << ns << " {\n\n";
  if (files.empty()) {
    s << "vorel::AssetTable " << name << "() { return vorel::AssetTable(); }\n";
  } else {
    s << "namespace {\n\nconstexpr vorel::AssetEntry kEntries[] = {\n";
    std::size_t offset = 0;
    for (auto& f : files) {
      s << "    {" << cpp_literal(f.key) << ", " << csym << " + " << offset << ", " << f.packed.size() << "},  // "
        << f.raw_size << " bytes\n";
      offset += f.packed.size();
    }
    s << "};\n\n}  // namespace\n\n"
      << "vorel::AssetTable " << name << "() { return vorel::AssetTable(kEntries); }\n";
  }
  if (!ns.empty()) s << "\n}  // namespace " << ns << "\n";
  return s.str();
}

int parse_int(const std::string& flag, const std::string& v, int lo, int hi) {
  try {
    std::size_t used = 0;
    int n = std::stoi(v, &used);
    if (used == v.size() && n >= lo && n <= hi) return n;
  } catch (const std::exception&) {
  }
  throw Failure(flag + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

Options parse_args(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 >= argc) throw Failure(flag + " needs a value");
    given[flag] = argv[i + 1];
  }
  auto take = [&](const std::string& flag) -> std::string {
    auto it = given.find(flag);
    if (it == given.end()) throw Failure("missing " + flag);
    std::string v = it->second;
    given.erase(it);
    return v;
  };
  o.root = take("--root");
  o.symbol = take("--symbol");
  o.cpp = take("--cpp");
  o.blob = take("--blob");
  o.cache = take("--cache");
  if (given.count("--quality")) o.quality = parse_int("--quality", take("--quality"), BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY);
  if (given.count("--window")) o.window = parse_int("--window", take("--window"), BROTLI_MIN_WINDOW_BITS, BROTLI_MAX_WINDOW_BITS);
  if (!given.empty()) throw Failure("unknown option " + given.begin()->first);
  split_symbol(o.symbol);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o = parse_args(argc, argv);
    std::vector<File> files = collect(o.root);
    pack_all(files, o);
    std::string blob;
    for (auto& f : files) blob += f.packed;
    write_if_changed(o.blob, blob);
    write_if_changed(o.cpp, generate_cpp(files, o, blob));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorel_asset_packer: %s\n", e.what());
    return 1;
  }
}
