// The exported C interface: thin wrappers that turn the C++ layer's results
// and exceptions into return codes and error text.

#include "parvex_unix_export.h"
#define PARVEX_UNIX_API PARVEX_UNIX_EXPORT
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "atomic_write.h"
#include "settings_file.h"
#include "unix.h"

namespace {

// Copies `message` into err, cutting it short at a UTF-8 sequence boundary
// when it does not fit so that the caller never gets half a character.
void report(char* err, std::size_t err_size, const char* message) noexcept {
  if (err == nullptr || err_size == 0) return;
  std::size_t length = std::strlen(message);
  if (length >= err_size) {
    length = err_size - 1;
    while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0U) == 0x80U) --length;
  }
  std::memcpy(err, message, length);
  err[length] = '\0';
}

template <class Operation>
int guarded(char* err, std::size_t err_size, Operation&& operation) noexcept {
  try {
    operation();
    return 0;
  } catch (const std::bad_alloc&) {
    report(err, err_size, "out of memory");
  } catch (const std::exception& e) {
    report(err, err_size, e.what());
  } catch (...) {
    report(err, err_size, "unknown error");
  }
  return -1;
}

velmorbase::SettingsFile& host_settings() {
  // Never destroyed: threads of the daemon may still read settings while
  // the process exits, after static destructors have run. The library is
  // linked never to be unloaded, so this stays reachable.
  static velmorbase::SettingsFile* const settings =
      new velmorbase::SettingsFile(std::string(velmorbase::kHostSettingsPath));
  return *settings;
}

}  // namespace

extern "C" int GET_INFO_INT(const char* name, long long* value, char* err, size_t err_size) noexcept {
  bool repeated = false;
  const int result = guarded(err, err_size, [&] {
    if (name == nullptr) throw std::invalid_argument("GET_INFO_INT: name is NULL");
    if (value == nullptr) throw std::invalid_argument("GET_INFO_INT: value is NULL");
    try {
      *value = host_settings().get_int(name);
    } catch (const velmorbase::SettingError& e) {
      repeated = e.repeated();
      throw;
    }
  });
  if (result == 0) return GET_INFO_INT_OK;
  return repeated ? GET_INFO_INT_REPEATED : GET_INFO_INT_FAILED;
}

extern "C" int file_put_contents(const char* path, const char* data, size_t size, char* err, size_t err_size) noexcept {
  return guarded(err, err_size, [&] {
    if (path == nullptr) throw std::invalid_argument("file_put_contents: path is NULL");
    if (data == nullptr && size != 0) throw std::invalid_argument("file_put_contents: data is NULL");
    velmorbase::write_file_atomically(path, data == nullptr ? std::string_view() : std::string_view(data, size));
  });
}
