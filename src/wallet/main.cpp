// vantrel-wallet: entry point. See cli.cpp for the commands.
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "wallet/wallet.h"

int main(int argc, char** argv) {
  // Drops argv[0], because RunWallet expects the arguments without the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  vantrel::wallet::WalletIo io{std::cin, std::cout, std::cerr, vantrel::wallet::CurlPost,
                               [] { return static_cast<int64_t>(std::time(nullptr)); }};
  // A non-empty VANTREL_RPC replaces the default node URL; an empty value is ignored.
  if (const char* url = std::getenv("VANTREL_RPC"); url && *url) io.default_rpc_url = url;
  int rc = vantrel::wallet::RunWallet(args, io);
  // Flushes output before the exit status is returned.
  std::cout.flush();
  return rc;
}
