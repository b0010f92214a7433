// dozor: the command line over the library's C API.
//
// Exit codes: 0 success, 1 the operation failed (one line on stderr),
// 2 the command line was wrong.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/le.h"
#include "pack.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int fail(const std::string& message) {
  std::fprintf(stderr, "dozor: %s\n", message.c_str());
  return kFailed;
}

int cmdPack(const std::string& dir, const std::string& out) {
  try {
    size_t n = dozor::packDirectory(dir, out);
    std::printf("%s: %zu members\n", out.c_str(), n);
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

int cmdUnpack(const std::string& container) {
  std::vector<char> out(1 << 16);
  if (le_bundle_resolve_handle(container.c_str(), out.data(), out.size()) != 1) {
    return fail(le_last_error());
  }
  std::printf("%s\n", out.data());
  return 0;
}

int cmdResolve(const std::string& bundle, const std::string& member) {
  std::vector<char> out(1 << 16);
  int rc = le_bundle_resolve_member(bundle.c_str(), member.c_str(), out.data(), out.size());
  if (rc == 1) {
    std::printf("%s\n", out.data());
    return 0;
  }
  if (rc == 0) return fail("member " + member + " not found: " + out.data());
  return fail("cannot resolve bundle " + bundle);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"dozor: talking-avatar bundles on the command line"};
  app.require_subcommand(1);

  std::string packDir, packOut;
  auto* pack = app.add_subcommand("pack", "Pack a bundle directory into a single-file container");
  pack->add_option("DIR", packDir, "bundle directory")->required();
  pack->add_option("OUT", packOut, "container to write (.pkv)")->required();

  std::string unpackIn;
  auto* unpack = app.add_subcommand("unpack", "Unpack a container once and print its directory");
  unpack->add_option("CONTAINER", unpackIn, "container (.pkv)")->required();

  std::string resolveBundle, resolveName;
  auto* resolve = app.add_subcommand("resolve", "Print the file that holds a bundle member");
  resolve->add_option("BUNDLE", resolveBundle, "bundle directory or container")->required();
  resolve->add_option("MEMBER", resolveName, "logical member name")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  if (*pack) return cmdPack(packDir, packOut);
  if (*unpack) return cmdUnpack(unpackIn);
  if (*resolve) return cmdResolve(resolveBundle, resolveName);
  return kUsage;
}
