// Build step: turns the built page folder into a C++ source holding every file as a brotli
// stream, a collision-free hash table over the keys and the scripts' SHA-256 source hashes.
//
//   embed_page_files <page folder> <output.cpp> <qualified function name>

#include "desktop/page_files.hpp"

#include <algorithm>
#include <brotli/encode.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <sodium.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using brindle::desktop::page_key_hash;

namespace {

struct File {
  std::string key;
  std::string body; // compressed
  std::string script_hash;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// A C++ string literal for any bytes; octal escapes are always three digits wide, so they never
// swallow a following digit.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f)
      out += fmt::format("\\{:03o}", c);
    else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

struct Placement {
  std::uint64_t seed = 0;
  std::vector<std::uint16_t> slots;                                 // slot -> file index
  std::vector<brindle::desktop::PageKeyDisplacement> displacements; // per bucket
};

// Hash and displace: keys are grouped in buckets of about five by their hash; the biggest
// buckets first, each gets the first displacement that puts all its keys into free slots.
Placement place_keys(const std::vector<File>& files) {
  using brindle::desktop::page_key_place;
  using brindle::desktop::page_key_slot;
  const std::size_t n = files.size();
  const std::size_t bucket_count = (n + 4) / 5;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    std::vector<brindle::desktop::PageKeyPlace> places;
    for (std::size_t i = 0; i < n; ++i) {
      places.push_back(page_key_place(page_key_hash(files[i].key, seed), bucket_count));
      buckets[places.back().bucket].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b)
      order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });

    Placement p{seed, std::vector<std::uint16_t>(n), {}};
    p.displacements.resize(bucket_count);
    std::vector<bool> taken(n, false);
    bool placed_all = true;
    for (std::size_t b : order) {
      if (buckets[b].empty())
        break;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1)
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::size_t> chosen;
          for (std::size_t i : buckets[b]) {
            const auto slot = page_key_slot(places[i], {d1, d2}, n);
            if (taken[slot] || std::find(chosen.begin(), chosen.end(), slot) != chosen.end())
              break;
            chosen.push_back(slot);
          }
          if (chosen.size() != buckets[b].size())
            continue;
          for (std::size_t k = 0; k < chosen.size(); ++k) {
            taken[chosen[k]] = true;
            p.slots[chosen[k]] = static_cast<std::uint16_t>(buckets[b][k]);
          }
          p.displacements[b] = {d1, d2};
          placed = true;
        }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all)
      return p;
  }
  throw std::runtime_error("no perfect hash placement found");
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_page_files <page folder> <output.cpp> <qualified function name>\n";
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = argv[2];
  const std::string qualified = argv[3];
  try {
    if (sodium_init() < 0)
      throw std::runtime_error("libsodium could not be initialised");
    if (!fs::is_regular_file(folder / "index.html"))
      throw std::runtime_error("no built page in " + folder.string() + " (index.html missing)");

    std::vector<File> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file())
        continue;
      File f;
      f.key = "/" + fs::relative(entry.path(), folder).generic_string();
      const std::string data = read_file(entry.path());
      f.body = compress(data);
      if (f.key.ends_with(".js"))
        f.script_hash = script_hash(data);
      files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.key < b.key; });
    if (files.size() > 60000)
      throw std::runtime_error("too many page files");
    const auto placement = place_keys(files);
    const auto split = qualified.rfind("::");
    const std::string ns = split == std::string::npos ? "" : qualified.substr(0, split);
    const std::string name = split == std::string::npos ? qualified : qualified.substr(split + 2);

    std::ostringstream out;
    out << "// Generated by embed_page_files; do not edit.\n"
        << "#include \"desktop/page_files.hpp\"\n\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "constexpr unsigned char body_" << i << "[] = {";
      for (std::size_t k = 0; k < files[i].body.size(); ++k)
        out << (k % 24 == 0 ? "\n " : "")
            << static_cast<unsigned>(static_cast<unsigned char>(files[i].body[k])) << ',';
      out << "\n};\n";
    }
    out << "constexpr brindle::desktop::PageFileRecord records[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      out << "  {" << literal(files[i].key) << ", body_" << i << "},\n";
    out << "};\nconstexpr std::uint16_t slots[] = {";
    for (std::size_t i = 0; i < placement.slots.size(); ++i)
      out << (i % 16 == 0 ? "\n " : "") << placement.slots[i] << ',';
    out << "\n};\nconstexpr brindle::desktop::PageKeyDisplacement displacements[] = {";
    for (std::size_t i = 0; i < placement.displacements.size(); ++i)
      out << (i % 8 == 0 ? "\n " : "") << '{' << placement.displacements[i].d1 << ','
          << placement.displacements[i].d2 << "},";
    out << "\n};\nconstexpr std::string_view script_hashes[] = {\n";
    std::size_t hashes = 0;
    for (const auto& f : files)
      if (!f.script_hash.empty())
        out << "  " << literal(f.script_hash) << ",\n", ++hashes;
    if (hashes == 0)
      out << "  \"\",\n";
    out << "};\n} // namespace\n\n";
    if (!ns.empty())
      out << "namespace " << ns << " {\n";
    out << "const brindle::desktop::PageFilesTable& " << name << "() {\n"
        << "  static constexpr brindle::desktop::PageFilesTable table{records, slots, "
           "displacements, "
        << placement.seed << "ull, std::span(script_hashes, " << hashes
        << ")};\n  return table;\n}\n";
    if (!ns.empty())
      out << "} // namespace " << ns << "\n";

    const std::string text = out.str();
    std::error_code ec;
    if (fs::exists(output, ec) && read_file(output) == text)
      return 0;
    fs::create_directories(output.parent_path());
    const fs::path temp = output.string() + ".tmp";
    std::ofstream(temp, std::ios::binary) << text;
    fs::rename(temp, output);
  } catch (const std::exception& e) {
    std::cerr << "embed_page_files: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
