#include "core/platform/seal.hpp"

#include "core/platform/atomic_file.hpp"
#include "core/platform/fd_io_posix.hpp"
#include "core/platform/read_file.hpp"

#include "core/util/text.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace brindle::platform {

struct UserSeal::Key {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

namespace {

constexpr std::string_view key_file_name = "seal.key";
// What the key file holds when the key itself is in the Secret Service.
constexpr std::string_view in_secret_service = "secret-service";

CoreError seal_error(std::string text) {
  return CoreError::io(std::move(text));
}

std::string encode_key(const UserSeal::Key& key);

// --- the key file -------------------------------------------------------------------------------

struct KeyFile {
  enum class Kind { Absent, InSecretService, Present } kind = Kind::Absent;
  std::string text;
};

Result<KeyFile> read_key_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in its place would hold the open until someone writes to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT)
      return KeyFile{};
    return CoreError::from_errno(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return detail::not_a_regular_file(path);
  }
  // A key file is a line; a longer one is no key, and is not read further.
  auto content = read_to_end(fd, 4096);
  ::close(fd);
  if (!content)
    return content.error();
  auto text = std::string(trim(*content));
  sodium_memzero(content->data(), content->size());
  if (text == in_secret_service)
    return KeyFile{KeyFile::Kind::InSecretService, {}};
  return KeyFile{KeyFile::Kind::Present, std::move(text)};
}

std::optional<std::shared_ptr<UserSeal::Key>> decode_key(std::string_view text) {
  auto key = std::make_shared<UserSeal::Key>();
  std::size_t length = 0;
  if (sodium_base642bin(key->bytes.data(), key->bytes.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      length != key->bytes.size())
    return std::nullopt;
  return key;
}

std::string encode_key(const UserSeal::Key& key) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(key.bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), key.bytes.data(), key.bytes.size(), variant);
  out.resize(out.size() - 1);
  return out;
}

// Writes `content` to a private temporary file beside `path`. The caller links or renames it.
// Named as every saved file's temporary is, so that one a crash leaves is removed at next start.
Result<std::filesystem::path> write_private_temp(const std::filesystem::path& path,
                                                 std::string_view content) {
  auto temp = detail::temp_name_for(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return CoreError::from_errno(errno);
  if (!write_all(fd, content)) {
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return CoreError::from_errno(error);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return CoreError::from_errno(error);
  }
  return temp;
}

// Creates `path` with `content` only when it does not exist yet: false when it does.
Result<bool> create_exclusively(const std::filesystem::path& path, std::string_view content) {
  auto temp = write_private_temp(path, content);
  if (!temp)
    return temp.error();
  int rc = ::link(temp->c_str(), path.c_str());
  int error = errno;
  ::unlink(temp->c_str());
  if (rc == 0)
    return true;
  if (error == EEXIST)
    return false;
  return CoreError::from_errno(error);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
  auto temp = write_private_temp(path, content);
  if (!temp)
    return temp.error();
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp->c_str());
    return CoreError::from_errno(error);
  }
  return {};
}

// --- the Secret Service -------------------------------------------------------------------------

struct KeyringLookup {
  enum class Status { Unavailable, Absent, Locked, Found } status = Status::Unavailable;
  std::string secret;
  bool can_store = false; // the default collection exists and is unlocked
};

// libsecret is loaded on first use only. With it come GLib, GObject and GIO, whose start-up
// would otherwise cost every run of the service resident memory, while the Secret Service is
// only asked when a token is sealed or unsealed. A system without libsecret is one on which no
// Secret Service answers.
#define BRINDLE_SECRET_FUNCTIONS(X)                                                                \
  X(secret_service_get_sync)                                                                       \
  X(secret_service_search_sync)                                                                    \
  X(secret_service_store_sync)                                                                     \
  X(secret_collection_for_alias_sync)                                                              \
  X(secret_collection_get_locked)                                                                  \
  X(secret_item_get_locked)                                                                        \
  X(secret_item_get_secret)                                                                        \
  X(secret_value_new)                                                                              \
  X(secret_value_get_text)                                                                         \
  X(secret_value_unref)                                                                            \
  X(g_object_unref)                                                                                \
  X(g_error_free)                                                                                  \
  X(g_hash_table_new)                                                                              \
  X(g_hash_table_insert)                                                                           \
  X(g_hash_table_unref)                                                                            \
  X(g_list_free_full)                                                                              \
  X(g_str_hash)                                                                                    \
  X(g_str_equal)

struct SecretApi {
#define BRINDLE_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  BRINDLE_SECRET_FUNCTIONS(BRINDLE_SECRET_MEMBER)
#undef BRINDLE_SECRET_MEMBER
};

