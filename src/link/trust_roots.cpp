#include "link/trust_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace zorvane {

namespace {

// Enough of a file's identity to notice that it was rewritten or replaced.
struct Stamp {
  int error = 0;  // errno of stat, 0 when the path exists
  bool is_directory = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  time_t seconds = 0;
  long nanoseconds = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
  Stamp stamp;
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    stamp.error = path.empty() ? ENOENT : errno;
    return stamp;
  }
  stamp.is_directory = S_ISDIR(info.st_mode);
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.seconds = info.st_mtim.tv_sec;
  stamp.nanoseconds = info.st_mtim.tv_nsec;
  return stamp;
}

// Where the roots come from right now, as OpenSSL itself would look them up.
struct Sources {
  std::string file;
  std::string directories;  // OpenSSL takes a colon-separated list here
  Stamp file_stamp;
  std::vector<Stamp> directory_stamps;
  bool operator==(const Sources&) const = default;
};

std::string path_from(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : fallback;
}

Sources current_sources() {
  Sources sources;
  sources.file = path_from(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  sources.directories = path_from(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  sources.file_stamp = stamp_of(sources.file);
  std::size_t start = 0;
  while (start <= sources.directories.size()) {
    const auto end = std::min(sources.directories.find(':', start), sources.directories.size());
    sources.directory_stamps.push_back(stamp_of(sources.directories.substr(start, end - start)));
    start = end + 1;
  }
  return sources;
}

struct Loaded {
  Sources sources;
  X509_STORE* store = nullptr;  // one reference held here
  Error error;
  std::uint64_t generation = 0;
};

// OpenSSL works out a certificate's extensions (key identifiers and so on)
// the first time a chain check needs them and keeps them in the certificate.
// The store is shared by every connection's thread, so that first time would
// be two handshakes writing and reading the same roots at once; it is done
// here instead, before anyone else can see the store. Roots found later in a
// hashed directory are added, and worked out, under the store's own lock.
void work_out_extensions(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      X509_check_purpose(certificate, -1, 0);
  }
}

void load(Loaded& loaded, Sources sources) {
  if (loaded.store != nullptr) X509_STORE_free(loaded.store);
  loaded = Loaded{std::move(sources), nullptr, {}, loaded.generation + 1};

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    loaded.error = {ErrorKind::io, "cannot create a certificate store"};
    return;
  }
  const Sources& from = loaded.sources;
  std::string file_problem;
  bool have_roots = false;
  if (from.file_stamp.error != 0) {
    file_problem = std::strerror(from.file_stamp.error);
  } else if (X509_STORE_load_file(store, from.file.c_str()) == 1) {
    have_roots = true;
  } else {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    file_problem = reason != nullptr ? reason : "unreadable certificate file";
  }
  // A hashed directory is only read when a chain is checked, so an existing
  // directory counts as a source of roots.
  bool have_directory = false;
  for (const Stamp& stamp : from.directory_stamps) have_directory = have_directory || stamp.is_directory;
  if (have_directory && X509_STORE_load_path(store, from.directories.c_str()) == 1) have_roots = true;
  // Leave no stale entries in this thread's error queue for the TLS layer to find.
  ERR_clear_error();

  if (!have_roots) {
    X509_STORE_free(store);
    loaded.error = {ErrorKind::io, "no trusted root certificates could be loaded (" + file_problem + ")"};
    return;
  }
  work_out_extensions(store);
  loaded.store = store;
}

}  // namespace

void TrustStoreRelease::operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }

TrustStoreResult shared_trust_store() {
  static std::mutex mutex;
  static Loaded loaded;
  static bool ever_loaded = false;

  Sources now = current_sources();
  std::lock_guard lock(mutex);
  if (!ever_loaded || !(loaded.sources == now)) {
    load(loaded, std::move(now));
    ever_loaded = true;
  }
  if (loaded.store == nullptr) return {nullptr, loaded.error, loaded.generation};
  X509_STORE_up_ref(loaded.store);
  return {TrustStorePtr(loaded.store), {}, loaded.generation};
}

}  // namespace zorvane
