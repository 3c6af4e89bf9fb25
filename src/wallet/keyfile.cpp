// Key files and transaction signing.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wallet/wallet.h"

namespace vantrel::wallet {
namespace {

// Reads stop after 4097 bytes, one more than this cap, so a larger file can be detected without
// reading all of it. A key file of 64 hex characters and a line end is far below the cap.
constexpr size_t kMaxKeyFileBytes = 4096;

// Must be called before any other system call that could change errno. For that reason the
// read-error path captures the text before close.
std::string ErrnoText() { return std::strerror(errno); }

// Wipes a buffer that held key material before it is freed.
void Wipe(std::string* s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler will not drop as a dead store. The
  // clear that follows empties the string but keeps its storage, which is now already overwritten.
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

}  // namespace

Status WriteNewKeyFile(const std::string& path, const AuthorityKey& key) {
  if (!key.valid()) return Status::Error("no key to save");
  // O_EXCL makes creation fail with EEXIST when the file exists, and O_NOFOLLOW refuses a symlink
  // as the last path part. Mode 0600 is applied only to the newly created file and is reduced by
  // the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      return Status::Error("key file " + path + " already exists; refusing to overwrite it");
    }
    return Status::Error("cannot create key file " + path + ": " + ErrnoText());
  }
  std::string text = key.PrivateHex() + "\n";
  std::string_view rest = text;
  std::string failure;
  // write may store fewer bytes than asked, so the loop advances past what was written until
  // nothing is left. A call interrupted by a signal (EINTR) is retried.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = ErrnoText();
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The hex copy of the key is erased on every path, before fsync, close or any error return.
  Wipe(&text);
  // Only the first failure is kept. fsync runs only if every write succeeded, and close always
  // runs so the descriptor is never leaked.
  if (failure.empty() && ::fsync(fd) != 0) failure = ErrnoText();
  if (::close(fd) != 0 && failure.empty()) failure = ErrnoText();
  if (!failure.empty()) {
    ::unlink(path.c_str());
    return Status::Error("cannot write key file " + path + ": " + failure);
  }
  return Status::OK();
}

Status ReadKeyFile(const std::string& path, AuthorityKey* key, std::string* warning) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("cannot open key file " + path + ": " + ErrnoText());
  struct stat st;
  // The check runs on the opened descriptor, so it applies to the file actually read. If fstat
  // fails, no warning is given, and *warning is never cleared here.
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *warning = "key file " + path + " is accessible by other users; run: chmod 600 " + path;
  }
  std::string text(kMaxKeyFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = ErrnoText();
      ::close(fd);
      Wipe(&text);
      return Status::Error("cannot read key file " + path + ": " + why);
    }
    // A read of 0 bytes is end of file. A file that fills the whole 4097-byte buffer leaves the
    // loop through the loop condition instead.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // For example, a 5000-byte file stops the loop at got = 4097, which exceeds 4096 and is
  // rejected.
  if (got > kMaxKeyFileBytes) {
    Wipe(&text);
    return Status::Error("key file " + path + " is not a key file (too large)");
  }
  std::string_view hex(text.data(), got);
  const char* kBlank = " \t\r\n";
  // Trims the blanks around the key. When the text is all blank, first is npos and hex becomes
  // empty. On empty text, find_last_not_of also gives npos, npos + 1 wraps to 0, and substr(0, 0)
  // stays empty.
  size_t first = hex.find_first_not_of(kBlank);
  hex = first == std::string_view::npos ? std::string_view() : hex.substr(first);
  hex = hex.substr(0, hex.find_last_not_of(kBlank) + 1);
  Status s = AuthorityKey::FromPrivateHex(hex, key);
  // hex points into text, so the wipe has to wait until parsing is done.
  Wipe(&text);
  if (!s.ok()) return Status::Error("key file " + path + ": " + s.message());
  return Status::OK();
}

Status BuildTransaction(const AuthorityKey& key, const TransferParams& params, Transaction* tx) {
  Transaction t;
  Status s = PubKeyToAddress(key.PublicKeyBytes(), &t.From);
  if (!s.ok()) return s;
  t.To = params.to;
  t.Amount = params.amount;
  t.Fee = params.fee;
  t.Timestamp = params.timestamp;
  t.Nonce = params.nonce;
  // The ID is computed from the transfer fields and From before Signature and PubKey are set. The
  // signature then covers SHA-256 of that ID.
  t.ID = t.CalculateHash();
  std::string sig;
  s = SignDigest(key, Sha256(t.ID), &sig);
  if (!s.ok()) return s;
  t.Signature = HexEncode(sig);
  t.PubKey = HexEncode(key.PublicKeyBytes());
  *tx = std::move(t);
  return Status::OK();
}

}  // namespace vantrel::wallet
