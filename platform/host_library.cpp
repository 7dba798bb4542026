#include "platform/host_library.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "unix/unix.h"

namespace parvex {

namespace {

using GetInfoInt = parvex_get_info_int_fn;
using FilePutContents = parvex_file_put_contents_fn;

constexpr std::size_t kErrorSize = 512;

std::string last_dl_error() {
  const char* error = dlerror();
  return error != nullptr ? error : "unknown dynamic loader error";
}

// Whether dlopen(name) failed because no file of that name is in any of the
// usual locations. glibc words that as "<name>: cannot open shared object
// file: <strerror(ENOENT)>", with the name as asked for. A library that is
// found but whose own dependency is missing fails with the same words about
// the dependency's name, and a found file of the wrong ELF class or one that
// cannot be read fails with another reason, so only the whole text decides.
// The process never calls setlocale, so the loader's texts are not
// translated; should glibc ever word it otherwise, start-up fails with the
// loader's text rather than take the other copy.
bool is_not_found(const std::string& error, const std::string& name) {
  return error == name + ": cannot open shared object file: " + std::strerror(ENOENT);
}

}  // namespace

std::unique_ptr<LoadedHostLibrary> LoadedHostLibrary::load(const std::string& name, const std::string& last_dir) {
  // dlopen cannot append to the search path of a running process, so the
  // last directory is tried by hand once the usual locations had nothing.
  // Only "not found" moves on: a library that is found but broken is a
  // failure, not a reason to take another one.
  dlerror();
  if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    std::string where = name;
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) where = map->l_name;
    return std::unique_ptr<LoadedHostLibrary>(new LoadedHostLibrary(handle, where));
  }
  const std::string usual_error = last_dl_error();
  if (!is_not_found(usual_error, name)) {
    throw std::runtime_error("loading host support library " + name + " from the library search path failed: " +
                             usual_error);
  }
  const std::string path = last_dir + "/" + name;
  if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    return std::unique_ptr<LoadedHostLibrary>(new LoadedHostLibrary(handle, path));
  }
  throw std::runtime_error("host support library " + name + " is not on the library search path, and loading " +
                           path + " failed: " + last_dl_error());
}

LoadedHostLibrary::~LoadedHostLibrary() { dlclose(handle_); }

void* LoadedHostLibrary::symbol(std::atomic<void*>& slot, const char* name) {
  if (void* found = slot.load(std::memory_order_acquire)) return found;
  // dlsym on every record would be a hash lookup per record for nothing;
  // the library never changes once loaded, so the first answer holds.
  dlerror();
  void* found = dlsym(handle_, name);
  if (found == nullptr) {
    throw std::runtime_error("host support library " + path_ + " has no " + name + ": " + last_dl_error());
  }
  slot.store(found, std::memory_order_release);
  return found;
}

long long LoadedHostLibrary::get_info_int(const std::string& name) {
  GetInfoInt function = nullptr;
  try {
    function = reinterpret_cast<GetInfoInt>(symbol(get_info_int_, "GET_INFO_INT"));
  } catch (const std::runtime_error& e) {
    // The library stays as it is for the life of the process, so this is
    // reported once and then for good.
    throw HostSettingError(e.what(), get_info_int_missing_reported_.exchange(true));
  }
  long long value = 0;
  char error[kErrorSize] = "";
  const int result = function(name.c_str(), &value, error, sizeof error);
  if (result == GET_INFO_INT_OK) return value;
  // Any other failing result is one the library does not know to be a
  // repeat, and so worth reporting.
  throw HostSettingError("GET_INFO_INT(" + name + ") failed: " + error, result == GET_INFO_INT_REPEATED);
}

void LoadedHostLibrary::file_put_contents(const std::string& path, std::string_view text) {
  auto function = reinterpret_cast<FilePutContents>(symbol(file_put_contents_, "file_put_contents"));
  char error[kErrorSize] = "";
  if (function(path.c_str(), text.data(), text.size(), error, sizeof error) != 0) {
    throw std::runtime_error("file_put_contents(" + path + ") failed: " + error);
  }
}

}  // namespace parvex