std::optional<SecretApi> load_secret_api() {
  // Never closed: GLib cannot be unloaded once it has run.
  void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library)
    return std::nullopt;
  SecretApi api;
  bool complete = true;
  auto bind = [&](auto& function, const char* name) {
    void* symbol = ::dlsym(library, name);
    complete = complete && symbol;
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
#define BRINDLE_SECRET_BIND(name) bind(api.name, #name);
  BRINDLE_SECRET_FUNCTIONS(BRINDLE_SECRET_BIND)
#undef BRINDLE_SECRET_BIND
  if (!complete)
    return std::nullopt;
  return api;
}

#undef BRINDLE_SECRET_FUNCTIONS

// Null when libsecret cannot be loaded.
const SecretApi* secret_api() {
  static const std::optional<SecretApi> api = load_secret_api();
  return api ? &*api : nullptr;
}

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.brindle.SealKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Only a session bus that already runs is asked: without one, D-Bus would try to start a bus of
// its own.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

// Owners of GLib objects; they only ever hold objects made through a loaded `secret_api()`.
template <class T, void (*Free)(T*)> struct GPtr {
  T* p = nullptr;
  ~GPtr() {
    if (p)
      Free(p);
  }
};
void unref_object(GObject* o) {
  secret_api()->g_object_unref(o);
}
void free_error(GError* e) {
  secret_api()->g_error_free(e);
}
void unref_table(GHashTable* t) {
  secret_api()->g_hash_table_unref(t);
}
void unref_value(SecretValue* v) {
  secret_api()->secret_value_unref(v);
}

// The GObject type-checking casts would need the library's type functions; the objects come
// straight from libsecret calls that return these types.
template <class To, class From> To* cast(From* object) {
  return reinterpret_cast<To*>(object);
}

SecretService* secret_service(const SecretApi& api) {
  GPtr<GError, free_error> error;
  return api.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.p);
}

GHashTable* key_attributes(const SecretApi& api, const std::string& folder) {
  GHashTable* attributes = api.g_hash_table_new(api.g_str_hash, api.g_str_equal);
  api.g_hash_table_insert(attributes, const_cast<char*>("folder"),
                          const_cast<char*>(folder.c_str()));
  return attributes;
}

// `use(api, service, attributes)` with the Secret Service and the attributes of the key of
// `folder`; `otherwise` when libsecret cannot be loaded or no Secret Service answers.
template <class R, class Use> R with_keyring(const std::string& folder, R otherwise, Use use) {
  const SecretApi* api = secret_api();
  if (!api)
    return otherwise;
  GPtr<GObject, unref_object> service{cast<GObject>(secret_service(*api))};
  if (!service.p)
    return otherwise;
  GPtr<GHashTable, unref_table> attributes{key_attributes(*api, folder)};
  return use(api, cast<SecretService>(service.p), attributes.p);
}

// Never unlocks anything: a locked keyring would put a password prompt in front of the user at
// every server call.
KeyringLookup keyring_lookup(const std::string& folder) {
  return with_keyring(
      folder, KeyringLookup{},
      [](const SecretApi* api, SecretService* service, GHashTable* attributes) {
        KeyringLookup result;
        GPtr<GError, free_error> error;
        GList* items = api->secret_service_search_sync(
            service, key_schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
            &error.p);
        if (error.p)
          return result;
        result.status = KeyringLookup::Status::Absent;
        for (GList* it = items; it; it = it->next) {
          auto* item = cast<SecretItem>(it->data);
          if (api->secret_item_get_locked(item)) {
            result.status = KeyringLookup::Status::Locked;
            continue;
          }
          GPtr<SecretValue, unref_value> value{api->secret_item_get_secret(item)};
          const gchar* text = value.p ? api->secret_value_get_text(value.p) : nullptr;
          if (text) {
            result.status = KeyringLookup::Status::Found;
            result.secret = text;
            break;
          }
        }
        api->g_list_free_full(items, api->g_object_unref);
        if (result.status == KeyringLookup::Status::Absent) {
          GPtr<GError, free_error> alias_error;
          GPtr<GObject, unref_object> collection{cast<GObject>(
              api->secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                    SECRET_COLLECTION_NONE, nullptr,
                                                    &alias_error.p))};
          result.can_store = collection.p && !api->secret_collection_get_locked(
                                                 cast<SecretCollection>(collection.p));
        }
        return result;
      });
}

bool keyring_store(const std::string& folder, const std::string& secret) {
  return with_keyring(folder, false,
                      [&](const SecretApi* api, SecretService* service, GHashTable* attributes) {
                        GPtr<SecretValue, unref_value> value{api->secret_value_new(
                            secret.c_str(), static_cast<gssize>(secret.size()), "text/plain")};
                        GPtr<GError, free_error> error;
                        return api->secret_service_store_sync(
                                   service, key_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                   "Brindle token sealing key", value.p, nullptr, &error.p) &&
                               !error.p;
                      });
}

} // namespace

