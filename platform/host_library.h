#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace parvex {

// The host support library as the service sees it. Failures of its
// operations are thrown as std::runtime_error with the library's own
// description.
class HostLibrary {
 public:
  virtual ~HostLibrary() = default;
  // The integer value of a host setting.
  virtual long long get_info_int(const std::string& name) = 0;
  // Replaces the file at `path` with `text`.
  virtual void file_put_contents(const std::string& path, std::string_view text) = 0;
};

// The host support library loaded with dlopen. Its operations are looked up
// by name when they are first called, so a library that lacks one still
// loads and fails only where that operation is used.
class LoadedHostLibrary final : public HostLibrary {
 public:
  // Looks `name` up along the usual library search path and, only when no
  // file of that name is there, in `last_dir`. A library found on the usual
  // path that fails to load (a dependency missing, the wrong ELF class) is
  // a failure, never a reason to take the one in `last_dir`. Throws
  // std::runtime_error naming the file and the loader's reason when the
  // library is found in neither place or fails to load.
  static std::unique_ptr<LoadedHostLibrary> load(const std::string& name, const std::string& last_dir);

  ~LoadedHostLibrary() override;
  LoadedHostLibrary(const LoadedHostLibrary&) = delete;
  LoadedHostLibrary& operator=(const LoadedHostLibrary&) = delete;

  long long get_info_int(const std::string& name) override;
  void file_put_contents(const std::string& path, std::string_view text) override;

  // The file the library was loaded from.
  const std::string& path() const { return path_; }

 private:
  LoadedHostLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* symbol(std::atomic<void*>& slot, const char* name);

  void* handle_;
  std::string path_;
  std::atomic<void*> get_info_int_{nullptr};
  std::atomic<void*> file_put_contents_{nullptr};
};

}  // namespace parvex
