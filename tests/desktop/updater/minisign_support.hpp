/*
 * Drives the minisign command line tool to make key pairs and signatures inside a test's folder,
 * and wraps their text in base64 for use as settings. A key is generated first, and its two files
 * must stay in place, because signing and pub_setting() go back to them.
 */
#pragma once

#include "core/platform/process.hpp"
#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <string>

using brindle::test::read_file;
using brindle::test::TempDir;

// Key pairs and signatures made by the real minisign tool, as a release would be signed.
struct MinisignKey {
  std::filesystem::path pub, sec;

  static MinisignKey generate(const TempDir& dir, const std::string& name) {
    MinisignKey k{dir / (name + ".pub"), dir / (name + ".key")};
    // -W makes a key without a password, so the tool does not stop to ask for one.
    auto run = brindle::platform::run_process(
        {"minisign", {"-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()}, {}, {}});
    EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error().display());
    return k;
  }

  // Signs `file` and answers the whole .minisig text.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted = "") const {
    const std::string sig = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-s", sec.string(), "-m", file.string(), "-x", sig};
    // -l signs the file's bytes themselves instead of their hash.
    if (legacy)
      args.push_back("-l");
    if (!trusted.empty())
      args.insert(args.end(), {"-t", trusted});
    auto run = brindle::platform::run_process({"minisign", args, {}, {}});
    EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error().display());
    return read_file(sig);
  }

  // Encodes the whole key file, with its comment line, not just the key line.
  std::string pub_setting() const { return base64(read_file(pub)); }

  static std::string base64(const std::string& bytes) {
    // The macro's length counts the terminating NUL: 3 bytes need 4 characters plus 1.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
    return out;
  }
};