UserSeal::UserSeal(std::filesystem::path key_folder, Options options)
    : key_folder_(std::move(key_folder)), options_(options) {}

UserSeal::~UserSeal() = default;

Result<std::shared_ptr<const UserSeal::Key>> UserSeal::key(bool create) {
  std::lock_guard lock(mutex_);
  if (cached_)
    return cached_;
  if (sodium_init() < 0)
    throw std::runtime_error("OS CSPRNG unavailable");

  const auto path = key_folder_ / key_file_name;
  const auto folder = key_folder_.string();
  auto remember = [&](std::shared_ptr<Key> key) -> std::shared_ptr<const Key> {
    cached_ = std::move(key);
    return cached_;
  };

  // Two rounds: a second one only after another process made the key while we were about to.
  for (int round = 0; round < 2; ++round) {
    auto file = read_key_file(path);
    if (!file)
      return seal_error(
          fmt::format("reading the sealing key {}: {}", path.string(), file.error().display()));
    if (file->kind == KeyFile::Kind::Present) {
      auto key = decode_key(file->text);
      sodium_memzero(file->text.data(), file->text.size());
      if (!key)
        return seal_error(fmt::format("the sealing key {} is damaged", path.string()));
      return remember(*key);
    }

    KeyringLookup ring;
    if (options_.use_secret_service && session_bus_known())
      ring = keyring_lookup(folder);
    if (ring.status == KeyringLookup::Status::Found) {
      auto key = decode_key(ring.secret);
      sodium_memzero(ring.secret.data(), ring.secret.size());
      if (!key)
        return seal_error("the sealing key in the Secret Service is damaged");
      if (file->kind == KeyFile::Kind::Absent)
        (void)create_exclusively(path, std::string(in_secret_service) + "\n");
      return remember(*key);
    }
    if (ring.status == KeyringLookup::Status::Locked)
      return seal_error("the sealing key is in a locked keyring of the Secret Service");
    if (file->kind == KeyFile::Kind::InSecretService &&
        ring.status == KeyringLookup::Status::Unavailable)
      return seal_error("the sealing key is kept in the Secret Service, which does not answer");

    // No key exists anywhere (or the Secret Service lost the one it held).
    if (!create)
      return seal_error("no sealing key has been made yet");
    auto fresh = std::make_shared<Key>();
    randombytes_buf(fresh->bytes.data(), fresh->bytes.size());
    auto fresh_text = encode_key(*fresh) + "\n";

    if (ring.status == KeyringLookup::Status::Absent && ring.can_store) {
      if (file->kind == KeyFile::Kind::Absent) {
        // Claim the key file first, so that no other process makes a file key meanwhile.
        auto claimed = create_exclusively(path, std::string(in_secret_service) + "\n");
        if (!claimed)
          return seal_error(fmt::format("creating the sealing key {}: {}", path.string(),
                                        claimed.error().display()));
        if (!*claimed)
          continue;
      }
      if (keyring_store(folder, encode_key(*fresh)))
        return remember(fresh);
      // The Secret Service refused after all: the key goes into the file instead.
      if (auto replaced = replace_file(path, fresh_text); !replaced)
        return seal_error(fmt::format("creating the sealing key {}: {}", path.string(),
                                      replaced.error().display()));
      return remember(fresh);
    }

    if (file->kind == KeyFile::Kind::InSecretService) {
      if (auto replaced = replace_file(path, fresh_text); !replaced)
        return seal_error(fmt::format("creating the sealing key {}: {}", path.string(),
                                      replaced.error().display()));
      return remember(fresh);
    }
    auto created = create_exclusively(path, fresh_text);
    if (!created)
      return seal_error(
          fmt::format("creating the sealing key {}: {}", path.string(), created.error().display()));
    if (*created)
      return remember(fresh);
  }
  return seal_error(fmt::format("the sealing key {} keeps changing", path.string()));
}

Result<std::string> UserSeal::seal(std::string_view plain) {
  auto key = this->key(true);
  if (!key)
    return key.error();
  std::string sealed(magic);
  sealed.resize(magic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                plain.size());
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data() + magic.size());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        (*key)->bytes.data());
  return sealed;
}

Result<std::string> UserSeal::unseal(std::string_view sealed) {
  if (!is_sealed(sealed))
    return seal_error("the content is not sealed");
  sealed.remove_prefix(magic.size());
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return seal_error("the sealed content is cut short");
  auto key = this->key(false);
  if (!key)
    return key.error();
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(
          reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
          sealed.size() - crypto_secretbox_NONCEBYTES, nonce, (*key)->bytes.data()) != 0)
    return seal_error("the sealed content cannot be opened with this user's key");
  return plain;
}

} // namespace brindle::platform
